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
// Only a mesh with an open edge (an edge of one triangle alone, corners compared as floats) can let a path out
// between its instances and others: tiles, panels, the pieces of a wall. Such meshes that stay instanced after the
// first budget are copied too, fewer triangles first, while all copies stay within a larger budget of triangles
// (150 to 210 bytes per placed triangle: about 220 MB at most) and these copies within a budget of instances (each
// copy is a structure of its own on every back end: a forest of many small leaf meshes stays instanced). Closed
// meshes (crowns, stems, boxes) stay instanced beyond the first budget however many there are, so a large canopy
// traces as before.
constexpr int64_t kWorldSpaceOpenTriangleBudget = int64_t{1} << 20;
constexpr int64_t kWorldSpaceOpenInstanceBudget = int64_t{1} << 12;

// Whether some edge of the mesh belongs to one triangle only (its corners compared by their floats, so a mesh
// that repeats its vertices per triangle is still closed where its triangles meet).
bool mesh_has_open_edge(const MeshRecord& mesh);

// Which meshes (triangle and instance counts by mesh; `open(i)` whether mesh i has an open edge, asked only of
// meshes that could still be copied) have their instances traced in world space.
template <class Open>
std::vector<char> world_space_meshes(const std::vector<int64_t>& triangles, const std::vector<int64_t>& instances,
                                     Open&& open) {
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
    // Then the open meshes left, within the larger budgets.
    int64_t copies = 0;
    for (size_t i : order) {
        const int64_t cost = triangles[i] * instances[i];
        if (world[i] || instances[i] == 0 || cost > kWorldSpaceOpenTriangleBudget - used ||
            instances[i] > kWorldSpaceOpenInstanceBudget - copies || !open(i))
            continue;
        world[i] = 1;
        used += cost;
        copies += instances[i];
    }
    return world;
}

// The same for the meshes and instances of a scene description, by mesh.
std::vector<char> world_space_meshes(const std::vector<MeshRecord>& meshes,
                                     const std::vector<InstanceRecord>& instances);
inline std::vector<char> scene_world_space_meshes(const SceneDescription& d) {
    return world_space_meshes(d.meshes, d.instances);
}

}  // namespace vexa
