/*
 * Reads a remote command's JSON body one member at a time while keeping only the first refusal.
 * The constructor parses the body. Each getter then returns the member's value, or records why it
 * can't and returns an empty string or zero. Once a refusal is recorded, every getter returns at
 * once without looking at the document. A handler can therefore read every member it needs and
 * check ok() once at the end.
 */
#include "daemon/remote_request.h"

#include <limits>

#include "foundations/validation.h"

namespace kovrin::daemon {

remote_request::remote_request(const std::string& body) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    // Comments are not allowed, so a body containing them counts as invalid.
    document = nlohmann::json::parse(body, nullptr, false, false);
    if (document.is_discarded())
        refuse("The request body is not valid JSON");
    else if (!document.is_object())
        refuse("The request body must be a JSON object");
}

void remote_request::refuse(const std::string& message) {
    // Later refusals are dropped, so the answer names the first problem in reading order.
    if (problem.empty()) problem = message;
}

std::string remote_request::text(const char* name, const std::optional<std::string>& fallback) {
    // After a refusal the document may not even be an object, so it is not searched.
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

std::optional<long long> remote_request::whole_number(const char* name, const char* what) {
    if (!ok()) return std::nullopt;
    const auto it = document.find(name);
    if (it == document.end()) {
        refuse(std::string("The member \"") + name + "\" is missing");
        return std::nullopt;
    }
    // An unsigned number is checked as unsigned first: beyond the signed
    // range it would otherwise read as a negative number.
    const bool fits = it->is_number_unsigned()
                          ? it->get<uint64_t>() <= uint64_t(std::numeric_limits<long long>::max())
                          : it->is_number_integer();
    if (!fits) {
        refuse(std::string("The member \"") + name + "\" must be " + what);
        return std::nullopt;
    }
    // An unsigned value reaching here is at most LLONG_MAX, so the cast keeps it. A floating value
    // such as 1.5 or 1e30 never gets here, because fits was false for it.
    return it->is_number_unsigned() ? static_cast<long long>(it->get<uint64_t>())
                                    : static_cast<long long>(it->get<int64_t>());
}

int remote_request::integer(const char* name) {
    static const char* const what = "a 32-bit integer";
    const auto value = whole_number(name, what);
    if (!value) return 0;
    // For example, 4294967296 fits in long long but exceeds 2147483647, so it is refused with the
    // member's name.
    if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        refuse(std::string("The member \"") + name + "\" must be " + what);
        return 0;
    }
    return static_cast<int>(*value);
}

int remote_request::port(const char* name) {
    static const char* const what = "a port number from 1 to 65535";
    const auto value = whole_number(name, what);
    if (!value) return 0;
    // validation::port returns an empty text when the value is acceptable. Its own reason is
    // discarded here in favour of a message naming the member.
    if (!kovrin::validation::port(*value).empty()) {
        refuse(std::string("The member \"") + name + "\" must be " + what);
        return 0;
    }
    return static_cast<int>(*value);
}

std::string remote_request::checked(const char* name, std::string (*rule)(const std::string&)) {
    std::string value = text(name);
    // The rule runs only on a value that was actually read; a missing or non-string member keeps
    // its own refusal.
    if (ok()) {
        const std::string why = rule(value);
        if (!why.empty()) refuse(why);
    }
    return value;
}

std::string remote_request::checked_host(const char* name) {
    std::string value = text(name);
    if (ok()) {
        const std::string why =
            kovrin::validation::host(value, kovrin::validation::port_rule::allowed);
        if (!why.empty()) refuse(why);
    }
    return value;
}

}  // namespace kovrin::daemon
