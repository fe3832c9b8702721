/*
 * Keeps the state of each realtime database this process opens and turns what callers ask of
 * references and queries into requests on one RealtimeConnection per database.
 * RealtimeDatabase::rootReference builds or reuses a DatabaseCore keyed by its endpoint, and
 * DatabaseQuery and DatabaseReference only forward to that core. Observers that share a path and
 * query share one server listen and one cached copy of its content. Server updates patch those
 * caches, and raiseEvents posts child-added and value events to the main queue. Paths under .info
 * are answered locally, and a sign-in may first exchange its token at an identity service. start()
 * must run after the core is owned by a shared_ptr, because every callback holds the core only
 * through weak_from_this().
 */
#include "Platform/Desktop/RealtimeDatabase.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "Platform/Core/Dispatch.h"
#include "Platform/Desktop/PlatformLog.h"

namespace platform::realtime {

namespace {

// Observers of exactly this path are re-notified by setConnected on every change of the
// connection's state.
const Path kInfoConnected(".info/connected");
// Any path this contains is answered from local state and never listened to on the server.
const Path kInfo(".info");
// The identity service answers with a few tokens; a longer reply is cut off, not buffered.
constexpr qint64 kMaxIdentityReplyBytes = 256 * 1024;

// ChildAdded gets one snapshot per child newly inside the query's content. Value gets the whole
// query value whenever it changes. ValueOnce is removed in invoke before its handler runs, so it
// fires once.
enum class ObserverKind { ChildAdded, Value, ValueOnce };

// The claims of a signed token (its middle part); a token of the database's own kind keeps
// the caller's data under "d".
Value tokenClaims(const std::string& token)
{
    const auto first = token.find('.');
    // With no first dot, searching from npos keeps second at npos, so the check below refuses the
    // token. For "h.p.s", first is 1 and second is 3, and the middle part is the single character
    // at 2.
    const auto second = token.find('.', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return Value();
    const QByteArray part = QByteArray::fromStdString(token.substr(first + 1, second - first - 1));
    // The middle part is base64url without padding; a part that does not decode gives an empty
    // Value.
    auto decoded = QByteArray::fromBase64Encoding(part, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return Value();
    // The parse does not throw. Only an object counts as claims, and anything else ends as an
    // empty Value.
    Value claims = Value::parse(decoded.decoded.toStdString(), nullptr, false);
    if (claims.is_object() && claims.contains("d") && claims["d"].is_object())
        return claims["d"];
    return claims.is_object() ? claims : Value();
}

// Gives an empty string when v is not an object, lacks the key, or holds a non-string there;
// callers treat empty as missing.
std::string textOf(const Value& v, const char* key)
{
    return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

}  // namespace

// The state behind every reference of one database.
class DatabaseCore : public std::enable_shared_from_this<DatabaseCore> {
public:
    // Members initialize in declaration order, so identityTimeoutMs_ reads endpoint.timing before
    // connection_ takes the moved endpoint. Declaring connection_ earlier would read a moved-from
    // endpoint.
    DatabaseCore(Endpoint endpoint, QUrl identityEndpoint, QList<QSslCertificate> extraCa)
        : identityEndpoint_(std::move(identityEndpoint)),
          identityTimeoutMs_(endpoint.timing.identityTimeoutMs),
          extraCa_(std::move(extraCa)),
          connection_(std::make_unique<RealtimeConnection>(std::move(endpoint)))
    {}

    // Must follow make_shared: weak_from_this() is empty before shared ownership exists, and the
    // callbacks would then never reach the core. The weak captures also keep the connection from
    // holding the core alive.
    void start()
    {
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        connection_->onConnectStatus = [weak](bool connected) {
            if (auto self = weak.lock())
                self->setConnected(connected);
        };
        connection_->onDataUpdate = [weak](const Path& path, const Value& data, bool isMerge,
                                           std::optional<int64_t> tag) {
            if (auto self = weak.lock())
                self->applyServerUpdate(path, data, isMerge, tag);
        };
        connection_->onListenRevoked = [weak](const Path& path, std::optional<int64_t> tag) {
            if (auto self = weak.lock())
                self->dropListens(path, tag);
        };
        // Only the status is logged. Clearing auth_ makes authData() return nothing from then on.
        connection_->onAuthRevoked = [weak](const std::string& status, const std::string&) {
            if (auto self = weak.lock()) {
                qCWarning(lcPlatform) << "realtime: sign-in withdrawn by the server:" << QString::fromStdString(status);
                self->auth_.reset();
            }
        };
    }

    // Listens are dropped without an unlisten because the connection is already shut down. Posted
    // events that run later find no observer in invoke, or no listen in deliverValue, and do
    // nothing.
    void close()
    {
        connection_->shutdown();
        listens_.clear();
        infoObservers_.clear();
    }

    // Server-adjusted clock: the local time plus the offset the connection measured. childByAutoId
    // builds its keys from it.
    int64_t serverNowMs() const { return QDateTime::currentMSecsSinceEpoch() + connection_->serverTimeOffsetMs(); }

    // --- observers ---

    ObserverHandle addObserver(const Path& path, const QueryParams& params, ObserverKind kind, SnapshotHandler handler)
    {
        // One counter serves info and listen observers alike, so a handle names one observer
        // anywhere; the first handle is 1.
        const ObserverHandle handle = ++nextObserver_;
        // An info path gets one posted snapshot of its current value, whatever the kind. Later
        // snapshots come only for .info/connected, through setConnected.
        if (kInfo.contains(path)) {
            infoObservers_.push_back({handle, path, kind, std::move(handler)});
            deliver(handle, DataSnapshot{path.key(), infoValue(path)});
            return handle;
        }
        // Observers with the same path and params share this entry, and only the first of them
        // sends a listen to the server.
        const std::string key = listenKey(path, params);
        auto [it, isNew] = listens_.try_emplace(key);
        Listen& listen = it->second;
        listen.observers.push_back({handle, kind, std::move(handler)});
        if (isNew) {
            listen.path = path;
            listen.params = params;
            // The default query listens untagged (0). Every other query gets a fresh tag, and
            // applyServerUpdate routes tagged updates by it.
            listen.tag = params.isDefault() ? 0 : ++nextTag_;
            std::weak_ptr<DatabaseCore> weak = weak_from_this();
            // The ack captures the key rather than an iterator, since the entry may be erased or
            // the map changed before the reply arrives.
            connection_->listen(path, params, listen.tag, [weak, key](const std::string& status, const Value&) {
                if (auto self = weak.lock())
                    self->onListenAck(key, status);
            });
        } else if (listen.complete) {
            // The content is here already: this observer gets it as a newcomer would.
            const auto& observer = listen.observers.back();
            // A newcomer to complete content gets every child in query order, or the current query
            // value. Storing shownValue makes the next deliverValue compare against what this
            // observer was given. On an incomplete listen the observer simply waits for
            // raiseEvents.
            if (observer.kind == ObserverKind::ChildAdded) {
                for (const auto& [childKey, child] : queryChildren(listen.cache, listen.params))
                    deliver(handle, DataSnapshot{childKey, child});
            } else {
                listen.shownValue = queryValue(listen.cache, listen.params);
                deliver(handle, DataSnapshot{listen.path.key(), *listen.shownValue});
            }
        }
        return handle;
    }

    // Stops at the first listen holding the handle. If that was its last observer,
    // endListenIfUnobserved sends the unlisten and erases it.
    void removeObserver(ObserverHandle handle)
    {
        std::erase_if(infoObservers_, [&](const InfoObserver& o) { return o.handle == handle; });
        for (auto it = listens_.begin(); it != listens_.end(); ++it) {
            if (std::erase_if(it->second.observers, [&](const Observer& o) { return o.handle == handle; })) {
                endListenIfUnobserved(it);
                return;
            }
        }
    }

    void removeAllObservers(const Path& path, const std::optional<QueryParams>& params)
    {
        // A null params (from a reference) removes every query at the path; otherwise only the
        // query with equal params is removed.
        std::erase_if(infoObservers_, [&](const InfoObserver& o) { return o.path == path; });
        for (auto it = listens_.begin(); it != listens_.end();) {
            Listen& listen = it->second;
            if (listen.path == path && (!params || listen.params == *params)) {
                listen.observers.clear();
                it = endListenIfUnobserved(it);
            } else {
                ++it;
            }
        }
    }

    // Zero when nothing listens with these params or the cache is not an object (empty or a
    // scalar).
    size_t cachedChildCount(const Path& path, const QueryParams& params) const
    {
        const auto it = listens_.find(listenKey(path, params));
        return it == listens_.end() || !it->second.cache.is_object() ? 0 : it->second.cache.size();
    }

    // --- writes ---

    void write(const std::string& action, const Path& path, const Value& data, WriteCompletion completion)
    {
        // The pending write holds the database weakly, so a write never answered keeps nothing alive.
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        // Nothing runs if the caller gave no completion or the core is gone. Any status other than
        // "ok" becomes an error whose message is the reply's text, or the status itself when the
        // reply is not a string.
        auto done = [weak, completion = std::move(completion), path](const std::string& status, const Value& reply) {
            auto self = weak.lock();
            if (!completion || !self)
                return;
            std::optional<DatabaseError> error;
            if (status != "ok")
                error = DatabaseError{status, reply.is_string() ? reply.get<std::string>() : status};
            DatabaseReference ref(self, path, {}, true);
            platform::MainQueue::post([completion, error, ref] { completion(error, ref); });
        };
        // "p" and "m" are plain writes; every other action ("o", "om", "oc") goes to onDisconnect
        // unchanged.
        if (action == "p")
            connection_->put(path, data, done);
        else if (action == "m")
            connection_->merge(path, data, done);
        else
            connection_->onDisconnect(action, path, data, done);
    }

    // --- sign-in ---

    void signIn(const std::string& token, AuthCompletion completion)
    {
        // Without an identity endpoint, the caller's token is sent to the database as the
        // credential itself.
        if (identityEndpoint_.isEmpty()) {
            authenticate(token, std::move(completion));
            return;
        }
        exchangeToken(token, std::move(completion));
    }

    // Forgets the local sign-in and has the connection drop the kept credential for later
    // connections.
    void signOut()
    {
        auth_.reset();
        connection_->unauth();
    }

    const std::optional<AuthData>& auth() const { return auth_; }

private:
    struct Observer {
        ObserverHandle handle;
        ObserverKind kind;
        SnapshotHandler handler;
    };
    struct InfoObserver {
        ObserverHandle handle;
        Path path;
        ObserverKind kind;
        SnapshotHandler handler;
    };
    struct Listen {
        Path path;
        QueryParams params;
        int64_t tag = 0;
        Value cache;
        bool complete = false;
        std::set<std::string> shownKeys;  // children already reported as added
        std::optional<Value> shownValue;  // the last value reported
        bool valueQueued = false;         // a value event waits on the main queue
        std::vector<Observer> observers;
    };

    // .info/connected gives the mirrored flag, .info/serverTimeOffset the measured offset, and any
    // other info path an empty Value.
    Value infoValue(const Path& path) const
    {
        if (path == kInfoConnected)
            return connected_;
        if (path == Path(".info/serverTimeOffset"))
            return connection_->serverTimeOffsetMs();
        return Value();
    }

    // Returns the next iterator whether or not it erased, so removeAllObservers can keep walking
    // the map. An unlisten goes out only when no observer remains.
    std::map<std::string, Listen>::iterator endListenIfUnobserved(std::map<std::string, Listen>::iterator it)
    {
        if (!it->second.observers.empty())
            return std::next(it);
        connection_->unlisten(it->second.path, it->second.params, it->second.tag);
        return listens_.erase(it);
    }

    // Runs a handler on the main queue, if its observer is still there by then.
    void deliver(ObserverHandle handle, DataSnapshot snapshot)
    {
        // Posting means a handler never runs inside its caller. addObserver, for example, returns
        // its handle before the first snapshot arrives.
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        platform::MainQueue::post([weak, handle, snapshot = std::move(snapshot)] {
            if (auto self = weak.lock())
                self->invoke(handle, snapshot);
        });
    }

    // Looks the handle up again when the event runs, so an observer removed since the post gets
    // nothing. The handler is copied, so it survives the removal below. A ValueOnce observer is
    // removed first, which may end its listen and send an unlisten.
    void invoke(ObserverHandle handle, const DataSnapshot& snapshot)
    {
        SnapshotHandler handler;
        bool once = false;
        for (auto& o : infoObservers_)
            if (o.handle == handle) {
                handler = o.handler;
                once = o.kind == ObserverKind::ValueOnce;
            }
        for (auto& [key, listen] : listens_)
            for (auto& o : listen.observers)
                if (o.handle == handle) {
                    handler = o.handler;
                    once = o.kind == ObserverKind::ValueOnce;
                }
        if (!handler)
            return;
        if (once)
            removeObserver(handle);
        handler(snapshot);
    }

    // Stores the flag for later infoValue calls and posts it to every .info/connected observer.
    void setConnected(bool connected)
    {
        connected_ = connected;
        for (const auto& o : infoObservers_)
            if (o.path == kInfoConnected)
                deliver(o.handle, DataSnapshot{kInfoConnected.key(), connected});
    }

    // A reply for a listen already removed is ignored. A refused listen is erased with its
    // observers, after a warning and with no unlisten.
    void onListenAck(const std::string& key, const std::string& status)
    {
        auto it = listens_.find(key);
        if (it == listens_.end())
            return;
        if (status != "ok") {
            qCWarning(lcPlatform) << "realtime: listen at" << QString::fromStdString(it->second.path.toString())
                                  << "refused:" << QString::fromStdString(status);
            listens_.erase(it);
            return;
        }
        // An update may already have completed the listen. Otherwise the ack is what makes an
        // empty location complete, so its value observers still get one event.
        if (!it->second.complete) {
            it->second.complete = true;
            raiseEvents(it->second);
        }
    }

    // The server withdrew the listen: matching entries go with their observers, and any tag
    // matches when the server named none. No unlisten is sent.
    void dropListens(const Path& path, std::optional<int64_t> tag)
    {
        std::erase_if(listens_, [&](const auto& entry) {
            return entry.second.path == path && (!tag || entry.second.tag == *tag);
        });
    }

    // The children an update names below the listen's location: the first segment of its path,
    // or of each merged key at the location itself. None when it replaces the whole content.
    static std::optional<std::set<std::string>> touchedChildren(const Path& rel, const Value& data, bool isMerge)
    {
        // A change below the location touches one child: for rel "msgs/k" the set is {"msgs"}. A
        // root merge with keys "x/y" and "z" gives {"x","z"}, and a key naming the root itself
        // means everything.
        if (!rel.isRoot())
            return std::set<std::string>{rel.segments().front()};
        if (!isMerge || !data.is_object())
            return std::nullopt;
        std::set<std::string> keys;
        for (const auto& [childPath, child] : data.items()) {
            const Path target(childPath);
            if (target.isRoot())
                return std::nullopt;
            keys.insert(target.segments().front());
        }
        return keys;
    }

    // A tagged update reaches only the listen with that tag. An untagged one reaches every listen
    // whose location overlaps its path, tagged or not.
    void applyServerUpdate(const Path& path, const Value& data, bool isMerge, std::optional<int64_t> tag)
    {
        for (auto& [key, listen] : listens_) {
            if (tag ? listen.tag != *tag : false)
                continue;
            bool covers = false;  // the update holds the listen's whole content
            std::optional<std::set<std::string>> touched;
            // The update lies at or below the listen. For listen "rooms/1" and a set at
            // "rooms/1/msgs/k", rel is "msgs/k" and only that part of the cache changes.
            if (listen.path.contains(path)) {
                const Path rel = listen.path.relative(path);
                if (isMerge)
                    mergeAt(listen.cache, rel, data);
                else
                    setAt(listen.cache, rel, data);
                covers = rel.isRoot() && !isMerge;
                touched = touchedChildren(rel, data, isMerge);
            } else if (path.contains(listen.path)) {
                const Path rel = path.relative(listen.path);
                if (!isMerge) {
                    listen.cache = normalized(valueAt(data, rel));
                    covers = true;
                } else if (data.is_object()) {
                    for (const auto& [childPath, child] : data.items()) {
                        const Path target = path.child(Path(childPath));
                        if (target.contains(listen.path)) {
                            listen.cache = normalized(valueAt(child, target.relative(listen.path)));
                            covers = true;
                        } else if (listen.path.contains(target)) {
                            // For listen "rooms/1" and a merge at "rooms" with key "1/name", the
                            // target is "rooms/1/name" and the cache's "name" is set.
                            setAt(listen.cache, listen.path.relative(target), child);
                        }
                    }
                }
            } else {
                continue;
            }
            const bool wasComplete = listen.complete;
            // A tagged update also marks its listen complete, just as one that holds the whole
            // content does.
            if (covers || tag)
                listen.complete = true;
            // The touched set is used only when the listen was complete before. A first completion
            // compares every child.
            raiseEvents(listen, wasComplete ? touched : std::nullopt);
        }
    }

    // A query with a limit keeps only its window: the server sends what enters it. A child or
    // two over is the common case (a new message): the first ones in the query's order go.
    static void trimToWindow(Listen& listen)
    {
        // Only limitToLast is trimmed, and only when the cache is an object holding more children
        // than the limit.
        const auto& limit = listen.params.limitToLast;
        if (!limit || !listen.cache.is_object() || listen.cache.size() <= *limit)
            return;
        constexpr size_t kFewOver = 8;
        // More than 8 over: the cache is rebuilt from the children queryChildren yields, and keys
        // outside it leave shownKeys. For limit 50 and 60 children, that means one rebuild.
        if (listen.cache.size() - *limit > kFewOver) {
            Value window = Value::object();
            for (auto& [childKey, child] : queryChildren(listen.cache, listen.params))
                window[childKey] = std::move(child);
            for (const auto& [childKey, child] : listen.cache.items())
                if (!window.contains(childKey))
                    listen.shownKeys.erase(childKey);
            listen.cache = std::move(window);
            return;
        }
        // Otherwise the first child in query order goes, one at a time. For limit 50 and 52
        // children, two scans remove two children. Erasing from shownKeys lets a child that later
        // re-enters be reported as added again.
        while (listen.cache.size() > *limit) {
            auto first = listen.cache.begin();
            for (auto it = std::next(first); it != listen.cache.end(); ++it)
                if (queryLess(listen.params, it.key(), *it, first.key(), *first))
                    first = it;
            listen.shownKeys.erase(first.key());
            listen.cache.erase(first);
        }
    }

    // Child-added for the children not shown before (in the query's order), then the value.
    // `touched`: the only children the update changed; none when any may have changed. So one
    // new child costs a look at that child, not a sort of them all.
    void raiseEvents(Listen& listen, const std::optional<std::set<std::string>>& touched = std::nullopt)
    {
        // An incomplete listen raises nothing, so observers never see partial content.
        if (!listen.complete)
            return;
        trimToWindow(listen);
        std::vector<std::pair<std::string, Value>> added;
        // Full pass: shownKeys becomes exactly the current children, so a removed child is
        // forgotten and reported again if it returns.
        if (!touched) {
            std::set<std::string> keys;
            for (auto& [childKey, child] : queryChildren(listen.cache, listen.params)) {
                keys.insert(childKey);
                if (!listen.shownKeys.count(childKey))
                    added.emplace_back(childKey, std::move(child));
            }
            listen.shownKeys = std::move(keys);
        } else {
            // A touched child that is gone leaves shownKeys. One that is present but not yet shown
            // is added. With touched {"k"} and a new k, one event results.
            for (const auto& childKey : *touched) {
                const auto it = listen.cache.is_object() ? listen.cache.find(childKey) : listen.cache.end();
                if (it == listen.cache.end())
                    listen.shownKeys.erase(childKey);
                else if (listen.shownKeys.insert(childKey).second)
                    added.emplace_back(childKey, *it);
            }
            // Only the few added children are sorted, not the whole cache.
            sortInQueryOrder(added, listen.params);
        }
        for (const auto& [childKey, child] : added)
            for (const auto& o : listen.observers)
                if (o.kind == ObserverKind::ChildAdded)
                    deliver(o.handle, DataSnapshot{childKey, child});
        const bool valueObserved = std::any_of(listen.observers.begin(), listen.observers.end(),
                                               [](const Observer& o) { return o.kind != ObserverKind::ChildAdded; });
        if (!valueObserved) {
            listen.shownValue.reset();  // a value observer added later starts from what it is given
            return;
        }
        // One value event waits at a time and takes the value when it runs: a flood of updates
        // costs one copy of the value per turn of the main queue, not one per update.
        if (listen.valueQueued)
            return;
        // The post carries the key, not the Listen, since the entry may be erased before the event
        // runs.
        listen.valueQueued = true;
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        platform::MainQueue::post([weak, key = listenKey(listen.path, listen.params)] {
            if (auto self = weak.lock())
                self->deliverValue(key);
        });
    }

    // Clears the flag first, so an update raised during the handlers below can queue the next
    // value event.
    void deliverValue(const std::string& key)
    {
        const auto it = listens_.find(key);
        if (it == listens_.end())
            return;
        Listen& listen = it->second;
        listen.valueQueued = false;
        // The value is taken now, not when queued, so every update since the post is in it.
        Value value = queryValue(listen.cache, listen.params);
        // An unchanged value raises no event, so a repeated identical update stays silent.
        if (listen.shownValue && *listen.shownValue == value)
            return;
        listen.shownValue = value;
        std::vector<ObserverHandle> handles;
        for (const auto& o : listen.observers)
            if (o.kind != ObserverKind::ChildAdded)
                handles.push_back(o.handle);
        const DataSnapshot snapshot{listen.path.key(), std::move(value)};
        for (const ObserverHandle handle : handles)  // a handler may end the listen
            invoke(handle, snapshot);
    }

    // On "ok", the uid comes from "uid", or from "sub" when that is empty, and auth_ is set. A
    // refusal clears auth_. Either way the completion is posted to the main queue.
    void authenticate(const std::string& credential, AuthCompletion completion)
    {
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        connection_->auth(credential, [weak, credential, completion](const std::string& status, const Value& data) {
            auto self = weak.lock();
            if (!self)
                return;
            std::optional<DatabaseError> error;
            std::optional<AuthData> auth;
            if (status == "ok") {
                // The server's view of the claims; the token's own when the reply has none.
                Value payload = data.is_object() && data.contains("auth") && data["auth"].is_object()
                                    ? data["auth"]
                                    : tokenClaims(credential);
                std::string uid = textOf(payload, "uid");
                if (uid.empty())
                    uid = textOf(payload, "sub");
                auth = AuthData{uid, payload};
                self->auth_ = auth;
            } else {
                error = DatabaseError{status, data.is_string() ? data.get<std::string>() : status};
                self->auth_.reset();
            }
            if (completion)
                platform::MainQueue::post([completion, error, auth] { completion(error, auth); });
        });
    }

    // The identity service turns the custom token into the credential the database accepts.
    void exchangeToken(const std::string& token, AuthCompletion completion)
    {
        // The network manager is made on the first exchange and reused by every later one.
        if (!network_)
            network_ = std::make_unique<QNetworkAccessManager>();
        QNetworkRequest request(identityEndpoint_);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // Redirects are not followed; a redirect's status then fails the check against 200 below.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Extra certificates are added to the default trust, never in place of it, and only when
        // some were given.
        if (!extraCa_.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(extraCa_);
            request.setSslConfiguration(tls);
        }
        const Value body{{"token", token}, {"returnSecureToken", true}};
        QNetworkReply* reply = network_->post(request, QByteArray::fromStdString(body.dump()));
        // Why the exchange was given up before its answer was read: too long, or too late.
        auto givenUp = std::make_shared<std::optional<DatabaseError>>();
        QObject::connect(
            reply, &QNetworkReply::downloadProgress, reply, [reply, givenUp](qint64 received, qint64 total) {
                // The total is -1 when the reply announces no length, so the bytes received are
                // checked too.
                if (received > kMaxIdentityReplyBytes || total > kMaxIdentityReplyBytes) {
                    *givenUp = DatabaseError{"identity_refused", "the identity service's reply is longer than allowed"};
                    reply->abort();
                }
            });
        // A service that never answers, or trickles its headers, would hold the sign-in and the
        // messages waiting for it for ever.
        const int limitMs = identityTimeoutMs_;
        // The timer uses the reply as its context, so it never fires after the reply is deleted;
        // one already finished is left alone.
        QTimer::singleShot(limitMs, reply, [reply, givenUp, limitMs] {
            if (reply->isFinished())
                return;
            *givenUp = DatabaseError{"identity_timeout", "the identity service did not answer within "
                                                             + QString::number(limitMs / 1000.0).toStdString() + " s"};
            reply->abort();
        });
        std::weak_ptr<DatabaseCore> weak = weak_from_this();
        QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply, completion, givenUp] {
            // deleteLater comes first, so the reply is freed on every path below, including when
            // the core is gone.
            reply->deleteLater();
            auto self = weak.lock();
            if (!self)
                return;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // A given-up reply's body is never read or parsed.
            const Value answer = *givenUp ? Value() : Value::parse(reply->readAll().toStdString(), nullptr, false);
            const std::string idToken = textOf(answer, "idToken");
            // A reason to give up, a network error, a status other than 200 or a missing idToken
            // all end the sign-in here with an error and no AuthData.
            if (*givenUp || reply->error() != QNetworkReply::NoError || status != 200 || idToken.empty()) {
                const std::optional<DatabaseError> error =
                    givenUp->value_or(DatabaseError{"identity_refused", "the identity service refused the token"});
                if (*givenUp)
                    qCWarning(lcPlatform) << "realtime: sign-in given up:" << QString::fromStdString(error->message);
                else
                    qCWarning(lcPlatform) << "realtime: the identity service refused the sign-in, status" << status;
                if (completion)
                    platform::MainQueue::post([completion, error] { completion(error, std::nullopt); });
                return;
            }
            // The service's idToken goes on as the credential, and authenticate reports the
            // outcome to the caller.
            self->authenticate(idToken, completion);
        });
    }

    QUrl identityEndpoint_;
    int identityTimeoutMs_ = 0;
    QList<QSslCertificate> extraCa_;
    // Owns the connection, whose callbacks, set in start(), point back at this core only weakly.
    std::unique_ptr<RealtimeConnection> connection_;
    std::unique_ptr<QNetworkAccessManager> network_;
    // Keyed by listenKey(path, params); each entry is one server listen with its cache.
    std::map<std::string, Listen> listens_;
    std::vector<InfoObserver> infoObservers_;
    ObserverHandle nextObserver_ = 0;
    // Last tag handed to a non-default query; tags are never reused within a core.
    int64_t nextTag_ = 0;
    // Mirror of the last connection state, read by infoValue for new .info/connected observers.
    bool connected_ = false;
    std::optional<AuthData> auth_;
};

// --- queries and references ---

ObserverHandle DatabaseQuery::observeChildAdded(SnapshotHandler handler) const
{
    return core_->addObserver(path_, params_, ObserverKind::ChildAdded, std::move(handler));
}

ObserverHandle DatabaseQuery::observeValue(SnapshotHandler handler) const
{
    return core_->addObserver(path_, params_, ObserverKind::Value, std::move(handler));
}

void DatabaseQuery::observeSingleValue(SnapshotHandler handler) const
{
    // No handle is returned: the observer removes itself when it first fires.
    core_->addObserver(path_, params_, ObserverKind::ValueOnce, std::move(handler));
}

void DatabaseQuery::removeObserver(ObserverHandle handle) const
{
    core_->removeObserver(handle);
}

size_t DatabaseQuery::cachedChildCount() const
{
    return core_->cachedChildCount(path_, params_);
}

void DatabaseQuery::removeAllObservers() const
{
    // A reference removes every query at its path; a query removes only its own params.
    core_->removeAllObservers(path_, isReference_ ? std::nullopt : std::optional<QueryParams>(params_));
}

DatabaseQuery DatabaseQuery::queryOrderedByChild(std::string_view childPath) const
{
    QueryParams params = params_;
    params.orderByChild = std::string(childPath);
    // Any derived query is not a reference, even when built from one.
    return DatabaseQuery(core_, path_, params, false);
}

DatabaseQuery DatabaseQuery::queryLimitedToLast(uint32_t limit) const
{
    QueryParams params = params_;
    params.limitToLast = limit;
    return DatabaseQuery(core_, path_, params, false);
}

DatabaseReference DatabaseReference::child(std::string_view relativePath) const
{
    // A child is always a reference with default query params.
    return DatabaseReference(core_, path_.child(Path(relativePath)), {}, true);
}

DatabaseReference DatabaseReference::childByAutoId() const
{
    // The new key comes from the server-adjusted clock, not the local one.
    return DatabaseReference(core_, path_.child(Path(generateKey(core_->serverNowMs()))), {}, true);
}

DatabaseReference DatabaseReference::root() const
{
    return DatabaseReference(core_, Path(), {}, true);
}

void DatabaseReference::setValue(const Value& value, WriteCompletion completion) const
{
    core_->write("p", path_, value, std::move(completion));
}

void DatabaseReference::updateChildValues(const Value& children, WriteCompletion completion) const
{
    core_->write("m", path_, children, std::move(completion));
}

void DatabaseReference::removeValue(WriteCompletion completion) const
{
    // Removal is a put of an empty Value.
    core_->write("p", path_, Value(), std::move(completion));
}

void DatabaseReference::onDisconnectSetValue(const Value& value, WriteCompletion completion) const
{
    core_->write("o", path_, value, std::move(completion));
}

void DatabaseReference::onDisconnectUpdateChildValues(const Value& children, WriteCompletion completion) const
{
    core_->write("om", path_, children, std::move(completion));
}

void DatabaseReference::onDisconnectRemoveValue(WriteCompletion completion) const
{
    // On disconnect, removal is likewise an "o" with an empty Value.
    core_->write("o", path_, Value(), std::move(completion));
}

void DatabaseReference::cancelDisconnectOperations(WriteCompletion completion) const
{
    // The cancel carries no data.
    core_->write("oc", path_, Value(), std::move(completion));
}

void DatabaseReference::authWithCustomToken(const std::string& token, AuthCompletion completion) const
{
    core_->signIn(token, std::move(completion));
}

void DatabaseReference::unauth() const
{
    core_->signOut();
}

std::optional<AuthData> DatabaseReference::authData() const
{
    return core_->auth();
}

// --- the databases of this process ---

namespace {

std::map<std::string, std::shared_ptr<DatabaseCore>>& databases()
{
    // Every database of the process, keyed by its endpoint string; a function-local static is
    // built on first use.
    static std::map<std::string, std::shared_ptr<DatabaseCore>> all;
    return all;
}

}  // namespace

std::optional<DatabaseReference> RealtimeDatabase::rootReference(const DatabaseSettings& settings, QString* error)
{
    auto endpoint = Endpoint::fromDatabaseUrl(settings.url, error);
    if (!endpoint)
        return std::nullopt;
    const QUrl& identity = settings.identityEndpoint;
    // The identity endpoint must be https, or plain http on a loopback host.
    if (!identity.isEmpty()
        && !(identity.scheme() == QLatin1String("https")
             || (identity.scheme() == QLatin1String("http") && isLoopbackHost(identity.host())))) {
        if (error)
            *error = QStringLiteral("the identity endpoint must use https");
        return std::nullopt;
    }
    QList<QSslCertificate> extraCa;
    if (!settings.caFile.isEmpty()) {
        // A CA file that yields no PEM certificate is an error rather than an empty list.
        extraCa = QSslCertificate::fromPath(settings.caFile, QSsl::Pem);
        if (extraCa.isEmpty()) {
            if (error)
                *error = QStringLiteral("no certificate in %1").arg(settings.caFile);
            return std::nullopt;
        }
    }
    endpoint->extraCaCertificates = extraCa;
    endpoint->timing = settings.timing;
    const std::string key =
        (endpoint->secure ? "wss://" : "ws://") + endpoint->host.toStdString() + "/" + endpoint->ns.toStdString();
    // A later call with the same key reuses the first core, together with the identity endpoint,
    // certificates and timing it was built with.
    auto& core = databases()[key];
    if (!core) {
        // The static initializer runs once per process, so closeAll is registered only once.
        static const bool closesAtExit = [] {
            // Sockets must go while the application object still exists.
            qAddPostRoutine(&RealtimeDatabase::closeAll);
            return true;
        }();
        (void)closesAtExit;
        // The core gets its own copy of the endpoint, since the optional endpoint is still read
        // after this.
        core = std::make_shared<DatabaseCore>(*endpoint, identity, extraCa);
        core->start();
    }
    return DatabaseReference(core, Path(), {}, true);
}

// Shuts every core down and forgets them. References still held keep their core object alive, but
// its connection stays shut down.
void RealtimeDatabase::closeAll()
{
    for (auto& [key, core] : databases())
        core->close();
    databases().clear();
}

}  // namespace platform::realtime
