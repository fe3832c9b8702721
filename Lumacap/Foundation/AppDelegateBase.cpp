/*
 * Exposes the service configuration's values as static getters. Each returns an empty string when
 * serviceConfiguration() holds no configuration.
 */
#include "Lumacap/Foundation/AppDelegateBase.h"

#include "Lumacap/Foundation/ServiceConfiguration.h"

namespace lumacap {

namespace {

// A member pointer picks the field, so each getter below is a single call.
QString configured(QString ServiceConfiguration::*field) {
    const auto& configuration = serviceConfiguration();
    return configuration ? (*configuration).*field : QString();
}

}  // namespace

QString AppDelegateBase::API_BASE_URL() { return configured(&ServiceConfiguration::apiBaseURL); }
QString AppDelegateBase::API_KEY() { return configured(&ServiceConfiguration::apiKey); }
QString AppDelegateBase::API_SECRET() { return configured(&ServiceConfiguration::apiSecret); }
QString AppDelegateBase::GA_ID() { return configured(&ServiceConfiguration::analyticsTrackingId); }

QString AppDelegateBase::API_ACCEPT() {
    const auto& configuration = serviceConfiguration();
    // apiAccept is computed by the configuration rather than read as a field, so it cannot go
    // through configured.
    return configuration ? configuration->apiAccept() : QString();
}

}  // namespace lumacap
