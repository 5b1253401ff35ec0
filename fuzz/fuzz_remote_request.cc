// The body of a remote command (/create, /edit, /start, ...) as the daemon
// reads it: the JSON object, its members, the input rules, and the JSON
// answer that repeats a refusal. Reading only: nothing is run or written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon/remote_request.h"
#include "foundations/validation.h"

namespace v = kovrin::validation;
using kovrin::daemon::remote_request;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The refusal goes back to the caller inside a JSON answer.
void answer(const remote_request& r) {
    if (!r.ok()) nlohmann::json{{"done", false}, {"message", r.error()}}.dump();
}

// /start, /stop, /restart and /kill read the identifier alone.
void read_identifier(const std::string& body) {
    remote_request r(body);
    const std::string id = r.checked("id", v::identifier);
    if (r.ok()) require(v::identifier(id).empty());
    answer(r);
}

// /create and /edit: the members in the order the handlers read them.
void read_members(const std::string& body) {
    remote_request r(body);
    r.text("app");
    r.text("password");
    r.text("user");
    r.text("symbol_account", std::string());
    r.text("api_secret", std::string("novalue"));
    r.text("ticker");
    const int numbers[] = {r.integer("exchange"), r.integer("unit"), r.integer("port")};
    r.checked("comment", v::comment);
    const std::string id = r.checked("id", v::identifier);
    const std::string dashboard = r.checked_host("dashboard");
    if (r.ok()) {
        require(v::identifier(id).empty());
        for (unsigned char c : dashboard) require(c > 0x20 && c != 0x7F);
        // A number taken is the number sent.
        const auto document = nlohmann::json::parse(body);
        const char* names[] = {"exchange", "unit", "port"};
        for (int i = 0; i < 3; ++i)
            require(document[names[i]].dump() == std::to_string(numbers[i]));
    }
    answer(r);
}

// Rules applied to any bytes: a value that passes holds only what is allowed.
void rules(const std::string& value) {
    if (v::identifier(value).empty()) {
        require(!value.empty() && value.size() <= v::MAX_IDENTIFIER);
        for (char c : value) require(is_identifier_char(c));
    }
    if (v::comment(value).empty()) {
        for (unsigned char c : value) require(c >= 0x20 && c != 0x7F);
        require(value.empty() || value.back() != '\\');
    }
    // A host reaches URLs and peers: nothing blank or invisible may pass.
    for (const auto rule : {v::port_rule::allowed, v::port_rule::forbidden})
        if (v::host(value, rule).empty())
            for (unsigned char c : value) require(c > 0x20 && c != 0x7F);
    const std::string masked = v::mask_secret(value);
    require(masked == (value.size() >= 12 ? "****" + value.substr(value.size() - 4) : "****"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    read_identifier(body);
    read_members(body);
    rules(body);
    return 0;
}
