#pragma once
// The back-end-neutral steps of a resident Turbid commit on a device lane: the staged table of resident entries
// (new buffers under new generation ids, unchanged entries carried over), the buffers an installed table leaves
// behind, resident states whose state the commit pruned, and the state residency snapshot. Entries are the
// lane's own records (device handles plus revision, generation and, for states, domain id); tables map ids to them.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "turbid/turbid_state_table.hpp"

namespace vexa::turbid {

// The table a commit installs, in `ids` order: entries of `fresh` get generation ids first_generation + 1, + 2, ...
// (`new_rows` counts them), the others are carried from `live`. `lost` is the text for an unchanged id that `live`
// does not hold; `duplicate`, when given, the text for an id that appears twice.
template <class Table>
Table assemble_resident_table(const std::vector<uint64_t>& ids, const Table& fresh, const Table& live,
                              uint64_t first_generation, uint64_t& new_rows, const char* lost,
                              const char* duplicate = nullptr) {
    Table table;
    table.reserve(ids.size());
    for (uint64_t id : ids) {
        typename Table::mapped_type e;
        const auto made = fresh.find(id);
        if (made != fresh.end()) {
            e = made->second;
            e.buffer_generation_id = first_generation + ++new_rows;
        } else {
            const auto kept = live.find(id);
            if (kept == live.end()) throw std::logic_error(lost);
            e = kept->second;
        }
        if (!table.emplace(id, std::move(e)).second && duplicate) throw std::invalid_argument(duplicate);
    }
    return table;
}

// After `now` was installed in place of `old`: what releasing the buffers of the old entries that `now` no longer
// holds frees. `same(a, b)`: the two entries hold the same buffers; `release(e)`: frees e's buffers, returns how many.
template <class Table, class Same, class Release>
uint64_t release_replaced_entries(const Table& old, const Table& now, Same same, Release release) {
    uint64_t freed = 0;
    for (const auto& [id, e] : old) {
        const auto it = now.find(id);
        if (it == now.end() || !same(it->second, e)) freed += release(e);
    }
    return freed;
}

// Drops the resident entries of states that `states` no longer holds; returns what releasing their buffers frees.
template <class Table, class Release>
uint64_t drop_pruned_resident_states(Table& resident, const TurbidStateTable& states, Release release) {
    uint64_t freed = 0;
    for (auto it = resident.begin(); it != resident.end();) {
        if (states.states.count(it->first)) {
            ++it;
            continue;
        }
        freed += release(it->second);
        it = resident.erase(it);
    }
    return freed;
}

// The residency snapshot of a lane's resident states, in state-id order.
template <class Table>
TurbidStateResidencySnapshot snapshot_resident_states(const Table& resident,
                                                      const TurbidStateResidencyCounters& counters) {
    TurbidStateResidencySnapshot snap;
    snap.counters = counters;
    snap.states.reserve(resident.size());
    for (const auto& [id, e] : resident) snap.states.push_back({id, e.domain_id, e.state_revision, e.buffer_generation_id});
    std::sort(snap.states.begin(), snap.states.end(),
              [](const TurbidStateResidencyEntry& x, const TurbidStateResidencyEntry& y) { return x.state_id < y.state_id; });
    return snap;
}

}  // namespace vexa::turbid
