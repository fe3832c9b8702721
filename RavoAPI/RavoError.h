// The error that reaches a failure callback, and its classification.
#pragma once

#include <optional>
#include <string>

namespace ravo {

// Transport failures: the connection, the name, TLS, the time-out.
inline constexpr const char* kURLErrorDomain = "RavoURLErrorDomain";
// A reply that came but was refused: its status, content type or body.
inline constexpr const char* kResponseErrorDomain = "RavoResponseErrorDomain";
// A reply of the wrong shape where an endpoint reports it with an error of its own.
inline constexpr const char* kInvalidResponseDomain = "Invalid response";
// A request refused before anything was sent.
inline constexpr const char* kInvalidArgumentDomain = "RavoInvalidArgumentDomain";

// Codes of the URL-loading domain (and of refused replies), as the platform numbers them.
enum URLErrorCode : long {
    kURLErrorUnknown = -1,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorNotConnectedToInternet = -1009,
    kURLErrorBadServerResponse = -1011,
    kURLErrorCannotDecodeRawData = -1015,
    kURLErrorCannotDecodeContentData = -1016,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};
// A body that is not JSON.
inline constexpr long kJSONDecodingErrorCode = 3840;

struct RavoError {
    std::string domain;
    long code = 0;
    std::string description;
    // The reply's status and body, when a reply came.
    long statusCode = 0;
    std::optional<std::string> responseData;

    [[nodiscard]] long getStatusCode() const { return statusCode; }
    [[nodiscard]] const std::optional<std::string>& getResponseData() const { return responseData; }
    [[nodiscard]] bool isUnauthorizedError() const { return statusCode == 401; }
    [[nodiscard]] bool isForbiddenError() const { return statusCode == 403; }
    [[nodiscard]] bool isNotFoundError() const { return statusCode == 404; }
    [[nodiscard]] bool isTooManyRequestsError() const { return statusCode == 429; }
    [[nodiscard]] bool isServerError() const { return statusCode >= 500 && statusCode <= 599; }
    // Every transport failure counts, as does the not-connected code of any domain.
    [[nodiscard]] bool isNoInternetConnectionError() const
    {
        return domain == kURLErrorDomain || code == kURLErrorNotConnectedToInternet;
    }
};

[[nodiscard]] inline RavoError invalidArgumentError(std::string description)
{
    return RavoError{kInvalidArgumentDomain, -1, std::move(description)};
}

}  // namespace ravo
