// What a set-up screen asks of the session screen through the screen factory: the session's kind
// and the set-up screen's own settings record, shared rather than copied (the session writes its
// bit rate, and a recording its video source, into it; the set-up screen's next save keeps them).
#pragma once

#include <memory>

#include "Lumacap/Foundation/BroadcastParams.h"

namespace lumacap {

struct SessionRequest {
    ParameterType type = ParameterType::record;
    std::shared_ptr<BroadcastParams> param = std::make_shared<BroadcastParams>();
};

}  // namespace lumacap
