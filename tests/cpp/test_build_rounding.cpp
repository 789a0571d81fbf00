// Every finder that decides geometry at build reads a scene anywhere as at the origin: the traced box holds every
// traced triangle, and the faces shared by cells, the merged cells, the crowns and the coincident surfaces are those
// of the same scene at the origin; for scenes given in double at every site, and in float where float holds their
// detail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "scene/coincident_surfaces.hpp"
#include "scene/medium_crowns.hpp"
#include "scene/merged_instances.hpp"
#include "scene/scene_frame.hpp"
#include "scene/shared_medium_faces.hpp"

using namespace vexa;

namespace {

using D3a = std::array<double, 3>;
constexpr double kFloatUnit = 0x1p-24;

struct Site {
    const char* name;
    D3a at;
};
const Site kSites[] = {{"origin", {0, 0, 0}}, {"3km", {3000, -2000, 500}}, {"1e6", {0, 1e6, 0}},
                       {"survey", {4e5, 5e6, 300}}};

// A closed box [lo, hi] of outward triangles (12), corners in double.
void add_box(std::vector<D3a>& v, std::vector<Int3>& t, const D3a& lo, const D3a& hi) {
    const int base = static_cast<int>(v.size());
    for (int c = 0; c < 8; ++c) v.push_back({c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2]});
    const int q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {1, 3, 7, 5}, {0, 4, 6, 2}};
    for (const auto& f : q) {
        t.push_back(Int3{base + f[0], base + f[1], base + f[2]});
        t.push_back(Int3{base + f[0], base + f[2], base + f[3]});
    }
}

// A square of half-width h at height z about (0, 0), facing up.
void add_square(std::vector<D3a>& v, std::vector<Int3>& t, double h, double z) {
    const int b = static_cast<int>(v.size());
    v.insert(v.end(), {{-h, -h, z}, {h, -h, z}, {h, h, z}, {-h, h, z}});
    t.insert(t.end(), {Int3{b, b + 1, b + 2}, Int3{b, b + 2, b + 3}});
}

// How the input is given: vertices and transforms in double, or each in float.
struct Given {
    const char* name;
    bool vertices, transforms;  // in double
    bool all_double() const { return vertices && transforms; }
};
const Given kGivens[] = {
    {"double", true, true}, {"float", false, false}, {"float vertices, double transforms", false, true}};

struct Builder {
    SceneDescription d;
    D3a site;
    Given given;

    // A mesh of material `material` modelled about the origin, its vertices moved to the site (`at_site`) or kept.
    int32_t mesh(const std::vector<D3a>& v, const std::vector<Int3>& t, int32_t material, bool at_site) {
        MeshRecord m;
        std::vector<D3a> exact = v;
        for (D3a& p : exact)
            for (int k = 0; k < 3; ++k) p[static_cast<size_t>(k)] += at_site ? site[static_cast<size_t>(k)] : 0.0;
        for (const D3a& p : exact)
            m.vertices.push_back(Vec3f{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
        if (!given.vertices)  // float input: what float holds there, given as such
            for (size_t i = 0; i < exact.size(); ++i) exact[i] = {m.vertices[i].x, m.vertices[i].y, m.vertices[i].z};
        m.indices = t;
        m.material_id = material;
        return add_mesh_record(d, std::move(m), given.vertices ? exact : std::vector<D3a>{});
    }
    // An instance of mesh by linear part l (row major) and translation t, less... placed at the site.
    void instance(int32_t mesh, const std::array<double, 9>& l, const D3a& t, bool at_site = true) {
        double x[12];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) x[4 * r + c] = l[static_cast<size_t>(3 * r + c)];
            x[4 * r + 3] = t[static_cast<size_t>(r)] + (at_site ? site[static_cast<size_t>(r)] : 0.0);
        }
        float f[12];
        for (int k = 0; k < 12; ++k) f[k] = static_cast<float>(x[k]);
        add_instance_record(d, mesh, f, given.transforms ? x : nullptr);
    }
};

constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr double kCell = 0.2;

std::array<double, 9> turned_scaled(double degrees, double s) {
    const double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a) * s, n = std::sin(a) * s;
    return {c, -n, 0, n, c, 0, 0, 0, s};
}

// The low corners of the grid's cells: 4 x 3 x 2, with holes above a full layer.
std::vector<D3a> grid_corners() {
    std::vector<D3a> out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k)
                if (k == 0 || (i + 2 * j) % 3 != 0) out.push_back({kCell * i, kCell * j, kCell * k});
    return out;
}
D3a plus_cell(const D3a& c) { return {c[0] + kCell, c[1] + kCell, c[2] + kCell}; }

// The scene kinds: the detail float input must hold, and how each is made (material 0 a medium, 1 opaque).
struct Kind {
    const char* name;
    double detail;
    void (*make)(Builder&);
};

