// Why a call to the service failed, in one sentence for the person.
#pragma once

#include <QString>
#include <optional>

#include "RavoAPI/RavoError.h"

namespace lumacap {

// No error stands for an answer that was not what the call expects.
[[nodiscard]] QString serviceFailureReason(const std::optional<ravo::RavoError>& error);

}  // namespace lumacap
