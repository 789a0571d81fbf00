#pragma once
// The search of a resident field's cell rows, shared by the field kernels and the programs that read passive
// observation sources. Cells are the host octree in pre-order per owner (children in octant order), so an owner's
// cells are sorted by their path aligned to the deepest level: deepest cells are found by binary search.
#include <cstdint>

#include "nvidia/kernels/turbid_field_records.hpp"
#include "physics/hd.hpp"
#include "turbid/turbid_field_octree.hpp"

namespace vexa::optix::dev {

VEXA_HD inline turbid::TurbidFieldBounds field_bounds_of(const DeviceTurbidFieldBounds& r) {
    turbid::TurbidFieldBounds b;
    for (int a = 0; a < 3; ++a) {
        b.min[a] = r.min[a];
        b.max[a] = r.max[a];
    }
    return b;
}

// The cell's path aligned to depth 10 (30 bits).
VEXA_HD inline uint32_t aligned_code(const DeviceTurbidFieldCell& c) {
    return c.depth >= turbid::kTurbidFieldMaxDepth ? c.code_lo : c.code_lo << (3u * (turbid::kTurbidFieldMaxDepth - c.depth));
}

// Deepest cell of owner `o` whose path is a prefix of the point's depth-10 path `p`; cell 0 when the owner has none.
VEXA_HD inline uint32_t deepest_cell(const DeviceTurbidFieldCell* cells, uint32_t n_cells, uint32_t o, uint32_t p) {
    // Last cell ordered at or before (o, p): cells are ordered by (owner, aligned path, depth).
    uint32_t lo = 0, hi = n_cells;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const DeviceTurbidFieldCell& c = cells[mid];
        if (c.owner < o || (c.owner == o && aligned_code(c) <= p)) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0 || cells[lo - 1].owner != o) return 0;
    uint32_t c = lo - 1;
    // The candidate lies in the subtree of the deepest matching cell: its first matching ancestor is that cell.
    while (true) {
        const DeviceTurbidFieldCell& x = cells[c];
        const uint32_t shift = 3u * (turbid::kTurbidFieldMaxDepth - (x.depth > turbid::kTurbidFieldMaxDepth ? turbid::kTurbidFieldMaxDepth : x.depth));
        if ((p >> shift) == x.code_lo || x.parent == turbid::kTurbidFieldNoParent || x.parent >= n_cells) return c;
        c = x.parent;
    }
}

// First cell of owner `o` (its root); n_cells when the owner has no cell.
VEXA_HD inline uint32_t first_owner_cell(const DeviceTurbidFieldCell* cells, uint32_t n_cells, uint32_t o) {
    uint32_t lo = 0, hi = n_cells;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cells[mid].owner < o) lo = mid + 1;
        else hi = mid;
    }
    return lo < n_cells && cells[lo].owner == o ? lo : n_cells;
}

// The (cell, orientation bin) whose source a leaf of owner `o` at `position` with `normal` emits, as the CPU lane
// chooses it: the deepest cell's bin of the normal, climbing to the nearest ancestor that populates it; else the
// owner's root bin closest to the normal over the upper hemisphere. False when the owner has no populated bin.
VEXA_HD inline bool observation_source_slot(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                                            const DeviceTurbidFieldBin* bins, uint32_t n_cells, uint32_t o,
                                            const float position[3], const float normal[3], uint32_t* cell,
                                            uint32_t* bin) {
    const uint32_t root = first_owner_cell(cells, n_cells, o);
    if (root >= n_cells) return false;
    const uint32_t code = static_cast<uint32_t>(
        turbid::turbid_field_morton_code(position, field_bounds_of(bounds[o]), turbid::kTurbidFieldMaxDepth));
    const int32_t hd_bin = turbid::turbid_field_orientation_bin_hd(normal);
    uint32_t c = deepest_cell(cells, n_cells, o, code);
    if (hd_bin >= 0) {
        const uint32_t b = static_cast<uint32_t>(hd_bin);
        while (!(bins[static_cast<uint64_t>(c) * turbid::kTurbidFieldBins + b].weight > 0.0f) &&
               cells[c].parent != turbid::kTurbidFieldNoParent && cells[c].parent < n_cells)
            c = cells[c].parent;
        if (bins[static_cast<uint64_t>(c) * turbid::kTurbidFieldBins + b].weight > 0.0f) {
            *cell = c;
            *bin = b;
            return true;
        }
    }
    double d[3] = {normal[0], normal[1], normal[2]};
    if (d[2] < 0.0)
        for (double& x : d) x = -x;
    const double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(len > 0.0)) return false;
    int32_t best = -1;
    double best_dot = 0.0;
    for (uint32_t k = 0; k < turbid::kTurbidFieldBins; ++k) {
        if (!(bins[static_cast<uint64_t>(root) * turbid::kTurbidFieldBins + k].weight > 0.0f)) continue;
        double centre[3];
        turbid::turbid_field_bin_centre(k, centre);
        const double dot = (centre[0] * d[0] + centre[1] * d[1] + centre[2] * d[2]) / len;
        if (best < 0 || dot > best_dot) {
            best = static_cast<int32_t>(k);
            best_dot = dot;
        }
    }
    if (best < 0) return false;
    *cell = root;
    *bin = static_cast<uint32_t>(best);
    return true;
}

}  // namespace vexa::optix::dev
