#include "daemon/remote_request.h"

#include <limits>

#include "foundations/validation.h"

remote_request::remote_request(const std::string& body) {
    document = nlohmann::json::parse(body, nullptr, false, false);
    if (document.is_discarded())
        refuse("The request body is not valid JSON");
    else if (!document.is_object())
        refuse("The request body must be a JSON object");
}

void remote_request::refuse(const std::string& message) {
    if (problem.empty()) problem = message;
}

std::string remote_request::text(const char* name, const std::optional<std::string>& fallback) {
    if (!ok()) return "";
    const auto it = document.find(name);
    if (it == document.end()) {
        if (fallback) return *fallback;
        refuse(std::string("The member \"") + name + "\" is missing");
        return "";
    }
    if (!it->is_string()) {
        refuse(std::string("The member \"") + name + "\" must be a string");
        return "";
    }
    return it->get<std::string>();
}

int remote_request::integer(const char* name) {
    if (!ok()) return 0;
    const auto it = document.find(name);
    if (it == document.end()) {
        refuse(std::string("The member \"") + name + "\" is missing");
        return 0;
    }
    const bool fits =
        (it->is_number_integer() && it->get<int64_t>() >= std::numeric_limits<int>::min() &&
         it->get<int64_t>() <= std::numeric_limits<int>::max()) ||
        (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<int>::max());
    if (!fits) {
        refuse(std::string("The member \"") + name + "\" must be a 32-bit integer");
        return 0;
    }
    return it->get<int>();
}

std::string remote_request::checked(const char* name, std::string (*rule)(const std::string&)) {
    std::string value = text(name);
    if (ok()) {
        const std::string why = rule(value);
        if (!why.empty()) refuse(why);
    }
    return value;
}

std::string remote_request::checked_host(const char* name) {
    std::string value = text(name);
    if (ok()) {
        const std::string why = kovrin::validation::host(value, kovrin::validation::port_rule::allowed);
        if (!why.empty()) refuse(why);
    }
    return value;
}
