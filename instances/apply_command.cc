/*
 * Makes the machine match a JSON document of instances. apply_document reads the file, bounded in
 * size first by its stamp and then by the length read, and parses it into described instances. It
 * plans actions against read_current_machine, shows the plan, asks for confirmation and hands each
 * action to carry_out. Every refusal before confirmation goes through refused, which shows the
 * message and records it as the outcome's failure, so nothing is changed until the plan is
 * confirmed. carry_out maps each action kind onto removal, service, configuration and creation
 * helpers, and the loop stops at the first failure with a report of what was and was not done.
 */
#include "instances/apply_command.h"

#include "dialogue/dialogue.h"
#include "foundations/console.h"
#include "foundations/machine.h"
#include "instances/current_machine.h"
#include "instances/instance_files.h"
#include "instances/instance_paths.h"
#include "instances/instance_store.h"
#include "instances/service_commands.h"

namespace kovrin::instances {

namespace {
using nlohmann::json;

// Puts "\r" before every line, so {"a", "b"} becomes "\ra\rb" and each problem starts its own line
// after the message's colon; an empty list gives "".
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\r" + line;
    return text;
}

// Shows the refusal and returns an outcome that has not succeeded, with no actions, zero done and
// the same message as its failure.
apply_outcome refused(const std::string& message) {
    dialogue::refuse(message);
    apply_outcome outcome;
    outcome.failure = message;
    return outcome;
}

std::string change_configuration(const action& a) {
    console::log("Updating instance's configuration file...");
    // Merges only the top-level keys of the action's configuration into the stored file,
    // overwriting those keys and keeping every other; the callback's "" means the edit itself has
    // no failure.
    if (auto failure = update_instance_configuration(a.id,
                                                     [&](json& j) {
                                                         for (const auto& [key, value] :
                                                              a.configuration.items())
                                                             j[key] = value;
                                                         return std::string();
                                                     });
        !failure.empty())
        return failure;
    // The service is restarted only when the action asks for it and only after the file was
    // written; a write failure returns before any restart.
    if (!a.restart) return "";
    return services::run(services::systemctl("restart", service_name(a.id)));
}

void show_plan(const std::string& file, const std::vector<action>& actions) {
    std::vector<dialogue::row> rows;
    for (const auto& a : actions) {
        const std::string line = describe(a);
        // Splits the description at its first space, so "change c1: port 45001 -> 45010" gives the
        // row "change" | "c1: port 45001 -> 45010".
        const auto space = line.find(' ');
        rows.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    dialogue::summary(
        "APPLY", "You're about to make this machine match the document \"" + file + "\":", rows, 8);
}
}  // namespace

std::string carry_out(const action& a) {
    // Each kind returns its helper's text, "" meaning success; the create comment is the
    // configuration's "comment" member, or "" when it has none.
    switch (a.what) {
        case action::kind::kill:
            console::log("Removing app instance " + a.id + "...");
            return remove_instance(a.id, directory_progress::shown);
        case action::kind::stop:
            console::log("Terminating daemon...");
            return services::run_all(
                services::action_lines(services::service_action::stop, service_name(a.id)));
        case action::kind::change:
            return change_configuration(a);
        case action::kind::create:
            return create_instance(a.id, a.app, a.configuration.value("comment", std::string()),
                                   a.configuration);
        case action::kind::start:
            console::log("Running daemon...");
            return services::run_all(
                services::action_lines(services::service_action::start, service_name(a.id)));
    }
    // Reached only for a kind value outside the listed cases, which counts as success.
    return "";
}

apply_outcome apply_document(const apply_request& request) {
    if (request.file.empty()) return refused("You should specify the document with --file FILE");
    // The size is looked at before the read, so a huge file is never loaded.
    const auto slash = request.file.rfind('/');
    // Splits the path at its last slash for the stamp lookup: "/root/machine.json" gives "/root"
    // and "machine.json", "/x.json" gives "/" and "x.json", and a bare "x.json" gives "." and
    // itself.
    const std::string directory =
        slash == std::string::npos ? "." : request.file.substr(0, slash == 0 ? 1 : slash);
    const std::string name =
        slash == std::string::npos ? request.file : request.file.substr(slash + 1);
    // A missing stamp refuses nothing here; the read below then decides.
    if (const auto stamp = the_machine().open_directory(directory)->stamp(name);
        stamp && stamp->size > static_cast<std::int64_t>(MAX_DOCUMENT_BYTES))
        return refused("The document \"" + request.file + "\" is longer than " +
                       std::to_string(MAX_DOCUMENT_BYTES) + " bytes");
    std::string text;
    if (!the_machine().read_file(request.file, text))
        return refused("Can't read the document \"" + request.file + "\"");
    // Checked again after the read, because the stamp may have been absent.
    if (text.size() > MAX_DOCUMENT_BYTES)
        return refused("The document \"" + request.file + "\" is longer than " +
                       std::to_string(MAX_DOCUMENT_BYTES) + " bytes");
    std::vector<described_instance> desired;
    if (auto problems = read_document(text, desired); !problems.empty())
        return refused("The document \"" + request.file +
                       "\" is refused; nothing was changed:" + joined(problems));
    std::vector<action> actions;
    // The plan compares the document with the machine as the registry and service manager report
    // it; prune lets it include kills for instances the document leaves out.
    if (auto problems = plan(desired, read_current_machine(), request.prune, actions);
        !problems.empty())
        return refused("The document \"" + request.file +
                       "\" does not fit this machine; nothing was changed:" + joined(problems));

    apply_outcome outcome;
    if (actions.empty()) {
        console::success("Nothing to do: the machine already matches the document", "DONE");
        outcome.succeeded = true;
        return outcome;
    }
    show_plan(request.file, actions);
    // The plan is stored before confirmation, so a cancelled outcome still lists it with zero
    // done.
    outcome.actions = actions;
    if (!dialogue::confirm()) {
        outcome.failure = "Cancelled";
        return outcome;
    }
    for (const auto& a : actions) {
        // When an action fails, outcome.done is its index, so Done lists the actions before it and
        // Not done starts with the failed action itself.
        if (auto failure = carry_out(a); !failure.empty()) {
            std::string report = "Apply stopped at \"" + describe(a) + "\":\r" + failure;
            report += "\rDone:";
            for (size_t i = 0; i < outcome.done; ++i) report += "\r  " + describe(actions[i]);
            report += "\rNot done:";
            for (size_t i = outcome.done; i < actions.size(); ++i)
                report += "\r  " + describe(actions[i]);
            report += "\rA later apply of the same document carries out the rest.";
            dialogue::refuse(report);
            outcome.failure = failure;
            return outcome;
        }
        // Counted only after success, so done is the number of actions carried out.
        ++outcome.done;
    }
    console::success("The machine matches the document", "DONE");
    outcome.succeeded = true;
    return outcome;
}

}  // namespace kovrin::instances
