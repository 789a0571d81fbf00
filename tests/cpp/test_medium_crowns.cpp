#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/turbid_optics.hpp"

using namespace vexa;

namespace {

using Transform = std::array<float, 12>;

Transform shifted(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }
// Placing a mesh modelled in millimetres 4 km from its origin (mesh 6) with its corner at (x, y, z) in metres.
Transform from_millimetres(float x, float y, float z) {
    return {1e-3f, 0, 0, x - 4000.0f, 0, 1e-3f, 0, y - 4000.0f, 0, 0, 1e-3f, z - 4000.0f};
}

// The unit cube [0, 1]^3 (outward triangles), or a box of the given size.
MeshRecord box(Vec3f hi = {1, 1, 1}, int32_t material = 0) {
    MeshRecord m;
    m.vertices = {{0, 0, 0}, {hi.x, 0, 0}, {hi.x, hi.y, 0}, {0, hi.y, 0},
                  {0, 0, hi.z}, {hi.x, 0, hi.z}, {hi.x, hi.y, hi.z}, {0, hi.y, hi.z}};
    const int q[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
    for (const auto& f : q) {
        m.indices.push_back(Int3{f[0], f[1], f[2]});
        m.indices.push_back(Int3{f[0], f[2], f[3]});
    }
    m.material_id = material;
    return m;
}

// A unit-high prism over the triangle (a, b, c) of the unit square (outward triangles for a counter-clockwise a, b, c).
MeshRecord prism(std::array<float, 2> a, std::array<float, 2> b, std::array<float, 2> c) {
    MeshRecord m;
    for (const float z : {0.0f, 1.0f})
        for (const auto& p : {a, b, c}) m.vertices.push_back({p[0], p[1], z});
    m.indices = {{0, 2, 1}, {3, 4, 5}};
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        m.indices.push_back(Int3{i, j, j + 3});
        m.indices.push_back(Int3{i, j + 3, i + 3});
    }
    return m;
}

struct Placed {
    int32_t mesh;
    Transform xf;
};

// Meshes: 0 a unit cube of medium 0, 1 a unit cube of medium 1, 2 a 2 x 2 x 1 box of medium 0, 3 a unit cube of
// no medium (an opaque solid), 4 and 5 the two halves of the unit cube cut along its diagonal x + y = 1 (prisms of
// medium 0, the half at the origin first), 6 a 10 m cube of medium 0 modelled in millimetres from (4e6, 4e6, 4e6),
// 7 a 10 m cube of medium 0.
SceneDescription scene_of(const std::vector<Placed>& placed) {
    SceneDescription d;
    d.meshes = {box({1, 1, 1}, 0), box({1, 1, 1}, 1), box({2, 2, 1}, 0), box({1, 1, 1}, 2),
                prism({0, 0}, {1, 0}, {0, 1}), prism({1, 0}, {1, 1}, {0, 1}), box({1e4f, 1e4f, 1e4f}, 0),
                box({10, 10, 10}, 0)};
    for (Vec3f& v : d.meshes[6].vertices) v = Vec3f{v.x + 4e6f, v.y + 4e6f, v.z + 4e6f};
    d.material_medium_ids = {0, 1, -1};
    d.optical_turbid_media.resize(2);
    for (const Placed& p : placed) d.instances.push_back(InstanceRecord{p.mesh, p.xf, -1});
    return d;
}

void expect_crowns(const std::vector<int32_t>& crowns, const std::vector<int32_t>& want, const std::string& what) {
    ASSERT_EQ(crowns.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(crowns[i], want[i]) << what << ": instance " << i;
}

struct Case {
    const char* name;
    std::vector<Placed> placed;
    std::vector<int32_t> crowns;
};

const Transform kMirrorX = {-1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0};  // x -> 2 - x: the unit cube to [1, 2]

std::vector<Case> cases() {
    return {
        {"two cells sharing a face", {{0, shifted(0, 0, 0)}, {0, shifted(1, 0, 0)}}, {0, 0}},
        {"a row of three cells", {{0, shifted(2, 0, 0)}, {0, shifted(0, 0, 0)}, {0, shifted(1, 0, 0)}}, {0, 0, 0}},
        {"stacked cells", {{0, shifted(0, 0, 1)}, {0, shifted(0, 0, 0)}}, {0, 0}},
        {"touching along an edge", {{0, shifted(0, 0, 0)}, {0, shifted(1, 1, 0)}}, {0, 1}},
        {"touching at a corner", {{0, shifted(0, 0, 0)}, {0, shifted(1, 1, 1)}}, {0, 1}},
        {"a gap between", {{0, shifted(0, 0, 0)}, {0, shifted(1.01f, 0, 0)}}, {0, 1}},
        {"two media sharing a face", {{0, shifted(0, 0, 0)}, {1, shifted(1, 0, 0)}}, {0, 1}},
        {"a solid sharing a face", {{0, shifted(0, 0, 0)}, {3, shifted(1, 0, 0)}, {0, shifted(2, 0, 0)}}, {0, 1, 2}},
        {"half a face shared, other triangles", {{2, shifted(0, 0, 0)}, {0, shifted(2, 1, 0)}}, {0, 0}},
        {"a mirrored cell", {{0, shifted(0, 0, 0)}, {0, kMirrorX}}, {0, 0}},
        {"two trees of one medium", {{0, shifted(0, 0, 0)}, {0, shifted(0, 1, 0)}, {0, shifted(5, 0, 0)},
                                     {0, shifted(5, 1, 0)}}, {0, 0, 2, 2}},
        {"a bridge joins two groups", {{0, shifted(0, 0, 0)}, {0, shifted(2, 0, 0)}, {0, shifted(1, 0, 0)}},
         {0, 0, 0}},
        {"the halves of a cube", {{4, shifted(0, 0, 0)}, {5, shifted(0, 0, 0)}}, {0, 0}},
        // The top of the lower half and the bottom of the upper one lie in one plane and their boxes overlap, but
        // they touch only along the diagonal; so do the cut faces, along an edge.
        {"halves stacked, touching along the diagonal", {{4, shifted(0, 0, 0)}, {5, shifted(0, 0, 1)}}, {0, 1}},
        // Modelled in millimetres far from its origin: placed, it rounds as a cell modelled in metres does.
        {"a cell modelled in millimetres on another", {{7, shifted(0, 0, 0)}, {6, from_millimetres(0, 0, 10)}}, {0, 0}},
        {"far from the origin", {{0, shifted(4000, 3000, 1)}, {0, shifted(4001, 3000, 1)},
                                 {0, shifted(4002, 3001, 1)}}, {0, 0, 2}},
    };
}

TEST(MediumCrowns, CellsSharingFacesAreOneCrownInAnyOrder) {
    for (const Case& c : cases()) {
        expect_crowns(medium_crowns(scene_of(c.placed)), c.crowns, c.name);
        // Any instance order gives the same grouping: crown = lowest index of the group.
        std::vector<size_t> order(c.placed.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::reverse(order.begin(), order.end());
        std::vector<Placed> reversed;
        for (size_t i : order) reversed.push_back(c.placed[i]);
        const std::vector<int32_t> got = medium_crowns(scene_of(reversed));
        for (size_t a = 0; a < order.size(); ++a)
            for (size_t b = 0; b < order.size(); ++b)
                EXPECT_EQ(got[a] == got[b], c.crowns[order[a]] == c.crowns[order[b]])
                    << c.name << " reversed: " << a << ", " << b;
        for (size_t a = 0; a < got.size(); ++a) {
            size_t lowest = a;
            for (size_t b = 0; b < a; ++b)
                if (got[b] == got[a]) lowest = std::min(lowest, b);
            EXPECT_EQ(got[a], static_cast<int32_t>(lowest)) << c.name << " reversed: instance " << a;
        }
    }
}

TEST(MediumCrowns, AMovedCellLeavesItsCrown) {
    SceneDescription d = scene_of({{0, shifted(0, 0, 0)}, {0, shifted(1, 0, 0)}, {0, shifted(2, 0, 0)}});
    expect_crowns(medium_crowns(d), {0, 0, 0}, "a row");
    d.instances[1].transform = shifted(1, 3, 0);  // the middle cell moved away: the row falls in three
    expect_crowns(medium_crowns(d), {0, 1, 2}, "middle moved away");
    d.instances[1].transform = shifted(3, 0, 0);  // to the row's end: the last two are one crown
    expect_crowns(medium_crowns(d), {0, 1, 1}, "moved to the end");
}

TEST(MediumCrowns, AVoxelGridIsOneCrown) {
    std::vector<Placed> placed;
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 6; ++z) placed.push_back({0, shifted(0.2f * x, 0.2f * y, 0.5f + 0.25f * z)});
    SceneDescription d = scene_of({});
    d.meshes[0] = box({0.2f, 0.2f, 0.25f}, 0);
    for (const Placed& p : placed) d.instances.push_back(InstanceRecord{p.mesh, p.xf, -1});
    const std::vector<int32_t> crowns = medium_crowns(d);
    EXPECT_EQ(std::count(crowns.begin(), crowns.end(), 0), static_cast<long>(crowns.size()));
}

// At a site, given exactly in double or as float32 values read into double: grid A (6 x 6 x 3 cells of 0.2 m,
// instances 0-107), grid D of another material of the medium (3 x 3 x 2, 108-125) against A's +x side, a 0.4 m box B
// (126) on A's top, a box C (127) 4 m off in x (B and C each of a material of the medium of its own), and grid E
// (3 x 3 x 1, 128-136, A's material) 4 m off in -x. The grids merge; A, D and B are one crown, C and E their own.
SceneDescription grids_at(const std::array<double, 3>& site, bool rounded) {
    SceneDescription d;
    d.meshes = {box({0.2f, 0.2f, 0.2f}, 0), box({0.2f, 0.2f, 0.2f}, 1), box({0.4f, 0.4f, 0.4f}, 2),
                box({0.4f, 0.4f, 0.4f}, 3)};
    d.material_medium_ids = {0, 0, 0, 0};
    d.optical_turbid_media.resize(1);
    auto place = [&](int32_t mesh, double x, double y, double z) {
        const double t[12] = {1, 0, 0, site[0] + x, 0, 1, 0, site[1] + y, 0, 0, 1, site[2] + z};
        float tf[12];
        double td[12];
        for (int q = 0; q < 12; ++q) {
            volatile float f = static_cast<float>(t[q]);
            tf[q] = f, td[q] = rounded ? static_cast<double>(f) : t[q];
        }
        add_instance_record(d, mesh, tf, td);
    };
    auto grid = [&](int32_t mesh, int nx, int ny, int nz, double x0) {
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nz; ++k) place(mesh, x0 + 0.2 * i, 0.2 * j, 0.2 * k);
    };
    grid(0, 6, 6, 3, 0.0);
    grid(1, 3, 3, 2, 1.2);
    place(2, 0.4, 0.4, 0.6);
    place(3, 5.2, 0.0, 0.0);
    grid(0, 3, 3, 1, -4.6);
    return d;
}

// The crowns of merged grids and what touches them, found with the grids' cells as one item each, fresh or kept for
// a refit, as those of the exact twin (and, exactly given, as those of every pair looked at).
TEST(MediumCrowns, ARoundedGridHasTheCrownsOfItsExactTwin) {
    std::vector<int32_t> want(137, 0);
    want[127] = 127;
    for (size_t i = 128; i < 137; ++i) want[i] = 128;
    const std::array<double, 3> mountain{712345.678, 5612345.678, 1834.5}, near{3000.123, -2000.456, 500.0};
    for (const auto& [site, rounded] : {std::pair{near, false}, std::pair{near, true}, std::pair{mountain, false},
                                        std::pair{mountain, true}}) {
        const std::string what = std::to_string(site[0]) + (rounded ? ", rounded" : ", exact");
        const SceneDescription d = grids_at(site, rounded);
        const MergedInstances m = merged_instances(d);
        ASSERT_EQ(m.groups.size(), 3u) << what;
        const std::vector<int32_t> fresh = medium_crowns(d, &m);
        CrownsKept kept;
        const std::vector<int32_t> again = medium_crowns_kept(d, kept, &m);
        expect_crowns(again, fresh, what + ", kept");
        if (site == mountain && rounded) {
            // A step of 0.5 m in y there: no face of 0.2 m can be told from its neighbour's, so only the merging
            // joins cells (each grid one crown, apart from the others), and the build says so, naming grid A with
            // D or B.
            for (size_t i = 0; i < 137; ++i)
                EXPECT_EQ(fresh[i], i < 108 ? 0 : i < 126 ? 108 : i < 128 ? static_cast<int32_t>(i) : 128) << what << i;
            EXPECT_NE(kept.warning.find("cannot say which instances of a medium touch: instances "), std::string::npos)
                << kept.warning;
            EXPECT_NE(kept.warning.find("712346"), std::string::npos) << kept.warning;
            // C and E, 4 m off, are apart whatever the rounding: never named beside another crown.
            for (const uint64_t p : kept.undecided) {
                const int32_t a = static_cast<int32_t>(p >> 32), b = static_cast<int32_t>(p & 0xffffffffu);
                if (fresh[static_cast<size_t>(a)] != fresh[static_cast<size_t>(b)])
                    EXPECT_TRUE(a < 127 && b < 127) << what << " names " << a << ", " << b;
            }
            continue;
        }
        EXPECT_EQ(kept.warning, "") << what;
        expect_crowns(fresh, want, what);
        if (!rounded) expect_crowns(medium_crowns(d), want, what + ", not merged");
    }
}

// Two unit boxes of one medium, the second placed by (dx, dy, 0) from the first, at a site, exactly or rounded to
// float: whether the build warns that the input cannot say whether they touch.
TEST(MediumCrowns, RoundedInputThatCannotSayWhetherTwoInstancesShareAFaceWarns) {
    struct Case {
        std::array<double, 3> site;
        bool rounded;
        double dx, dy;
        bool joined, warns;
    };
    const std::array<double, 3> origin{0, 0, 0}, mountain{712345.678, 5612345.678, 1834.5};
    const std::vector<Case> cases = {
        {origin, false, 1.0, 0.0, true, false},      // sharing a face
        {origin, false, 1.0, 1.0, false, false},     // touching along an edge only
        {origin, false, 1.0, 0.5, true, false},      // sharing half a face
        {mountain, false, 1.0, 1.0, false, false},   // exact float64 tells an edge from a face far out too
        {mountain, false, 1.0, 0.5, true, false},
        {mountain, true, 1.0, 1.0, false, true},     // 0.5 m steps in y: an edge or a strip of face, unsaid
        {mountain, true, 4.0, 0.0, false, false},    // 3 m apart: apart whatever the rounding
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.site[0]) + (c.rounded ? " rounded" : " exact") + ", by " +
                                 std::to_string(c.dx) + ", " + std::to_string(c.dy);
        SceneDescription d;
        d.meshes = {box()};
        d.material_medium_ids = {0};
        d.optical_turbid_media.resize(1);
        for (const std::array<double, 2> at : {std::array<double, 2>{0, 0}, std::array<double, 2>{c.dx, c.dy}}) {
            const double t[12] = {1, 0, 0, c.site[0] + at[0], 0, 1, 0, c.site[1] + at[1], 0, 0, 1, c.site[2]};
            float tf[12];
            double td[12];
            for (int q = 0; q < 12; ++q) {
                volatile float f = static_cast<float>(t[q]);
                tf[q] = f, td[q] = c.rounded ? static_cast<double>(f) : t[q];
            }
            add_instance_record(d, 0, tf, td);
        }
        CrownsKept kept;
        const std::vector<int32_t> crowns = medium_crowns_kept(d, kept);
        EXPECT_EQ(crowns[1] == crowns[0], c.joined) << what;
        EXPECT_EQ(kept.warning.empty(), !c.warns) << what << ": " << kept.warning;
    }
}

