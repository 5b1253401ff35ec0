#pragma once

#include <boost/program_options.hpp>

// The user_add and user_edit commands: set one helmdeck user's password in a
// core's configuration file ("users" member), then restart the core's
// service. Both create a new user and replace an existing user's password;
// they differ only in their summary box. True when the file was rewritten
// and the restart issued; false on refusal, cancel or failure.
bool routine_user_add(const boost::program_options::variables_map& options);
bool routine_user_edit(const boost::program_options::variables_map& options);

// The user_remove command: after the summary and confirmation, removes one
// user from a core instance's "users" and restarts the core's service. An
// unknown instance or user, or an instance that is not a core, is refused
// before anything changes. True when the file was rewritten and the restart
// issued; false on refusal, cancel or failure (shown).
bool routine_user_remove(const boost::program_options::variables_map& options);
