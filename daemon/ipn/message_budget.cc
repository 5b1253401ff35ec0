/*
 * Tracks every holder of a partial message under one mutex, keyed by an opaque pointer, with its
 * byte count and a start sequence number. hold updates one holder and then evicts the holder with
 * the highest sequence number until the total fits. Callbacks of evicted holders run only after
 * the lock is released, so they may call release or hold without deadlocking.
 */
#include "daemon/ipn/message_budget.h"

#include <utility>
#include <vector>

namespace kovrin::ipn {

message_budget::message_budget(std::size_t limit_) : limit(limit_) {}

bool message_budget::hold(const void* who, std::size_t bytes,
                          const std::function<void()>& cut_off) {
    std::vector<std::function<void()>> cut;
    bool kept = true;
    {
        std::scoped_lock lock(guard);
        auto [it, added] = holders.try_emplace(who);
        // The callback and start order come from the first hold only; later holds by the same
        // `who` keep them.
        if (added) {
            it->second.since = next++;
            it->second.cut_off = cut_off;
        }
        // The old size is replaced rather than added to: if `a` held 40 of 100 and now holds 80,
        // the total becomes 140.
        held = held - it->second.bytes + bytes;
        it->second.bytes = bytes;
        while (held > limit && !holders.empty()) {
            auto newest = holders.begin();
            // This is a linear scan; with 140 held and `c`, `b` newest, `c` goes and then `b`,
            // leaving 80.
            for (auto i = holders.begin(); i != holders.end(); ++i)
                if (i->second.since > newest->second.since) newest = i;
            held -= newest->second.bytes;
            if (newest->first == who) {
                kept = false;
            } else {
                cut.push_back(std::move(newest->second.cut_off));
            }
            holders.erase(newest);
        }
    }
    for (auto& call : cut)
        if (call) call();
    return kept;
}

void message_budget::release(const void* who) {
    std::scoped_lock lock(guard);
    const auto it = holders.find(who);
    if (it == holders.end()) return;
    held -= it->second.bytes;
    holders.erase(it);
}

std::size_t message_budget::total() const {
    std::scoped_lock lock(guard);
    return held;
}

}  // namespace kovrin::ipn
