#include "instances/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "foundations/commons.h"
#include "foundations/console.h"
#include "foundations/machine.h"
#include "instances/banner.h"
#include "instances/instance_settings.h"
#include "instances/registry_cache.h"

std::vector<application_record> apps;
std::string global_address;
std::string global_device;
std::string global_os;

namespace {
using nlohmann::json;

// One look-up per key: a registry scan reads thousands of them.
std::string text_member(const json& j, const char* key) {
    if (!j.is_object()) return {};
    const auto found = j.find(std::string_view(key));
    return found != j.end() ? found->get<std::string>() : std::string();
}

int32_t number_member(const json& j, const char* key) {
    const auto found = j.find(std::string_view(key));
    return found != j.end() ? found->get<int32_t>() : 0;
}

// Throws json::type_error when a member has the wrong type.
application_record make_record(const json& j) {
    const auto settings = kovrin::instances::read_adapter_settings(j);
    application_record r;
    r.app = static_cast<kovrin::application>(j.at("app").get<int32_t>());
    r.id = j.at("id").get<std::string>();
    r.unit_id = settings.unit_id.value_or(0);
    r.port = settings.port.value_or(0);
    r.comment = settings.comment.value_or("");
    // A core's view of its adapters, written by the core itself.
    r.adapter_a_host = text_member(j, "adapter_a_host");
    r.adapter_a_port = number_member(j, "adapter_a_port");
    r.adapter_b_host = text_member(j, "adapter_b_host");
    r.adapter_b_port = number_member(j, "adapter_b_port");
    r.adapter_c_host = text_member(j, "adapter_c_host");
    r.adapter_c_port = number_member(j, "adapter_c_port");
    r.adapter_d_host = text_member(j, "adapter_d_host");
    r.adapter_d_port = number_member(j, "adapter_d_port");
    if (settings.exchange)
        r.exchange =
            kovrin::ExchangeHelper::code_to_str(static_cast<kovrin::Exchange>(*settings.exchange));
    // Instances written by this tool keep the account under "symbol_account"
    // and the instrument under "ticker"; "account" wins where a file has it.
    r.account =
        j.contains("account") ? text_member(j, "account") : settings.symbol_account.value_or("");
    r.symbol = settings.ticker.value_or("");
    return r;
}

}  // namespace

bool application_exists(const std::string& id) {
    for (const auto& record : apps)
        if (record.id == id) return true;
    return false;
}

namespace kovrin::instances {
std::string absence_of(const std::string& id) {
    return application_exists(id) ? "" : "Application with ID \"" + id + "\" is not exists";
}
}  // namespace kovrin::instances

bool load_machine_configuration() {
    const std::string file = kovrin::commons::PATH + "configuration.json";
    std::string text;
    if (!kovrin::the_machine().read_file(file, text)) {
        print_header();
        kovrin::console::error("Can't read main configuration file \"" + file + "\"", "ERROR");
        return false;
    }
    json j;
    try {
        j = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        print_header();
        kovrin::console::error(
            "Error while parsing the main configuration file \"" + file + "\"\r" + e.what(),
            "ERROR");
        return false;
    }
    try {
        global_address = text_member(j, "address");
        global_device = text_member(j, "device");
        global_os = text_member(j, "os");
    } catch (const json::exception& e) {
        global_address.clear();
        global_device.clear();
        global_os.clear();
        print_header();
        kovrin::console::error(
            "Error while parsing the main configuration file \"" + file + "\"\r" + e.what(),
            "ERROR");
        return false;
    }
    return true;
}

