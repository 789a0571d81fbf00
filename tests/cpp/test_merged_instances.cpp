// Cells of one medium given as instances on a lattice are traced merged: which cells join a group, which faces each
// leaves out, and the cell a point of the group lies in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "scene/build_rounding.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/merged_instances.hpp"
#include "scene/shared_medium_faces.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;

namespace {

// Each side of the cells split into this many squares along an edge: 1, a box of 12 triangles; 5, 300 triangles
// (past the fast way for boxes: the general look at faces).
int g_split = 1;

// A unit cube [0, 1]^3 of outward triangles, each side split into g_split^2 squares, of material `material`.
MeshRecord unit_cube(int32_t material = 0) {
    MeshRecord m;
    const int n = g_split;
    for (int k = 0; k < 3; ++k)
        for (int hi = 0; hi < 2; ++hi) {
            const int base = static_cast<int>(m.vertices.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    float p[3];
                    p[k] = static_cast<float>(hi);
                    p[(k + 1) % 3] = static_cast<float>(i) / static_cast<float>(n);
                    p[(k + 2) % 3] = static_cast<float>(j) / static_cast<float>(n);
                    m.vertices.push_back(Vec3f{p[0], p[1], p[2]});
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const int a = base + j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
                    // (u, v, k) is right-handed: counter-clockwise in (u, v) faces +k
                    if (hi) {
                        m.indices.push_back(Int3{a, b, c});
                        m.indices.push_back(Int3{a, c, d});
                    } else {
                        m.indices.push_back(Int3{a, c, b});
                        m.indices.push_back(Int3{a, d, c});
                    }
                }
        }
    m.material_id = material;
    return m;
}

struct Cell {
    int32_t mesh;
    double x, y, z;  // where its low corner goes
    double scale = 0.2;
    bool turned = false;    // a quarter turn about z (the same box, another linear part)
    bool in_double = true;  // else given in float only
    bool own_mesh = false;  // a mesh of its own, modelled where the cell goes, placed by the identity
};

SceneDescription scene_of(const std::vector<Cell>& cells, int meshes = 1) {
    SceneDescription d;
    d.material_medium_ids = {0, -1};
    for (int m = 0; m < meshes; ++m) d.meshes.push_back(unit_cube(m == 1 ? 1 : 0));
    for (const Cell& c : cells) {
        const double s = c.scale;
        double t[12] = {s, 0, 0, c.x, 0, s, 0, c.y, 0, 0, s, c.z};
        if (c.turned) {  // (x, y) -> (-y, x), moved back onto the same box
            t[0] = 0, t[1] = -s, t[3] = c.x + s;
            t[4] = s, t[5] = 0;
        }
        if (c.own_mesh) {  // the cube's vertices placed in double, rounded once to float
            MeshRecord m = unit_cube(c.mesh == 1 ? 1 : 0);
            for (Vec3f& v : m.vertices)
                v = Vec3f{static_cast<float>(t[0] * v.x + t[1] * v.y + t[3]),
                          static_cast<float>(t[4] * v.x + t[5] * v.y + t[7]), static_cast<float>(s * v.z + c.z)};
            const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
            add_instance_record(d, add_mesh_record(d, m), identity);
            continue;
        }
        float tf[12];
        for (int k = 0; k < 12; ++k) tf[k] = static_cast<float>(t[k]);
        add_instance_record(d, c.mesh, tf, c.in_double ? t : nullptr);
    }
    return d;
}

// Two unit cubes stacked, each cut into six tetrahedra around its diagonal, a mesh each (material 0), placed by the
// identity: every tetrahedron's box is its cube's.
SceneDescription tetrahedra() {
    SceneDescription d;
    d.material_medium_ids = {0, -1};
    const int tets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int cube = 0; cube < 2; ++cube)
        for (const auto& t : tets) {
            MeshRecord m;
            for (int c : t)
                m.vertices.push_back(Vec3f{static_cast<float>(c & 1), static_cast<float>(c >> 1 & 1),
                                           static_cast<float>((c >> 2 & 1) + cube)});
            const int faces[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
            for (const auto& f : faces) {
                const Vec3f a = m.vertices[static_cast<size_t>(f[0])], b = m.vertices[static_cast<size_t>(f[1])];
                const Vec3f c = m.vertices[static_cast<size_t>(f[2])];
                const Vec3f o = m.vertices[static_cast<size_t>(6 - f[0] - f[1] - f[2])];  // the fourth corner
                const bool outward = dot(cross(b - a, c - a), o - a) < 0.0f;
                m.indices.push_back(outward ? Int3{f[0], f[1], f[2]} : Int3{f[0], f[2], f[1]});
            }
            add_instance_record(d, add_mesh_record(d, m), identity);
        }
    return d;
}

std::vector<Cell> own_meshes(std::vector<Cell> cells) {
    for (Cell& c : cells) c.own_mesh = true;
    return cells;
}

std::vector<Cell> grid(int nx, int ny, int nz, double x0 = 0, double y0 = 0, double z0 = 0, double s = 0.2) {
    std::vector<Cell> out;
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) out.push_back(Cell{0, x0 + s * i, y0 + s * j, z0 + s * k, s});
    return out;
}

