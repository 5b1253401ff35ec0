/*
 * Implements export and apply, the two commands that exchange a whole machine document. Both send
 * standard output to standard error while they parse and work, so that the document or the JSON
 * result is the only thing on standard output. Export serialises the current machine and either
 * prints it or writes it to a file, directly or through a recording machine. Apply runs the
 * document against the machine, under a recording machine for --dry-run, and then shows either the
 * dry-run effects or a JSON result built by result_of.
 */
#include "cli/machine_document_commands.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/quiet_output.h"
#include "dialogue/dialogue.h"
#include "dialogue/options.h"
#include "foundations/console.h"
#include "foundations/dry_run_machine.h"
#include "foundations/machine.h"
#include "instances/apply_command.h"
#include "instances/banner.h"
#include "instances/current_machine.h"
#include "instances/dry_run_report.h"
#include "instances/registry.h"

namespace {
namespace console = kovrin::console;
namespace inst = kovrin::instances;
using nlohmann::json;

// Reparses with the command's description; on a parse error it shows the message and the
// description and returns false.
bool parsed(const po::parsed_options& first, const po::options_description& desc,
            po::variables_map& vm) {
    try {
        reparse(first, desc, vm);
        return true;
    } catch (const po::error& e) {
        console::error(e.what(), "ERROR");
        std::cout << desc << std::endl;
        return false;
    }
}

json result_of(const inst::apply_outcome& outcome, bool dry,
               const std::vector<kovrin::dry_run_machine::effect>& effects) {
    json actions = json::array();
    for (size_t i = 0; i < outcome.actions.size(); ++i) {
        json a = inst::to_json(outcome.actions[i]);
        // Actions run in order, so the first outcome.done of them are the done ones. With 3
        // actions and done 2, a real run flags them true, true, false, while a dry run flags all
        // of them false.
        a["done"] = !dry && i < outcome.done;
        actions.push_back(std::move(a));
    }
    // A dry run reports what would change; a real run what did.
    const bool changed =
        dry ? outcome.failure.empty() && !outcome.actions.empty() : outcome.done > 0;
    json result = {{"changed", changed}, {"actions", std::move(actions)}};
    if (dry) {
        result["dry_run"] = true;
        result["effects"] = inst::describe_effects(effects);
    }
    if (!outcome.succeeded) result["failed"] = outcome.failure;
    return result;
}
}  // namespace

int export_command(const po::parsed_options& first, po::variables_map& vm) {
    std::string document;
    {
        output_to_errors quiet;
        if (!parsed(first, *desc_export, vm)) return 1;
        scan_instances();
        // The replace handler keeps a value that is not valid UTF-8 from throwing during the dump.
        document =
            inst::export_document(inst::read_current_machine(), vm["with-secrets"].as<bool>())
                .dump(2, ' ', false, json::error_handler_t::replace) +
            "\n";
        const std::string output = option_text(vm, "output");
        if (!output.empty()) {
            if (!dry_run(vm))
                return dialogue::failed(
                           kovrin::the_machine().write_atomically(output, document, 0600))
                           ? 1
                           : 0;
            // Only the write goes through the recording machine, and its report is printed while
            // the redirect is still in place, so it goes to standard error.
            kovrin::dry_run_machine dry(kovrin::the_machine());
            const bool failed = dialogue::failed(dry.write_atomically(output, document, 0600));
            inst::print_dry_run_report(dry.effects());
            return failed ? 1 : 0;
        }
    }
    std::cout << document << std::flush;
    return 0;
}

int apply_command(const po::parsed_options& first, po::variables_map& vm) {
    const bool json_output = [&] {
        // Known before the parse, so that even its errors stay off standard output.
        for (const auto& option : first.options)
            for (const auto& token : option.original_tokens)
                if (token == "--json") return true;
        return false;
    }();
    std::optional<output_to_errors> quiet;
    if (json_output) quiet.emplace();
    print_header();
    if (!parsed(first, *desc_apply, vm)) {
        if (json_output) {
            inst::apply_outcome refused;
            refused.failure = "The options are refused";
            // Standard output is restored first so that the refusal object reaches it.
            quiet.reset();
            std::cout << result_of(refused, false, {}).dump(2) << std::endl;
        }
        return 1;
    }
    scan_instances();
    const bool dry = dry_run(vm);
    inst::apply_request request{option_text(vm, "file"), vm["prune"].as<bool>()};

    std::optional<kovrin::dry_run_machine> recorder;
    // Made outside the try so that its effects outlive the override, which ends with the try block
    // before the effects are read.
    if (dry) recorder.emplace(kovrin::the_machine());
    inst::apply_outcome outcome;
    try {
        std::optional<kovrin::machine_override> installed;
        if (recorder) installed.emplace(*recorder);
        outcome = inst::apply_document(request);
    } catch (const dialogue::input_refused& e) {
        console::error(e.what(), "ERROR");
        outcome.failure = e.what();
    }
    const std::vector<kovrin::dry_run_machine::effect> none;
    const auto& effects = recorder ? recorder->effects() : none;
    if (dry && !json_output) inst::print_dry_run_report(effects);
    if (json_output) {
        const json result = result_of(outcome, dry, effects);
        quiet.reset();
        std::cout << result.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return outcome.succeeded ? 0 : 1;
}
