#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scene/mesh_generators.hpp"
#include "scene/world_space.hpp"

using namespace vexa;

namespace {

MeshRecord generated(void (*make)(std::vector<float>&, std::vector<float>&, std::vector<int32_t>&)) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    make(p, n, t);
    MeshRecord m;
    m.vertices = vec3_rows(p);
    m.indices = int3_rows(t);
    return m;
}

// A tetrahedron whose triangles each have three vertices of their own (outward), the corner at the origin given as
// -0 in its last triangle; `drop` removes a triangle.
MeshRecord soup_tetrahedron(int drop = -1) {
    const Vec3f o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    const Vec3f tris[4][3] = {{o, y, x}, {o, x, z}, {o, z, y}, {x, y, z}};
    MeshRecord m;
    for (int k = 0; k < 4; ++k) {
        if (k == drop) continue;
        for (Vec3f v : tris[k])
            m.vertices.push_back(k == 2 && v.x == 0 && v.y == 0 && v.z == 0 ? Vec3f{-0.0f, -0.0f, 0.0f} : v);
        const int32_t b = static_cast<int32_t>(m.vertices.size()) - 3;
        m.indices.push_back(Int3{b, b + 1, b + 2});
    }
    return m;
}

}  // namespace

// Open meshes let paths out between their instances; closed ones (corners compared by their floats, whichever
// vertex indices carry them) cannot.
TEST(WorldSpace, MeshesWithAnEdgeOfOneTriangleAreOpen) {
    struct Case {
        std::string name;
        MeshRecord mesh;
        bool open;
    };
    const std::vector<Case> cases = {
        {"ground plane", generated([](auto& p, auto& n, auto& t) { generate_ground_plane(1, 1, p, n, t, 0.3f); }),
         true},
        {"icosphere", generated([](auto& p, auto& n, auto& t) { generate_sphere(1, 0, 0, 0, 2, p, n, t); }), false},
        {"open tube", generated([](auto& p, auto& n, auto& t) { generate_cylinder(0.2f, 1, 8, p, n, t); }), true},
        {"tetrahedron, vertices per triangle, -0 and 0", soup_tetrahedron(), false},
        {"tetrahedron less a face", soup_tetrahedron(3), true},
        {"no triangles", MeshRecord{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mesh_has_open_edge(c.mesh), c.open) << c.name;
}

// Any mesh within the first budget (fewer triangles first, all instances or none), then open meshes within the
// larger ones (of triangles and of copies); closed meshes beyond the first budget stay instanced. Openness is asked only of meshes that could
// still be copied.
TEST(WorldSpace, OpenMeshesAreCopiedWithinTheLargerBudget) {
    struct Case {
        std::string name;
        std::vector<int64_t> triangles, instances;
        std::vector<char> open, world;
        int asked;
    };
    const int64_t small = kWorldSpaceTriangleBudget, large = kWorldSpaceOpenTriangleBudget;
    const std::vector<Case> cases = {
        {"small meshes, open or closed", {12, 2}, {6, 100}, {0, 1}, {1, 1}, 0},
        {"96 tiles of 2,048 triangles", {2048}, {96}, {1}, {1}, 1},
        {"the same tiles closed", {2048}, {96}, {0}, {0}, 1},
        {"a canopy of closed crowns over an open ground", {20480, 2}, {64, 1}, {0, 1}, {0, 1}, 0},
        {"open tiles beyond the larger budget", {large / 4 + 1}, {4}, {1}, {0}, 0},
        {"open tiles filling it after the first budget's", {small, (large - small) / 3}, {1, 3}, {0, 1}, {1, 1}, 1},
        {"fewer triangles first", {3000, 1000, 2000}, {200, 600, 200}, {1, 1, 1}, {0, 1, 1}, 2},
        {"a mesh without instances", {100000}, {0}, {1}, {0}, 0},
        {"a forest of open leaves beyond the copies' budget", {2, 40}, {large / 8, 4000}, {1, 1}, {0, 1}, 1},
        {"open meshes up to the copies' budget", {30, 40}, {2500, 2000}, {1, 1}, {1, 0}, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        const std::vector<char> world = world_space_meshes(c.triangles, c.instances, [&](size_t i) {
            ++asked;
            return c.open[i] != 0;
        });
        EXPECT_EQ(world, c.world) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}
