#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundations/codes.h"

// The machine described as one JSON document, {"instances":[...]}: each
// element an instance's configuration object with its "state" ("started" or
// "stopped"). Export writes it; apply reads it, compares it with the machine
// and plans the actions that make the machine match it.
namespace kovrin::instances {

// Longest document apply reads.
constexpr size_t MAX_DOCUMENT_BYTES = 4 * 1024 * 1024;

// One instance: its configuration object (with "app" and "id", without
// "state") and whether its service runs (a document may leave it out).
struct described_instance {
    std::string id;
    kovrin::application app = static_cast<kovrin::application>(0);
    nlohmann::json configuration = nlohmann::json::object();
    std::optional<bool> started;
};

// Whether a service with systemd's ActiveState `active_state` counts as started.
bool counts_as_started(const std::string& active_state);

// The export document of `instances` (in the order given): each
// configuration with "state" added; secrets "novalue" unless `with_secrets`.
nlohmann::json export_document(const std::vector<described_instance>& instances, bool with_secrets);

// Parses and checks a whole document by the input rules. Returns every
// problem found, each naming the element and member ("instances[2].port:
// ..."); `out` is filled only when there are none.
std::vector<std::string> read_document(const std::string& text,
                                       std::vector<described_instance>& out);

// One member that changes: its value before (null when absent) and after.
struct member_change {
    std::string key;
    nlohmann::json before;
    nlohmann::json after;
};

struct action {
    enum class kind { kill, stop, change, create, start };
    kind what = kind::create;
    std::string id;
    kovrin::application app = static_cast<kovrin::application>(0);
    // create: the whole configuration to write; change: the members to set.
    nlohmann::json configuration = nlohmann::json::object();
    std::vector<member_change> changes;
    // change: the service runs and stays started, so it is restarted.
    bool restart = false;
};

// What the machine has now: each instance (in directory-name order) with its
// stored configuration and whether its service runs.
using machine_state = std::vector<described_instance>;

// The actions that make `current` match `desired`, in the order they run:
// kills (only with `prune`), then per element of the document its stop,
// change, creation and start. A secret given as "novalue" keeps the stored
// one (and is left out of a creation); members the document leaves out keep
// their stored values. Returns the problems that only the machine shows (a
// kind that would change, a port taken by an instance that stays, a port
// missing for a creation); the plan is then empty.
std::vector<std::string> plan(const std::vector<described_instance>& desired,
                              const machine_state& current, bool prune,
                              std::vector<action>& actions);

// One line per action, secrets masked as summaries show them.
std::string describe(const action& a);
// The action for programs: {"action","id"} and, for a change, "changes"
// [{"member","before","after"}] (secrets masked).
nlohmann::json to_json(const action& a);

}  // namespace kovrin::instances
