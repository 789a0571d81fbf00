// The faces a structure traces where some are left out, and the map from its primitives back to the mesh's
// triangles (one list for the CPU and NVIDIA lanes): a table of flag rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scene/traced_faces.hpp"

using namespace vexa;

namespace {

struct Case {
    const char* what;
    bool given;  // false: no flags at all
    std::vector<char> flags;
    bool all;
    std::vector<uint32_t> kept;
};

}  // namespace

TEST(TracedFaces, KeepsTheFacesNotLeftOutInTheMeshOrderAndMapsThemBack) {
    // A mesh of four triangles, told apart by their first corner.
    MeshRecord m;
    for (int t = 0; t < 4; ++t) m.indices.push_back(Int3{10 * t, 10 * t + 1, 10 * t + 2});
    const std::vector<Case> cases = {
        {"no flags", false, {}, true, {}},
        {"an empty row", true, {}, true, {}},
        {"none flagged", true, {0, 0, 0, 0}, true, {}},
        {"two flagged", true, {0, 1, 0, 1}, false, {0, 2}},
        {"the first flagged", true, {1, 0, 0, 0}, false, {1, 2, 3}},
        {"a short row keeps the rest", true, {0, 1}, false, {0, 2, 3}},
        {"all flagged", true, {1, 1, 1, 1}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TracedFaces f = traced_faces(m.indices.size(), c.given ? &c.flags : nullptr);
        EXPECT_EQ(f.all, c.all);
        const std::vector<Int3> tris = kept_triangles(m, f);
        if (c.all) {
            EXPECT_EQ(f.map(), nullptr);
            ASSERT_EQ(tris.size(), m.indices.size());
            for (size_t t = 0; t < tris.size(); ++t) EXPECT_EQ(tris[t].x, m.indices[t].x);
            continue;
        }
        EXPECT_EQ(f.kept, c.kept);
        ASSERT_EQ(tris.size(), c.kept.size());
        // Primitive k of the structure is the mesh's triangle map()[k], and holds that triangle's corners.
        for (size_t k = 0; k < tris.size(); ++k) {
            EXPECT_EQ(f.map()[k], c.kept[k]);
            EXPECT_EQ(tris[k].x, m.indices[c.kept[k]].x);
            EXPECT_EQ(tris[k].z, m.indices[c.kept[k]].z);
        }
    }
}
