#include "foundations/exec.h"

#include <cstdio>
#include <stdexcept>

std::string exec(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen() failed!");
    std::string result;
    char buffer[128];
    try {
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) result += buffer;
    } catch (...) {
        pclose(pipe);
        throw;
    }
    pclose(pipe);
    return result;
}
