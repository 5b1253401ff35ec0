#include "dialogue/root_access.h"

#include "foundations/commons.h"
#include "foundations/machine.h"

bool has_root_access() {
    // Only root may write in the installation root.
    return kovrin::the_machine().probe_write(kovrin::commons::PATH + "configurator.lck");
}

bool machine_is_deployed() {
    return kovrin::the_machine().exists(kovrin::commons::PATH + "configuration.json");
}