TEST(MediumCrowns, TheHotspotRecordKeepsOneStretchPerCrown) {
    // Instances 0 and 1 are cells of one crown, 2 another crown of the same medium (leaf size 0.05).
    OpticalTurbidMedium m{};
    m.leaf_area_density = 1.0f;
    m.leaf_characteristic_length = 0.05f;
    const int32_t table[3] = {0, 0, 2};
    const CrownTable crowns{table, 3};
    auto in = [](int32_t instance) {
        ActiveMediaSet s;
        if (instance != -9) append_active_medium(s, 0, instance);
        return s;
    };
    struct Step {
        int32_t instance;  // the cell the path moves through (-9: outside)
        float len;
        std::vector<std::array<float, 3>> want;  // per entry: crown, 1 in it / 0 left, length
        float reach = 1e-5f;                      // of the point the run leaves from
    };
    const std::vector<Step> steps = {
        {0, 1.0f, {{0, 1, 1.0f}}},
        {1, 0.5f, {{0, 1, 1.5f}}},   // the next cell of the crown: the stretch goes on
        {-9, 1e-5f, {{0, 1, 1.5f}}},  // outside within the point's reach (a face on a tile wall): no length outside
        {0, 0.25f, {{0, 1, 1.75f}}},  // so the stretch goes on
        {-9, 0.3f, {{0, 0, 1.75f}}},  // out of the medium
        {2, 0.7f, {{0, 0, 1.75f}, {2, 1, 0.7f}}},  // another crown: its own entry
        {0, 0.2f, {{0, 1, 0.2f}, {2, 0, 0.7f}}},   // back in the first: a new stretch
        {-1, 0.4f, {{0, 0, 0.2f}, {2, 0, 0.7f}, {static_cast<float>(kNoInstanceCrown), 1, 0.4f}}},
        {-9, 2e-5f, {{0, 0, 0.2f}, {2, 0, 0.7f}, {static_cast<float>(kNoInstanceCrown), 0, 0.4f}}},
    };
    HotspotRecord r = start_hotspot_record(ActiveMediaSet{}, &m, 1, crowns);
    for (size_t i = 0; i < steps.size(); ++i) {
        add_run_length(in(steps[i].instance), r, steps[i].len, &m, 1, crowns, steps[i].reach);
        ASSERT_EQ(r.count, static_cast<int32_t>(steps[i].want.size())) << "step " << i;
        for (int j = 0; j < r.count; ++j) {
            EXPECT_EQ(static_cast<float>(record_crown(r.instance_ids[j])), steps[i].want[j][0]) << i << ", " << j;
            EXPECT_EQ(r.instance_ids[j] >= 0 ? 1.0f : 0.0f, steps[i].want[j][1]) << i << ", " << j;
            EXPECT_FLOAT_EQ(r.distances[j], steps[i].want[j][2]) << i << ", " << j;
        }
    }
}

}  // namespace

