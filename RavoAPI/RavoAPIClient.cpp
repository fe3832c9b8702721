/*
 * Runs every request to the service and hands the outcome to callbacks on the main queue. A
 * process-wide SharedState, guarded by one mutex, holds the configuration and the signed-in user.
 * Each client copies the key, secret, base URL and user agent when it is constructed, but reads
 * the user id and token afresh for every request. setupAPIKey therefore has to run before any
 * client is built. call builds and checks the path and body, request adds headers and sends
 * through HttpTransport, and decodeJSONReply turns the reply into an error or an optional JSON
 * value.
 */
#include "RavoAPI/RavoAPIClient.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "Platform/Core/Dispatch.h"
#include "RavoAPI/Models.h"
#include "RavoAPI/SystemInfo.h"

namespace ravo {
namespace {

using platform::MainQueue;

// The process-wide configuration and the signed-in user.
struct SharedState {
    // Guards every field below, and it is held for each read and write of them.
    std::mutex mutex;
    // Set only by setupAPIKey. setupHttpHeader does nothing while it is false.
    bool configured = false;
    std::string apiKey;
    std::string apiSecret;
    std::string baseURL;
    std::string accept;
    std::string userAgentPrefix;
    // userId and userToken are read on every httpHeaders call, so a change reaches clients that
    // already exist, unlike the key and secret.
    std::optional<std::string> userId;
    std::optional<std::string> userToken;
    // Copied into each request when the request is built, so a change affects only later requests.
    HttpSettings settings;
};

SharedState& shared()
{
    // A function-local static, built on first use under the language's thread-safe initialization.
    static SharedState state;
    return state;
}

constexpr const char* kAcceptEncoding = "gzip, deflate";
constexpr const char* kContentType = "application/json";
// Content types of a JSON reply.
constexpr std::array<std::string_view, 3> kJSONContentTypes{"application/json", "text/json", "text/javascript"};
// The user agent's text for a locale piece that the machine does not have.
constexpr const char* kMissingLocalePiece = "(null)";

// The result is the prefix and app version, followed by a parenthesis holding the platform with OS
// version, the machine name, and language-country.
std::string buildUserAgent(const std::string& prefix)
{
    const LocaleParts locale = currentLocale();
    return prefix + appShortVersion() + " (" + kPlatformText + " " + operatingSystemVersion() + "; "
           + hardwareMachineName() + "; " + locale.language + "-" + locale.country.value_or(kMissingLocalePiece) + ")";
}

// Rejects bytes below 0x20, which includes CR, LF and tab, and rejects DEL. Bytes of 0x80 and
// above pass.
bool isSafeHeaderValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string lowercase(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isJSONContentType(std::string_view contentType)
{
    // Example: "Application/JSON; charset=utf-8" keeps "Application/JSON", which the trimming and
    // lowercasing then turn into a match.
    std::string_view media = contentType.substr(0, contentType.find(';'));
    while (!media.empty() && media.back() == ' ')
        media.remove_suffix(1);
    while (!media.empty() && media.front() == ' ')
        media.remove_prefix(1);
    const std::string type = lowercase(media);
    return std::find(kJSONContentTypes.begin(), kJSONContentTypes.end(), type) != kJSONContentTypes.end();
}

// Only called once urlErrorCode is known to be set, since it is dereferenced here.
RavoError transportError(const HttpReply& reply)
{
    return RavoError{kURLErrorDomain, *reply.urlErrorCode, reply.errorText};
}

// Unlike a transport error, this error carries the reply's status and body.
RavoError replyError(const HttpReply& reply, long code, std::string description)
{
    return RavoError{kResponseErrorDomain, code, std::move(description), reply.status, reply.body};
}

bool isSuccessStatus(long status)
{
    return status >= 200 && status <= 299;
}

// Holding neither an error nor a value means success with no JSON.
struct DecodedReply {
    std::optional<RavoError> error;
    std::optional<json> value;
};

// A reply is accepted with status 200 to 299 and a JSON content type; an empty body (or a
// single blank) is no object, whatever its content type. A body beyond kReplyBounds is refused
// as one that does not decode.
DecodedReply decodeJSONReply(const HttpReply& reply)
{
    // The checks run in this order: transport, status, empty body, content type, size bounds, then
    // parsing. The empty-body test comes before the content-type test, so a 204 with no content
    // type succeeds with no value.
    if (reply.urlErrorCode)
        return {transportError(reply), std::nullopt};
    if (!isSuccessStatus(reply.status))
        return {
            replyError(reply, kURLErrorBadServerResponse, "Request failed with status " + std::to_string(reply.status)),
            std::nullopt};
    if (reply.body.empty() || reply.body == " ")
        return {};
    if (!isJSONContentType(reply.contentType))
        return {replyError(reply, kURLErrorCannotDecodeContentData,
                           "Unacceptable content type \"" + reply.contentType + "\""),
                std::nullopt};
    // jsonBeyondBounds returns text describing the excess, and that text is appended to the error.
    if (const auto beyond = platform::jsonBeyondBounds(reply.body, kReplyBounds))
        return {replyError(reply, kJSONDecodingErrorCode, "The reply " + *beyond), std::nullopt};
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
    json value = json::parse(reply.body, nullptr, false);
    if (value.is_discarded())
        return {replyError(reply, kJSONDecodingErrorCode, "The reply is not valid JSON"), std::nullopt};
    return {std::nullopt, std::move(value)};
}

// Runs `failure` with the error, or `success` with the value, on the main queue.
template <class Value, class SuccessCallback, class FailureCallback>
void deliver(std::optional<RavoError> error, Value value, SuccessCallback success, FailureCallback failure)
{
    // The outcome is always posted to the main queue, never run on the calling thread. success
    // receives the value even when it is empty.
    MainQueue::post([error = std::move(error), value = std::move(value), success = std::move(success),
                     failure = std::move(failure)] {
        if (error) {
            if (failure)
                failure(*error);
        } else if (success) {
            success(value);
        }
    });
}

// A failure of the HTTP client reaches `failure` with its error.
ReplyFailure forwardFailure(Failure failure)
{
    // Turns a Failure into the ReplyFailure form that request and deliver expect.
    return [failure = std::move(failure)](const RavoError& error) {
        if (failure)
            failure(error);
    };
}

// Replaces each "%@" of `format` by the next argument as one path segment; none when an
// argument is empty.
std::optional<std::string> buildPath(std::string_view format, std::initializer_list<std::string_view> arguments)
{
    // Example: "/users/%@/roles/%@" with {"a", "b/c"} gives "/users/a/roles/b%2Fc". Surplus
    // arguments are ignored, and a "%@" left without an argument is copied literally.
    std::string path;
    auto argument = arguments.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.substr(i, 2) == "%@" && argument != arguments.end()) {
            if (argument->empty())
                return std::nullopt;
            path += encodePathSegment(*argument++);
            // Skips the '@' of the marker that was just replaced.
            ++i;
        } else {
            path += format[i];
        }
    }
    return path;
}

std::string joinURL(const std::string& base, std::string_view path)
{
    // Leading slashes of the path are dropped, and the constructor strips the trailing slashes of
    // the base, so exactly one '/' joins them.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    return base + "/" + std::string(path);
}

}  // namespace

