#pragma once
// Which instances every back end traces in world space.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "scene/scene_description.hpp"

namespace vexa {

// Each instance tests a ray in its own object space, so two instances meeting at an edge round it differently and
// rays pass between them; a watertight triangle test is watertight only among triangles tested on the same ray. An
// instance whose triangles are copied to world space and tested on the world ray is watertight against every other
// such instance whose corners at the shared edge are the same floats (as within one mesh). That costs a copy of the
// mesh per instance, so it is done while the copies stay within a budget of triangles: meshes with fewer triangles
// first, all instances of a mesh or none. The budget is small: a scene of many large instances (a canopy of 1.3
// million placed triangles) traced 80 % slower in world space on the CPU than as instances of their meshes.
constexpr int64_t kWorldSpaceTriangleBudget = int64_t{1} << 16;

// Which meshes (triangle and instance counts by mesh) have their instances traced in world space.
inline std::vector<char> world_space_meshes(const std::vector<int64_t>& triangles,
                                            const std::vector<int64_t>& instances) {
    std::vector<size_t> order(triangles.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return triangles[a] < triangles[b]; });
    std::vector<char> world(triangles.size(), 0);
    int64_t used = 0;
    for (size_t i : order) {
        const int64_t cost = triangles[i] * instances[i];
        if (instances[i] == 0 || cost > kWorldSpaceTriangleBudget - used) continue;
        world[i] = 1;
        used += cost;
    }
    return world;
}

// The same for the meshes and instances of a scene description, by mesh.
inline std::vector<char> scene_world_space_meshes(const SceneDescription& d) {
    std::vector<int64_t> triangles(d.meshes.size()), instances(d.meshes.size(), 0);
    for (size_t i = 0; i < d.meshes.size(); ++i) triangles[i] = static_cast<int64_t>(d.meshes[i].indices.size());
    for (const InstanceRecord& r : d.instances) ++instances[static_cast<size_t>(r.mesh_id)];
    return world_space_meshes(triangles, instances);
}

}  // namespace vexa
