#include "Lumacap/Foundation/ServiceFailure.h"

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

QString serviceFailureReason(const std::optional<ravo::RavoError>& error) {
    if (!error) return QStringLiteral("The service's answer could not be read. Please try again.");
    if (error->code == ravo::kURLErrorTimedOut) return QStringLiteral("The service did not answer in time. Please try again.");
    if (error->isNoInternetConnectionError()) return Localized::broadcast_network_error();
    if (error->statusCode >= 400)
        return QStringLiteral("The service failed (HTTP %1). Please try again.").arg(error->statusCode);
    return QStringLiteral("The service's answer could not be read. Please try again.");
}

}  // namespace lumacap