// ---- configuration --------------------------------------------------------------------------

void RavoAPIClient::setupAPIKey(std::string apiKey, std::string apiSecret, std::string baseURL, std::string accept,
                                std::string userAgentPrefix)
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.apiKey = std::move(apiKey);
    s.apiSecret = std::move(apiSecret);
    s.baseURL = std::move(baseURL);
    s.accept = std::move(accept);
    s.userAgentPrefix = std::move(userAgentPrefix);
    // Set to true even when a string is empty. The constructor checks the five strings again
    // before a client counts as configured.
    s.configured = true;
}

void RavoAPIClient::setupHttpHeader(std::optional<std::string> userId, std::optional<std::string> userToken)
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Called before setupAPIKey, this silently keeps the old user. setupUser has no such check.
    if (!s.configured)
        return;
    s.userId = std::move(userId);
    s.userToken = std::move(userToken);
}

void RavoAPIClient::setHttpSettings(HttpSettings settings)
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.settings = std::move(settings);
}

HttpSettings RavoAPIClient::httpSettings()
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

RavoAPIClient::RavoAPIClient()
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Every one of the five strings must be non-empty. A client built before setupAPIKey stays
    // unconfigured for its whole life and refuses every request.
    configured_ = s.configured && !s.apiKey.empty() && !s.apiSecret.empty() && !s.baseURL.empty() && !s.accept.empty()
                  && !s.userAgentPrefix.empty();
    baseURL_ = s.baseURL;
    while (!baseURL_.empty() && baseURL_.back() == '/')
        baseURL_.pop_back();
    // Computed once per client, from the prefix as it was at construction.
    userAgent_ = buildUserAgent(s.userAgentPrefix);
    apiKey_ = s.apiKey;
    apiSecret_ = s.apiSecret;
}

void RavoAPIClient::setupUser(std::optional<std::string> userId, std::optional<std::string> userToken)
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.userId = std::move(userId);
    s.userToken = std::move(userToken);
}

std::optional<std::string> RavoAPIClient::userId() const
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.userId;
}

std::optional<std::string> RavoAPIClient::userToken() const
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    return s.userToken;
}

HeaderFields RavoAPIClient::httpHeaders() const
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Key and secret come from the client's copies, while Accept is read from the shared state at
    // each call.
    HeaderFields headers{
        {"Accept", s.accept},
        {"User-Agent", userAgent_},
        {"X-Ravo-API-Key", apiKey_},
        {"X-Ravo-API-Secret", apiSecret_},
        {"Accept-Encoding", kAcceptEncoding},
        {"Content-Type", kContentType},
    };
    // The user headers are added only when set. Clearing them with setupUser drops them from the
    // next request.
    if (s.userId)
        headers.emplace_back("X-Ravo-User-ID", *s.userId);
    if (s.userToken)
        headers.emplace_back("X-Ravo-User-Token", *s.userToken);
    return headers;
}

// ---- requests -------------------------------------------------------------------------------

