#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundations/codes.h"

// One installed instance as its configuration file describes it.
struct application_record {
    kovrin::application app = static_cast<kovrin::application>(0);
    std::string id;
    int32_t unit_id = 0;
    int32_t port = 0;
    std::string comment;
    std::string adapter_a_host;
    int32_t adapter_a_port = 0;
    std::string adapter_b_host;
    int32_t adapter_b_port = 0;
    std::string adapter_c_host;
    int32_t adapter_c_port = 0;
    std::string adapter_d_host;
    int32_t adapter_d_port = 0;
    std::string exchange;
    std::string symbol;
    std::string account;
    bool operator==(const application_record&) const = default;
};

// The machine (from its configuration file) and the installed instances,
// loaded once per run and only read afterwards.
extern std::vector<application_record> apps;
extern std::string global_address;
extern std::string global_device;
extern std::string global_os;

// True when some record has exactly this identifier.
bool application_exists(const std::string& id);

namespace kovrin::instances {
// "" when the registry has an instance `id`, otherwise the refusal
// "Application with ID \"<id>\" is not exists".
std::string absence_of(const std::string& id);
}  // namespace kovrin::instances

// Reads PATH + "configuration.json" into the three globals. On failure prints
// the banner and an error box and returns false.
bool load_machine_configuration();

// Fills `apps` from the instance directories under PATH; broken instance
// files are reported as warnings and left out.
void scan_instances();
