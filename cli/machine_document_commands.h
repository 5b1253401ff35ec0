#pragma once

#include <boost/program_options.hpp>

// `export`: the machine's instances as one JSON document on standard output
// (or, with --output FILE, in FILE with mode 0600), secrets as "novalue"
// unless --with-secrets. Nothing else goes to standard output.
int export_command(const boost::program_options::parsed_options& first,
                   boost::program_options::variables_map& vm);

// `apply --file FILE [--prune] [--json]`: makes the machine match the
// document. With --json one object {"changed","actions"} is all that goes
// to standard output; with --dry-run nothing changes and what would have
// happened is shown (under "effects" with --json).
int apply_command(const boost::program_options::parsed_options& first,
                  boost::program_options::variables_map& vm);