const Kind kKinds[] = {
    {"turbid box", 2.0,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {-1, -1, 0}, {1, 1, 2});
         b.instance(b.mesh(v, t, 0, true), kIdentity, {0, 0, 0}, false);
     }},
    {"half-metre turbid box", 0.5,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {-0.25, -0.25, 0}, {0.25, 0.25, 0.5});
         b.instance(b.mesh(v, t, 0, true), kIdentity, {0, 0, 0}, false);
     }},
    {"grid as one mesh", kCell,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         for (const D3a& c : grid_corners()) add_box(v, t, c, plus_cell(c));
         b.instance(b.mesh(v, t, 0, true), kIdentity, {0, 0, 0}, false);
     }},
    {"grid as instances", kCell,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {0, 0, 0}, {kCell, kCell, kCell});
         const int32_t m = b.mesh(v, t, 0, false);
         for (const D3a& c : grid_corners()) b.instance(m, kIdentity, c);
     }},
    {"grid as a mesh per cell", kCell,
     [](Builder& b) {
         for (const D3a& c : grid_corners()) {
             std::vector<D3a> v;
             std::vector<Int3> t;
             add_box(v, t, c, plus_cell(c));
             b.instance(b.mesh(v, t, 0, true), kIdentity, {0, 0, 0}, false);
         }
     }},
    {"rotated grid", kCell,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {0, 0, 0}, {1, 1, 1});
         const int32_t m = b.mesh(v, t, 0, false);
         const std::array<double, 9> l = turned_scaled(30.0, kCell);
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 3; ++j)
                 for (int k = 0; k < 2; ++k)
                     b.instance(m, l, {l[0] * i + l[1] * j, l[3] * i + l[4] * j, kCell * k});
     }},
    {"rotated grid of a cell-sized mesh", kCell,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {0, 0, 0}, {kCell, kCell, kCell});
         const int32_t m = b.mesh(v, t, 0, false);
         const std::array<double, 9> l = turned_scaled(30.0, 1.0);
         for (int i = 0; i < 5; ++i)
             for (int j = 0; j < 5; ++j)
                 for (int k = 0; k < 4; ++k) {
                     const double x = kCell * i - 0.5, y = kCell * j - 0.5;
                     b.instance(m, l, {l[0] * x + l[1] * y, l[3] * x + l[4] * y, kCell * k});
                 }
     }},
    {"columns modelled in place a float step apart", kCell,
     [](Builder& b) {
         // Columns of heights of their own (no lattice), each a mesh modelled where it stands; given in float, every
         // other one a step of float there off its neighbours, as float input rounds what was meant as one face.
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 3; ++j) {
                 std::vector<D3a> v;
                 std::vector<Int3> t;
                 add_box(v, t, {kCell * i, kCell * j, 0},
                         {kCell * (i + 1), kCell * (j + 1), kCell * (1 + 0.25 * (i + 3 * j))});
                 for (D3a& p : v)
                     for (size_t k = 0; k < 3; ++k) {
                         p[k] += b.site[k];
                         if (!b.given.vertices && (i + j) % 2 == 1)
                             p[k] = std::nextafter(static_cast<float>(p[k]), HUGE_VALF);
                     }
                 b.instance(b.mesh(v, t, 0, false), kIdentity, {0, 0, 0}, false);
             }
     }},
    {"closed plate 1 mm thick", 1e-3,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_box(v, t, {-1, -1, -1e-3}, {1, 1, 0});
         b.instance(b.mesh(v, t, 1, true), kIdentity, {0, 0, 0}, false);
     }},
    {"two squares 1 mm apart", 1e-3,
     [](Builder& b) {
         std::vector<D3a> v, u;
         std::vector<Int3> t, s;
         add_square(v, t, 2.0, 0.0);
         add_square(u, s, 1.0, 1e-3);
         b.instance(b.mesh(v, t, 1, true), kIdentity, {0, 0, 0}, false);
         b.instance(b.mesh(u, s, 1, true), kIdentity, {0, 0, 0}, false);
     }},
    {"flat square 5 cm up", 0.05,
     [](Builder& b) {
         std::vector<D3a> v;
         std::vector<Int3> t;
         add_square(v, t, 1.0, 0.05);
         b.instance(b.mesh(v, t, 1, true), kIdentity, {0, 0, 0}, false);
     }},
    {"panel 3 mm out", 3e-3,
     [](Builder& b) {
         const std::vector<D3a> v = {{3e-3, -1, -1}, {3e-3, 1, -1}, {3e-3, 1, 1}, {3e-3, -1, 1}};
         b.instance(b.mesh(v, {Int3{0, 2, 1}, Int3{0, 3, 2}}, 1, true), kIdentity, {0, 0, 0}, false);
     }},
};

