#include "dialogue/root_access.h"

#include "foundations/commons.h"
#include "foundations/machine.h"

bool has_root_access() {
    // Only root may write in the installation root.
    auto& machine = kovrin::the_machine();
    const std::string probe = kovrin::commons::PATH + "configurator.lck";
    if (!machine.write_atomically(probe, "0", 0644).empty()) return false;
    machine.remove_file(probe);
    return true;
}

bool machine_is_deployed() {
    return kovrin::the_machine().exists(kovrin::commons::PATH + "configuration.json");
}