int left_out(const MergedInstances& m, int32_t instance) {
    if (m.pattern.empty() || m.pattern[static_cast<size_t>(instance)] < 0) return 0;
    int n = 0;
    for (char c : m.patterns[static_cast<size_t>(m.pattern[static_cast<size_t>(instance)])].flags) n += c != 0;
    return n;
}

}  // namespace

// Which cells merge: those of one medium's mesh, one linear part, on one lattice, joined by faces covered in full.
TEST(MergedInstances, CellsOnALatticeJoinByTheirSharedFaces) {
    for (int split : {1, 5}) {
        g_split = split;
        const int per_side = split * split;  // triangles per side, over 2
        struct Case {
            std::string name;
            std::vector<Cell> cells;
            std::vector<int32_t> group;  // per instance, -1: not merged
            std::vector<int> left_out;   // per instance
            int meshes = 1;
        };
        std::vector<Case> cases;
        cases.push_back({"a row of 3", grid(3, 1, 1), {0, 0, 0}, {2, 4, 2}});
        for (double far : {3000.0, 10000.0})
            cases.push_back({"far out, float placements",
                             [far] {
                                 auto a = grid(3, 1, 1, far, -far, far);
                                 for (Cell& c : a) c.in_double = false;
                                 return a;
                             }(),
                             {0, 0, 0},
                             {2, 4, 2}});
        cases.push_back({"two rows apart",
                         [] {
                             auto a = grid(2, 1, 1), b = grid(2, 1, 1, 5.0);
                             a.insert(a.end(), b.begin(), b.end());
                             return a;
                         }(),
                         {0, 0, 1, 1},
                         {2, 2, 2, 2}});
        cases.push_back({"touching at an edge only", {Cell{0, 0, 0, 0}, Cell{0, 0.2, 0.2, 0}}, {-1, -1}, {0, 0}});
        cases.push_back({"the middle cell off the lattice",
                         [] {
                             auto a = grid(3, 1, 1);
                             a[1].y += 0.05;
                             return a;
                         }(),
                         {-1, -1, -1},
                         {0, 0, 0}});
        // A share of a cell the input tells apart (2e-5 m at 0.4 m, hundreds of float steps): a thin gap, no
        // shared face.
        cases.push_back({"the middle cell 1e-4 of a cell off the lattice",
                         [] {
                             auto a = grid(3, 1, 1);
                             a[1].y += 0.2 * 1e-4;
                             return a;
                         }(),
                         {-1, -1, -1},
                         {0, 0, 0}});
        cases.push_back({"the middle cell shrunk by 1e-4 of its size about its centre",
                         [] {
                             auto a = grid(3, 1, 1);
                             a[1] = Cell{0, 0.2 + 1e-5, 1e-5, 1e-5, 0.2 * (1.0 - 1e-4)};
                             return a;
                         }(),
                         {-1, -1, -1},
                         {0, 0, 0}});
        cases.push_back({"a cell given twice",
                         [] {
                             auto a = grid(3, 1, 1);
                             a.push_back(a[2]);
                             return a;
                         }(),
                         {0, 0, -1, -1},
                         {2, 2, 0, 0}});
        cases.push_back({"a cell of another size",
                         [] {
                             auto a = grid(2, 1, 1);
                             a.push_back(Cell{0, 0.4, 0, 0, 0.4});
                             return a;
                         }(),
                         {0, 0, -1},
                         {2, 2, 0}});
        cases.push_back({"a cell turned",
                         [] {
                             auto a = grid(3, 1, 1);
                             a[2].turned = true;
                             return a;
                         }(),
                         {0, 0, -1},
                         {2, 2, 0}});
        cases.push_back({"a cell of no medium",
                         [] {
                             auto a = grid(3, 1, 1);
                             a[2].mesh = 1;
                             return a;
                         }(),
                         {0, 0, -1},
                         {2, 2, 0},
                         2});
        cases.push_back({"a 3 x 3 x 2 block", grid(3, 3, 2), {}, {}});
        cases.push_back({"a 3 x 3 x 2 block, a mesh a cell", own_meshes(grid(3, 3, 2, 3.0, -2.0, 1.0)), {}, {}});
        cases.push_back({"a row, a mesh a cell, far out",
                         own_meshes(grid(3, 1, 1, 10000.0, -10000.0, 3000.0)),
                         {0, 0, 0},
                         {2, 4, 2}});
        cases.push_back({"a row, a mesh a cell, one of no medium",
                         [] {
                             auto a = own_meshes(grid(3, 1, 1));
                             a[2].mesh = 1;
                             return a;
                         }(),
                         {0, 0, -1},
                         {2, 2, 0},
                         2});
        cases.push_back({"a row, a mesh a cell, one off the lattice",
                         [] {
                             auto a = own_meshes(grid(3, 1, 1));
                             a[0].x -= 0.01;
                             return a;
                         }(),
                         {-1, 0, 0},
                         {0, 2, 2}});
        for (const Case& c : cases) {
            const SceneDescription d = scene_of(c.cells, c.meshes);
            const MergedInstances m = merged_instances(d);
            if (c.name.rfind("a 3 x 3 x 2 block", 0) == 0) {
                ASSERT_EQ(m.groups.size(), 1u) << c.name;
                int total = 0;
                for (int32_t i = 0; i < 18; ++i) {
                    EXPECT_EQ(m.key[static_cast<size_t>(i)], 0) << c.name;
                    total += left_out(m, i);
                }
                EXPECT_EQ(total, 2 * 2 * 33 * per_side);      // 33 shared faces, 2 sides, 2 triangles a square
                EXPECT_EQ(m.patterns.size(), 18u) << c.name;  // every cell differs (a mesh a cell: every cell's own)
                continue;
            }
            bool any = false;
            for (int32_t g : c.group) any = any || g >= 0;
            ASSERT_EQ(m.any(), any) << c.name;
            for (size_t i = 0; i < c.cells.size(); ++i) {
                const int32_t g = m.group.empty() ? -1 : m.group[i];
                EXPECT_EQ(g, c.group[i]) << c.name << ", instance " << i;
                EXPECT_EQ(left_out(m, static_cast<int32_t>(i)), c.left_out[i] * per_side)
                    << c.name << ", split " << split << ", instance " << i;
                if (g >= 0) {
                    int32_t lowest = static_cast<int32_t>(i);
                    for (size_t j = 0; j < c.cells.size(); ++j)
                        if (m.group[j] == g) lowest = std::min(lowest, static_cast<int32_t>(j));
                    EXPECT_EQ(m.key[i], lowest) << c.name;
                }
            }
        }
    }
    g_split = 1;
}

