#pragma once

// `status --json`: scans the instance directories and writes one JSON array
// to standard output, nothing else: per instance (sorted by identifier) its
// "id", "kind", "port", "comment", "service" and the service manager's
// "active_state" and "sub_state" ("unknown" where it cannot answer).
// Broken instance files are left out; their warnings go to standard error.
void print_status_json();
