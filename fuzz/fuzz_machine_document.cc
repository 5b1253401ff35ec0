// The machine's document as apply reads it: any text is either refused with
// at least one problem (and nothing read), or read into instances whose
// export, read again, gives the same instances.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "instances/machine_document.h"

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace inst = kovrin::instances;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<inst::described_instance> read;
    const auto problems = inst::read_document(text, read);
    if (!problems.empty()) {
        require(read.empty());
        return 0;
    }
    std::vector<inst::described_instance> again;
    require(inst::read_document(inst::export_document(read, true).dump(), again).empty());
    require(again.size() == read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        require(again[i].id == read[i].id && again[i].app == read[i].app);
        require(again[i].configuration == read[i].configuration);
        // An instance without a state is exported as stopped.
        require(again[i].started == read[i].started.value_or(false));
    }
    return 0;
}
