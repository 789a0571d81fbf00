#include "scene/world_space.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vexa {

namespace {
uint32_t float_key(float f) {
    if (f == 0.0f) f = 0.0f;  // -0 and +0 are one corner
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
}  // namespace

bool mesh_has_open_edge(const MeshRecord& mesh) {
    // Vertices with the same floats are one corner: number them by sorting their keys.
    const size_t nv = mesh.vertices.size();
    std::vector<uint32_t> order(nv);
    for (uint32_t i = 0; i < nv; ++i) order[i] = i;
    auto key = [&](uint32_t i) {
        const Vec3f& p = mesh.vertices[i];
        return std::array<uint32_t, 3>{float_key(p.x), float_key(p.y), float_key(p.z)};
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    std::vector<uint32_t> corner(nv);
    uint32_t id = 0;
    for (size_t k = 0; k < nv; ++k) {
        if (k > 0 && key(order[k]) != key(order[k - 1])) ++id;
        corner[order[k]] = id;
    }
    // Each edge once per triangle that has it, as its two corners in increasing order.
    std::vector<uint64_t> edges;
    edges.reserve(3 * mesh.indices.size());
    for (const Int3& t : mesh.indices) {
        const int32_t v[3] = {t.x, t.y, t.z};
        for (int e = 0; e < 3; ++e) {
            const uint32_t a = corner[static_cast<size_t>(v[e])], b = corner[static_cast<size_t>(v[(e + 1) % 3])];
            if (a == b) continue;  // a degenerate triangle's collapsed edge bounds nothing
            edges.push_back(uint64_t{std::min(a, b)} << 32 | std::max(a, b));
        }
    }
    std::sort(edges.begin(), edges.end());
    for (size_t k = 0; k < edges.size();) {
        size_t j = k + 1;
        while (j < edges.size() && edges[j] == edges[k]) ++j;
        if (j - k == 1) return true;
        k = j;
    }
    return false;
}

std::vector<char> world_space_meshes(const std::vector<MeshRecord>& meshes,
                                     const std::vector<InstanceRecord>& instances) {
    std::vector<int64_t> triangles(meshes.size()), count(meshes.size(), 0);
    for (size_t i = 0; i < meshes.size(); ++i) triangles[i] = static_cast<int64_t>(meshes[i].indices.size());
    for (const InstanceRecord& r : instances) ++count[static_cast<size_t>(r.mesh_id)];
    return world_space_meshes(triangles, count, [&](size_t i) { return mesh_has_open_edge(meshes[i]); });
}

}  // namespace vexa
