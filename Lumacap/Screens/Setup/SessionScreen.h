// The session screen a set-up screen pushes for its start, made by the screen factory with the
// set-up screen's own settings record (shared, not copied).
#pragma once

#include <memory>

#include "Lumacap/Foundation/BroadcastParams.h"
#include "Lumacap/UI/ViewController.h"

namespace lumacap {

[[nodiscard]] std::unique_ptr<ViewController> makeSessionScreen(ParameterType type,
                                                                std::shared_ptr<BroadcastParams> param);

}  // namespace lumacap
