// Scene relations: validation rules and texts, fingerprint, install revision rule, volume and synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "test_meshes.hpp"
#include "turbid/scene_relations.hpp"
#include "turbid/turbid_description.hpp"

using namespace vexa::turbid;

namespace {

// Adds geometry only, 8 vertices and 12 triangles, with no owner or part to claim it. A caller
// that describes the cube as a part has to note the offsets first, since this call moves the end
// of both arrays.
void append_cube(TurbidSceneRelations& r, float lo = 0.0f, float hi = 1.0f) {
    vexa::test::append_box(r.vertices, r.triangles, vexa::Vec3f{lo, lo, lo}, vexa::Vec3f{hi, hi, hi});
}

// Appends an owner (medium, key 7) and its one cube part spanning [lo, hi]^3 to the table.
void add_cube_owner(TurbidSceneRelations& r, uint64_t owner_id, uint64_t medium, float lo, float hi) {
    r.owners.push_back({owner_id, 1, owner_id + 1000, medium, 7});
    TurbidScenePart p;
    p.part_id = owner_id + 10;
    p.owner_id = owner_id;
    p.medium_id = medium;
    p.domain_key = 7;
    // Read before the push below, so the parts of one table are numbered 0, 1, 2 and so on; the
    // validator refuses a repeated backend instance.
    p.backend_instance_id = static_cast<int32_t>(r.parts.size());
    for (int a = 0; a < 3; ++a) {
        p.bounds_min[a] = lo;
        p.bounds_max[a] = hi;
    }
    p.volume = static_cast<double>(hi - lo) * (hi - lo) * (hi - lo);
    // Both arrays are flat, with three numbers per vertex or triangle, and their ends must be read
    // before append_cube grows them. A second cube starts at vertex 24 / 3 = 8 and triangle 36 / 3
    // = 12.
    p.vertex_offset = r.vertices.size() / 3;
    p.vertex_count = 8;
    p.triangle_offset = r.triangles.size() / 3;
    p.triangle_count = 12;
    append_cube(r, lo, hi);
    r.parts.push_back(p);
}

// The accepted starting point for the tests: owner 11, medium 100 and part 21 over the unit cube.
// Tests damage a fresh copy, so a refusal can be traced to that one change.
TurbidSceneRelations one_cube() {
    TurbidSceneRelations r;
    add_cube_owner(r, 11, 100, 0.0f, 1.0f);
    return r;
}

// Turns the validator's exception into a comparable text, with the empty string meaning accepted.
// Only std::invalid_argument is caught, so another exception type still fails the test.
std::string refusal(const TurbidSceneRelations& r) {
    try {
        validate_turbid_scene_relations(r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TurbidSceneRelations, DefaultAndCubeValidate) {
    EXPECT_EQ(refusal(init_turbid_scene_relations()), "");
    EXPECT_EQ(refusal(one_cube()), "");
    // Six times the signed volume of the unit cube seen from its first vertex.
    EXPECT_DOUBLE_EQ(turbid_mesh_volume(one_cube(), 0, 0, 12), 6.0);
    EXPECT_THROW(turbid_mesh_volume(one_cube(), 8, 0, 12), std::out_of_range);
}

TEST(TurbidSceneRelations, EachRuleHasItsText) {
    struct Case {
        const char* text;
        void (*mutate)(TurbidSceneRelations&);
    };
    // Some edits aim at narrow edges. The offset ~0 plus 8 vertices wraps to 7, which a plain sum
    // check would take as inside the table. Alias 100 is the part's own medium, while alias 555
    // lacks the shift that must go with it. Swapping two indices turns a single face over, so its
    // edges run the same way as its neighbours'.
    const Case cases[] = {
        {"incompatible Turbid scene relation contract revision", [](TurbidSceneRelations& r) { r.contract_revision = 2; }},
        {"Turbid scene relation revision must be non-zero", [](TurbidSceneRelations& r) { r.relation_revision = 0; }},
        {"Turbid scene part geometry shape mismatch", [](TurbidSceneRelations& r) { r.vertices.push_back(0); }},
        {"Turbid scene owner stable identifier is reserved", [](TurbidSceneRelations& r) { r.owners[0].domain_key = kTurbidNone; }},
        {"duplicate Turbid scene owner or medium identifier",
         [](TurbidSceneRelations& r) { r.owners.push_back({12, 1, 3, 100, 7}); }},
        {"invalid Turbid scene part ownership or identity", [](TurbidSceneRelations& r) { r.parts[0].owner_id = 99; }},
        {"invalid Turbid scene part ownership or identity", [](TurbidSceneRelations& r) { r.parts[0].backend_instance_id = -1; }},
        {"duplicate Turbid scene part backend instance identity",
         [](TurbidSceneRelations& r) {
             r.parts.push_back(r.parts[0]);
             // A part id of its own makes the repeated backend instance 0 the reported duplicate,
             // rather than the repeated part id 21.
             r.parts[1].part_id = 22;
         }},
        {"invalid or duplicate Turbid periodic alias identity", [](TurbidSceneRelations& r) { r.parts[0].alias_medium_id = 100; }},
        {"invalid Turbid scene part bounds or shift", [](TurbidSceneRelations& r) { r.parts[0].shift[1] = NAN; }},
        {"Turbid scene part alias/shift structure is inconsistent",
         [](TurbidSceneRelations& r) { r.parts[0].alias_medium_id = 555; }},
        {"Turbid scene part alias/shift structure is inconsistent", [](TurbidSceneRelations& r) { r.parts[0].shift[0] = 1; }},
        {"Turbid scene part volume must be positive", [](TurbidSceneRelations& r) { r.parts[0].volume = 0.0; }},
        {"Turbid scene part geometry range is invalid", [](TurbidSceneRelations& r) { r.parts[0].triangle_count = 3; }},
        {"Turbid scene part geometry range is invalid", [](TurbidSceneRelations& r) { r.parts[0].vertex_offset = ~0ull; }},
        {"Turbid scene part triangle crosses a geometry range",
         [](TurbidSceneRelations& r) {
             append_cube(r);
             // With two cubes in the table vertex 9 exists, but the part claims only vertices 0 to
             // 7. The index is therefore good for the array and wrong for the part.
             r.triangles[0] = 9;
         }},
        {"Turbid scene part vertex must be finite", [](TurbidSceneRelations& r) { r.vertices[4] = INFINITY; }},
        {"Turbid scene part bounds do not match authoritative geometry",
         [](TurbidSceneRelations& r) { r.parts[0].bounds_max[2] = 1.001f; }},
        {"Turbid scene part contains a degenerate face", [](TurbidSceneRelations& r) { r.triangles[1] = r.triangles[0]; }},
        {"Turbid scene part is not a consistently oriented closed surface",
         [](TurbidSceneRelations& r) { std::swap(r.triangles[1], r.triangles[2]); }},
        {"Turbid scene part volume does not match authoritative geometry", [](TurbidSceneRelations& r) { r.parts[0].volume = 1.0001; }},
        {"Turbid scene owner requires an authoritative part",
         [](TurbidSceneRelations& r) { r.owners.push_back({12, 1, 3, 101, 7}); }},
        {"invalid Turbid global overlap relation", [](TurbidSceneRelations& r) { r.overlaps.push_back({100, 100}); }},
        {"invalid Turbid global overlap relation", [](TurbidSceneRelations& r) { r.overlaps.push_back({100, 101}); }},
    };
    for (const Case& c : cases) {
        TurbidSceneRelations r = one_cube();
        c.mutate(r);
        // Comparing the whole text also pins the order of the checks, because an edit may break
        // several rules and the first one tested gives the message.
        EXPECT_EQ(refusal(r), c.text);
    }
}

TEST(TurbidSceneRelations, OverlapsOrderedAndUnique) {
    TurbidSceneRelations r = one_cube();
    // The cubes at 0 to 1 and 2 to 3 do not touch, yet the pair below is accepted: the relation is
    // checked by its medium ids, not against the part bounds.
    add_cube_owner(r, 12, 200, 2.0f, 3.0f);
    r.overlaps.push_back({100, 200});
    EXPECT_EQ(refusal(r), "");
    r.overlaps.push_back({100, 200});
    EXPECT_EQ(refusal(r), "duplicate Turbid global overlap relation");
    // The smaller medium id must come first. The reversed pair is refused as invalid, not treated
    // as a second copy of {100, 200}.
    r.overlaps.back() = {200, 100};
    EXPECT_EQ(refusal(r), "invalid Turbid global overlap relation");
}

TEST(TurbidSceneRelations, ToleranceAndSmallestPart) {
    TurbidSceneRelations r = one_cube();
    r.parts[0].bounds_max[0] = std::nextafter(1.0f, 2.0f);  // one float ulp off the vertex extreme
    EXPECT_EQ(refusal(r), "");
    // A tetrahedron (4 vertices, 4 triangles) is the smallest part; volume 1/6.
    TurbidSceneRelations t;
    t.owners.push_back({11, 1, 2, 100, 7});
    t.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    t.triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    // The cube's part fits with few edits: the tetrahedron also reaches from 0 to 1 on each axis,
    // and owner 11, medium 100 and key 7 match the owner above. Only the counts and the volume
    // differ.
    TurbidScenePart p = one_cube().parts[0];
    p.vertex_count = 4;
    p.triangle_count = 4;
    p.volume = 1.0 / 6.0;
    t.parts.push_back(p);
    EXPECT_EQ(refusal(t), "");
    t.parts[0].triangle_count = 3;
    // The array shrinks along with the count, 3 triangles times 3 indices, so the range still lies
    // inside the table and the refusal comes from having fewer than four triangles.
    t.triangles.resize(9);
    EXPECT_EQ(refusal(t), "Turbid scene part geometry range is invalid");
}

TEST(TurbidSceneRelations, InstallKeepsRevisionForSameContentAndAdvancesOnChange) {
    TurbidSceneRelations live;
    install_turbid_scene_relations(live, init_turbid_scene_relations());
    EXPECT_EQ(live.relation_revision, 1u);

    TurbidSceneRelations a = one_cube();
    a.relation_revision = 5;
    install_turbid_scene_relations(live, std::move(a));
    EXPECT_EQ(live.relation_revision, 5u);  // the table was empty: the requested revision stays
    EXPECT_EQ(live.fingerprint, turbid_scene_relations_fingerprint(one_cube()));
    EXPECT_TRUE(a.owners.empty() && a.parts.empty() && a.vertices.empty());

    TurbidSceneRelations same = one_cube();
    // The content equals what is installed, so the requested 99 is ignored and the live revision
    // stays 5.
    same.relation_revision = 99;
    install_turbid_scene_relations(live, std::move(same));
    EXPECT_EQ(live.relation_revision, 5u);

    TurbidSceneRelations moved = one_cube();
    for (size_t i = 0; i < moved.vertices.size(); i += 3) moved.vertices[i] += 0.5f;
    // The bounds must follow the vertices or validation would refuse the table. The volume is
    // unchanged by a shift and stays 1.
    moved.parts[0].bounds_min[0] = 0.5f;
    moved.parts[0].bounds_max[0] = 1.5f;
    // Lower than the live revision on purpose: changed content gives 5 + 1 = 6, so a stale request
    // cannot move the revision backwards.
    moved.relation_revision = 2;
    install_turbid_scene_relations(live, std::move(moved));
    EXPECT_EQ(live.relation_revision, 6u);

    // A refused table is still consumed and the registry keeps its relations.
    TurbidSceneRelations bad = one_cube();
    bad.parts[0].volume = 2.0;
    EXPECT_THROW(install_turbid_scene_relations(live, std::move(bad)), std::invalid_argument);
    EXPECT_TRUE(bad.parts.empty());
    EXPECT_EQ(live.relation_revision, 6u);

    // The live table still holds the shifted cube, so installing the unshifted one needs a new
    // revision. None is left after this value, and the install must throw instead of wrapping
    // round.
    live.relation_revision = kTurbidNone;
    TurbidSceneRelations changed = one_cube();
    try {
        install_turbid_scene_relations(live, std::move(changed));
        FAIL();
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "TurbidDomain revision overflow");
    }
}

TEST(TurbidSceneRelations, FingerprintFollowsContentNotRevisions) {
    TurbidSceneRelations a = one_cube(), b = one_cube();
    b.relation_revision = 9;
    b.fingerprint = 123;
    EXPECT_EQ(turbid_scene_relations_fingerprint(a), turbid_scene_relations_fingerprint(b));
    // The smallest step a float can take from zero. The fingerprint has to notice it, although the
    // validator's bounds check tolerates differences of this size.
    b.vertices[0] = std::nextafter(0.0f, 1.0f);
    EXPECT_NE(turbid_scene_relations_fingerprint(a), turbid_scene_relations_fingerprint(b));
    // An empty table hashes nothing: the fingerprint is the offset value itself.
    EXPECT_EQ(turbid_scene_relations_fingerprint(init_turbid_scene_relations()), 0x14650fb0739d0383ull);
}
