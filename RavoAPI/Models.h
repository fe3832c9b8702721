// Every record of the service, each field written once in its table.
#pragma once

#include "RavoAPI/BaseModel.h"

namespace ravo {

// Declared ahead so that the field lists below can name records before their definitions. Examples
// are User's Rec<Cast> and Records<App>, and User naming itself in top_followers.
struct Account;
struct App;
struct Badge;
struct Cast;
struct Device;
struct Image;
struct MessageCast;
struct MessageUser;
struct Reward;
struct User;

// ---- Image, Reward, Badge -------------------------------------------------------------------

#define RAVO_IMAGE_FIELDS(F) F(Url, large_url) F(Url, medium_url) F(Url, small_url)
// The same image offered in three sizes. Badge and App hold it as icon, while Account holds it as
// avatar and cover.
struct Image : BaseModel {
    // Expands the list into one member per F(Type, name). The same list is expanded again in
    // Models.cpp into Image's field table, so adding a field here adds it to both.
    RAVO_IMAGE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Image)
};

#define RAVO_REWARD_FIELDS(F) F(Text, category) F(I64, coins_amount)
// coins_amount is a signed 64-bit count, as in Account, Cash, CashConsume and Payment; Cast's
// coins_amount is 32-bit.
struct Reward : BaseModel {
    RAVO_REWARD_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Reward)
};

// clang-format off
#define RAVO_BADGE_FIELDS(F)                                                                     \
    F(Text, name) F(Text, tagline) F(Text, category) F(I64, progress) F(Rec<Image>, icon)        \
    F(Flag, is_consumed) F(Rec<Reward>, reward) F(Url, help_url)
// clang-format on
struct Badge : BaseModel {
    // icon and reward are nested records mapped through their own tables.
    // UserAPI::badgeWithCategory and claimRewardForBadgeCategory deliver this record.
    RAVO_BADGE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Badge)
};

// ---- Device ---------------------------------------------------------------------------------

// The platform the service knows the app's devices by (devices, bodies, the user agent).
inline constexpr const char* kPlatformText = "iOS";

// clang-format off
#define RAVO_DEVICE_FIELDS(F)                                                                    \
    F(Text, fingerprint) F(Text, manufacturer) F(Text, model) F(Text, platform)                  \
    F(Text, platform_locale) F(Text, platform_release) F(I32, display_width) F(I32, display_height)
// clang-format on
struct Device : BaseModel {
    // display_width and display_height are the only numeric fields. setDisplaySize supplies them,
    // so it has to run before currentDevice first builds the record.
    RAVO_DEVICE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Device)

    // This machine, built on the first call and the same record afterwards.
    static const Device& currentDevice();
    // The app gives its screen's size in pixels before the first call of currentDevice.
    static void setDisplaySize(int32_t width, int32_t height);
};

// ---- Account and User -----------------------------------------------------------------------

// clang-format off
#define RAVO_ACCOUNT_FIELDS(F)                                                                   \
    F(Text, id) F(Text, authentication_token) F(Text, password) F(Text, current_password)        \
    F(Text, identity) F(Text, username) F(Text, display_name) F(Text, email) F(Text, phone)      \
    F(Text, biography) F(Url, web_url) F(Rec<Device>, device) F(Text, avatar_base64)             \
    F(Text, cover_base64) F(Text, auth_token) F(Text, auth_type) F(Text, auth_extra)             \
    F(Text, apn_device_token) F(Text, expired_apn_device_token) F(Text, firebase_jwt)            \
    F(Text, firebase_jwt_v2) F(I64, followers_count) F(I64, following_count) F(I64, score)       \
    F(I64, casts_count) F(I64, views_count) F(I64, coins_amount) F(I64, gems_amount)             \
    F(I64, likes_count) F(F64, stream_milliseconds) F(I64, contributed_gems_amount)              \
    F(Flag, is_email_confirmed) F(Flag, is_phone_confirmed) F(Flag, is_account_confirmed)        \
    F(Flag, is_new_badges_available) F(Flag, is_vantrel_ad_enabled) F(Rec<Image>, avatar)        \
    F(Rec<Image>, cover)
// clang-format on
struct Account : BaseModel {
    // Account's list is also the first half of User's table, so a field added here appears in User
    // records too.
    RAVO_ACCOUNT_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Account)
};

// clang-format off
#define RAVO_USER_FIELDS(F)                                                                      \
    F(Text, birthday) F(Text, location) F(Text, playback_url) F(DateTime, created_at)            \
    F(Text, updated_at) F(Text, followed_at) F(Text, hint) F(Text, relationship)                 \
    F(Flag, is_followed_by) F(Flag, is_following) F(Flag, is_live) F(Flag, is_channel_live)      \
    F(Flag, is_verified) F(Flag, is_new) F(Rec<Cast>, cast) F(Records<App>, apps)                \
    F(Records<User>, top_followers) F(Records<Badge>, badges) F(Text, role)
