#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/machine.h"
#include "instances/registry.h"

// What a scan of the instance directories read, kept for the next scan: an
// instance whose configuration file still has the same stamp is taken from
// here instead of being opened, read and parsed again.
namespace kovrin::instances {

struct cached_instance {
    std::string directory;  // the name under PATH
    file_stamp stamp;       // of its configuration file when it was read
    application_record record;
    bool operator==(const cached_instance&) const = default;
};

// CACHE_DIR + "registry".
std::string registry_cache_file();

// The file's text: a version line, one line per instance, an end line.
std::string encode_registry_cache(const std::vector<cached_instance>& instances);
// None unless `text` is a whole cache of this version.
std::optional<std::vector<cached_instance>> decode_registry_cache(std::string_view text);

}  // namespace kovrin::instances
