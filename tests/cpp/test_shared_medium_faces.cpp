// Faces between cells of one medium are left out of what is traced: which faces (a table of meshes), and what a
// walk through cells then costs in ray queries (counted, not timed).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cpu/backward_driver.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "scene/shared_medium_faces.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using vexa::embree::EmbreeSceneManager;

namespace {

// Appends the box [lo, hi] to mesh m as 8 corners and 12 outward triangles; `other_diagonal` splits each face
// along its other diagonal.
void append_box(MeshRecord& m, Vec3f lo, Vec3f hi, bool other_diagonal = false) {
    const int base = static_cast<int>(m.vertices.size());
    for (int i = 0; i < 8; ++i)
        m.vertices.push_back(Vec3f{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    for (const auto& q : test::kBoxQuads) {
        if (other_diagonal) {
            m.indices.push_back(Int3{base + q[1], base + q[2], base + q[3]});
            m.indices.push_back(Int3{base + q[1], base + q[3], base + q[0]});
        } else {
            m.indices.push_back(Int3{base + q[0], base + q[1], base + q[2]});
            m.indices.push_back(Int3{base + q[0], base + q[2], base + q[3]});
        }
    }
}

int flagged(const std::vector<char>& f) {
    int n = 0;
    for (char c : f) n += c != 0;
    return n;
}

}  // namespace

// Which faces of a mesh are left out: those covered in full by the same mesh's faces wound the other way, whatever
// the triangles each side is split into; a face only partly covered stays, and so do the faces covering it; faces
// of meshes that are no medium, and faces of two meshes, stay.
TEST(SharedMediumFaces, OnlyFacesCoveredInFullByTheirMeshAreLeftOut) {
    struct Case {
        std::string name;
        std::vector<MeshRecord> meshes;
        std::vector<int> left_out;  // per mesh
    };
    auto row = [](int n, float narrow_at = -1.0f, bool alternate_diagonals = false) {
        MeshRecord m;
        for (int i = 0; i < n; ++i) {
            const float y1 = static_cast<float>(i) == narrow_at ? 0.5f : 1.0f;
            append_box(m, Vec3f{static_cast<float>(i), 0, 0}, Vec3f{static_cast<float>(i + 1), y1, 1},
                       alternate_diagonals && i % 2 == 1);
        }
        return m;
    };
    MeshRecord stack;  // 2 x 2 x 2 cells
    for (int c = 0; c < 8; ++c)
        append_box(stack, Vec3f{0.4f * (c & 1), 0.4f * (c >> 1 & 1), 0.5f + 0.15f * (c >> 2)},
                   Vec3f{0.4f * (c & 1) + 0.4f, 0.4f * (c >> 1 & 1) + 0.4f, 0.65f + 0.15f * (c >> 2)});
    MeshRecord halves;  // a cell on two half-cells: its bottom covered by their two tops together
    append_box(halves, Vec3f{0, 0, 1}, Vec3f{1, 1, 2});
    append_box(halves, Vec3f{0, 0, 0}, Vec3f{0.5f, 1, 1});
    append_box(halves, Vec3f{0.5f, 0, 0}, Vec3f{1, 1, 1});
    MeshRecord overhang;  // the cell on top reaches past the two below: its bottom only partly covered
    append_box(overhang, Vec3f{0, 0, 1}, Vec3f{1.5f, 1, 2});
    append_box(overhang, Vec3f{0, 0, 0}, Vec3f{0.5f, 1, 1});
    append_box(overhang, Vec3f{0.5f, 0, 0}, Vec3f{1, 1, 1});
    MeshRecord twice = row(2);  // the second cell given twice: one side's faces overlap each other
    append_box(twice, Vec3f{1, 0, 0}, Vec3f{2, 1, 1});
    MeshRecord ground = row(2);
    ground.material_id = 1;  // no medium
    const std::vector<Case> cases{
        {"a row of 5", {row(5)}, {16}},
        {"sides split along other diagonals", {row(5, -1.0f, true)}, {16}},
        {"a 2 x 2 x 2 stack", {stack}, {48}},
        {"a narrow middle cell", {row(3, 1.0f)}, {0}},
        {"a narrow cell at an end", {row(3, 2.0f)}, {4}},
        {"one cell on two half-cells", {halves}, {10}},
        {"one cell over two, past them", {overhang}, {4}},
        {"a cell given twice", {twice}, {0}},
        {"no medium", {ground}, {0}},
        {"two cells as two meshes", {row(1), row(1)}, {0, 0}},
    };
    for (const Case& c : cases) {
        SceneDescription d;
        d.material_medium_ids = {0, -1};
        d.meshes = c.meshes;
        if (c.name == "two cells as two meshes")
            for (Vec3f& v : d.meshes[1].vertices) v.x += 1.0f;
        const std::vector<std::vector<char>> f = shared_medium_faces(d);
        ASSERT_EQ(f.size(), c.meshes.size()) << c.name;
        for (size_t m = 0; m < f.size(); ++m) {
            EXPECT_EQ(flagged(f[m]), c.left_out[m]) << c.name << ", mesh " << m;
            // Left out as points: primitive numbers stay.
            const std::vector<Int3> t = traced_triangles(d.meshes[m], f[m]);
            ASSERT_EQ(t.size(), d.meshes[m].indices.size()) << c.name;
            for (size_t k = 0; k < t.size(); ++k)
                EXPECT_EQ(t[k].x == t[k].y && t[k].y == t[k].z, !f[m].empty() && f[m][k] != 0) << c.name;
        }
    }
}

namespace {

// A black soil under a stack of n cells of Turbid media ([2, 8]^2 x [0.5, 2]) whose leaves are too sparse to meet,
// cell k of medium k % media; cells of one medium make one mesh. Sun at the zenith, nadir camera over the stack.
void cell_stack(EmbreeSceneManager& s, int n, int media) {
    s.set_num_bands(1);
    s.upload_spectral_params({0.5f, 0.5f, 0.5f, 0.0f, 1.0f});  // leaves; soil; sun
    std::vector<int32_t> leaves, ids;
    for (int k = 0; k < media; ++k) leaves.push_back(s.add_material(13, 0, {0.5f, 0.5f}));
    const int32_t ground = s.add_material(0, 3);
    s.add_instance(test::add_plane(s, 5.0f, ground), 5.0f, 5.0f, 0.0f);
    for (int k = 0; k < media; ++k) {
        MeshRecord m;
        for (int c = k; c < n; c += media)
            append_box(m, Vec3f{2, 2, 0.5f + 1.5f * static_cast<float>(c) / static_cast<float>(n)},
                       Vec3f{8, 8, 0.5f + 1.5f * static_cast<float>(c + 1) / static_cast<float>(n)});
        if (m.indices.empty()) continue;
        s.add_instance(s.add_mesh(m.vertices, {}, m.indices, leaves[static_cast<size_t>(k)]), 0.0f, 0.0f, 0.0f);
    }
    for (int k = 0; k < media; ++k) ids.push_back(k);
    ids.push_back(-1);
    s.set_optical_turbid_media(std::vector<float>(static_cast<size_t>(media), 1e-9f),
                               std::vector<int32_t>(static_cast<size_t>(media), 0),
                               std::vector<int32_t>(static_cast<size_t>(media), 1),
                               std::vector<float>(static_cast<size_t>(media), 0.0f), ids);
    s.set_emitter(0, Vec3f{0.0f, 0.0f, 1.0f}, 4);
    s.set_sensor(test::looking_down(16, 4.0f, 5.0f, 5.0f, 20.0f));
    s.build();
}

// Embree queries (rays of every kind) of a backward run over the stack, per camera path.
double queries_per_path(int n, int media) {
    EmbreeSceneManager s;
    cell_stack(s, n, media);
    const int32_t spp = 2, paths = 16 * 16 * spp;
    embree::set_query_timing(true);
    const embree::QueryKindCounts before = embree::query_kind_counts();
    embree::BackwardRunStats st;
    embree::optical_backward_cpu(s, spp, 4, 100, 2, {}, OpticalOutputs{}, &st);
    const embree::QueryKindCounts after = embree::query_kind_counts();
    embree::set_query_timing(false);
    EXPECT_EQ(st.paths, paths);
    uint64_t rays = 0;
    for (int k = 0; k < embree::kQueryKinds; ++k) rays += after.rays[k] - before.rays[k];
    return static_cast<double>(rays) / paths;
}

}  // namespace

// A camera path down through a stack of cells to the soil and its walk back up to the sun: through cells of one
// medium it makes as many ray queries as through one cell, however many; through cells of alternating media,
// about one more for each face crossed. A path crosses each face three times: the count of the media around its
// start walks down its ray, then the path walks down, then the sun walk up.
TEST(SharedMediumFaces, AWalkThroughCellsOfOneMediumQueriesAsThroughOne) {
    const double one = queries_per_path(1, 1);
    EXPECT_GT(one, 2.0);
    for (int n : {4, 16}) EXPECT_EQ(queries_per_path(n, 1), one) << n << " cells";
    for (int media : {2, 6}) {
        const double extra = queries_per_path(24, media) - one;
        EXPECT_NEAR(extra / (3.0 * 23.0), 1.0, 0.1) << media << " media";
    }
}

// Two cells of one medium given in double, the second moved along x by a gap: a gap within what tracing may round
// a corner by (a few tens of float steps of the mesh's size) leaves their shared faces out as when they touch; a
// gap past it keeps them.
TEST(SharedMediumFaces, CellsGivenInDoubleAFewFloatStepsApartShareTheirFaces) {
    const struct {
        double gap;
        int left_out;
    } rows[] = {{0.0, 4}, {24.0 * 0x1p-24, 4}, {-24.0 * 0x1p-24, 4}, {1e-4, 0}};
    for (const auto& row : rows) {
        MeshRecord m;
        append_box(m, Vec3f{0, 0, 0}, Vec3f{1, 1, 1});
        append_box(m, Vec3f{1, 0, 0}, Vec3f{2, 1, 1});
        SceneDescription d;
        d.material_medium_ids = {0};
        std::vector<std::array<double, 3>>& given = d.mesh_vertices_d[0];
        for (size_t i = 0; i < m.vertices.size(); ++i)
            given.push_back({m.vertices[i].x + (i >= 8 ? row.gap : 0.0), m.vertices[i].y, m.vertices[i].z});
        for (size_t i = 0; i < m.vertices.size(); ++i) m.vertices[i].x = static_cast<float>(given[i][0]);
        d.meshes = {m};
        const std::vector<std::vector<char>> f = shared_medium_faces(d);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(flagged(f[0]), row.left_out) << "gap " << row.gap;
    }
}
