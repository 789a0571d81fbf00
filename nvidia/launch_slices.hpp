#pragma once
// A launch grid as consecutive boxes of bounded size. OptiX refuses a launch of more than 2^30 indices, and a
// launch cannot be stopped: a long run goes as several launches with the Ctrl-C check between two of them.
#include <algorithm>
#include <cstdint>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "scene/transport_records.hpp"

namespace vexa::optix {

// Work of one launch of the reverse transports, in traced path segments: about a tenth of a second on the host
// provider's cores, a few milliseconds on a device.
constexpr uint64_t kLaunchPathSegments = uint64_t{1} << 20;

// Indices per launch for `segments_per_index` path segments each (at least one index).
inline uint64_t launch_index_bound(uint64_t work, int64_t segments_per_index) {
    return std::max<uint64_t>(1, work / static_cast<uint64_t>(std::max<int64_t>(1, segments_per_index)));
}

struct LaunchBox {
    uint32_t origin[3];
    uint32_t size[3];
};

// The box shape of a (w, h, d) grid under `bound` (clamped to 1 .. 2^30) indices: whole rows of x while they fit,
// then whole planes of x and y, the rest in depth.
inline LaunchBox launch_box_shape(const uint32_t dims[3], uint64_t bound) {
    bound = std::clamp<uint64_t>(bound, 1, kOptixMaxLaunchIndices);
    LaunchBox b{{0, 0, 0}, {0, 0, 0}};
    b.size[0] = static_cast<uint32_t>(std::min<uint64_t>(dims[0], bound));
    b.size[1] = static_cast<uint32_t>(std::min<uint64_t>(dims[1], bound / std::max<uint32_t>(1, b.size[0])));
    b.size[2] = static_cast<uint32_t>(
        std::min<uint64_t>(dims[2], bound / std::max<uint64_t>(1, uint64_t{b.size[0]} * b.size[1])));
    for (uint32_t& s : b.size) s = std::max<uint32_t>(1, s);
    return b;
}

// Calls launch(box) for the boxes covering the (w, h, d) grid, in order of depth, then height, then width, each
// of at most `bound` indices; Ctrl-C is checked (poll_interrupt throws) between two launches. An empty grid
// launches nothing.
template <class Launch>
void for_each_launch_box(const uint32_t dims[3], uint64_t bound, Launch&& launch) {
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return;
    const LaunchBox shape = launch_box_shape(dims, bound);
    bool first = true;
    for (uint64_t z = 0; z < dims[2]; z += shape.size[2])
        for (uint64_t y = 0; y < dims[1]; y += shape.size[1])
            for (uint64_t x = 0; x < dims[0]; x += shape.size[0]) {
                if (!first) poll_interrupt();
                first = false;
                const uint64_t at[3] = {x, y, z};
                LaunchBox box{};
                for (int k = 0; k < 3; ++k) {
                    box.origin[k] = static_cast<uint32_t>(at[k]);
                    box.size[k] = static_cast<uint32_t>(std::min<uint64_t>(shape.size[k], dims[k] - at[k]));
                }
                launch(box);
            }
}

}  // namespace vexa::optix
