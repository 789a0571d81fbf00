#pragma once
// Which instances a refit must look at again: those moved (or otherwise changed) and every instance whose box meets
// theirs before or after, within a finder's reach; with the instances whose boxes meet those (the partners a finder
// reads to look at them whole). Build-time finders keep their results per instance and redo only these.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/near_triangles.hpp"

namespace vexa::placed {

struct MovedNeighbourhood {
    std::vector<char> again;     // per instance: looked at again (seeds and their neighbours, before and after)
    std::vector<char> partner;   // per instance: again, or its box meets one looked at again
    std::vector<uint32_t> again_list;
};

// A grid of boxes (each grown by `reach`) to find those a box meets.
class BoxGrid {
public:
    BoxGrid(const std::vector<Box>& boxes, double reach);
    // Each instance whose box (grown by the reach) meets b grown by the reach, to fn(i), possibly more than once.
    template <class Fn>
    void each_meeting(const Box& b, Fn&& fn) const {
        if (b.empty()) return;
        const Box g = b.grown(reach_);
        for (uint32_t i : wide_)
            if (g.meets(boxes_[i].grown(reach_))) fn(i);
        int64_t lo[3], hi[3];
        if (!cells_of(g, lo, hi)) {
            for (size_t i = 0; i < boxes_.size(); ++i)
                if (!boxes_[i].empty() && g.meets(boxes_[i].grown(reach_))) fn(static_cast<uint32_t>(i));
            return;
        }
        for (int64_t x = lo[0]; x <= hi[0]; ++x)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                    const uint64_t key = key_of(x, y, z);
                    for (size_t k = first(key); k < cells_.size() && cells_[k].first == key; ++k) {
                        const uint32_t i = cells_[k].second;
                        if (g.meets(boxes_[i].grown(reach_))) fn(i);
                    }
                }
    }

private:
    bool cells_of(const Box& b, int64_t (&lo)[3], int64_t (&hi)[3]) const;
    static uint64_t key_of(int64_t x, int64_t y, int64_t z) {
        return (static_cast<uint64_t>(x) * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(y)) * 0xc2b2ae3d27d4eb4full +
               static_cast<uint64_t>(z);
    }
    size_t first(uint64_t key) const;
    const std::vector<Box>& boxes_;
    double reach_, h_ = 1.0;
    D3 origin_{};
    std::vector<std::pair<uint64_t, uint32_t>> cells_;
    std::vector<uint32_t> wide_;
};

// The neighbourhood of `seeds` (instances) among `boxes` (as they are now): seeds, and instances whose boxes meet a
// seed's box now or its box in `before` (empty boxes take no part), each grown by `reach`.
MovedNeighbourhood moved_neighbourhood(const std::vector<Box>& boxes, const std::vector<Box>& before,
                                       const std::vector<uint32_t>& seeds, double reach);

}  // namespace vexa::placed
