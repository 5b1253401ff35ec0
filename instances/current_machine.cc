/*
 * Builds the machine_state that the apply plan compares a document with: one described instance
 * per registry record, sorted by identifier, carrying its app, its stored configuration and
 * whether its service counts as started. All service states come from a single query made after
 * the records are read.
 */
#include "instances/current_machine.h"

#include <algorithm>

#include "foundations/console.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/registry.h"
#include "instances/service_states.h"

namespace kovrin::instances {

machine_state read_current_machine() {
    // A copy is sorted, leaving the registry's own order untouched.
    std::vector<application_record> records = apps;
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    machine_state state;
    std::vector<std::string> names;
    for (const auto& r : records) {
        // identifier returns "" for a valid identifier; a record with any other identifier is
        // skipped without a warning.
        if (!validation::identifier(r.id).empty()) continue;
        described_instance d;
        d.id = r.id;
        d.app = r.app;
        if (auto failure = read_instance_configuration(r.id, d.configuration);
            !failure.empty() || !d.configuration.is_object()) {
            console::warning(failure.empty()
                                 ? "The configuration of \"" + r.id + "\" is not a JSON object"
                                 : failure,
                             "WARNING");
            continue;
        }
        // names and state grow together, so states[i] answers for state[i] provided query_states
        // returns one state per name, in order.
        names.push_back(service_name(r.id));
        state.push_back(std::move(d));
    }
    const auto states = services::query_states(names);
    for (size_t i = 0; i < state.size(); ++i)
        state[i].started = counts_as_started(states[i].active);
    return state;
}

}  // namespace kovrin::instances
