#pragma once

#include <boost/program_options.hpp>

// Prepares the machine: certificate, machine configuration, daemon unit,
// certificate renewal hook, daemon started. Options "address", "device" and "os" are asked for when
// absent. True on success; false when refused, cancelled or failed (shown).
bool routine_deploy(const boost::program_options::variables_map& options);

// Clears the machine after the word "yes": daemon and renewal hook removed,
// every instance killed, machine configuration erased. True on success, false otherwise.
bool routine_undeploy();
