// The base of every API class of the service client: the process-wide configuration, the
// signed-in user, the service's headers, the five verbs, and the record and list forms of the
// replies. Callbacks run on the main queue; a callback that is not given is not called.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Core/JsonBounds.h"
#include "RavoAPI/BaseModel.h"
#include "RavoAPI/HttpTransport.h"
#include "RavoAPI/RavoError.h"

namespace ravo {

// The most a JSON reply may nest and hold. The service's records nest a few levels and its
// longest lists hold some thousand records; parsed, each value costs a node of its own, so a
// reply beyond these is refused before it is parsed.
inline constexpr platform::JsonBounds kReplyBounds{64, 200000};

// What a verb delivers: the decoded reply (none for an empty body), or the error.
using ReplySuccess = std::function<void(const std::optional<json>& reply)>;
using ReplyFailure = std::function<void(const RavoError& error)>;

// What an endpoint delivers: its result, or a failure with an error or with none (a reply of
// the wrong shape).
template <class T>
using Success = std::function<void(const T& result)>;
using Failure = std::function<void(const std::optional<RavoError>& error)>;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

class RavoAPIClient {
public:
    // The app's configuration, set once at start. Leaves the signed-in user as it is.
    static void setupAPIKey(std::string apiKey, std::string apiSecret, std::string baseURL, std::string accept,
                            std::string userAgentPrefix);
    // Sets or clears the signed-in user for every client; does nothing before the configuration.
    static void setupHttpHeader(std::optional<std::string> userId, std::optional<std::string> userToken);
    // How requests are made (time-out, reply cap, trust anchors); production uses the defaults.
    static void setHttpSettings(HttpSettings settings);
    [[nodiscard]] static HttpSettings httpSettings();

    // Copies the configuration of this moment. A client made without one refuses its requests.
    RavoAPIClient();
    virtual ~RavoAPIClient() = default;
    RavoAPIClient(const RavoAPIClient&) = delete;
    RavoAPIClient& operator=(const RavoAPIClient&) = delete;

    // Sets or clears the signed-in user. The user is one for the whole process: what is set
    // here is what this and every other client sends from now on.
    void setupUser(std::optional<std::string> userId, std::optional<std::string> userToken);
    [[nodiscard]] std::optional<std::string> userId() const;
    [[nodiscard]] std::optional<std::string> userToken() const;

    [[nodiscard]] const std::string& getUserAgent() const { return userAgent_; }
    [[nodiscard]] const std::string& getBaseURL() const { return baseURL_; }

    // The service's headers of this client's next request, in order.
    [[nodiscard]] HeaderFields httpHeaders() const;

    void GET(std::string_view path, ReplySuccess success, ReplyFailure failure);
    void POST(std::string_view path, std::optional<json> parameters, ReplySuccess success, ReplyFailure failure);
    void PUT(std::string_view path, std::optional<json> parameters, ReplySuccess success, ReplyFailure failure);
    void PATCH(std::string_view path, std::optional<json> parameters, ReplySuccess success, ReplyFailure failure);
    void DELETE(std::string_view path, ReplySuccess success, ReplyFailure failure);

protected:
    using PathArguments = std::initializer_list<std::string_view>;

    // A request body: none, a JSON value, or refused because a required value is missing.
    class RequestBody {
    public:
        RequestBody() = default;
        RequestBody(std::nullopt_t) {}
        RequestBody(json value) : value_(std::move(value)) {}
        RequestBody(std::optional<json> value) : value_(std::move(value)) {}
        static RequestBody missing(std::string name)
        {
            RequestBody body;
            body.missing_ = std::move(name);
            return body;
        }
        [[nodiscard]] const std::optional<json>& value() const { return value_; }
        [[nodiscard]] const std::optional<std::string>& missingName() const { return missing_; }

    private:
        std::optional<json> value_;
        std::optional<std::string> missing_;
    };

    struct NamedValue {
        const char* name;
        std::optional<std::string> value;
    };
    // A JSON object of named values, in order; every value is required.
    [[nodiscard]] static RequestBody namedValues(std::initializer_list<NamedValue> values);

    // Sends `method` to `format` with each "%@" replaced by the next argument as one escaped
    // path segment. An empty argument, or a missing value of the body, refuses the request
    // with an invalid-argument error and nothing is sent.
    void call(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
              ReplySuccess success, Failure failure);
    // The same with the reply mapped by the record form or the list form.
    template <class M>
    void record(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
                Success<M> success, Failure failure);
    template <class M>
    void list(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
              Success<std::vector<M>> success, Failure failure);

    void request(const char* method, std::string_view path, std::optional<json> body, ReplySuccess success,
                 ReplyFailure failure);
    // GETs `url` without any of the service's headers; replies of any content type.
    static void requestRaw(const std::string& url, HttpSettings settings, Success<std::string> success,
                           Failure failure);
    // Reports a request refused before sending, on the main queue like any other outcome.
    static void refuse(Failure failure, RavoError error);

private:
    bool configured_ = false;
    std::string baseURL_;
    std::string userAgent_;
    std::string apiKey_;
    std::string apiSecret_;
};

// ---- reply forms ----------------------------------------------------------------------------

// A path segment with everything but letters, digits and "-._~" percent-encoded ("." and ".."
// as well).
[[nodiscard]] std::string encodePathSegment(std::string_view argument);

// Builds the result from the decoded reply with `build` (none: the reply had the wrong shape);
// a reply of the wrong shape, or no `success`, is a failure with no error.
template <class T, class Build>
[[nodiscard]] ReplySuccess mappedForm(Build build, Success<T> success, Failure failure)
{
    return [build = std::move(build), success = std::move(success),
            failure = std::move(failure)](const std::optional<json>& reply) {
        std::optional<T> result;
        if (reply)
            result = build(*reply);
        if (result && success)
            success(*result);
        else if (failure)
            failure(std::nullopt);
    };
}

// The record form: an object builds the record.
template <class M>
[[nodiscard]] std::optional<M> recordFrom(const json& reply)
{
    return reply.is_object() ? M::initWithDictionary(reply) : std::nullopt;
}

// The list form: an array builds the list of records.
template <class M>
[[nodiscard]] std::optional<std::vector<M>> listFrom(const json& reply)
{
    return reply.is_array() ? M::arrayFromDictionaries(reply) : std::nullopt;
}

template <class M>
void RavoAPIClient::record(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
                           Success<M> success, Failure failure)
{
    call(method, format, arguments, std::move(body), mappedForm<M>(recordFrom<M>, std::move(success), failure),
         failure);
}

template <class M>
void RavoAPIClient::list(const char* method, std::string_view format, PathArguments arguments, RequestBody body,
                         Success<std::vector<M>> success, Failure failure)
{
    call(method, format, arguments, std::move(body),
         mappedForm<std::vector<M>>(listFrom<M>, std::move(success), failure), failure);
}

// ---- the API classes, each with its one shared object ----------------------------------------

#define RAVO_API_CLASS_SHARED(Name) \
    static Name& sharedInstance()   \
    {                               \
        static Name instance;       \
        return instance;            \
    }

}  // namespace ravo
