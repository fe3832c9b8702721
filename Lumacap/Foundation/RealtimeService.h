// The live chat of a broadcast: one room of the service's realtime database. Reports the
// messages viewers add, keeps the broadcaster present in the room while connected, and writes the
// broadcaster's replies. Main thread only; callbacks and completions run on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QString>

#include "Platform/Desktop/RealtimeDatabase.h"
#include "RavoAPI/Models.h"

namespace lumacap {

// Presence(account:): the account's id as room and user id, its user name and display name.
[[nodiscard]] ravo::Presence presenceWithAccount(const ravo::Account& account);

class RealtimeService {
public:
    enum class CallbackType : uint8_t {
        connected,
        msgChanged,
        msgRemoved,
        liveChanged,
        viewerChanged,
        presenceChanged
    };
    // The new message for msgChanged, an empty text for connected.
    using Object = std::variant<std::string, ravo::Msg>;
    using Callback = std::function<void(CallbackType type, const std::string& room, const Object& object)>;
    using Completion = std::function<void(const std::optional<platform::realtime::DatabaseError>& error)>;
    // The database named by the service configuration.
    RealtimeService();
    explicit RealtimeService(platform::realtime::DatabaseSettings settings);
    // Releases the references only: no sign-out, no removal.
    ~RealtimeService();
    RealtimeService(const RealtimeService&) = delete;
    RealtimeService& operator=(const RealtimeService&) = delete;

    // Leaves a room joined before, then joins `room`: reports its messages (the last `limit`
    // present, or with 0 only those added from now on) and announces this client as present.
    void join(const std::string& room, unsigned limit, Callback callback);
    void leave();
    // Signs in with the account's realtime-database token when needed (one sign-in at a time),
    // then writes the message; a sign-in that fails gives each waiting completion its error.
    void sendMessage(const std::string& text, const ravo::Account& account, Completion completion = {});
    // Writes the message when signed in; nothing otherwise.
    void send(const std::string& text, const ravo::Account& account, Completion completion = {});

    const QString DATABASE_URL;
    const std::string DATABASE_ROOMS = "rooms";
    const std::string DATABASE_CHILD_MSGS = "msgs";
    const std::string DATABASE_CHILD_PRESENCE = "presence";
    const std::string DATABASE_CHILD_LIVE_STATUS = "live/status";
    std::optional<platform::realtime::DatabaseReference> presenceListRef;
    std::optional<platform::realtime::DatabaseReference> presenceRef;
    std::optional<platform::realtime::DatabaseReference> msgRef;
    bool hasAuth = false;

private:
    struct Pending {
        std::string text;
        ravo::Account account;
        Completion completion;
    };

    // Writes this client's presence entry and has the server remove it when the connection goes.
    void writePresence();
    // Calls the completions of the messages waiting for a sign-in that failed.
    void failWaiting(const platform::realtime::DatabaseError& error);

    platform::realtime::DatabaseSettings settings_;
    // The presence entry of the joined room, written again when the connection comes back (the
    // server removed it when the connection went).
    platform::realtime::Value presence_;
    bool wasConnected_ = false;
    bool presenceGone_ = false;
    // The connected-state observation of the joined room.
    std::optional<platform::realtime::DatabaseReference> connectedRef_;
    platform::realtime::ObserverHandle connectedHandle_ = 0;
    // Messages waiting for the sign-in under way; the number tells its answer from a stale one
    // (a sign-in that leave() ended).
    bool signingIn_ = false;
    uint64_t signIn_ = 0;
    std::vector<Pending> waiting_;
    // Held weakly by continuations that may outlive the service.
    std::shared_ptr<RealtimeService*> self_;
};

}  // namespace lumacap
