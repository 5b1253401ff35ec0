/*
 * Checks two preconditions main relies on: write access to the configuration directory, tested by
 * creating and then removing a lock file, and the presence of the configuration file there.
 */
#include "cli/root_access.h"

#include <filesystem>
#include <fstream>

#include "foundations/commons.h"

bool has_root_access() {
    std::ofstream lock(kovrin::commons::PATH + "configurator.lck", std::ios::trunc);
    lock << "0";
    std::error_code ec;
    if (!std::filesystem::exists(kovrin::commons::PATH + "/configurator.lck", ec)) return false;
    lock.close();
    std::filesystem::remove(kovrin::commons::PATH + "/configurator.lck", ec);
    return true;
}

bool machine_is_deployed() {
    std::error_code ec;
    return std::filesystem::exists(kovrin::commons::PATH + "/configuration.json", ec);
}
