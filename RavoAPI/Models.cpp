/*
 * Builds the field table of every record from the same F(Type, name) list that its struct in
 * Models.h expands into member declarations, so each field written once in a list becomes both a
 * member and a table entry. One macro writes the fields() accessor of a record, and the rest of
 * the file only instantiates it once per record type.
 */
#include "RavoAPI/Models.h"

namespace ravo {
// fields() keeps its table in a function-local static. It is built on the first call under the
// language's thread-safe initialization, and every later call returns that same object. M and
// Entry are declared in the scope where each RAVO_FIELD_ENTRY expansion inside the braces lands.
#define RAVO_DEFINE_TABLE(Name, FIELDS)                               \
    const FieldTable<Name>& Name::fields()                            \
    {                                                                 \
        using M = Name;                                               \
        using Entry = FieldTable<M>::Entry;                           \
        static const FieldTable<M> table({FIELDS(RAVO_FIELD_ENTRY)}); \
        return table;                                                 \
    }

// User has every field of Account and its own.
#define RAVO_USER_TABLE_FIELDS(F) RAVO_ACCOUNT_FIELDS(F) RAVO_USER_FIELDS(F)

// Each line gives one type its own table. AudienceViewers and AudienceLikers share one field list
// yet still get two separate tables, and User's table joins the Account and User lists.
RAVO_DEFINE_TABLE(Image, RAVO_IMAGE_FIELDS)
RAVO_DEFINE_TABLE(Reward, RAVO_REWARD_FIELDS)
RAVO_DEFINE_TABLE(Badge, RAVO_BADGE_FIELDS)
RAVO_DEFINE_TABLE(Device, RAVO_DEVICE_FIELDS)
RAVO_DEFINE_TABLE(Account, RAVO_ACCOUNT_FIELDS)
RAVO_DEFINE_TABLE(User, RAVO_USER_TABLE_FIELDS)
RAVO_DEFINE_TABLE(Role, RAVO_ROLE_FIELDS)
RAVO_DEFINE_TABLE(Property, RAVO_PROPERTY_FIELDS)
RAVO_DEFINE_TABLE(Server, RAVO_SERVER_FIELDS)
RAVO_DEFINE_TABLE(Msg, RAVO_MSG_FIELDS)
RAVO_DEFINE_TABLE(Presence, RAVO_PRESENCE_FIELDS)
RAVO_DEFINE_TABLE(App, RAVO_APP_FIELDS)
RAVO_DEFINE_TABLE(Cast, RAVO_CAST_FIELDS)
RAVO_DEFINE_TABLE(AudienceViewers, RAVO_AUDIENCE_PART_FIELDS)
RAVO_DEFINE_TABLE(AudienceLikers, RAVO_AUDIENCE_PART_FIELDS)
RAVO_DEFINE_TABLE(Audience, RAVO_AUDIENCE_FIELDS)
RAVO_DEFINE_TABLE(Explore, RAVO_EXPLORE_FIELDS)
RAVO_DEFINE_TABLE(Gem, RAVO_GEM_FIELDS)
RAVO_DEFINE_TABLE(Cash, RAVO_CASH_FIELDS)
RAVO_DEFINE_TABLE(CashConsume, RAVO_CASH_CONSUME_FIELDS)
RAVO_DEFINE_TABLE(Payment, RAVO_PAYMENT_FIELDS)
RAVO_DEFINE_TABLE(Ban, RAVO_BAN_FIELDS)
RAVO_DEFINE_TABLE(ShareCast, RAVO_SHARE_CAST_FIELDS)
RAVO_DEFINE_TABLE(MessageUser, RAVO_MESSAGE_USER_FIELDS)
RAVO_DEFINE_TABLE(MessageCast, RAVO_MESSAGE_CAST_FIELDS)
RAVO_DEFINE_TABLE(Message, RAVO_MESSAGE_FIELDS)

}  // namespace ravo