// Cells that share a lattice cell (tetrahedra of a cube, a mesh each) are traced as given, though their faces meet:
// no point of such a group could name its cell by where it lies.
TEST(MergedInstances, CellsSharingALatticeCellAreNotMerged) {
    const SceneDescription d = tetrahedra();
    EXPECT_FALSE(merged_instances(d).any());
    EXPECT_EQ(shared_medium_faces(d), std::vector<std::vector<char>>(d.meshes.size()));
}

// The cell a point of a group lies in, from the packed form every lane reads, in a traced frame far from the user's
// origin: inside each cell; rounded just outside the group; in an empty cell of an L; and for an instance outside every
// group, the instance itself.
TEST(MergedInstances, APointNamesTheCellItLiesIn) {
    std::vector<Cell> cells = grid(3, 2, 1, 3000.0, -2000.0, 3000.0);
    cells.erase(cells.begin() + 5);     // an L: (2, 1) empty
    cells.push_back(Cell{0, 0, 0, 0});  // a lone cell
    const SceneDescription d = scene_of(cells);
    const MergedInstances m = merged_instances(d);
    ASSERT_EQ(m.groups.size(), 1u);
    SceneFrame f;
    f.origin[0] = 3000.3, f.origin[1] = -1999.8, f.origin[2] = 3000.1;
    const MergedMediaPacked p = pack_merged_media(m, f);
    const MergedMediaView v = p.view();
    auto traced = [&](double x, double y, double z) { return to_traced(f, x, y, z); };
    for (int32_t i = 0; i < 5; ++i) {
        const Cell& c = cells[static_cast<size_t>(i)];
        EXPECT_EQ(merged_key(v, i), 0);
        for (double u : {0.01, 0.1, 0.19})
            EXPECT_EQ(locate_merged_instance(v, merged_key(v, i), traced(c.x + u, c.y + 0.2 - u, c.z + 0.1)), i)
                << i << " " << u;
    }
    EXPECT_EQ(locate_merged_instance(v, 0, traced(2999.999, -1999.9, 3000.1)),
              0);  // just left of the group
    EXPECT_EQ(locate_merged_instance(v, 0, traced(3000.59, -1999.79, 3000.1)),
              2);  // empty cell, nearest (2, 0)
    EXPECT_EQ(locate_merged_instance(v, 0, traced(3000.41, -1999.7, 3000.1)),
              4);  // empty cell, nearest (1, 1)
    EXPECT_EQ(locate_merged_instance(v, 0, traced(1e9, -1e9, std::nan(""))),
              2);  // far off: an edge cell
    EXPECT_EQ(merged_key(v, 5), 5);
    EXPECT_EQ(locate_merged_instance(v, 5, traced(3000.1, -1999.9, 3000.1)), 5);
    EXPECT_EQ(locate_merged_instance(MergedMediaView{}, 3, Vec3f{}), 3);
    EXPECT_EQ(merged_key(MergedMediaView{}, 3), 3);
}

