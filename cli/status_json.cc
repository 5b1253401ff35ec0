/*
 * Prints the instances as a JSON array sorted by id, each with its kind, port, comment, service
 * name, and the active and sub state of that service. The registry is scanned with output
 * redirected to standard error, and then the states of all queryable services are fetched in one
 * query.
 */
#include "cli/status_json.h"

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/quiet_output.h"
#include "foundations/codes.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"
#include "instances/registry.h"
#include "instances/service_states.h"

namespace {
namespace services = kovrin::instances::services;
using nlohmann::json;

// An identifier that breaks the rule never reaches the query's command line.
bool queryable(const application_record& r) { return kovrin::validation::identifier(r.id).empty(); }
}  // namespace

void print_status_json() {
    {
        output_to_errors quiet;
        scan_instances();
    }
    // A copy is sorted, so apps keeps its scanned order.
    std::vector<application_record> records = apps;
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });

    std::vector<std::string> names;
    for (const auto& r : records)
        if (queryable(r)) names.push_back(kovrin::instances::service_name(r.id));
    const std::vector<services::service_state> states = services::query_states(names);

    json list = json::array();
    // states follows the order of names, so next advances only for queryable records; any other
    // record gets a default-constructed state.
    size_t next = 0;
    for (const auto& r : records) {
        const services::service_state state =
            queryable(r) ? states[next++] : services::service_state{};
        list.push_back({{"id", r.id},
                        {"kind", kovrin::application_helper::code_to_str(r.app, false)},
                        {"port", r.port},
                        {"comment", r.comment},
                        {"service", kovrin::instances::service_name(r.id)},
                        {"active_state", state.active},
                        {"sub_state", state.sub}});
    }
    // A comment that is not valid UTF-8 must not cost the whole document.
    std::cout << list.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}
