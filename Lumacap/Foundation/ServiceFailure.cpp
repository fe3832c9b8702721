/*
 * Turns an optional service error into one localized sentence, checking in this order: no error, a
 * timeout, no internet connection, an HTTP status of 400 or more, and anything else, which counts
 * as an unreadable answer.
 */
#include "Lumacap/Foundation/ServiceFailure.h"

#include "Lumacap/Foundation/Localized.h"

namespace lumacap {

QString serviceFailureReason(const std::optional<ravo::RavoError>& error) {
    if (!error) return Localized::service_answer_unreadable();
    if (error->code == ravo::kURLErrorTimedOut) return Localized::service_timed_out();
    if (error->isNoInternetConnectionError()) return Localized::broadcast_network_error();
    if (error->statusCode >= 400) return Localized::service_failed_status(QString::number(error->statusCode));
    return Localized::service_answer_unreadable();
}

}  // namespace lumacap
