/*
 * Builds flat vertex, normal and triangle arrays for a plane, a sphere and an open tube, and
 * regroups such arrays into rows. Bad sizes throw std::invalid_argument, and counts too large for
 * int32 indices throw std::bad_alloc. The plane and the tube replace what the vectors hold while
 * the sphere adds to it, so a sphere can follow another shape in the same vectors, but not the
 * reverse.
 */
#include "scene/mesh_generators.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "scene/scene_checks.hpp"

namespace vexa {

namespace {

// A size a generator takes: finite and above 0 (std::invalid_argument "<call> <name> is nan: sizes must be finite
// and positive"). A NaN or negative one made a mesh of NaN or folded vertices without a word.
void check_size(const char* call, const char* name, float v) {
    // Written as not greater than 0 so that NaN, for which the comparison is false, fails along
    // with 0 and negative values; isfinite catches infinity.
    if (!(v > 0.0f) || !std::isfinite(v))
        throw std::invalid_argument(std::string(call) + " " + name + " is " + value_text(v) +
                                    ": sizes must be finite and positive");
}

void check_count(const char* call, const char* name, int v, int lo, int hi) {
    if (v < lo || v > hi)
        throw std::invalid_argument(std::string(call) + " " + name + " is " + std::to_string(v) + ": it must be from " +
                                    std::to_string(lo) + " to " + std::to_string(hi));
}

// The number of equal cells that keeps each no longer than max_edge: 10 over 3 is 3.33, rounded up
// to 4 cells of 2.5. A max_edge of 0 makes the quotient infinite, which gives 1 cell.
int cell_count(float extent, float max_edge) {
    const float q = extent / max_edge;
    if (!std::isfinite(q)) return 1;
    const float c = std::ceil(q);
    // INT_MAX as a float is 2^31, so what passes fits int; casting a larger value would be
    // undefined.
    if (!(c < static_cast<float>(INT_MAX))) return 1;
    const int n = static_cast<int>(c);
    return n < 1 ? 1 : n;
}

}  // namespace

int generate_ground_plane(float half_w, float half_h, std::vector<float>& positions, std::vector<float>& normals,
                          std::vector<int32_t>& triangles, float max_tri_edge) {
    // Checked before the clearing, so a refused size leaves the caller's vectors as they were; the
    // std::bad_alloc below leaves them empty.
    check_size("make_ground_plane", "half_w", half_w);
    check_size("make_ground_plane", "half_h", half_h);
    // 0 keeps the plane two triangles.
    if (max_tri_edge != 0.0f) check_size("make_ground_plane", "max_tri_edge", max_tri_edge);
    positions.clear();
    normals.clear();
    triangles.clear();
    const int nx = cell_count(half_w + half_w, max_tri_edge);
    const int ny = cell_count(half_h + half_h, max_tri_edge);
    // Multiplied in 64 bits, since the product of two int counts can overflow int32. Passing the
    // test also means the indices built below fit int32.
    const uint64_t nv = static_cast<uint64_t>(nx + 1ull) * static_cast<uint64_t>(ny + 1ull);
    if (nv > static_cast<uint64_t>(INT32_MAX)) throw std::bad_alloc();
    positions.reserve(nv * 3);
    normals.reserve(nv * 3);
    triangles.reserve(static_cast<size_t>(nx) * ny * 6);
    for (int i = 0; i <= ny; ++i) {
        const float y = (static_cast<float>(i) / static_cast<float>(ny)) * (half_h + half_h) - half_h;
        for (int j = 0; j <= nx; ++j) {
            const float x = (static_cast<float>(j) / static_cast<float>(nx)) * (half_w + half_w) - half_w;
            positions.insert(positions.end(), {x, y, 0.0f});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
        }
    }
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) {
            // a is the cell's low corner and b the vertex one row further. With nx = 2 a row has 3
            // vertices, so r = 1, c = 0 gives a = 3, b = 6 and the triangles 3 4 6 and 4 7 6,
            // counterclockwise seen from +z like the normals.
            const int32_t a = r * (nx + 1) + c;
            const int32_t b = a + nx + 1;
            triangles.insert(triangles.end(), {a, a + 1, b, a + 1, b + 1, b});
        }
    }
    return nx + 1;
}