// Merging is what the scene's placement makes it: a cell moved off its lattice and back, or a build of an equal scene,
// gives equal records (a lane builds again exactly when they differ).
TEST(MergedInstances, RecordsFollowThePlacement) {
    SceneDescription d = scene_of(grid(2, 2, 1));
    const MergedInstances before = merged_instances(d);
    EXPECT_TRUE(before == merged_instances(d));
    const std::array<double, 12> t = instance_transform_d(d, 3);
    std::array<double, 12> moved = t;
    moved[3] += 1.0;
    auto place = [&](const std::array<double, 12>& x) {
        float tf[12];
        for (int k = 0; k < 12; ++k) tf[k] = static_cast<float>(x[static_cast<size_t>(k)]);
        set_instance_record_transform(d, 3, tf, x.data());
    };
    place(moved);
    const MergedInstances apart = merged_instances(d);
    EXPECT_TRUE(apart != before);
    EXPECT_EQ(apart.group[3], -1);
    place(t);
    EXPECT_TRUE(merged_instances(d) == before);
}

// Faces a merged cell leaves out meet no ray, so cells that meet only there need no tie rule between coincident
// surfaces; a cell given twice still does, and so do its neighbours.
TEST(MergedInstances, FacesLeftOutAreNoCoincidentSurfaces) {
    struct Case {
        std::string name;
        std::vector<Cell> cells;
        bool twice;
    };
    // Cells of 0.05 and at 30 m: their neighbours' sides overlap by the rounding of float placements.
    const std::vector<Case> cases{{"a block", grid(3, 2, 2), false},
                                  {"a block, a cell twice", grid(3, 2, 2), true},
                                  {"a block at 30 m", grid(3, 2, 2, 30.0, -20.0, 3.0), false},
                                  {"a column of 0.05", grid(1, 1, 20, 0.0, 0.0, 0.05, 0.05), false}};
    for (const Case& c : cases) {
        std::vector<Cell> cells = c.cells;
        if (c.twice) cells.push_back(cells[0]);
        for (Cell& x : cells) x.in_double = false;
        const SceneDescription d = scene_of(cells);
        const MergedInstances m = merged_instances(d);
        const std::vector<std::vector<char>> left_out = shared_medium_faces(d);
        const std::vector<char> given = coincident_instances(d, nullptr, &left_out);
        const std::vector<char> merged = coincident_instances(d, nullptr, &left_out, &m);
        for (size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(given[i], 1) << c.name << ", instance " << i;
            // The cell given twice, and its neighbours, whose faces on it stay.
            const bool doubled = c.twice && (i == 0 || i == 1 || i == 3 || i == 6 || i + 1 == cells.size());
            EXPECT_EQ(merged[i], doubled ? 1 : 0) << c.name << ", instance " << i;
        }
    }
}

