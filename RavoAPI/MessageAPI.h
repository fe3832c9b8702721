// Direct messages and shared casts.
#pragma once

#include "RavoAPI/Models.h"
#include "RavoAPI/RavoAPIClient.h"

namespace ravo {

class MessageAPI : public RavoAPIClient {
public:
    RAVO_API_CLASS_SHARED(MessageAPI)

    void messages(Success<std::vector<Message>> success, Failure failure);
    void messages(std::string_view userId, Success<std::vector<Message>> success, Failure failure);
    void send(std::string_view userId, const Message& message, Success<Message> success, Failure failure);
    // Any successful reply delivers the empty text; the reply is not looked at.
    void shareCast(const ShareCast& share, Success<std::string> success, Failure failure);
};

}  // namespace ravo
