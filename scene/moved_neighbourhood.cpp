/*
 * Finds the instances that a set of changed seeds can affect. A hash grid over the current boxes
 * proposes candidates by cell key and a box test confirms each, so two cells sharing a key add no
 * false result. The grid is queried first from the seeds, then from each instance they marked.
 */
#include "scene/moved_neighbourhood.hpp"

#include <algorithm>
#include <cmath>

namespace vexa::placed {

namespace {
// A box reaching over more cells than this is kept aside and met against every query.
constexpr double kCellsPerBox = 64.0;
}  // namespace

BoxGrid::BoxGrid(const std::vector<Box>& boxes, double reach) : boxes_(boxes), reach_(reach) {
    std::vector<double> extents;
    Box all;
    for (const Box& b : boxes)
        if (!b.empty()) {
            extents.push_back(std::max({b.hi.x - b.lo.x, b.hi.y - b.lo.y, b.hi.z - b.lo.z}));
            all.add(b);
        }
    if (extents.empty()) return;
    const auto mid = extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2);
    std::nth_element(extents.begin(), mid, extents.end());
    // Twice the median box's longest side once grown, so such a box spans at most two cells per
    // axis: side 1 and reach 0.5 give cells of 4 for a grown side of 2. The floor avoids dividing
    // by zero.
    h_ = std::max(2.0 * (*mid + 2.0 * reach), 1e-300);
    origin_ = all.lo;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].empty()) continue;
        int64_t lo[3], hi[3];
        if (!cells_of(boxes[i].grown(reach_), lo, hi)) {
            wide_.push_back(static_cast<uint32_t>(i));
            continue;
        }
        for (int64_t x = lo[0]; x <= hi[0]; ++x)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t z = lo[2]; z <= hi[2]; ++z) cells_.emplace_back(key_of(x, y, z), static_cast<uint32_t>(i));
    }
    std::sort(cells_.begin(), cells_.end());
}

bool BoxGrid::cells_of(const Box& b, int64_t (&lo)[3], int64_t (&hi)[3]) const {
    // Counted in double so a huge span cannot overflow; 4 x 4 x 4 cells pass, 5 x 4 x 4 do not.
    double count = 1.0;
    for (int k = 0; k < 3; ++k) {
        const double l = std::floor((at(b.lo, k) - at(origin_, k)) / h_);
        const double u = std::floor((at(b.hi, k) - at(origin_, k)) / h_);
        count *= u - l + 1.0;
        // Also false for NaN and for cells too far out to count in integers.
        if (!(count <= kCellsPerBox) || !(std::fabs(l) < 1e15) || !(std::fabs(u) < 1e15)) return false;
        lo[k] = static_cast<int64_t>(l), hi[k] = static_cast<int64_t>(u);
    }
    return true;
}

// Needs cells_ sorted; index 0 sorts lowest, so this lands on the key's first entry.
size_t BoxGrid::first(uint64_t key) const {
    return static_cast<size_t>(
        std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(key, uint32_t{0})) - cells_.begin());
}

MovedNeighbourhood moved_neighbourhood(const std::vector<Box>& boxes, const std::vector<Box>& before,
                                       const std::vector<uint32_t>& seeds, double reach) {
    MovedNeighbourhood n;
    n.again.assign(boxes.size(), 0);
    n.partner.assign(boxes.size(), 0);
    const BoxGrid grid(boxes, reach);
    auto mark = [&](uint32_t i) {
        if (!n.again[i]) n.again[i] = 1, n.again_list.push_back(i);
    };
    for (const uint32_t s : seeds) {
        mark(s);
        grid.each_meeting(boxes[s], mark);
        // A seed past the end of `before` has no earlier box to query.
        if (s < before.size()) grid.each_meeting(before[s], mark);
    }
    std::sort(n.again_list.begin(), n.again_list.end());
    for (const uint32_t a : n.again_list) {
        // Set directly, since an instance with an empty box meets nothing, not even itself.
        n.partner[a] = 1;
        grid.each_meeting(boxes[a], [&](uint32_t j) { n.partner[j] = 1; });
    }
    return n;
}

}  // namespace vexa::placed
