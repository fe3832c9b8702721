// The realtime database as the app uses it: references to locations, queries (ordered by a
// child, last N), child-added and value observers, writes with completions, operations the
// server runs when this client disconnects, "/.info/connected", and sign-in with a custom token.
// All on the main thread; observers and completions run on the main queue. Events come from
// what the server sends: a write shows up once the server has stored it.
#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Desktop/RealtimeConnection.h"
#include "Platform/Desktop/RealtimeTree.h"

namespace platform::realtime {

struct DatabaseError {
    std::string code;  // the server's status ("permission_denied", "invalid_token"…) or ours
    std::string message;
};

struct DataSnapshot {
    std::string key;  // the location's last segment
    Value value;      // null when nothing is there

    [[nodiscard]] bool exists() const { return !value.is_null(); }
};

// The result of a sign-in.
struct AuthData {
    std::string uid;
    Value payload;  // the token's claims as the server accepted them
};

struct DatabaseSettings {
    QUrl url;               // https://<name>.<domain>/ (http only for a loopback host)
    QUrl identityEndpoint;  // exchanges a custom token for a database credential; empty: none
    QString caFile;         // an extra trusted CA (PEM), for test servers
    ConnectionTiming timing;
};

class DatabaseCore;
class DatabaseReference;

using ObserverHandle = uint64_t;
using SnapshotHandler = std::function<void(const DataSnapshot&)>;
using WriteCompletion = std::function<void(const std::optional<DatabaseError>&, const DatabaseReference&)>;
using AuthCompletion = std::function<void(const std::optional<DatabaseError>&, const std::optional<AuthData>&)>;

class DatabaseQuery {
public:
    // One event per child the query shows, the children present first, in the query's order.
    ObserverHandle observeChildAdded(SnapshotHandler handler) const;
    // The location's (or query's) whole value, now and on every change.
    ObserverHandle observeValue(SnapshotHandler handler) const;
    // The value once, after the child-added events of the same content.
    void observeSingleValue(SnapshotHandler handler) const;
    void removeObserver(ObserverHandle handle) const;
    // A reference's: every observer at its location, of every query; a query's: its own.
    void removeAllObservers() const;

    // The children the client holds for this query's listen (0 when nothing listens to it): a
    // query with a limit holds its window only.
    [[nodiscard]] size_t cachedChildCount() const;

    [[nodiscard]] DatabaseQuery queryOrderedByChild(std::string_view childPath) const;
    [[nodiscard]] DatabaseQuery queryLimitedToLast(uint32_t limit) const;

    [[nodiscard]] const Path& path() const { return path_; }
    [[nodiscard]] const QueryParams& params() const { return params_; }

protected:
    DatabaseQuery(std::shared_ptr<DatabaseCore> core, Path path, QueryParams params, bool isReference)
        : core_(std::move(core)), path_(std::move(path)), params_(std::move(params)), isReference_(isReference)
    {}

    std::shared_ptr<DatabaseCore> core_;
    Path path_;
    QueryParams params_;
    bool isReference_ = false;

    friend class DatabaseCore;
};

class DatabaseReference : public DatabaseQuery {
public:
    [[nodiscard]] DatabaseReference child(std::string_view relativePath) const;
    // A child with a new generated key, unique on every call and in time order.
    [[nodiscard]] DatabaseReference childByAutoId() const;
    [[nodiscard]] DatabaseReference root() const;
    [[nodiscard]] std::string key() const { return path_.key(); }

    void setValue(const Value& value, WriteCompletion completion = {}) const;
    void updateChildValues(const Value& children, WriteCompletion completion = {}) const;
    void removeValue(WriteCompletion completion = {}) const;

    void onDisconnectSetValue(const Value& value, WriteCompletion completion = {}) const;
    void onDisconnectUpdateChildValues(const Value& children, WriteCompletion completion = {}) const;
    void onDisconnectRemoveValue(WriteCompletion completion = {}) const;
    void cancelDisconnectOperations(WriteCompletion completion = {}) const;

    // Signs the client in; the credential goes with every later connection until unauth().
    void authWithCustomToken(const std::string& token, AuthCompletion completion) const;
    void unauth() const;
    [[nodiscard]] std::optional<AuthData> authData() const;

private:
    using DatabaseQuery::DatabaseQuery;
    friend class DatabaseCore;
    friend class RealtimeDatabase;
};

class RealtimeDatabase {
public:
    // The root of the database at settings.url, made on first use and then shared by every
    // caller with the same URL until closeAll(). Empty, with `error` set, for a URL that cannot
    // be used.
    static std::optional<DatabaseReference> rootReference(const DatabaseSettings& settings, QString* error = nullptr);
    // Ends every connection and forgets every database (at exit, between tests).
    static void closeAll();
};

}  // namespace platform::realtime
