#pragma once
// Small meshes shared by the C++ tests, for any scene manager with add_mesh(vertices, normals, indices, material).
#include <vector>

#include "scene/mesh_generators.hpp"
#include "scene/scene_records.hpp"

namespace vexa::test {

// Corner i of a box is (i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z); each face as two outward
// triangles (counter-clockwise seen from outside).
inline constexpr int kBoxQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};

// Appends the box's 8 corners (x, y, z floats) and 12 triangles (absolute uint32 indices) to flat arrays.
inline void append_box(std::vector<float>& vertices, std::vector<uint32_t>& triangles, Vec3f lo, Vec3f hi) {
    const uint32_t base = static_cast<uint32_t>(vertices.size() / 3);
    for (int i = 0; i < 8; ++i)
        vertices.insert(vertices.end(), {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    for (const auto& q : kBoxQuads)
        for (int c : {q[0], q[1], q[2], q[0], q[2], q[3]}) triangles.push_back(base + static_cast<uint32_t>(c));
}

// Axis-aligned box with outward-facing triangles (counter-clockwise seen from outside), its boundary given `times`
// over (a face doubled by a modelling tool).
template <class SM>
int32_t add_box(SM& s, Vec3f lo, Vec3f hi, int32_t material, int times = 1) {
    std::vector<Vec3f> v;
    for (int i = 0; i < 8; ++i)
        v.push_back(Vec3f{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    std::vector<Int3> t;
    for (int k = 0; k < times; ++k)
        for (const auto& q : kBoxQuads) {
            t.push_back(Int3{q[0], q[1], q[2]});
            t.push_back(Int3{q[0], q[2], q[3]});
        }
    return s.add_mesh(v, {}, t, material);
}

// An orthographic sensor of pixels x pixels looking along -z from (x, y, z), `width` metres across.
inline SensorConfig looking_down(int pixels, float width, float x, float y, float z) {
    SensorConfig sc;
    sc.type = kSensorOrthographic;
    sc.width = sc.height = pixels;
    sc.ortho_width = sc.ortho_height = width;
    const float m[16] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = m[i];
    return sc;
}

// Square of half-width `half` at z = 0 facing +z.
template <class SM>
int32_t add_plane(SM& s, float half, int32_t material) {
    std::vector<Vec3f> v{{-half, -half, 0}, {half, -half, 0}, {half, half, 0}, {-half, half, 0}};
    return s.add_mesh(v, {}, {Int3{0, 1, 2}, Int3{0, 2, 3}}, material);
}

template <class SM>
int32_t add_sphere(SM& s, float radius, int32_t material, int subdivisions = 2) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_sphere(radius, 0, 0, 0, subdivisions, p, n, t);
    return s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), material);
}

}  // namespace vexa::test
