// Closed Turbid boundaries: triangle pair tests, the manifold/orientation/nesting gate, owner and part ranges,
// and the inside test against analytic answers.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "tests/cpp/turbid_shapes.hpp"
#include "turbid/turbid_boundary.hpp"
#include "turbid/turbid_triangle_pairs.hpp"

using namespace vexa;
using namespace vexa::turbid;
using vexa::test::ClosedMesh;

namespace {

// Runs the checks on closed Turbid boundaries against small generated meshes. A Request owns the
// mesh, the components and the offset tables, and its view() hands raw pointers to the validators.
// Two helpers turn a refusal into its text, so one string comparison covers both acceptance (an
// empty string) and the exact message. The refusal tables start from an accepted request and
// change it case by case. The pair tests work on bare triangles, and the inside test compares
// turbid_boundary_contains with a signed distance to convex shapes.
TurbidDomainComponent unit_component(int8_t orientation = 1) {
    TurbidDomainComponent c;
    c.instance_id = 1;
    c.component_id = 2;
    c.medium_id = 3;
    c.closed_orientation = orientation;
    return c;
}

// The view holds pointers and sizes as they were when view() ran. Growing a vector afterwards may
// move its storage and leave the pointers dangling, so the tests change the request first and take
// the view last. The five offset tables start empty, which stands for a request without owner or
// part ranges.
struct Request {
    ClosedMesh mesh;
    std::vector<TurbidDomainComponent> comps{unit_component()};
    std::vector<uint64_t> cv, ct, cp, pv, pt;
    TurbidSamplingRequest view() const {
        TurbidSamplingRequest r;
        r.components = comps.data();
        r.component_count = comps.size();
        r.vertices = mesh.vertices.data();
        r.vertex_count = mesh.nv();
        r.triangles = mesh.triangles.data();
        r.triangle_count = mesh.nt();
        r.component_vertex_offsets = {cv.data(), cv.size()};
        r.component_triangle_offsets = {ct.data(), ct.size()};
        r.component_part_offsets = {cp.data(), cp.size()};
        r.part_vertex_offsets = {pv.data(), pv.size()};
        r.part_triangle_offsets = {pt.data(), pt.size()};
        return r;
    }
};

// Only std::invalid_argument becomes text. An exception of another type leaves the helper and
// fails the test, so the error type is checked along with the message.
std::string boundary_error(const TurbidSamplingRequest& r) {
    try {
        validate_closed_boundary(r);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// The offset tables are checked before the geometry of a single owner, because the owner pass
// takes its ranges from them. The returned flag tells that pass whether per-owner tables were
// given.
std::string owner_error(const Request& q) {
    try {
        const TurbidSamplingRequest r = q.view();
        const bool per_owner = validate_owner_geometry_offsets(r);
        for (uint64_t i = 0; i < r.component_count; ++i) validate_owner_boundaries(r, i, per_owner);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

BoundaryTriangleCorners tri(Vec3f a, Vec3f b, Vec3f c) { return BoundaryTriangleCorners{{a, b, c}}; }

const char* kOpen = "Turbid closed triangle boundary is open";
const char* kWinding = "Turbid closed triangle boundary has inconsistent orientation";
const char* kShell = "Turbid connected shell orientation does not match outer/cavity nesting semantics";
const char* kCross = "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex";

}  // namespace

TEST(TurbidTrianglePairs, SharedSimplexAndCrossings) {
    const Vec3f o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, xy{1, 1, 0};
    // Flat quad split along its diagonal: no conflict; folded so the free corner lands inside the other: conflict.
    const Vec3f diag[2] = {x, y};
    // The diagonal is the line x + y = 1. The free corners o (sum 0) and xy (sum 2) lie on
    // opposite sides of it, so the two triangles meet only along the shared edge.
    EXPECT_FALSE(triangles_conflict(tri(o, x, y), tri(x, xy, y), diag, 2));
    // The free corner (0.2, 0.2) has the sum 0.4, on the same side of the diagonal as o. The
    // second triangle therefore covers part of the first, although both still share a proper edge.
    EXPECT_TRUE(triangles_conflict(tri(o, x, y), tri(x, Vec3f{0.2f, 0.2f, 0}, y), diag, 2));
    // Ridge over a shared edge: no conflict.
    EXPECT_FALSE(triangles_conflict(tri(o, x, y), tri(x, Vec3f{1, 1, 1}, y), diag, 2));
    // One shared corner, different planes, apart: no conflict; an edge piercing the other: conflict.
    const Vec3f s0[1] = {o};
    // The second triangle lies in the plane y = 0 and rises from o, so it meets z = 0 at the
    // shared corner and nowhere else.
    EXPECT_FALSE(triangles_conflict(tri(o, x, y), tri(o, Vec3f{0, 0, 1}, Vec3f{-1, 0, 1}), s0, 1));
    // The edge opposite o crosses z = 0 at (0.3, 0.3). The sum 0.6 is below 1, so that point is
    // inside the first triangle and away from the shared corner.
    EXPECT_TRUE(triangles_conflict(tri(o, x, y), tri(o, Vec3f{0.3f, 0.3f, -1}, Vec3f{0.3f, 0.3f, 1}), s0, 1));
    // No shared corners: apart on one axis, coplanar nested, coplanar touching at a point, crossing.
    EXPECT_FALSE(triangles_intersect(tri(o, x, y), tri(Vec3f{0, 0, 0.5f}, Vec3f{1, 0, 0.5f}, Vec3f{0, 1, 0.5f})));
    EXPECT_TRUE(triangles_intersect(tri(o, x, y), tri(Vec3f{0.1f, 0.1f, 0}, Vec3f{0.3f, 0.1f, 0}, Vec3f{0.1f, 0.3f, 0})));
    // The triangles touch at (1, 0, 0) alone. This function is told of no shared corners, so even
    // a single common point counts as an intersection; the same contact passed to
    // triangles_conflict as a shared corner is a different question.
    EXPECT_TRUE(triangles_intersect(tri(o, x, y), tri(x, Vec3f{2, 0, 0}, Vec3f{2, 1, 0})));
    EXPECT_TRUE(triangles_intersect(tri(o, x, y), tri(Vec3f{0.2f, 0.2f, -1}, Vec3f{0.2f, 0.2f, 1}, Vec3f{0.3f, 0.5f, 1})));
}

TEST(TurbidTrianglePairs, SegmentAndPlanarPrimitives) {
    const BoundaryTriangleCorners t = tri(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0});
    const TrianglePairTolerances tol = make_pair_tolerances(t, t);
    // A segment lying in the triangle's plane gives false although it overlaps the triangle. A
    // caller must not read false as "no contact" for coplanar input; triangles_intersect still
    // reports the coplanar cases above.
    EXPECT_FALSE(segment_hits_triangle(Vec3f{0.1f, 0.1f, 0}, Vec3f{0.5f, 0.1f, 0}, t, tol));  // in the plane
    EXPECT_FALSE(segment_hits_triangle(Vec3f{0.1f, 0.1f, 1}, Vec3f{0.5f, 0.1f, 1}, t, tol));  // parallel
    // The segment stops exactly on the plane, at (0.5, 0, 0) on the edge y = 0. Segment ends and
    // triangle edges both count as hits.
    EXPECT_TRUE(segment_hits_triangle(Vec3f{0.5f, 0.0f, 1}, Vec3f{0.5f, 0.0f, 0}, t, tol));   // ends on the edge
    PairVec hit;
    EXPECT_TRUE(segment_triangle_intersection(Vec3f{0.25f, 0.25f, -1}, Vec3f{0.25f, 0.25f, 1}, t, tol, &hit));
    EXPECT_NEAR(hit.z, 0.0f, 1e-6f);
    const Point2d a{0, 0}, b{1, 0}, c{0, 1};
    // The three points are inside, on the slanted edge (0.5 + 0.5 = 1) and outside. Swapping b and
    // c reverses the winding, which must not change the answer, not even on the edge.
    for (Point2d p : {Point2d{0.2, 0.2}, Point2d{0.5, 0.5}, Point2d{-0.3, 0.1}}) {
        EXPECT_EQ(point_in_triangle_2d(p, a, b, c, 1e-9), point_in_triangle_2d(p, a, c, b, 1e-9));
    }
    EXPECT_TRUE(point_in_triangle_2d(Point2d{0.2, 0.2}, a, b, c, 0));
    EXPECT_FALSE(point_in_triangle_2d(Point2d{-0.3, 0.1}, a, b, c, 0));
}

TEST(TurbidBoundary, AcceptsClosedShapes) {
    const ClosedMesh shapes[] = {test::cube_mesh({-1, -1, -1}, {1, 1, 1}), test::tetrahedron_mesh(),
                                 test::icosphere_mesh(1.5f, 2), test::capped_cylinder_mesh(0.5f, 2.0f, 24)};
    for (const ClosedMesh& m : shapes) {
        Request q;
        q.mesh = m;
        EXPECT_EQ(boundary_error(q.view()), "");
        // Reversed winding with orientation -1 is the same volume.
        q.mesh.reverse_winding();
        // Reversing the triangles and negating the declared orientation cancel out. Doing only one
        // of the two is refused with the shell orientation text, as the table below shows.
        q.comps[0].closed_orientation = -1;
        EXPECT_EQ(boundary_error(q.view()), "");
        // Unused vertices are accepted.
        q.mesh.vertices.insert(q.mesh.vertices.end(), {9, 9, 9});
        EXPECT_EQ(boundary_error(q.view()), "");
    }
}

TEST(TurbidBoundary, RefusalsWithTheirTexts) {
    const ClosedMesh cube = test::cube_mesh({0, 0, 0}, {1, 1, 1});
    // Each mutation edits a fresh copy of the unit cube, which has 8 vertices (indices 0 to 7) and
    // 12 triangles. The expected text is compared whole.
    struct Case {
        const char* name;
        std::function<void(Request&)> mutate;
        std::string error;
    };
    // The mesh itself can stay untouched and still be refused: a declared orientation of -1 or a
    // negated first transform entry each ends in the shell text. Dropping the last triangle leaves
    // its three edges with one user each, which is open. Swapping two corners of one triangle
    // keeps two users per edge, but they now run the same way, which is a winding fault. Index 8
    // is the first one past the cube's vertices.
    const std::vector<Case> cases = {
        {"missing", [](Request& q) { q.mesh.triangles.resize(9); }, "Turbid closed triangle boundary is missing geometry"},
        {"orientation -1", [](Request& q) { q.comps[0].closed_orientation = -1; }, kShell},
        {"mirror", [](Request& q) { q.comps[0].object_to_world[0] = -1.0f; }, kShell},
        {"removed", [](Request& q) { q.mesh.triangles.resize(q.mesh.triangles.size() - 3); }, kOpen},
        {"reversed one", [](Request& q) { std::swap(q.mesh.triangles[1], q.mesh.triangles[2]); }, kWinding},
        {"repeated index", [](Request& q) { q.mesh.triangles[1] = q.mesh.triangles[0]; },
         "Turbid closed triangle boundary has invalid indices"},
        {"index range", [](Request& q) { q.mesh.triangles[4] = 8; }, "Turbid closed triangle boundary has invalid indices"},
        {"nan", [](Request& q) { q.mesh.vertices[4] = std::nanf(""); },
         "Turbid closed triangle boundary contains non-finite vertices"},
        {"collinear", [](Request& q) {
             // The three points lie on the x axis, so the triangle has zero area. They are new
             // vertices 8, 9 and 10, distinct and in range, so the index check passes. The loose
             // triangle also has open edges, yet the degenerate text is expected, so that check
             // must come first.
             q.mesh.vertices.insert(q.mesh.vertices.end(), {0, 0, 0, 0.5f, 0, 0, 1, 0, 0});
             q.mesh.triangles.insert(q.mesh.triangles.end(), {8, 9, 10});
         }, "Turbid closed triangle boundary contains a degenerate triangle"},
        {"shared edge", [](Request& q) {
             // A second cube sharing the edge x = 1, y = 1 of the first (index-shared): four triangles on it.
             ClosedMesh b = test::cube_mesh({1, 1, 0}, {2, 2, 1});
             // The count is read before the append, because the second cube's indices start there.
             // Afterwards base + 0 and base + 4 name its corners on the common edge.
             const uint32_t base = static_cast<uint32_t>(q.mesh.nv());
             q.mesh.append(b);
             // Redirecting both corners to 3 and 7 makes one edge used by two triangles of each
             // cube. Coinciding positions under separate indices would not give the edge four
             // users.
             for (uint32_t& t : q.mesh.triangles) {
                 if (t == base + 0) t = 3;  // (1,1,0)
                 else if (t == base + 4) t = 7;  // (1,1,1)
             }
         }, "Turbid closed triangle boundary has a non-manifold edge"},
        {"bow tie", [](Request& q) {
             q.mesh = test::tetrahedron_mesh();
             ClosedMesh b = test::tetrahedron_mesh();
             // Negating the coordinates mirrors the tetrahedron through the origin and turns its
             // faces inside out, so the winding is reversed to face outwards again. After the
             // merge the bodies share one vertex and no edge: every edge still has two users, and
             // only the triangles around that vertex fall into two separate groups.
             for (size_t i = 0; i < b.vertices.size(); ++i) b.vertices[i] = -b.vertices[i];
             b.reverse_winding();
             const uint32_t base = static_cast<uint32_t>(q.mesh.nv());
             q.mesh.append(b);
             for (uint32_t& t : q.mesh.triangles)
                 if (t == base) t = 0;  // both apexes at the origin
         }, "Turbid closed triangle boundary has a bow-tie/non-manifold vertex"},
        {"interpenetrating", [](Request& q) { q.mesh.append(test::cube_mesh({0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 1.5f})); },
         kCross},
        {"cavity with outer winding", [](Request& q) { q.mesh.append(test::cube_mesh({0.25f, 0.25f, 0.25f}, {0.75f, 0.75f, 0.75f})); },
         kShell},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request q;
        q.mesh = cube;
        c.mutate(q);
        EXPECT_EQ(boundary_error(q.view()), c.error);
    }
}

// The winding a shell needs follows from how many shells enclose it: outer winding at depth 0,
// reversed at depth 1, outer again at depth 2. The copies taken from q keep the variants from
// piling up in one mesh.
TEST(TurbidBoundary, NestedShellsAlternate) {
    Request q;
    q.mesh = test::cube_mesh({0, 0, 0}, {4, 4, 4});
    ClosedMesh cavity = test::cube_mesh({1, 1, 1}, {3, 3, 3});
    cavity.reverse_winding();
    q.mesh.append(cavity);
    EXPECT_EQ(boundary_error(q.view()), "");  // outer + cavity
    Request apart = q;
    apart.mesh.append(test::cube_mesh({10, 0, 0}, {11, 1, 1}));
    EXPECT_EQ(boundary_error(apart.view()), "");  // a separate closed cube
    Request island = q;
    island.mesh.append(test::cube_mesh({1.5f, 1.5f, 1.5f}, {2.5f, 2.5f, 2.5f}));
    EXPECT_EQ(boundary_error(island.view()), "");  // depth 2 with the outer winding
    ClosedMesh wrong = test::cube_mesh({1.5f, 1.5f, 1.5f}, {2.5f, 2.5f, 2.5f});
    wrong.reverse_winding();
    // The reversed cube sits at depth 2, where the outer winding is needed. q is changed directly
    // here because no later step uses it.
    q.mesh.append(wrong);
    EXPECT_EQ(boundary_error(q.view()), kShell);
}

TEST(TurbidBoundary, OwnerAndPartOffsets) {
    // Two owners with one cube each; the second owner in two parts.
    Request q;
    q.mesh = test::cube_mesh({0, 0, 0}, {1, 1, 1});
    q.mesh.append(test::cube_mesh({2, 0, 0}, {3, 1, 1}));
    q.mesh.append(test::cube_mesh({5, 0, 0}, {6, 1, 1}));
    TurbidDomainComponent second = unit_component();
    second.instance_id = 7;
    second.medium_id = 8;
    q.comps.push_back(second);
    // Each table has one entry more than there are owners. Cubes have 8 vertices and 12 triangles,
    // so the first owner holds vertices 0 to 7 and the second 8 to 23, with triangles 0 to 11 and
    // 12 to 35.
    q.cv = {0, 8, 24};
    q.ct = {0, 12, 36};
    EXPECT_EQ(owner_error(q), "");
    // The first owner has part 0, the second has parts 1 and 2. The part tables then need four
    // bounds for three parts, and their cuts must fall on the owners' cuts as well.
    q.cp = {0, 1, 3};
    q.pv = {0, 8, 16, 24};
    q.pt = {0, 12, 24, 36};
    EXPECT_EQ(owner_error(q), "");

    struct Case {
        const char* name;
        std::function<void(Request&)> mutate;
        std::string error;
    };
    // The values break one rule each. A last vertex offset of 20 misses the 24 vertices; two
    // triangle offsets are too few for two owners; a part ending at vertex 4 does not fill an
    // owner ending at 8. In "cross range" the offsets stay valid, but triangle 12, the first of
    // the second cube, now refers to vertex 0 of the first.
    const std::vector<Case> cases = {
        {"alone", [](Request& q) { q.ct.clear(); }, "Turbid per-owner geometry offsets must be supplied together"},
        {"span", [](Request& q) { q.cv = {0, 8, 20}; }, "Turbid owner vertex offsets must span the referenced buffer"},
        {"length", [](Request& q) { q.ct = {0, 36}; }, "Turbid owner triangle buffer length mismatch"},
        {"small owner", [](Request& q) { q.cv = {0, 3, 24}; }, "Turbid owner geometry is missing a closed boundary"},
        {"parts partial", [](Request& q) { q.pt.clear(); }, "Turbid part geometry offsets must be supplied together"},
        {"parts counts", [](Request& q) { q.pt = {0, 12, 36}; }, "Turbid part geometry offsets have inconsistent counts"},
        {"part span", [](Request& q) { q.cp = {0, 1, 2}; }, "Turbid owner part offsets must span the referenced buffer"},
        {"partition", [](Request& q) { q.pv = {0, 4, 16, 24}; }, "Turbid part ranges do not partition owner geometry"},
        {"cross range", [](Request& q) { q.mesh.triangles[12 * 3] = 0; },
         "Turbid part triangle references another geometry range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = q;
        c.mutate(r);
        EXPECT_EQ(owner_error(r), c.error);
    }
    // Parts whose boxes overlap are also checked as a whole: interpenetrating parts are refused.
    Request over = q;
    // The step of 3 touches x only, for vertices 16 to 23. The third cube moves from x 5..6 to
    // 2.5..3.5 and cuts into the second at 2..3. Each cube is still closed on its own, so only the
    // check across parts can refuse it.
    for (size_t i = 16 * 3; i < 24 * 3; i += 3) over.mesh.vertices[i] -= 2.5f;  // third cube onto the second
    EXPECT_EQ(owner_error(over), kCross);
    // Apart parts are checked one by one only.
    EXPECT_EQ(owner_error(q), "");
}

TEST(TurbidBoundaryContains, AgreesWithAnalyticInside) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    const ClosedMesh shapes[] = {test::cube_mesh({-1, -1, -1}, {1, 1, 1}), test::tetrahedron_mesh(),
                                 test::icosphere_mesh(1.0f, 2), test::capped_cylinder_mesh(0.8f, 1.0f, 16)};
    for (const ClosedMesh& m : shapes) {
        for (int orientation : {1, -1}) {
            ClosedMesh placed = m;
            // A reversed mesh is passed together with orientation -1, so the enclosed volume and
            // the expected answers stay the same.
            if (orientation < 0) placed.reverse_winding();
            std::vector<float> corners;
            for (uint32_t i : placed.triangles) {
                const Vec3f p = placed.v(i);
                // The corners are written out without sharing, four floats each with a zero as
                // padding. A triangle thus takes 12 floats, and three corners in a row form one
                // triangle.
                corners.insert(corners.end(), {p.x, p.y, p.z, 0.0f});
            }
            auto inside = [&](Vec3f p) { return turbid_boundary_contains(corners.data(), placed.nt(), orientation, p); };
            Vec3f body_centre{0, 0, 0};
            // The mean of the vertices lies inside a convex body, which gives the probes below a
            // dependable inward direction.
            for (uint64_t i = 0; i < m.nv(); ++i) body_centre += m.v(static_cast<uint32_t>(i)) * (1.0f / m.nv());
            int checked = 0;
            for (int k = 0; k < 3000; ++k) {
                const Vec3f p{u(rng), u(rng), u(rng)};
                const double d = test::convex_signed_distance(m, p);
                // Points within 1e-4 of the surface are skipped, since rounding could put them on
                // either side.
                if (std::fabs(d) < 1e-4) continue;
                EXPECT_EQ(inside(p), d < 0) << p.x << " " << p.y << " " << p.z;
                ++checked;
            }
            // Guards against the skip hiding the test: more than 2500 of the 3000 random points
            // must really have been compared.
            EXPECT_GT(checked, 2500);
            // Near and on faces, edges and vertices.
            for (uint64_t t = 0; t < m.nt(); ++t) {
                const Vec3f a = m.v(m.triangles[3 * t]), b = m.v(m.triangles[3 * t + 1]), c = m.v(m.triangles[3 * t + 2]);
                const Vec3f centre = (a + b + c) * (1.0f / 3.0f);
                const Vec3f edge_mid = (a + b) * 0.5f;
                for (Vec3f s : {centre, edge_mid, a}) {
                    // Towards the body's centre stays inside a convex body; away from it leaves it.
                    const Vec3f towards = normalize(body_centre - s);
                    // A point on the surface counts as inside, also on an edge or at a corner. The
                    // steps of 1e-3 to either side then have to give opposite answers.
                    EXPECT_TRUE(inside(s)) << t;  // on the surface
                    EXPECT_TRUE(inside(s + towards * 1e-3f)) << t;
                    EXPECT_FALSE(inside(s - towards * 1e-3f)) << t;
                }
            }
        }
    }
}

TEST(TurbidBoundary, CountsBeyondDeviceIndexingAreRefused) {
    // The counts are checked before any vertex or triangle is read.
    Request q;
    q.mesh = test::cube_mesh({0, 0, 0}, {1, 1, 1});
    TurbidSamplingRequest r = q.view();
    // 2147483648 is one more than the largest signed 32-bit value. The arrays still hold a single
    // cube, so reading up to this count would run far past their end.
    r.vertex_count = 2147483648ull;
    EXPECT_EQ(boundary_error(r), "Turbid boundary vertex exceeds native device indexing");
    // A fresh view restores the true vertex count; otherwise the vertex text would hide the
    // triangle check.
    r = q.view();
    r.triangle_count = 2147483648ull;
    EXPECT_EQ(boundary_error(r), "Turbid boundary triangle exceeds native device indexing");
    r = q.view();
    r.triangle_count = 2147483647ull;  // within the limit, but a missing array is refused first
    r.triangles = nullptr;
    EXPECT_EQ(boundary_error(r), "Turbid closed triangle boundary is missing geometry");
}