namespace {

// A face of cell `instance` met at t = 0 from a walk's start point (1, 1, 1), from its back or its front.
SurfaceHit face_at_start(int32_t instance, int32_t primitive, bool back) {
    SurfaceHit h;
    h.hit = 1;
    h.t = 0.0f;
    h.position = Vec3f{1.0f, 1.0f, 1.0f};
    h.position_error = Vec3f{1e-7f, 1e-7f, 1e-7f};
    h.instance_id = instance;
    h.primitive_id = primitive;
    h.is_back_face = back ? 1 : 0;
    h.geometric_normal = Vec3f{0.0f, 0.0f, back ? 1.0f : -1.0f};
    return h;
}

}  // namespace

// A walk from a point on the face between cell 1 (below) and cell 2 (above) of one medium, the point naming one of
// them: the faces met there, in either order, weigh per (medium, instance) pair. Up from cell 1 the walk is in cell 2
// alone; down from cell 1, or up from cell 2, it stays in the cell it names; two faces of one instance (cells of one
// merged group, named by its key) change nothing.
TEST(StartPoint, FacesMetAtTheStartWeighPerMediumAndInstance) {
    struct Case {
        const char* name;
        int32_t named;
        bool up;
        int32_t below, above;  // the instances of the lower cell's top face and the upper cell's bottom face
        int32_t after;         // the one instance of the set after both faces (-1: empty)
    };
    for (const Case& c : {Case{"up from the lower cell", 1, true, 1, 2, 2}, Case{"down from the lower cell", 1, false, 1, 2, 1},
                          Case{"up from the upper cell", 2, true, 1, 2, 2}, Case{"down from the upper cell", 2, false, 1, 2, 1},
                          Case{"one merged group, up", 1, true, 1, 1, 1}, Case{"one merged group, down", 1, false, 1, 1, 1}})
        for (const bool lower_first : {true, false}) {
            ActiveMediaSet named;
            append_active_medium(named, 0, c.named);
            ActiveMediaSet set = named;
            StartPoint sp = start_point(named);
            FacesAtPoint f;
            const Vec3f d{0.0f, 0.0f, c.up ? 1.0f : -1.0f};
            Vec3f origin{1.0f, 1.0f, 1.0f};
            // Up, the walk meets the lower cell's top from its back (leaving it), the upper's bottom from its front.
            const SurfaceHit lower = face_at_start(c.below, 4, c.up), upper = face_at_start(c.above, 2, !c.up);
            for (const SurfaceHit& h : lower_first ? std::array<SurfaceHit, 2>{lower, upper}
                                                   : std::array<SurfaceHit, 2>{upper, lower})
                ASSERT_TRUE(cross_medium_face_at_start(f, set, sp, h, 0, 1, d, origin)) << c.name;
            ASSERT_EQ(set.count, c.after < 0 ? 0 : 1) << c.name << ", lower first " << lower_first;
            if (c.after >= 0) {
                EXPECT_EQ(set.medium_ids[0], 0) << c.name;
                EXPECT_EQ(set.instance_ids[0], c.after) << c.name << ", lower first " << lower_first;
            }
        }
}