SceneDescription scene(const Kind& k, const D3a& site, const Given& given) {
    Builder b{SceneDescription{}, site, given};
    b.d.material_medium_ids = {0, -1};
    b.d.optical_turbid_media.resize(1);
    k.make(b);
    return b.d;
}

// What the finders decide, to compare with the origin's.
struct Decided {
    std::array<double, 3> extent{};
    size_t shared = 0;
    std::vector<int32_t> group;
    std::vector<int> left_out;
    std::vector<int32_t> crowns;
    std::vector<char> coincident;
};

Decided decide(const SceneDescription& d, std::string& fault) {
    Decided out;
    const TracedPlacement p = traced_placement(d);
    const auto [lo, hi] = traced_box_bounds(p, d);
    out.extent = {double{hi.x} - lo.x, double{hi.y} - lo.y, double{hi.z} - lo.z};
    // The box holds every traced corner (to the rounding of the row's own placement in float).
    const auto at = [](const Vec3f& v, int k) { return double{k == 0 ? v.x : k == 1 ? v.y : v.z}; };
    for (const PrimitiveGeometryRow& r : traced_primitive_rows(p, d))
        for (const Vec3f& c : {r.a, r.b, r.c})
            for (int k = 0; k < 3; ++k) {
                const double slack = 4.0 * kFloatUnit * (std::fabs(at(lo, k)) + std::fabs(at(hi, k)));
                if (at(c, k) < at(lo, k) - slack || at(c, k) > at(hi, k) + slack)
                    fault = "a traced corner lies outside the traced box";
            }
    for (const std::vector<char>& f : shared_medium_faces(d)) out.shared += static_cast<size_t>(std::count(f.begin(), f.end(), 1));
    const MergedInstances m = merged_instances(d);
    out.group = m.group;
    for (size_t i = 0; i < d.instances.size(); ++i) {
        int n = 0;
        if (!m.pattern.empty() && m.pattern[i] >= 0)
            for (char c : m.patterns[static_cast<size_t>(m.pattern[i])].flags) n += c != 0;
        out.left_out.push_back(n);
    }
    out.crowns = medium_crowns(d);
    const std::vector<std::vector<char>> left = shared_medium_faces(d);
    out.coincident = coincident_instances(d, nullptr, &left, &m);
    return out;
}

}  // namespace

TEST(BuildRounding, EveryFinderReadsAFarSceneAsAtTheOrigin) {
    for (const Kind& kind : kKinds)
        for (const Given& given : kGivens) {
            const bool in_double = given.all_double();
            std::string fault;
            const Decided origin = decide(scene(kind, kSites[0].at, given), fault);
            ASSERT_EQ(fault, "") << kind.name;
            for (const Site& site : kSites) {
                double far = 0.0;
                for (double c : site.at) far = std::max(far, std::fabs(c) + 3.0);
                const float fstep = std::nextafter(static_cast<float>(far), 1e30f) - static_cast<float>(far);
                if (!given.vertices && kind.detail < 4.0 * fstep) continue;  // float cannot hold it there
                SCOPED_TRACE(std::string(kind.name) + " at " + site.name + ", " + given.name);
                const Decided got = decide(scene(kind, site.at, given), fault);
                EXPECT_EQ(fault, "");
                for (size_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(got.extent[k], origin.extent[k],
                                8.0 * kFloatUnit * (origin.extent[k] + 4.0) + (in_double ? 0.0 : 2.0 * fstep));
                EXPECT_EQ(got.shared, origin.shared);
                EXPECT_EQ(got.group, origin.group);
                EXPECT_EQ(got.left_out, origin.left_out);
                EXPECT_EQ(got.crowns, origin.crowns);
                // Float input may round surfaces meant as one apart (then they are not coincident), never together.
                if (in_double) EXPECT_EQ(got.coincident, origin.coincident);
                for (size_t i = 0; i < got.coincident.size() && !in_double; ++i)
                    EXPECT_LE(got.coincident[i], origin.coincident[i]) << i;
            }
        }
}

// The grid's cells merge into one group and form one crown at the origin; the rotated grid forms one crown.
TEST(BuildRounding, GridsAtTheOriginMergeAndFormOneCrown) {
    for (const Kind& kind : kKinds) {
        const std::string name = kind.name;
        if (name.find("grid") == std::string::npos) continue;
        SCOPED_TRACE(name);
        std::string fault;
        const Decided o = decide(scene(kind, kSites[0].at, kGivens[0]), fault);
        EXPECT_TRUE(std::all_of(o.crowns.begin(), o.crowns.end(), [&](int32_t c) { return c == o.crowns[0]; }));
        if (name == "grid as instances" || name == "grid as a mesh per cell")
            EXPECT_TRUE(std::all_of(o.group.begin(), o.group.end(), [](int32_t g) { return g == 0; }));
        if (name == "grid as one mesh") EXPECT_GT(o.shared, 0u);
    }
}
