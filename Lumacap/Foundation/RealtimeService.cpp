/*
 * Joins one chat room in a realtime database tree and sends messages to it. join observes the
 * room's messages and writes a presence entry that the server removes on disconnect. It also
 * watches the connection flag, rewrites the presence after a drop and reports "connected" after a
 * delay. sendMessage sends at once when the message reference holds sign-in data; otherwise it
 * queues the message behind a single custom-token sign-in, whose callback sends or fails the whole
 * queue. leave undoes all of this and ends a pending sign-in, and join calls it first when a room
 * is already joined. Callbacks reach the service through a weak pointer to self_, so they touch it
 * only while it lives.
 */
#include "Lumacap/Foundation/RealtimeService.h"

#include <cstdio>

#include "Lumacap/Foundation/AccountStore.h"
#include "Lumacap/Foundation/Delay.h"
#include "Lumacap/Foundation/FoundationLog.h"
#include "Lumacap/Foundation/ServiceConfiguration.h"

namespace lumacap {

using platform::realtime::DatabaseError;
using platform::realtime::DatabaseReference;
using platform::realtime::DataSnapshot;
using platform::realtime::RealtimeDatabase;
using platform::realtime::Value;

namespace {

// How long the connected callback waits after each true value of the connection flag.
constexpr double kConnectedDelaySeconds = 2.0;

// The chat's connection state is told on standard output as plain lines, apart from the log.
void printLine(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// When there is no service configuration, the settings stay default-constructed and rootReference
// decides what that means.
platform::realtime::DatabaseSettings configuredSettings() {
    platform::realtime::DatabaseSettings settings;
    if (const auto& configuration = serviceConfiguration()) {
        settings.url = QUrl(configuration->databaseURL);
        settings.identityEndpoint = QUrl(configuration->identityEndpoint);
    }
    return settings;
}

// A room name is one key of the tree: no path separators or characters the database refuses.
bool isUsableKey(const std::string& key) {
    // Bytes of 0x80 and above pass, so UTF-8 names are accepted. For example, "general" passes,
    // while "a/b", "v1.0" and any control byte fail.
    if (key.empty() || key.size() > 768) return false;
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '.' || c == '#' || c == '$' || c == '[' || c == ']') return false;
    return true;
}

// An absent claim gives none, and so does a claim that is not a string.
std::optional<std::string> claimText(const Value& payload, const char* key) {
    if (payload.contains(key) && payload[key].is_string()) return payload[key].get<std::string>();
    return std::nullopt;
}

// Narrows claimText to text that ravo::isValidURLText accepts, so a malformed link claim is left
// out of the message.
std::optional<std::string> claimURL(const Value& payload, const char* key) {
    auto text = claimText(payload, key);
    if (text && ravo::isValidURLText(*text)) return text;
    return std::nullopt;
}

}  // namespace

// The room and user_id fields both take the account id.
ravo::Presence presenceWithAccount(const ravo::Account& account) {
    ravo::Presence presence;
    presence.room = account.id;
    presence.user_id = account.id;
    presence.user_name = account.username;
    presence.user_display_name = account.display_name;
    return presence;
}

RealtimeService::RealtimeService() : RealtimeService(configuredSettings()) {}

// self_ is the target of every weak pointer the database callbacks hold, so they stop reaching the
// service once it is destroyed.
RealtimeService::RealtimeService(platform::realtime::DatabaseSettings settings)
    : DATABASE_URL(settings.url.toString()),
      settings_(std::move(settings)),
      self_(std::make_shared<RealtimeService*>(this)) {}

RealtimeService::~RealtimeService() = default;

void RealtimeService::join(const std::string& room, unsigned limit, Callback callback) {
    // The earlier room's observers and presence entry would stay otherwise.
    if (msgRef || presenceListRef || presenceRef) leave();
    // This check runs after leave, so a bad name leaves the service joined to no room.
    if (!isUsableKey(room)) {
        qCWarning(lcFoundation) << "chat: cannot join a room with that name";
        return;
    }
    QString error;
    auto root = RealtimeDatabase::rootReference(settings_, &error);
    // On failure no references are set, so a later leave or sendMessage finds nothing to act on.
    if (!root) {
        qCWarning(lcFoundation) << "chat: no realtime database:" << error;
        return;
    }
    const DatabaseReference roomRef = root->child(DATABASE_ROOMS).child(room);
    presenceListRef = roomRef.child(DATABASE_CHILD_PRESENCE);
    msgRef = roomRef.child(DATABASE_CHILD_MSGS);

    // Shared by the message observers: false while the room's earlier messages arrive.
    auto reporting = std::make_shared<bool>(true);
    // Drops non-object values, messages with no or empty text, and everything that arrives while
    // reporting is false.
    auto onChild = [reporting, callback, room](const DataSnapshot& snapshot) {
        if (!snapshot.value.is_object() || !*reporting) return;
        auto msg = ravo::Msg::initWithDictionary(snapshot.value);
        if (msg && msg->text && !msg->text->empty() && callback) callback(CallbackType::msgChanged, room, *msg);
    };
    // With limit n, only the last n messages by created_at and later ones are reported. With 0,
    // existing messages are muted until the single value event fires, which relies on those
    // children arriving before it.
    if (limit != 0) {
        msgRef->queryOrderedByChild("created_at").queryLimitedToLast(limit).observeChildAdded(onChild);
    } else {
        *reporting = false;
        msgRef->observeChildAdded(onChild);
        msgRef->observeSingleValue([reporting](const DataSnapshot&) { *reporting = true; });
    }

    // A presence entry is written only with a stored account; otherwise presenceRef stays empty
    // and reconnects rewrite nothing.
    if (auto account = AccountStore::getAccount()) {
        presenceRef = presenceListRef->childByAutoId();
        presence_ = presenceWithAccount(*account).toDictionary();
        writePresence();
    } else {
        qCWarning(lcFoundation) << "chat: no stored account; joined without a presence entry";
    }

    wasConnected_ = false;
    presenceGone_ = false;
    std::weak_ptr<RealtimeService*> weak = self_;
    connectedRef_ = root->child(".info/connected");
    connectedHandle_ = connectedRef_->observeValue([callback, room, weak](const DataSnapshot& snapshot) {
        auto alive = weak.lock();
        // presenceGone_ copies wasConnected_, so a false that comes before the first true marks
        // nothing gone.
        if (snapshot.value != true) {
            printLine("Not connected");
            if (alive) (*alive)->presenceGone_ = (*alive)->wasConnected_;
            return;
        }
        printLine("Connected");
        if (alive) {
            RealtimeService& self = **alive;
            if (self.presenceGone_ && self.presenceRef)
                self.writePresence();  // a dropped connection, or a restarted server, took it away
            self.wasConnected_ = true;
            self.presenceGone_ = false;
        }
        (void)delay(kConnectedDelaySeconds, [callback, room] {
            if (callback) callback(CallbackType::connected, room, std::string());
        });
    });
}

// presenceRef must be set before this is called. The disconnect removal is registered again on
// each write so a new connection carries it too.
void RealtimeService::writePresence() {
    presenceRef->setValue(presence_);
    presenceRef->onDisconnectRemoveValue();
}

void RealtimeService::failWaiting(const DatabaseError& error) {
    std::vector<Pending> waiting;
    // Swapping first means a completion that calls sendMessage adds to a fresh queue rather than
    // the one being walked.
    waiting.swap(waiting_);
    for (auto& pending : waiting)
        if (pending.completion) pending.completion(error);
}

void RealtimeService::leave() {
    printLine("leave....");
    hasAuth = false;
    // A sign-in under way ends with sign-out; the messages waiting for it are dropped.
    signingIn_ = false;
    // Bumping the counter makes any sign-in callback still in flight see a different attempt and
    // return.
    ++signIn_;
    waiting_.clear();
    if (msgRef) {
        msgRef->unauth();
        msgRef->removeAllObservers();
        msgRef.reset();
    }
    if (presenceListRef) {
        presenceListRef->removeAllObservers();
        presenceListRef.reset();
    }
    if (presenceRef) {
        // The removal the server holds for this room would otherwise stay with the connection.
        presenceRef->cancelDisconnectOperations();
        presenceRef->removeValue();
        presenceRef.reset();
    }
    if (connectedRef_) {
        connectedRef_->removeObserver(connectedHandle_);
        connectedRef_.reset();
    }
}

void RealtimeService::sendMessage(const std::string& text, const ravo::Account& account, Completion completion) {
    // In this case the message goes straight out; without a joined room it is dropped below and
    // its completion is never called.
    if (hasAuth && msgRef && msgRef->authData()) {
        send(text, account, std::move(completion));
        return;
    }
    if (!msgRef) return;
    waiting_.push_back({text, account, std::move(completion)});
    // Only one sign-in runs at a time; later messages simply join the queue.
    if (signingIn_) return;  // goes out when the sign-in under way ends
    if (!account.firebase_jwt || account.firebase_jwt->empty()) {
        qCWarning(lcFoundation) << "chat: the account has no realtime-database token; message dropped";
        failWaiting({"no_token", "the account has no realtime-database token"});
        return;
    }
    signingIn_ = true;
    // The attempt number lets the callback tell its own sign-in from one that was overtaken by
    // leave and a new sign-in.
    const uint64_t attempt = ++signIn_;
    std::weak_ptr<RealtimeService*> weak = self_;
    msgRef->authWithCustomToken(
        *account.firebase_jwt, [weak, attempt](const std::optional<DatabaseError>& error,
                                               const std::optional<platform::realtime::AuthData>& auth) {
            auto alive = weak.lock();
            if (!alive) return;
            RealtimeService& self = **alive;
            if (!self.signingIn_ || self.signIn_ != attempt) return;  // left meanwhile
            self.signingIn_ = false;
            // Success needs both no error and sign-in data.
            self.hasAuth = !error && auth.has_value();
            if (!self.hasAuth) {
                qCWarning(lcFoundation) << "chat: sign-in refused:"
                                        << QString::fromStdString(error ? error->code : "no data");
                // Each message that waited hears why it was not sent.
                self.failWaiting(error.value_or(DatabaseError{"no_auth_data", "the sign-in gave no sign-in data"}));
                return;
            }
            // Queued messages go out in the order they were queued.
            std::vector<Pending> waiting;
            waiting.swap(self.waiting_);
            for (auto& pending : waiting) self.send(pending.text, pending.account, std::move(pending.completion));
        });
}

void RealtimeService::send(const std::string& text, const ravo::Account& account, Completion completion) {
    if (!msgRef) return;
    const auto auth = msgRef->authData();
    // Without a sign-in payload object the message is not written and its completion is not
    // called.
    if (!auth || !auth->payload.is_object()) return;
    const Value& payload = auth->payload;
    ravo::Msg msg;
    msg.text = text;
    msg.platform = "iOS";
    msg.user_id = claimText(payload, "uid");
    msg.user_name = claimText(payload, "username");
    msg.user_display_name = account.display_name;
    msg.user_avatar_url = claimURL(payload, "avatar_url");
    msg.user_web_url = claimURL(payload, "web_url");
    msg.type = "msg";
    Value dictionary = msg.toDictionary();
    // A server timestamp here gives the created_at field that join's limited query orders by.
    dictionary["created_at"] = platform::realtime::serverTimestamp();
    msgRef->childByAutoId().setValue(dictionary,
                                     [completion](const std::optional<DatabaseError>& error, const DatabaseReference&) {
                                         if (completion) completion(error);
                                     });
}

}  // namespace lumacap