void RavoAPIClient::GET(std::string_view path, ReplySuccess success, ReplyFailure failure)
{
    request("GET", path, std::nullopt, std::move(success), std::move(failure));
}

void RavoAPIClient::POST(std::string_view path, std::optional<json> parameters, ReplySuccess success,
                         ReplyFailure failure)
{
    request("POST", path, std::move(parameters), std::move(success), std::move(failure));
}

void RavoAPIClient::PUT(std::string_view path, std::optional<json> parameters, ReplySuccess success,
                        ReplyFailure failure)
{
    request("PUT", path, std::move(parameters), std::move(success), std::move(failure));
}

void RavoAPIClient::PATCH(std::string_view path, std::optional<json> parameters, ReplySuccess success,
                          ReplyFailure failure)
{
    request("PATCH", path, std::move(parameters), std::move(success), std::move(failure));
}

void RavoAPIClient::DELETE(std::string_view path, ReplySuccess success, ReplyFailure failure)
{
    request("DELETE", path, std::nullopt, std::move(success), std::move(failure));
}

void RavoAPIClient::request(const char* method, std::string_view path, std::optional<json> body, ReplySuccess success,
                            ReplyFailure failure)
{
    // failure is moved into the posted closure. Every caller of refuseWith returns right after, so
    // it runs at most once.
    auto refuseWith = [&](std::string description) {
        MainQueue::post([failure = std::move(failure), error = invalidArgumentError(std::move(description))] {
            if (failure)
                failure(error);
        });
    };
    // An unconfigured client never reaches the network; failure runs on the main queue.
    if (!configured_)
        return refuseWith("The service client is not configured");

    HttpRequest r;
    r.method = method;
    r.url = joinURL(baseURL_, path);
    r.headers = httpHeaders();
    // A value that could end the header line early is never sent (the names are ours).
    for (const auto& [name, value] : r.headers)
        if (!isSafeHeaderValue(value))
            return refuseWith("The header \"" + name + "\" holds a control character");
    // GET and DELETE pass no body, so none is set.
    if (body)
        r.body = mapping::dump(*body);
    r.settings = httpSettings();

    HttpTransport::shared().send(
        std::move(r), [success = std::move(success), failure = std::move(failure)](HttpReply reply) mutable {
            // Decoding runs in the transport's callback, and deliver then moves the outcome onto
            // the main queue.
            DecodedReply decoded = decodeJSONReply(reply);
            deliver(std::move(decoded.error), std::move(decoded.value), std::move(success), std::move(failure));
        });
}

void RavoAPIClient::requestRaw(const std::string& url, HttpSettings settings, Success<std::string> success,
                               Failure failure)
{
    // No service headers, no configuration check and no JSON decoding are used here. Any URL is
    // fetched as it is.
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.settings = std::move(settings);
    HttpTransport::shared().send(
        std::move(r), [success = std::move(success), failure = std::move(failure)](HttpReply reply) mutable {
            std::optional<RavoError> error;
            if (reply.urlErrorCode)
                error = transportError(reply);
            else if (!isSuccessStatus(reply.status))
                error = replyError(reply, kURLErrorBadServerResponse,
                                   "Request failed with status " + std::to_string(reply.status));
            // The body is delivered as text even when it is empty. Status and transport errors are
            // judged the same way as in request.
            deliver(std::move(error), std::move(reply.body), std::move(success), forwardFailure(std::move(failure)));
        });
}

RavoAPIClient::RequestBody RavoAPIClient::namedValues(std::initializer_list<NamedValue> values)
{
    // The first absent value ends the build with RequestBody::missing(name), and later values are
    // not examined. For example, {"a": "x", "b": none} reports "b".
    json body = json::object();
    for (const auto& [name, value] : values) {
        if (!value)
            return RequestBody::missing(name);
        body[name] = *value;
    }
    return body;
}

void RavoAPIClient::call(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
                         ReplySuccess success, Failure failure)
{
    // The path is checked before the body, so when both are faulty only the path's error is
    // reported.
    const auto path = buildPath(format, arguments);
    if (!path)
        return refuse(std::move(failure), invalidArgumentError("An argument of the path is empty"));
    if (body.missingName())
        return refuse(std::move(failure), invalidArgumentError("The request needs \"" + *body.missingName() + "\""));
    // The value of the body is passed on as it is, and request only serializes it when present.
    request(method, *path, body.value(), std::move(success), forwardFailure(std::move(failure)));
}

void RavoAPIClient::refuse(Failure failure, RavoError error)
{
    // Posting means failure never runs synchronously inside the call that was refused.
    MainQueue::post([failure = std::move(failure), error = std::move(error)] {
        if (failure)
            failure(error);
    });
}

std::string encodePathSegment(std::string_view argument)
{
    // Letters, digits, '-', '_' and '~' are kept, and every other byte becomes %XX in uppercase
    // hexadecimal. For example, "a b" becomes "a%20b".
    static constexpr char hex[] = "0123456789ABCDEF";
    // "." and ".." would name another folder.
    const bool onlyDots = argument.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (const char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots)) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        }
    }
    return out;
}

}  // namespace ravo