// A cell mesh with part of one side open is no box: where it is open, its neighbour's face stays (a walk that
// enters the neighbour there meets its face), whichever way the faces are looked at.
TEST(MergedInstances, ACellMeshOpenOnPartOfASideKeepsItsNeighboursFaceThere) {
    for (int split : {1, 5}) {
        g_split = split;
        const int per_side = 2 * split * split;  // triangles per side
        SceneDescription d = scene_of(grid(3, 1, 1));
        MeshRecord open = unit_cube();
        open.indices.erase(open.indices.begin() + per_side);  // one triangle of its +x side, against cell 1
        d.instances[0].mesh_id = add_mesh_record(d, open);
        const MergedInstances m = merged_instances(d);
        // Cells 1 and 2 are whole boxes: their shared side is left out.
        ASSERT_TRUE(m.any()) << split;
        EXPECT_EQ(m.group[1], m.group[2]) << split;
        EXPECT_GE(left_out(m, 2), per_side) << split;
        // Cell 1 keeps at least the part of its -x side across from the opening.
        EXPECT_LT(left_out(m, 1), 2 * per_side) << split;
        EXPECT_LT(left_out(m, 0), per_side) << split;
    }
    g_split = 1;
}

namespace {

enum class Given { Double, Float, FloatAsDouble };

// A 4 x 4 x 2 grid of cubes of 0.2 m turned `degrees` about z at `site`, each an instance of the unit cube placed by
// 0.2 R and the turned offset of its cell, given as `given` says.
SceneDescription turned_grid(double degrees, const double (&site)[3], Given given) {
    SceneDescription d;
    d.material_medium_ids = {0, -1};
    d.meshes.push_back(unit_cube());
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a), e = 0.2;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const double x = e * i, y = e * j;
                double t[12] = {e * c, -e * s, 0, site[0] + c * x - s * y, e * s, e * c, 0, site[1] + s * x + c * y,
                                0,     0,      e, site[2] + e * k};
                float tf[12];
                double rounded[12];  // a float32 file read into double arrays
                for (int q = 0; q < 12; ++q) {
                    volatile float f = static_cast<float>(t[q]);  // rounded however the loop is vectorised
                    tf[q] = f, rounded[q] = static_cast<double>(f);
                }
                add_instance_record(d, 0, tf, given == Given::Float ? nullptr : given == Given::FloatAsDouble ? rounded : t);
            }
    return d;
}

}  // namespace