// clang-format on
struct User : Account {
    // User derives from Account, and Models.cpp joins both lists into one table for it. Its list
    // fields are apps, top_followers and badges, which UserAPI::show passes through convertRecords
    // after mapping. User and Cast name each other: User has a Rec<Cast>, and Cast has a
    // Rec<User>.
    RAVO_USER_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(User)
};

// ---- small records --------------------------------------------------------------------------

#define RAVO_ROLE_FIELDS(F) F(Text, id) F(Text, role)
// Sent as the request body of UserAPI::updateRole; only id and role are carried.
struct Role : BaseModel {
    RAVO_ROLE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Role)
};

#define RAVO_PROPERTY_FIELDS(F) F(Text, value)
// A single value, delivered by PropertyAPI::properties for the one property path that it requests.
struct Property : BaseModel {
    RAVO_PROPERTY_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Property)
};

// clang-format off
#define RAVO_SERVER_FIELDS(F)                                                                    \
    F(Text, id) F(Text, label) F(Text, region) F(Text, host) F(Text, address)                    \
    F(DateTime, createdAt) F(DateTime, updatedAt)
// clang-format on
struct Server : BaseModel {
    // createdAt and updatedAt are spelled in camel case, unlike the snake-case names of every
    // other list. ServerAPI::servers and serverAddress deliver this record.
    RAVO_SERVER_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Server)
};

// ---- realtime chat --------------------------------------------------------------------------

// clang-format off
#define RAVO_MSG_FIELDS(F)                                                                       \
    F(Text, text) F(Text, platform) F(Text, user_id) F(Text, user_name) F(Text, user_display_name) \
    F(Url, user_avatar_url) F(Url, user_web_url) F(Text, created_at) F(Text, type)               \
    F(Text, ravocash) F(Text, role)
// clang-format on
struct Msg : BaseModel {
    // created_at is kept as text here, and createdAtDate interprets it. Presence instead keeps its
    // created_at as Any.
    RAVO_MSG_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Msg)

    // The display name, or the user name when the display name is absent or empty.
    [[nodiscard]] std::optional<std::string> getDisplayName() const;
    // The time of the message: none when absent; a date-time text read in the local time zone;
    // else milliseconds since 1970 (a value below 1 gives the current time).
    [[nodiscard]] std::optional<Date> createdAtDate() const;
    // Same sender and same text.
    [[nodiscard]] bool isEqual(const Msg& other) const;
};

// clang-format off
#define RAVO_PRESENCE_FIELDS(F)                                                                  \
    F(Text, room) F(Text, user_id) F(Text, user_name) F(Text, user_display_name)                 \
    F(Url, user_avatar_url) F(Any, created_at)
// clang-format on
struct Presence : BaseModel {
    // Unlike Msg, created_at is held as Any, so no single type is imposed on it.
    RAVO_PRESENCE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Presence)
};

// ---- content --------------------------------------------------------------------------------

// clang-format off
#define RAVO_APP_FIELDS(F)                                                                       \
    F(Text, id) F(Text, label) F(Text, name) F(Text, platform) F(Text, package_name)             \
    F(Text, detail_url) F(F32, timestamp) F(I32, users_count) F(I32, casts_count)                \
    F(Text, created_at) F(Text, updated_at) F(Rec<Image>, icon) F(Rec<Image>, poster)
// clang-format on
struct App : BaseModel {
    // timestamp is a 32-bit float, while users_count and casts_count are 32-bit integers.
    RAVO_APP_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(App)
};

// clang-format off
#define RAVO_CAST_FIELDS(F)                                                                      \
    F(Text, id) F(Text, token) F(Text, title) F(Text, location) F(Flag, live) F(Text, address)   \
    F(I32, video_width) F(I32, video_height) F(Text, video_url) F(I32, stage)                    \
    F(I32, likes_count) F(I32, num_haters) F(I32, coins_amount) F(I32, views_count)              \
    F(F64, duration) F(DateTime, created_at) F(DateTime, updated_at) F(Text, web_url)            \
    F(I32, video_rotation) F(Flag, is_liked_by) F(Flag, is_private) F(Rec<Image>, snapshot)      \
    F(Rec<User>, user) F(Rec<Device>, device) F(Rec<App>, app) F(Text, ad_holder)
// clang-format on
struct Cast : BaseModel {
    // Most counts and sizes are 32-bit, while duration is a double. user, device and app are
    // nested records, so a Cast reply carries its owner, and the owner may carry a cast of its
    // own.
    RAVO_CAST_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Cast)
};

