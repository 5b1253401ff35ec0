#pragma once

// Proves root access by writing and removing PATH + "configurator.lck";
// PATH itself is never created here.
bool has_root_access();
// True when the machine configuration file exists.
bool machine_is_deployed();
