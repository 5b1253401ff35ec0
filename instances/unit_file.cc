#include "instances/unit_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundations/files.h"
#include "foundations/validation.h"
#include "instances/instance_paths.h"

namespace kovrin::instances {

namespace {
std::string exec_start(const std::string& id, kovrin::application app) {
    switch (app) {
        case kovrin::application::core:
            return "ExecStart=/usr/bin/zq-core --run " + id + "\n";
        case kovrin::application::adapter:
            return "ExecStart=/usr/bin/zq-adapter --run " + id + "\n";
        case kovrin::application::dashboard:
            return "ExecStart=/usr/bin/zq-dashboard\n";
        default:
            return "";
    }
}
}  // namespace

std::string unit_text(const std::string& id, kovrin::application app, const std::string& comment) {
    return "[Unit]\n"
           "Description=" + comment + "\n"
           "[Service]\n" +
           exec_start(id, app) +
           "WorkingDirectory=" + instance_directory(id) + "\n"
           "Type=idle\n"
           "KillMode=process\n"
           "User=root\n"
           "Restart=always\n"
           "RestartSec=3\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string write_unit_file(const std::string& id, kovrin::application app,
                            const std::string& comment) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    if (auto refusal = kovrin::validation::comment(comment); !refusal.empty()) return refusal;
    return kovrin::files::write_atomically(unit_file(id), unit_text(id, app, comment), 0644);
}

std::string remove_unit_file(const std::string& id) {
    if (auto refusal = kovrin::validation::identifier(id); !refusal.empty()) return refusal;
    const std::string file = unit_file(id);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return "Can't remove file \"" + file + "\": " + std::strerror(errno);
    return "";
}

}  // namespace kovrin::instances
