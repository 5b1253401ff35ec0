#include "daemon/ipn/messages.h"

#include <string>
#include <vector>

namespace kovrin::ipn::ev {

IPN_Handshake::IPN_Handshake(const kovrin::application& app, const std::string& instance,
                             const std::string& version_text, const std::string& user_name,
                             const std::string& user_password)
    : StringVectorEvent(std::vector<std::string>{std::to_string(static_cast<int32_t>(app)),
                                                 instance, version_text, user_name,
                                                 user_password}) {}

IPN_Handshake::IPN_Handshake(const std::shared_ptr<RawEvent>& raw) : StringVectorEvent(raw) {
    // A short list is read as far as it goes: the missing fields stay 0 and
    // empty, which authenticates nobody who is not let in without a password.
    if (!items.empty()) application = static_cast<kovrin::application>(std::stoi(items[0]));
    std::string* fields[] = {&instance_id, &version, &user, &password};
    for (std::size_t i = 0; i < std::size(fields) && i + 1 < items.size(); ++i)
        *fields[i] = items[i + 1];
}

}  // namespace kovrin::ipn::ev
