#include "instances/registry_cache.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "foundations/commons.h"

namespace kovrin::instances {

namespace {
// A new layout of the records gets a new line: an older file is then read
// as no cache at all.
constexpr std::string_view VERSION_LINE = "kovrin-ng registry cache 1\n";
constexpr std::string_view END_LINE = "end\n";
// Bytes of an entry whose texts are all empty and numbers all 0.
constexpr std::size_t SHORTEST_ENTRY = 45;
constexpr std::size_t TYPICAL_ENTRY = 160;

// Numbers end with ','; texts are "<length>:<bytes>", so any byte may be in them.
// Both directions answer whether the member went through; writing always does.
class writer {
  public:
    explicit writer(std::string& out_) : out(out_) {}
    template <class Number>
    bool number(Number n) {
        digits(n);
        out += ',';
        return true;
    }
    bool text(const std::string& s) {
        digits(s.size());
        out += ':';
        out += s;
        return true;
    }

  private:
    template <class Number>
    void digits(Number n) {
        char buffer[24];  // a 64-bit number with its sign
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
        out.append(buffer, end);
    }

    std::string& out;
};

class reader {
  public:
    explicit reader(std::string_view in_) : in(in_) {}
    template <class Number>
    bool number(Number& n) {
        const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
        if (ec != std::errc() || end == in.data() + in.size() || *end != ',') return false;
        in.remove_prefix(static_cast<std::size_t>(end - in.data()) + 1);
        return true;
    }
    bool text(std::string& s) {
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), length);
        if (ec != std::errc() || end == in.data() + in.size() || *end != ':') return false;
        const auto skipped = static_cast<std::size_t>(end - in.data()) + 1;
        if (length > in.size() - skipped) return false;
        s.assign(in.substr(skipped, length));
        in.remove_prefix(skipped + length);
        return true;
    }
    bool take(std::string_view expected) {
        if (in.substr(0, expected.size()) != expected) return false;
        in.remove_prefix(expected.size());
        return true;
    }
    bool at_end() const { return in.empty(); }

  private:
    std::string_view in;
};

// Every member of an entry, in the file's order, for both directions.
template <class Stream>
bool transfer(Stream& s, auto& e) {
    auto& r = e.record;
    using app_number = std::underlying_type_t<kovrin::application>;
    app_number app = static_cast<app_number>(r.app);
    const bool whole =
        s.text(e.directory) && s.number(e.stamp.device) && s.number(e.stamp.inode) &&
        s.number(e.stamp.size) && s.number(e.stamp.modified_ns) && s.number(e.stamp.changed_ns) &&
        s.number(app) && s.text(r.id) && s.number(r.unit_id) && s.number(r.port) &&
        s.text(r.comment) && s.text(r.adapter_a_host) && s.number(r.adapter_a_port) &&
        s.text(r.adapter_b_host) && s.number(r.adapter_b_port) && s.text(r.adapter_c_host) &&
        s.number(r.adapter_c_port) && s.text(r.adapter_d_host) && s.number(r.adapter_d_port) &&
        s.text(r.exchange) && s.text(r.symbol) && s.text(r.account);
    if constexpr (!std::is_const_v<std::remove_reference_t<decltype(e)>>)
        r.app = static_cast<kovrin::application>(app);
    return whole;
}

}  // namespace

std::string registry_cache_file() { return kovrin::commons::CACHE_DIR + "registry"; }

std::string encode_registry_cache(const std::vector<cached_instance>& instances) {
    std::string out(VERSION_LINE);
    // About what an adapter's entry takes, so that the text seldom grows.
    out.reserve(VERSION_LINE.size() + instances.size() * TYPICAL_ENTRY + END_LINE.size());
    writer w(out);
    for (const auto& instance : instances) {
        transfer(w, instance);
        out += '\n';
    }
    out += END_LINE;
    return out;
}

std::optional<std::vector<cached_instance>> decode_registry_cache(std::string_view text) {
    reader in(text);
    if (!in.take(VERSION_LINE)) return std::nullopt;
    std::vector<cached_instance> instances;
    // One entry per line at most (a text may hold line ends too), and no more
    // than the shortest entries would fill: the array never grows by copying
    // a thousand entries around, nor takes more than a few times the text.
    instances.reserve(std::min(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
                               text.size() / SHORTEST_ENTRY));
    while (!in.take(END_LINE)) {
        cached_instance instance;
        if (!transfer(in, instance) || !in.take("\n")) return std::nullopt;
        instances.push_back(std::move(instance));
    }
    if (!in.at_end()) return std::nullopt;
    return instances;
}

}  // namespace kovrin::instances