// A grid turned to its plot is a lattice along its own axes: it merges whatever its angle, given in double, in
// float, or in float values passed as doubles, wherever its input's rounding leaves its cells told apart; each
// point of a cell names that cell. Where the rounding cannot tell them (float steps of a visible share of a cell),
// it is traced as given and the build's warning names the grid and where it is. A merged cell is traced at its
// lattice point, however far its rounded input put it off.
TEST(MergedInstances, TurnedAndRoundedGridsMergeOrWarn) {
    struct Case {
        double degrees;
        double site[3];
        Given given;
        bool merges;
    };
    const Case cases[] = {
        {30.0, {0.0, 0.0, 0.0}, Given::Double, true},
        {30.0, {10.0, 0.0, 0.0}, Given::Float, true},
        {30.0, {3000.0, -2000.0, 500.0}, Given::Float, true},
        {17.0, {3000.0, -2000.0, 500.0}, Given::Float, true},
        {17.0, {3000.0, -2000.0, 500.0}, Given::Double, true},
        {-45.0, {1000.0, 1000.0, 0.0}, Given::Double, true},
        {30.0, {40000.123, 30000.456, 100.0}, Given::Double, true},
        {0.0, {300000.3, 250000.7, 300.0}, Given::Float, true},
        {30.0, {300000.3, 250000.7, 300.0}, Given::FloatAsDouble, true},
        {0.0, {712345.678, 5612345.678, 1834.5}, Given::FloatAsDouble, true},
        {30.0, {712345.678, 5612345.678, 1834.5}, Given::FloatAsDouble, false},
    };
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.degrees) + " degrees at " + std::to_string(k.site[0]) + " given " +
                                 std::to_string(static_cast<int>(k.given));
        const SceneDescription d = turned_grid(k.degrees, k.site, k.given);
        std::string warning;
        const MergedInstances m = merged_instances(d, &warning);
        EXPECT_EQ(grid_rounding_warning(d), warning) << what;
        if (!k.merges) {
            EXPECT_FALSE(m.any()) << what;
            EXPECT_NE(warning.find("the grid of instance 0 (32 cells"), std::string::npos) << what << warning;
            EXPECT_NE(warning.find(std::to_string(static_cast<long>(k.site[0])).substr(0, 5)), std::string::npos)
                << what << warning;
            continue;
        }
        EXPECT_EQ(warning, "") << what;
        EXPECT_EQ(m.groups.size(), 1u) << what;
        if (m.groups.size() != 1u) continue;
        for (int32_t i = 0; i < 32; ++i) {
            EXPECT_EQ(m.group[static_cast<size_t>(i)], 0) << what;
            // A corner cell shares 3 sides (6 triangles), an edge cell 4, an inner one 5 in this 4 x 4 x 2 grid.
            const int along = (i % 4 == 0 || i % 4 == 3) + (i / 4 % 4 == 0 || i / 4 % 4 == 3);
            EXPECT_EQ(left_out(m, i), 2 * (5 - along)) << what << " cell " << i;
        }
        SceneFrame f;
        f.origin[0] = k.site[0], f.origin[1] = k.site[1], f.origin[2] = k.site[2];
        const MergedMediaPacked p = pack_merged_media(m, f);
        const double a = k.degrees * M_PI / 180.0;
        for (int32_t i = 0; i < 32; ++i) {
            const double x = 0.2 * (i % 4) + 0.1, y = 0.2 * (i / 4 % 4) + 0.1, z = 0.2 * (i / 16) + 0.1;
            const Vec3f at{static_cast<float>(std::cos(a) * x - std::sin(a) * y),
                           static_cast<float>(std::sin(a) * x + std::cos(a) * y), static_cast<float>(z)};
            EXPECT_EQ(locate_merged_instance(p.view(), m.key[static_cast<size_t>(i)], at), i) << what << " cell " << i;
        }
        // Traced, each cell lies at its lattice point from the first: float input 300 km out is 0.03 m a step.
        TracedPlacement placed = traced_placement(d);
        place_merged_cells(placed, m, d);
        const std::array<float, 12>& first = placed.transforms[0];
        for (int32_t i = 0; i < 32; ++i) {
            const double x = 0.2 * (i % 4), y = 0.2 * (i / 4 % 4), z = 0.2 * (i / 16);
            const double want[3] = {std::cos(a) * x - std::sin(a) * y, std::sin(a) * x + std::cos(a) * y, z};
            const std::array<float, 12>& t = placed.transforms[static_cast<size_t>(i)];
            for (int q = 0; q < 3; ++q)
                EXPECT_NEAR(double{t[4 * q + 3]} - double{first[4 * q + 3]}, want[q], 1e-5) << what << " cell " << i;
        }
    }
}