// Shared by the two audience parts: a total and one page of users.
#define RAVO_AUDIENCE_PART_FIELDS(F) F(I64, total) F(Records<User>, data)
// Identical in fields to AudienceLikers. Each still gets its own type and table so that Audience
// can name viewers and likers apart.
struct AudienceViewers : BaseModel {
    RAVO_AUDIENCE_PART_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(AudienceViewers)
};
struct AudienceLikers : BaseModel {
    RAVO_AUDIENCE_PART_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(AudienceLikers)
};

#define RAVO_AUDIENCE_FIELDS(F) F(Rec<AudienceViewers>, viewers) F(Rec<AudienceLikers>, likers)
// Wraps the two parts, each mapped through its own table.
struct Audience : BaseModel {
    RAVO_AUDIENCE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Audience)
};

// Its lists stay plain JSON objects.
#define RAVO_EXPLORE_FIELDS(F) F(List, apps) F(List, users)
// Delivered by ExploreAPI::explore. apps and users are not turned into App and User records.
struct Explore : BaseModel {
    RAVO_EXPLORE_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Explore)
};

// ---- coins, payments, moderation ------------------------------------------------------------

#define RAVO_GEM_FIELDS(F) F(I64, count) F(Text, type)
// UserAPI::gems sends a vector of these, turned into dictionaries with arrayToDictionaries.
struct Gem : BaseModel {
    RAVO_GEM_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Gem)
};

#define RAVO_CASH_FIELDS(F) F(I64, coins_amount)
// The body of UserAPI::coins, whose reply is a CashConsume.
struct Cash : BaseModel {
    RAVO_CASH_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Cash)
};

// clang-format off
#define RAVO_CASH_CONSUME_FIELDS(F)                                                              \
    F(Text, id) F(DateTime, created_at) F(I64, coins_amount) F(Rec<Cast>, cast) F(Rec<Account>, account)
// clang-format on
struct CashConsume : BaseModel {
    // The reply to UserAPI::coins: how many coins were used, against which cast and by which
    // account.
    RAVO_CASH_CONSUME_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(CashConsume)
};

// clang-format off
#define RAVO_PAYMENT_FIELDS(F)                                                                   \
    F(Text, id) F(DateTime, created_at) F(I64, coins_amount) F(Text, platform) F(Rec<Account>, account)
// clang-format on
struct Payment : BaseModel {
    // Same shape as CashConsume except that platform takes the place of cast.
    RAVO_PAYMENT_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Payment)
};

#define RAVO_BAN_FIELDS(F) F(Flag, status)
// A single flag named status.
struct Ban : BaseModel {
    RAVO_BAN_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(Ban)
};

#define RAVO_SHARE_CAST_FIELDS(F) F(Text, category) F(Text, cast_id) F(List, recipients)
// The body that MessageAPI::shareCast posts to "/messages". recipients stays a plain list.
struct ShareCast : BaseModel {
    RAVO_SHARE_CAST_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(ShareCast)
};

// ---- direct messages ------------------------------------------------------------------------

// clang-format off
#define RAVO_MESSAGE_USER_FIELDS(F)                                                              \
    F(Text, id) F(Text, username) F(Text, display_name) F(Url, avatar_url) F(Flag, is_verified)  \
    F(Flag, is_following)
// clang-format on
struct MessageUser : BaseModel {
    // The short user record nested in Message (as user and recipient) and in MessageCast.
    RAVO_MESSAGE_USER_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(MessageUser)
};

// clang-format off
#define RAVO_MESSAGE_CAST_FIELDS(F)                                                              \
    F(Text, title) F(Text, token) F(Url, snapshot_url) F(Rec<MessageUser>, user)
// clang-format on
struct MessageCast : BaseModel {
    // The cast nested in a Message. Its user is a MessageUser, not a full User.
    RAVO_MESSAGE_CAST_FIELDS(RAVO_DECLARE_FIELD)
    RAVO_RECORD(MessageCast)
};

// `status` is kept out of the mapping in both directions.
// clang-format off
#define RAVO_MESSAGE_FIELDS(F)                                                                   \
    F(Text, id) F(Text, conversation_id) F(Text, type) F(Text, text) F(DateTime, created_at)     \
    F(I64, coins_amount) F(Rec<MessageUser>, user) F(Rec<MessageUser>, recipient)               \
    F(Rec<MessageCast>, cast)
// clang-format on
struct Message : BaseModel {
    // status is the one member declared outside the list, so Message's table has no entry for it,
    // and isIgnoredField answers true for that name alone.
    RAVO_MESSAGE_FIELDS(RAVO_DECLARE_FIELD)
    int64_t status = 0;
    RAVO_RECORD(Message)

    static bool isIgnoredField(std::string_view name) { return name == "status"; }
};

}  // namespace ravo
