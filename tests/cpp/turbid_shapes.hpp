#pragma once
// Closed test boundaries for the Turbid core: cube, tetrahedron, welded icosphere, capped cylinder, with their
// analytic inside tests, as flat vertex and triangle arrays.
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "physics/vec3.hpp"
#include "scene/mesh_generators.hpp"

namespace vexa::test {

struct ClosedMesh {
    std::vector<float> vertices;      // x, y, z per vertex
    std::vector<uint32_t> triangles;  // counter-clockwise seen from outside
    Vec3f v(uint32_t i) const { return Vec3f{vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
    uint64_t nv() const { return vertices.size() / 3; }
    uint64_t nt() const { return triangles.size() / 3; }
    void append(const ClosedMesh& o) {
        const uint32_t base = static_cast<uint32_t>(nv());
        vertices.insert(vertices.end(), o.vertices.begin(), o.vertices.end());
        for (uint32_t t : o.triangles) triangles.push_back(t + base);
    }
    void reverse_winding() {
        for (size_t k = 0; k < triangles.size(); k += 3) std::swap(triangles[k + 1], triangles[k + 2]);
    }
};

inline ClosedMesh cube_mesh(Vec3f lo, Vec3f hi) {
    ClosedMesh m;
    for (int i = 0; i < 8; ++i)
        m.vertices.insert(m.vertices.end(), {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    for (const auto& q : quads) m.triangles.insert(m.triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    return m;
}

inline ClosedMesh tetrahedron_mesh() {
    ClosedMesh m;
    m.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    return m;
}

// The generator's icosphere gives every face its own edge midpoints; coincident vertices are merged.
inline ClosedMesh icosphere_mesh(float radius, int subdivisions) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_sphere(radius, 0.0f, 0.0f, 0.0f, subdivisions, p, n, t);
    ClosedMesh m;
    std::map<std::tuple<float, float, float>, uint32_t> index;
    std::vector<uint32_t> remap(p.size() / 3);
    for (size_t i = 0; i < remap.size(); ++i) {
        const auto key = std::make_tuple(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, static_cast<uint32_t>(m.nv())).first;
            m.vertices.insert(m.vertices.end(), {p[3 * i], p[3 * i + 1], p[3 * i + 2]});
        }
        remap[i] = it->second;
    }
    for (int32_t i : t) m.triangles.push_back(remap[static_cast<size_t>(i)]);
    return m;
}

// The generator's open tube with its seam column merged and two fan caps.
inline ClosedMesh capped_cylinder_mesh(float radius, float height, int segments) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_cylinder(radius, height, segments, p, n, t);
    ClosedMesh m;
    m.vertices.assign(p.begin(), p.begin() + 6 * segments);  // drop the seam column
    auto wrap = [&](int32_t i) { return static_cast<uint32_t>(i % (2 * segments)); };
    for (int32_t i : t) m.triangles.push_back(wrap(i));
    const uint32_t cb = static_cast<uint32_t>(m.nv()), ct = cb + 1;
    m.vertices.insert(m.vertices.end(), {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, height});
    for (int j = 0; j < segments; ++j) {
        const uint32_t b0 = wrap(2 * j), b1 = wrap(2 * j + 2), t0 = wrap(2 * j + 1), t1 = wrap(2 * j + 3);
        m.triangles.insert(m.triangles.end(), {cb, b1, b0, ct, t0, t1});
    }
    return m;
}

// Inside a convex closed mesh: behind every face plane (within `eps`, signed by distance).
inline double convex_signed_distance(const ClosedMesh& m, Vec3f p) {
    double worst = -1e30;
    for (uint64_t k = 0; k < m.nt(); ++k) {
        const Vec3f a = m.v(m.triangles[3 * k]), b = m.v(m.triangles[3 * k + 1]), c = m.v(m.triangles[3 * k + 2]);
        const Vec3f nn = cross(b - a, c - a);
        const double len = std::sqrt(double(nn.x) * nn.x + double(nn.y) * nn.y + double(nn.z) * nn.z);
        const double d = (double(nn.x) * (p.x - a.x) + double(nn.y) * (p.y - a.y) + double(nn.z) * (p.z - a.z)) / len;
        worst = d > worst ? d : worst;
    }
    return worst;  // > 0 outside, < 0 inside
}

}  // namespace vexa::test
