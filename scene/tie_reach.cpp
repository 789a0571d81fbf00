/*
 * Takes the largest coordinate magnitudes of each instance's mesh, turns them into a size with
 * placed_mesh_size and returns the maximum over the instances. A mesh flagged in `world` is
 * measured anew from each instance's placed copy; any other is measured once, and its extents then
 * go through each instance's transform.
 */
#include "scene/tie_reach.hpp"

#include <cmath>

#include "scene/closest_hit_rule.hpp"

namespace vexa {

namespace {
Vec3f widen(Vec3f e, float x, float y, float z) {
    return Vec3f{fmaxf(e.x, fabsf(x)), fmaxf(e.y, fabsf(y)), fmaxf(e.z, fabsf(z))};
}
}  // namespace

float tie_reach_size(const TracedPlacement& p, const SceneDescription& d, const std::vector<char>& world) {
    // A negative x marks a mesh not measured yet; widen starts from zero and takes absolute
    // values, so measured extents cannot be mistaken for it.
    std::vector<Vec3f> extents(d.meshes.size(), Vec3f{-1.0f, 0.0f, 0.0f});
    std::vector<float> copy;
    float reach = 0.0f;
    for (size_t i = 0; i < d.instances.size() && i < p.transforms.size(); ++i) {
        // A negative mesh_id becomes a huge size_t, so the range check skips it too.
        const size_t m = static_cast<size_t>(d.instances[i].mesh_id);
        if (m >= d.meshes.size()) continue;
        Vec3f e{0.0f, 0.0f, 0.0f};
        if (m < world.size() && world[m]) {
            copy.resize(3 * d.meshes[m].vertices.size());
            if (copy.empty()) continue;
            place_traced_vertices(p, d, static_cast<int32_t>(i), copy.data());
            for (size_t k = 0; k < copy.size(); k += 3) e = widen(e, copy[k], copy[k + 1], copy[k + 2]);
            reach = fmaxf(reach, placed_mesh_size(e, Translation{0.0f, 0.0f, 0.0f}));
            continue;
        }
        if (extents[m].x < 0.0f) {
            const std::array<double, 3> c = m < p.mesh_centres.size() ? p.mesh_centres[m] : std::array<double, 3>{};
            const bool centred = c[0] != 0.0 || c[1] != 0.0 || c[2] != 0.0;
            for (const Vec3f& v : centred ? traced_mesh_vertices(d, static_cast<int32_t>(m), c) : d.meshes[m].vertices)
                e = widen(e, v.x, v.y, v.z);
            extents[m] = e;
        }
        reach = fmaxf(reach, placed_mesh_size(extents[m], p.transforms[i].data()));
    }
    return reach;
}

}  // namespace vexa
