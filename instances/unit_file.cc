/*
 * Produces the systemd unit text for an instance and writes or removes its unit file through
 * the_machine(). command_of picks the program from the application kind, service_unit_text lays
 * out the fixed unit, and the write and remove functions validate their input before touching a
 * path.
 */
#include "instances/unit_file.h"

#include "foundations/machine.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"

namespace kovrin::instances {

namespace {
// The program an instance of `app` runs; "" for kinds without one.
std::string command_of(const std::string& id, kovrin::application app) {
    // Core and adapter receive the identifier after --run, the dashboard gets no argument, and any
    // other kind yields "", which drops ExecStart.
    switch (app) {
        case kovrin::application::core:
            return "/usr/bin/zq-core --run " + id;
        case kovrin::application::adapter:
            return "/usr/bin/zq-adapter --run " + id;
        case kovrin::application::dashboard:
            return "/usr/bin/zq-dashboard";
        default:
            return "";
    }
}
}  // namespace

// With description "c" and an empty command, the text goes straight from the [Service] line to
// "WorkingDirectory=", since the ExecStart part collapses to an empty string.
std::string service_unit_text(const std::string& description, const std::string& command,
                              const std::string& working_directory) {
    return "[Unit]\n"
           "Description=" +
           description +
           "\n"
           "[Service]\n" +
           (command.empty() ? std::string() : "ExecStart=" + command + "\n") +
           "WorkingDirectory=" + working_directory +
           "\n"
           "Type=idle\n"
           "KillMode=process\n"
           "User=root\n"
           "Restart=always\n"
           "RestartSec=3\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string unit_text(const std::string& id, kovrin::application app, const std::string& comment) {
    return service_unit_text(comment, command_of(id, app), instance_directory(id));
}

std::string write_unit_file(const std::string& id, kovrin::application app,
                            const std::string& comment) {
    // Both checks run before unit_text is built, since the id shapes the file path and the comment
    // goes unchanged into the Description line.
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    if (auto refusal = kovrin::validation::comment(comment); !refusal.empty()) return refusal;
    return the_machine().write_atomically(unit_file(id), unit_text(id, app, comment), 0644);
}

std::string remove_unit_file(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    const std::string file = unit_file(id);
    if (const std::error_code ec = the_machine().remove_file(file))
        return "Can't remove file \"" + file + "\": " + ec.message();
    return "";
}

}  // namespace kovrin::instances