// At the mountain site float steps of 0.5 m put two or three of a row of 0.2 m cells on one rounded position. A grid
// whose every rounded position holds the cells its lattice puts there, all alike, merges, no cell placed further from
// where it was given than its input's rounding; a cell given twice, or one of another material or shape on a shared
// position (in its place or on top of the whole grid), or a cell missing from one (which of its places is empty?),
// leaves the grid traced as given, with the warning.
TEST(MergedInstances, CellsOnOneRoundedPositionMergeOnlyWhereAlike) {
    const double site[3] = {712345.678, 5612345.678, 1834.5};
    enum class Change { None, Twice, Material, Shape, OnTop, Missing };
    for (Change change :
         {Change::None, Change::Twice, Change::Material, Change::Shape, Change::OnTop, Change::Missing}) {
        const std::string what = "change " + std::to_string(static_cast<int>(change));
        SceneDescription d = turned_grid(0.0, site, Given::FloatAsDouble);
        // Cells (0, 1, 0) and (0, 2, 0), instances 4 and 8, round onto one y (5612346).
        const size_t moved = 8;
        if (change == Change::Twice || change == Change::OnTop) {
            const std::array<double, 12> t = instance_transform_d(d, static_cast<int32_t>(moved));
            float tf[12];
            double td[12];
            for (int q = 0; q < 12; ++q) tf[q] = static_cast<float>(t[static_cast<size_t>(q)]), td[q] = t[static_cast<size_t>(q)];
            int32_t mesh = 0;
            if (change == Change::OnTop) {
                d.material_medium_ids.push_back(0);
                mesh = add_mesh_record(d, unit_cube(2));
            }
            add_instance_record(d, mesh, tf, td);
        } else if (change == Change::Material) {
            d.material_medium_ids.push_back(0);  // another material of the same medium
            d.instances[moved].mesh_id = add_mesh_record(d, unit_cube(2));
        } else if (change == Change::Missing) {
            d.instances[moved].mesh_id = add_mesh_record(d, unit_cube(1));  // a surface, not a cell
        } else if (change == Change::Shape) {
            g_split = 2;
            d.instances[moved].mesh_id = add_mesh_record(d, unit_cube(0));
            g_split = 1;
        }
        std::string warning;
        const MergedInstances m = merged_instances(d, &warning);
        EXPECT_EQ(grid_rounding_warning(d), warning) << what;
        if (change != Change::None) {
            EXPECT_FALSE(m.any()) << what;
            EXPECT_NE(warning.find("cannot say which cells of a grid touch"), std::string::npos) << what << warning;
            continue;
        }
        EXPECT_EQ(warning, "") << what;
        ASSERT_EQ(m.groups.size(), 1u) << what;
        const MergedInstances::Group& g = m.groups[0];
        EXPECT_EQ(g.dims[0], 4) << what;
        EXPECT_EQ(g.dims[1], 4) << what;
        EXPECT_EQ(g.dims[2], 2) << what;
        for (int32_t i = 0; i < 32; ++i) {
            const size_t at = static_cast<size_t>(i);
            EXPECT_EQ(m.group[at], 0) << what;
            const std::array<double, 12> t = instance_transform_d(d, i);
            for (size_t k = 0; k < 3; ++k) {
                const double given = t[4 * k + 3];
                const double placed = std::isnan(m.translation[at][k]) ? given : m.translation[at][k];
                const float f = static_cast<float>(given);
                const double half = 0.5 * (static_cast<double>(std::nextafter(f, HUGE_VALF)) - given);
                EXPECT_LE(std::fabs(placed - given), half) << what << " cell " << i << " axis " << k;
            }
        }
        // Each lattice point holds one cell, a cell apart: the cells of a rounded row fill its points.
        std::vector<int32_t> slots = g.slots;
        std::sort(slots.begin(), slots.end());
        for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(slots[static_cast<size_t>(i)], i) << what;
        // A merged cell is placed where its rounded row puts it: rows 0 .. 3 of y round onto 5612345.5, 5612346 (two)
        // and 5612346.5.
        for (int32_t i = 0; i < 32; ++i) {
            const size_t at = static_cast<size_t>(i);
            int32_t slot = 0;
            while (g.slots[static_cast<size_t>(slot)] != i) ++slot;
            const int32_t row = slot / 4 % 4;
            const double y = std::isnan(m.translation[at][1]) ? instance_transform_d(d, i)[7] : m.translation[at][1];
            EXPECT_NEAR(y, g.origin[1] + 0.2 * row, 1e-6) << what << " cell " << i;
            const double rounded = static_cast<double>(static_cast<float>(y));
            EXPECT_EQ(rounded, instance_transform_d(d, i)[7]) << what << " cell " << i;
        }
    }
}
// A grid read from a float32 file into double arrays at the mountain site: some of its cells' values read as
// written (712345.75, 5612345, 1834.5), others do not; small or long (200 rows of cells on 80 rounded values), the
// grid is placed whole from its rounded positions.
TEST(MergedInstances, AGridFromAFloatFileMergesWholeWhereSomeValuesReadAsWritten) {
    const int sizes[][3] = {{5, 5, 4}, {40, 40, 10}, {4, 200, 2}};
    for (const auto& n : sizes) {
        const std::string what = std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]);
        SceneDescription d;
        d.material_medium_ids = {0, -1};
        MeshRecord cube = unit_cube();
        for (Vec3f& v : cube.vertices) v = Vec3f{v.x * 0.2f, v.y * 0.2f, v.z * 0.2f};
        d.meshes.push_back(cube);
        const double site[3] = {712345.678, 5612345.678, 1834.5};
        for (int i = 0; i < n[0]; ++i)
            for (int j = 0; j < n[1]; ++j)
                for (int k = 0; k < n[2]; ++k) {
                    const double t[12] = {1, 0, 0, site[0] + 0.2 * i - 0.5, 0, 1, 0, site[1] + 0.2 * j - 0.5,
                                          0, 0, 1, site[2] + 0.2 * k};
                    float tf[12];
                    double rounded[12];
                    for (int q = 0; q < 12; ++q) {
                        volatile float f = static_cast<float>(t[q]);
                        tf[q] = f, rounded[q] = static_cast<double>(f);
                    }
                    add_instance_record(d, 0, tf, rounded);
                }
        if (n[1] == 5) {  // cell (3, 0, 0) at (712345.75, 5612345, 1834.5)
            ASSERT_FALSE(placed::rounded_to_float(instance_transform_d(d, 3 * n[1] * n[2]))) << what;
        }
        std::string warning;
        const MergedInstances m = merged_instances(d, &warning);
        EXPECT_EQ(warning, "") << what;
        ASSERT_EQ(m.groups.size(), 1u) << what;
        const MergedInstances::Group& g = m.groups[0];
        EXPECT_EQ(g.dims[0], n[0]) << what;
        EXPECT_EQ(g.dims[1], n[1]) << what;
        EXPECT_EQ(g.dims[2], n[2]) << what;
        for (size_t i = 0; i < m.group.size(); ++i) EXPECT_EQ(m.group[i], 0) << what << " cell " << i;
    }
}
