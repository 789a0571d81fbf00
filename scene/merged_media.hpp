#pragma once
// Cells of one Turbid medium placed as instances of one mesh on a lattice (a voxel canopy given cell by cell):
// the faces between neighbouring cells change nothing when crossed, so they are left out of what is traced, as
// faces between cells of one mesh are (scene/shared_medium_faces.hpp). A walk then passes from cell to cell
// without a stop, so it cannot know the cell it is in from the faces it crossed: every cell of a merged group is
// named by one instance of the group (its key) in the walk's media set and in the hits a lane hands its walks,
// and where a walk needs the true cell (a collision, whose cell carries its own state) it finds it by where the
// point lies in the group's lattice.
//
// The packed form (two flat arrays every lane uploads as they are; the GLSL twin reads the same layout):
//   ints[0] = N (instances; 0 when nothing is merged), ints[1] = G (groups)
//   ints[2 + i]         key of instance i: the instance its group is named by (i itself when not merged)
//   ints[2 + N + i]     group of instance i, or -1
//   ints[2 + 2N + 4g]   the lattice dimensions of group g (x, y, z), then the index in ints of its first slot
//   slots               per group, x fastest: the instance in that lattice cell, or -1
//   floats[15g .. 15g+15)  group g's lattice origin (its slot (0,0,0)'s low corner, traced frame), its cell size
//                          along the lattice's axes, and the rows of the map from a traced offset to lattice axes
//                          (the inverse of the cells' linear part: the identity for a grid along the axes)
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa {

struct MergedMediaView {
    const int32_t* ints = nullptr;  // null or ints[0] == 0: nothing merged
    const float* floats = nullptr;
};

constexpr int32_t kMergedHeader = 2;
constexpr int32_t kMergedGroupFloats = 15;

// The instance a walk's media set and its hits name instance i by.
VEXA_HD inline int32_t merged_key(const MergedMediaView& m, int32_t instance) {
    if (!m.ints || instance < 0 || instance >= m.ints[0]) return instance;
    return m.ints[kMergedHeader + instance];
}

// The instance of key's group whose lattice cell holds point p (traced frame); key itself when key names no group.
// A point rounded just outside the group's cells, or into an empty cell, takes the nearest occupied cell around.
VEXA_HD inline int32_t locate_merged_instance(const MergedMediaView& m, int32_t key, Vec3f p) {
    if (!m.ints || key < 0 || key >= m.ints[0]) return key;
    const int32_t n = m.ints[0];
    const int32_t g = m.ints[kMergedHeader + n + key];
    if (g < 0) return key;
    const int32_t* h = m.ints + kMergedHeader + 2 * n + 4 * g;
    const float* f = m.floats + kMergedGroupFloats * g;
    // The point along the lattice's axes, from the group's origin: a grid turned to its plot is a lattice too.
    const float r[3] = {p.x - f[0], p.y - f[1], p.z - f[2]};
    // Terms of a zero coefficient are left out: a NaN or huge coordinate spoils only the axes it reaches.
    float pc[3] = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            if (f[6 + 3 * k + j] != 0.0f) pc[k] += f[6 + 3 * k + j] * r[j];
    int32_t c[3];
    for (int k = 0; k < 3; ++k) {
        const float u = pc[k] / f[3 + k];
        // Clamped before the cast (which floors for u > 0): a far or NaN point takes an edge cell.
        c[k] = u > 0.0f ? (u < static_cast<float>(h[k]) ? static_cast<int32_t>(u) : h[k] - 1) : 0;
    }
    const int32_t* slots = m.ints + h[3];
    const int32_t at = slots[(c[2] * h[1] + c[1]) * h[0] + c[0]];
    if (at >= 0) return at;
    int32_t best = key;
    float best_d = 3.4028235e38f;
    for (int32_t dz = -1; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const int32_t q[3] = {c[0] + dx, c[1] + dy, c[2] + dz};
                if (q[0] < 0 || q[1] < 0 || q[2] < 0 || q[0] >= h[0] || q[1] >= h[1] || q[2] >= h[2]) continue;
                const int32_t s = slots[(q[2] * h[1] + q[1]) * h[0] + q[0]];
                if (s < 0) continue;
                float d = 0.0f;  // squared distance from p to the cell's box, along the lattice's axes
                for (int k = 0; k < 3; ++k) {
                    const float lo = static_cast<float>(q[k]) * f[3 + k], hi = lo + f[3 + k];
                    const float e = pc[k] < lo ? lo - pc[k] : (pc[k] > hi ? pc[k] - hi : 0.0f);
                    d += e * e;
                }
                if (d < best_d) best_d = d, best = s;
            }
    return best;
}

// The view of a lane's walk type `w` (its `merged()`), or an empty one (nothing merged) for a lane without it.
template <class W, class = void>
struct LaneHasMerged : std::false_type {};
template <class W>
struct LaneHasMerged<W, std::void_t<decltype(std::declval<const W&>().merged())>> : std::true_type {};

template <class W>
VEXA_HD inline MergedMediaView lane_merged(const W& w) {
    if constexpr (LaneHasMerged<W>::value) {
        return w.merged();
    } else {
        (void)w;
        return MergedMediaView{};
    }
}

}  // namespace vexa
