#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kovrin::ipn {

// One whole, final WebSocket text frame as a server sends it (unmasked, no
// extension), ready to be written to any number of clients: a relayed event
// is framed once, not once per recipient.
std::shared_ptr<const std::string> text_frame(std::string_view payload);

}  // namespace kovrin::ipn