void generate_sphere(float radius, float cx, float cy, float cz, int subdivisions, std::vector<float>& positions,
                     std::vector<float>& normals, std::vector<int32_t>& triangles) {
    check_size("make_sphere", "radius", radius);
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(cz))
        throw std::invalid_argument("make_sphere center is (" + value_text(cx) + ", " + value_text(cy) + ", " +
                                    value_text(cz) + "): the center must be finite");
    check_count("make_sphere", "subdivisions", subdivisions, 0, INT_MAX);
    if (subdivisions >= 14) throw std::bad_alloc();  // 20 * 4^k - 8 vertices no longer fit int32 indices
    const float t = (std::sqrt(5.0f) + 1.0f) * 0.5f;
    std::vector<std::array<float, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    auto unit = [](std::array<float, 3> p) {
        const float l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<float, 3>{p[0] / l, p[1] / l, p[2] / l};
    };
    for (auto& p : v) p = unit(p);
    std::vector<std::array<int32_t, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                             {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                             {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                             {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // Each level turns a face into four and adds three vertices per face: 20 faces and 12 vertices
    // become 80 and 72. Midpoints are not shared, so neighbouring faces hold separate vertices at
    // the same place.
    for (int level = 0; level < subdivisions; ++level) {
        std::vector<std::array<int32_t, 3>> nf;
        nf.reserve(f.size() * 4);
        v.reserve(v.size() + f.size() * 3);
        for (const auto& face : f) {
            const int32_t a = face[0], b = face[1], c = face[2];
            auto mid = [&](int32_t i, int32_t j) {
                const auto pi = v[static_cast<size_t>(i)], pj = v[static_cast<size_t>(j)];
                v.push_back(unit({(pi[0] + pj[0]) * 0.5f, (pi[1] + pj[1]) * 0.5f, (pi[2] + pj[2]) * 0.5f}));
                return static_cast<int32_t>(v.size() - 1);
            };
            const int32_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner faces and the middle one, all run in the parent's direction, so the
            // winding survives each level.
            nf.push_back({a, ab, ca});
            nf.push_back({b, bc, ab});
            nf.push_back({c, ca, bc});
            nf.push_back({ab, bc, ca});
        }
        f.swap(nf);
    }
    // Taken before the vertices are added: with 72 already there, face index 0 becomes 72.
    const int32_t base = static_cast<int32_t>(positions.size() / 3);
    for (const auto& u : v) {
        positions.insert(positions.end(), {radius * u[0] + cx, radius * u[1] + cy, radius * u[2] + cz});
        normals.insert(normals.end(), {u[0], u[1], u[2]});
    }
    for (const auto& face : f) triangles.insert(triangles.end(), {face[0] + base, face[1] + base, face[2] + base});
}

void generate_cylinder(float radius, float height, int segments, std::vector<float>& positions,
                       std::vector<float>& normals, std::vector<int32_t>& triangles) {
    positions.clear();
    normals.clear();
    triangles.clear();
    check_size("make_cylinder", "radius", radius);
    check_size("make_cylinder", "height", height);
    check_count("make_cylinder", "segments", segments, 0, INT_MAX);
    if (segments > (INT32_MAX - 4) / 2) throw std::bad_alloc();
    // One pair more than there are segments: the last closes the tube at the first pair's place,
    // up to rounding, with its own vertices. With 0 segments there is one pair and no triangle.
    for (int i = 0; i <= segments; ++i) {
        const float angle = segments > 0 ? (static_cast<float>(i) * 6.2831855f) / static_cast<float>(segments) : 0.0f;
        const float c = std::cos(angle), s = std::sin(angle);
        positions.insert(positions.end(), {c * radius, s * radius, 0.0f, c * radius, s * radius, height});
        normals.insert(normals.end(), {c, s, 0.0f, c, s, 0.0f});
    }
    for (int j = 0; j < segments; ++j) {
        // Even indices lie at z = 0, odd ones at height. Segment 0 gives 0 2 1 and 1 2 3,
        // counterclockwise seen from outside.
        triangles.insert(triangles.end(), {2 * j, 2 * j + 2, 2 * j + 1, 2 * j + 1, 2 * j + 2, 2 * j + 3});
    }
}

// Whole rows only: 7 values give 2 rows and the last value is dropped.
std::vector<Vec3f> vec3_rows(const std::vector<float>& flat) {
    std::vector<Vec3f> out(flat.size() / 3);
    for (size_t i = 0; i < out.size(); ++i) out[i] = Vec3f{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
    return out;
}

std::vector<Int3> int3_rows(const std::vector<int32_t>& flat) {
    std::vector<Int3> out(flat.size() / 3);
    for (size_t i = 0; i < out.size(); ++i) out[i] = Int3{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
    return out;
}

}  // namespace vexa