namespace {
// What one instance directory gave besides its record: whether there is
// one, and a warning to show.
struct scanned {
    bool recorded = false;
    std::string warning;
    // The stamp the file had when it was read, where its record may be kept
    // for the next scan.
    std::optional<kovrin::file_stamp> stamp;
    bool reused = false;  // taken from the last scan's
};

scanned warned(std::string warning) {
    scanned result;
    result.warning = std::move(warning);
    return result;
}

std::string corrupted(const std::string& file, const std::string& reason) {
    return "Error while parsing the instance's configuration file \"" + file + "\"\r" + reason +
           "\rCorrupted instance?";
}

// Fills `record` from the file when the directory holds an instance, and
// `stamp` with the file's as it was opened.
scanned read_record(kovrin::machine& machine, kovrin::directory_view& instances,
                    const std::string& relative, application_record& record,
                    std::optional<kovrin::file_stamp>& stamp) {
    // The full path is only for messages and the rare existence check.
    auto file = [&] { return kovrin::commons::PATH + relative; };
    std::string text;
    if (!instances.read_file(relative, text, stamp)) {
        // A directory without the file is not an instance.
        if (!machine.exists(file())) return {};
        return warned("Error while reading the instance's configuration file \"" + file() +
                      "\".\rCorrupted instance?");
    }
    json j;
    try {
        j = json::parse(text, nullptr, true, false);
    } catch (const json::exception& e) {
        return warned(corrupted(file(), e.what()));
    }
    if (!j.is_object() || !j.contains("app") || !j.contains("id")) return {};
    try {
        record = make_record(j);
        scanned result;
        result.recorded = true;
        return result;
    } catch (const json::exception& e) {
        return warned(corrupted(file(), e.what()));
    }
}

using kovrin::instances::cached_instance;
// The last scan's instances, found by directory name. The listing's order
// seldom changes between scans, so the entry in the same place is tried first.
class earlier_scan {
  public:
    explicit earlier_scan(std::vector<cached_instance> instances_)
        : instances(std::move(instances_)) {}
    std::size_t size() const { return instances.size(); }
    cached_instance* find(std::size_t place, const std::string& name) {
        if (place < instances.size() && instances[place].directory == name)
            return &instances[place];
        if (by_name.empty())
            for (auto& instance : instances) by_name.emplace(instance.directory, &instance);
        const auto found = by_name.find(name);
        return found == by_name.end() ? nullptr : found->second;
    }

  private:
    std::vector<cached_instance> instances;
    std::unordered_map<std::string_view, cached_instance*> by_name;
};

// A file changed this recently could change again within one tick of the
// file system's clock and keep its stamp; it is read every time until then.
constexpr std::chrono::seconds SETTLING{2};

std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Takes the record of an unchanged file from the last scan; only a file the
// last scan kept (`found`) is looked at.
bool reuse_one(kovrin::directory_view& instances, const std::string& name, cached_instance* found,
               scanned& result, application_record& record) {
    if (!found) return false;
    const auto stamp = instances.stamp(name + "/configuration.json");
    if (!stamp || *stamp != found->stamp) return false;
    record = std::move(found->record);  // each directory is looked up once
    result.recorded = result.reused = true;
    result.stamp = stamp;
    return true;
}

// Reads the file; its record is kept for the next scan only once the file
// has settled. The stamp is the file's as it was opened, before the read: a
// change in between leaves a stamp older than the record, which the next
// scan sees as changed.
void read_one(kovrin::machine& machine, kovrin::directory_view& instances, const std::string& name,
              std::int64_t settled_before, scanned& result, application_record& record) {
    std::optional<kovrin::file_stamp> stamp;
    result = read_record(machine, instances, name + "/configuration.json", record, stamp);
    if (result.recorded && stamp && stamp->changed_ns < settled_before) result.stamp = stamp;
}

std::vector<cached_instance> last_scan(kovrin::machine& machine) {
    std::string text;
    if (!machine.read_file(kovrin::instances::registry_cache_file(), text)) return {};
    auto decoded = kovrin::instances::decode_registry_cache(text);
    return decoded ? std::move(*decoded) : std::vector<cached_instance>{};
}

void remember(kovrin::machine& machine, const std::vector<cached_instance>& instances) {
    // Failing here costs the next scan its shortcut, nothing else: the
    // directory exists already or cannot be made, and either way the write says.
    (void)machine.make_directory(kovrin::commons::CACHE_DIR, 0700);
    (void)machine.write_replaceable(kovrin::instances::registry_cache_file(),
                                    kovrin::instances::encode_registry_cache(instances), 0600);
}

// From this many directories on, a second thread looks at and reads them too:
// the look-ups, opens and reads are most of a large machine's status time.
constexpr std::size_t SHARED_SCAN_FROM = 64;
// Directories a thread takes at a time.
constexpr std::size_t SCAN_STEP = 16;
}  // namespace

