#pragma once

// Lists the registry's instances with the settings of each kind. Always true.
bool routine_status();
