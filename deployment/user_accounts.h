#pragma once

#include <boost/program_options.hpp>

// The user_add and user_edit commands: set one helmdeck user's password in a
// core's configuration file ("users" member), then restart the core's
// service. Both create a new user and replace an existing user's password;
// they differ only in their summary box. True when the file was rewritten
// and the restart issued; false on refusal, cancel or failure.
bool routine_user_add(const boost::program_options::variables_map& options);
bool routine_user_edit(const boost::program_options::variables_map& options);