void scan_instances() {
    auto& machine = kovrin::the_machine();
    const auto names = machine.directories_in(kovrin::commons::PATH);
    if (names.empty()) return;
    // Files are looked up from the registry's directory: the path above it
    // is walked once, not once per instance.
    const auto instances = machine.open_directory(kovrin::commons::PATH);
    earlier_scan earlier(last_scan(machine));
    const std::int64_t settled_before =
        nanoseconds_since_epoch(std::chrono::system_clock::now() - SETTLING);
    // Records are read into their places in one array, which becomes the
    // registry: none is copied or moved unless a directory before it gave none.
    std::vector<application_record> records(names.size());
    std::vector<scanned> results(names.size());
    // Where the last scan had each directory, found before any thread starts:
    // the search by name builds its index on first use.
    std::vector<cached_instance*> known(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) known[i] = earlier.find(i, names[i]);
    // Each thread takes the next few directories nobody has taken: a helper
    // that starts late or gets less of the processor leaves more to this
    // thread instead of keeping it waiting for a fixed half. A few at a time,
    // so that the threads seldom touch the same counter and neighbouring
    // slots. An unchanged file costs a look at its stamp; the others are read,
    // and their stamps taken from the open files.
    std::atomic<std::size_t> next{0};
    auto scan_rest = [&] {
        for (std::size_t from = next.fetch_add(SCAN_STEP); from < names.size();
             from = next.fetch_add(SCAN_STEP)) {
            const std::size_t to = std::min(from + SCAN_STEP, names.size());
            for (std::size_t i = from; i < to; ++i)
                if (!reuse_one(*instances, names[i], known[i], results[i], records[i]))
                    read_one(machine, *instances, names[i], settled_before, results[i], records[i]);
        }
    };
    std::future<void> helper;  // its end waits for the helper, whatever happens here
    if (names.size() >= SHARED_SCAN_FROM && std::thread::hardware_concurrency() > 1) {
        try {
            helper = std::async(std::launch::async, scan_rest);
        } catch (const std::system_error&) {
            // No thread to spare: this one scans them all.
        }
    }
    scan_rest();
    if (helper.valid()) helper.get();  // the helper's failure, if any, is thrown here
    // The next scan's shortcut is written only when it would differ: a record
    // read that can be kept, or one of the last scan's that is gone.
    std::size_t reused = 0;
    bool read_anew = false;
    for (const auto& result : results) {
        if (!result.stamp) continue;
        if (result.reused) {
            ++reused;
        } else {
            read_anew = true;
        }
    }
    if (read_anew || reused != earlier.size()) {
        std::vector<cached_instance> keep;
        for (std::size_t i = 0; i < results.size(); ++i)
            if (results[i].stamp) keep.push_back({names[i], *results[i].stamp, records[i]});
        remember(machine, keep);
    }
    // Warnings and records keep the listing's order, whichever thread read them.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].warning.empty()) kovrin::console::warning(results[i].warning, "WARNING");
        if (!results[i].recorded) continue;
        if (kept != i) records[kept] = std::move(records[i]);
        ++kept;
    }
    records.resize(kept);
    if (apps.empty()) {
        apps = std::move(records);
    } else {
        apps.insert(apps.end(), std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
    }
}
