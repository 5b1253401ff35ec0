// What scans keep of the instances, as read back: any text either is no
// cache or is one that writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "instances/registry_cache.h"

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kovrin::instances::decode_registry_cache(text);
    if (!decoded) return 0;
    const auto again = kovrin::instances::decode_registry_cache(
        kovrin::instances::encode_registry_cache(*decoded));
    require(again.has_value() && *again == *decoded);
    return 0;
}
