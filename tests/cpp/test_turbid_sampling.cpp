// Turbid sampling preparation (owner plans) and the chunked generate-and-accept loop, driven by scripted
// generators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/cpp/turbid_shapes.hpp"
#include "turbid/turbid_containment.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid/turbid_sampling_hash.hpp"

using namespace vexa;
using namespace vexa::turbid;
using vexa::test::ClosedMesh;

namespace {

// Owns what a sampling request points to: one unit cube mesh and the components that place it. The
// request from view() holds raw pointers into these members, so the Domain must outlive it, and
// adding components afterwards calls for a new view.
struct Domain {
    ClosedMesh mesh = test::cube_mesh({0, 0, 0}, {1, 1, 1});
    std::vector<TurbidDomainComponent> comps;
    std::vector<uint64_t> offsets;
    Domain() {
        TurbidDomainComponent c;
        c.instance_id = 5;
        c.component_id = 6;
        c.medium_id = 7;
        c.geometry_id = 1;
        c.leaf_area_density = 2.0f;
        c.leaf_length = c.leaf_width = 0.1f;
        // Only the upper bounds are set. The lower bounds and the placement keep their defaults,
        // which have to describe the cube as it stands in the mesh.
        for (int a = 0; a < 3; ++a) c.bounds_max[a] = 1.0f;
        // A marker value; the acceptance test reads it back from a sample to show that property
        // ids travel with the component.
        c.property_ids[1] = 99;
        comps.push_back(c);
    }
    // Copies the first component, so the new one shares its geometry, component id and leaf data
    // and differs in instance, medium and placement. The caller works out lo and hi, which must be
    // the box of the placed cube, since preparation compares them with the geometry.
    void add_component(uint64_t instance, const float* transform, Vec3f lo, Vec3f hi) {
        TurbidDomainComponent c = comps[0];
        c.instance_id = instance;
        c.medium_id = 100 + instance;
        for (int k = 0; k < 12; ++k) c.object_to_world[k] = transform[k];
        c.bounds_min[0] = lo.x, c.bounds_min[1] = lo.y, c.bounds_min[2] = lo.z;
        c.bounds_max[0] = hi.x, c.bounds_max[1] = hi.y, c.bounds_max[2] = hi.z;
        comps.push_back(c);
    }
    TurbidSamplingRequest view(uint32_t budget, uint32_t limit = 0) {
        // One more offset than components, all zero, gives each component an empty overlap range.
        // The vector is a member because the request keeps a pointer to it.
        offsets.assign(comps.size() + 1, 0);
        TurbidSamplingRequest r;
        r.components = comps.data();
        r.component_count = comps.size();
        r.overlap_offsets = {offsets.data(), offsets.size()};
        r.vertices = mesh.vertices.data();
        r.vertex_count = mesh.nv();
        r.triangles = mesh.triangles.data();
        r.triangle_count = mesh.nt();
        r.settings.sample_budget = budget;
        // Zero leaves the choice to the preparation, which the first test below sees as 10240 for
        // a budget of 10.
        r.candidate_limit = limit;
        return r;
    }
};

LaneDescriptor test_lane() { return LaneDescriptor{2, 10, "embree.cpp.turbid_sampling", true}; }

// Candidate n lies inside the unit cube (placed by the owner's transform) when n % 8 == 7, else outside.
void eighth_inside(const TurbidSamplingOwner& owner, uint32_t first, TurbidSamplingCandidate* c, uint32_t count) {
    const float* m = owner.component.object_to_world;
    for (uint32_t j = 0; j < count; ++j) {
        // Counting from the start of the owner's sequence keeps the pattern running across chunks:
        // a chunk that starts at 12 has its hits at 15 and 23.
        const uint32_t n = first + j;
        c[j].candidate_index = n;
        // In the cube's own coordinates 0.5 is the centre and 3.0 lies two units past the face.
        // The placement is applied afterwards, so position and status agree for a moved or scaled
        // owner too.
        const float x = (n % 8 == 7) ? 0.5f : 3.0f;
        c[j].position[0] = m[0] * x + m[1] * 0.5f + m[2] * 0.5f + m[3];
        c[j].position[1] = m[4] * x + m[5] * 0.5f + m[6] * 0.5f + m[7];
        c[j].position[2] = m[8] * x + m[9] * 0.5f + m[10] * 0.5f + m[11];
        c[j].status = (n % 8 == 7) ? kCandidateAccepted : kCandidateRejected;
    }
}

// Runs f and returns the message of the expected exception type E, or an empty string if nothing
// was thrown. Another standard exception comes back with a prefix, so a right text thrown as the
// wrong type still fails the comparison.
template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong type: ") + e.what();
    }
    return "";
}

}  // namespace

TEST(TurbidSamplingPrepare, OwnerPlansOfPlacedBoundaries) {
    Domain d;
    // Row-major 3x4 placement: scale 2, 3 and 0.5, then move by 10, -1 and 4. The unit cube
    // becomes 10..12, -1..2, 4..4.5, with volume 2 * 3 * 0.5 = 3.
    const float scaled[12] = {2, 0, 0, 10, 0, 3, 0, -1, 0, 0, 0.5f, 4};
    d.add_component(8, scaled, {10, -1, 4}, {12, 2, 4.5f});
    const PreparedTurbidSampling plan = prepare_turbid_sampling(d.view(10));
    ASSERT_EQ(plan.owners.size(), 2u);
    EXPECT_EQ(plan.candidate_limit, 10240u);
    EXPECT_NEAR(plan.owners[0].volume, 1.0, 1e-12);
    EXPECT_NEAR(plan.owners[1].volume, 3.0, 1e-9);
    // The leaf area, density 2 times volume 3, is shared evenly by the 10 samples, so each one
    // stands for 0.6.
    EXPECT_FLOAT_EQ(plan.owners[1].sample_weight, 2.0f * 3.0f / 10.0f);
    // 12 triangles of 3 corners with 4 floats each make 144. The fourth float of a corner is
    // padding, and the next line checks that it is zero.
    EXPECT_EQ(plan.owners[1].world_corners.size(), 12u * 12u);  // whole geometry, placed by each owner
    EXPECT_EQ(plan.owners[1].world_corners[3], 0.0f);
    EXPECT_EQ(plan.owners[0].owner_tag, owner_tag(5, 6));
    EXPECT_EQ(plan.owners[1].stream_key, stream_key(0, 8, 6));
    // A new seed changes every stream key but no owner tag.
    TurbidSamplingRequest r = d.view(10);
    r.settings.seed = 77;
    const PreparedTurbidSampling reseeded = prepare_turbid_sampling(r);
    EXPECT_EQ(reseeded.owners[1].owner_tag, plan.owners[1].owner_tag);
    EXPECT_NE(reseeded.owners[1].stream_key, plan.owners[1].stream_key);
}

TEST(TurbidSamplingPrepare, RefusalsWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(Domain&, TurbidSamplingRequest&)> mutate;
        std::string error;
        // Chooses the exception type to expect: std::overflow_error for values that do not fit a
        // float, std::invalid_argument otherwise.
        bool overflow;
    };
    const std::vector<Case> cases = {
        {"sampling revision", [](Domain&, TurbidSamplingRequest& r) { r.sampling_revision = 0; },
         "sampling revision must be non-zero", false},
        {"bounds 2e-5", [](Domain& d, TurbidSamplingRequest&) { d.comps[0].bounds_max[0] = 1.00002f; },
         "Turbid component bounds do not match closed triangle boundary", false},
        {"wrong orientation vs mirrored", [](Domain& d, TurbidSamplingRequest&) {
             d.comps[0].object_to_world[0] = -1.0f;
             d.comps[0].bounds_min[0] = -1.0f;
             // The mirrored cube spans -1 to 0 in x. Moving the bounds with it gets the case past
             // the bounds check, so that the orientation check gives the message.
             d.comps[0].bounds_max[0] = 0.0f;
         }, "Turbid connected shell orientation does not match outer/cavity nesting semantics", false},
        {"area overflow", [](Domain& d, TurbidSamplingRequest&) {
             d.comps[0].leaf_area_density = 1e30f;
             const float s = 2154.4347f;  // volume about 1e10
             for (size_t i = 0; i < d.mesh.vertices.size(); ++i) d.mesh.vertices[i] *= s;
             // Mesh and bounds grow together to keep the bounds valid. The leaf area is then 1e30
             // * 1e10 = 1e40, beyond the largest float of about 3.4e38.
             for (int a = 0; a < 3; ++a) d.comps[0].bounds_max[a] = s;
         }, "Turbid target leaf area and sample weight must be finite, positive, and float-representable", true},
        {"weight underflow", [](Domain& d, TurbidSamplingRequest&) { d.comps[0].leaf_area_density = 1e-45f; /* the weight rounds to 0 in single precision */ },
         "Turbid target leaf area and sample weight must be finite, positive, and float-representable", true},
        {"tag collision", [](Domain& d, TurbidSamplingRequest&) {
             // Same owner ids in different components are refused by the description first; equal tags need
             // equal (instance, component) pairs, so the description check speaks.
             d.comps.push_back(d.comps[0]);
             // A medium id of its own, so the repeated instance and component pair is the
             // duplicate that gets reported.
             d.comps[1].medium_id = 70;
         }, "duplicate stable instance-component id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Domain d;
        TurbidSamplingRequest r = d.view(4);
        c.mutate(d, r);
        // The edit may have added a component, which leaves the pointers and count in r out of
        // date, so the request is built again. Only the sampling revision is carried over: a case
        // that edits another request field would need a copy here as well.
        TurbidSamplingRequest v = d.view(4);
        v.sampling_revision = r.sampling_revision;
        if (c.overflow)
            EXPECT_EQ(error_of<std::overflow_error>([&] { prepare_turbid_sampling(v); }), c.error);
        else
            EXPECT_EQ(error_of<std::invalid_argument>([&] { prepare_turbid_sampling(v); }), c.error);
    }
    Domain ok;
    // An error of 5e-6 is within the bounds tolerance, while the 2e-5 of the case above is not.
    ok.comps[0].bounds_max[0] = 1.000005f;
    EXPECT_NO_THROW(prepare_turbid_sampling(ok.view(4)));
}

TEST(TurbidSamplingAccept, ChunksBudgetsAndIdentifiers) {
    Domain d;
    const float shifted[12] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0};
    d.add_component(9, shifted, {5, 0, 0}, {6, 1, 1});
    TurbidSampleSet s;
    // Budget 1: chunks of 4 until one candidate is inside (index 7): 8 tested, a multiple of 4.
    accept_turbid_candidates(s, d.view(1), test_lane(), eighth_inside);
    EXPECT_EQ(s.candidates_tested, (std::vector<uint32_t>{8, 8}));
    // Owner k has the samples from offset k up to offset k + 1, here one each.
    EXPECT_EQ(s.owner_offsets, (std::vector<uint64_t>{0, 1, 2}));
    // The owner tag fills the upper 32 bits and the candidate index the lower 32, so ids rise
    // within an owner and owners with different tags cannot share one.
    EXPECT_EQ(s.samples[0].sample_id, (uint64_t(owner_tag(5, 6)) << 32) | 7u);
    EXPECT_EQ(s.samples[1].instance_id, 9u);
    EXPECT_EQ(s.samples[0].property_ids[1], 99u);
    EXPECT_EQ(s.lane.executor, "embree.cpp.turbid_sampling");
    EXPECT_TRUE(s.lane.native);
    // Budget 3 filled inside the first chunk of 12 (indices 7 and... only 7 is inside there), then 15, 23:
    // the second chunk (12..23) fills it at 23; both chunks count as tested.
    accept_turbid_candidates(s, d.view(3), test_lane(), eighth_inside);
    // Chunks hold four candidates per requested sample, here 12. Indices 0 to 11 give one hit and
    // 12 to 23 give two, so the budget of 3 is met at the last candidate of the second chunk.
    EXPECT_EQ(s.candidates_tested[0], 24u);
    EXPECT_EQ(s.samples[2].sample_id & 0xFFFFFFFFu, 23u);
    EXPECT_LT(s.samples[0].sample_id, s.samples[1].sample_id);
    EXPECT_NE(s.samples[0].sample_id >> 32, s.samples[3].sample_id >> 32);
    // A limit that is not a multiple of the chunk gives a shorter last chunk; too low a limit is refused.
    std::vector<uint32_t> chunks;
    auto recording = [&](const TurbidSamplingOwner& o, uint32_t f, TurbidSamplingCandidate* c, uint32_t n) {
        chunks.push_back(n);
        eighth_inside(o, f, c, n);
    };
    // Twenty candidates contain only the hits 7 and 15, one short of the budget. The recorded
    // chunks, 12 and then the remaining 8, belong to the first owner alone, as the error ends the
    // run before the second.
    EXPECT_THROW(accept_turbid_candidates(s, d.view(3, 20), test_lane(), recording), std::runtime_error);
    EXPECT_EQ(chunks, (std::vector<uint32_t>{12, 8}));
    auto all_inside = [&](const TurbidSamplingOwner& o, uint32_t f, TurbidSamplingCandidate* c, uint32_t n) {
        eighth_inside(o, f, c, n);
        for (uint32_t j = 0; j < n; ++j) {
            c[j].status = kCandidateAccepted;
            // Puts x at the centre of the cube; y and z are there already. Adding 0.5 to the
            // translation is enough because both placements here only shift.
            c[j].position[0] = o.component.object_to_world[3] + 0.5f;
        }
    };
    // The limit of 5 cuts the first chunk of 12 short. Three hits fill the budget, yet the whole
    // chunk counts as tested.
    accept_turbid_candidates(s, d.view(3, 5), test_lane(), all_inside);
    EXPECT_EQ(s.candidates_tested, (std::vector<uint32_t>{5, 5}));
    EXPECT_EQ(s.samples.size(), 6u);
}

TEST(TurbidSamplingAccept, RefusesBadCandidatesAndLeavesNothing) {
    using Tamper = std::function<void(TurbidSamplingCandidate&)>;
    struct Case {
        const char* name;
        Tamper tamper;  // applied to candidate 2 of the first chunk
        std::string error;
    };
    // Candidate 2 starts out rejected and outside the cube. The index, status and NaN cases leave
    // its position alone, which shows that these checks cover rejected candidates too. The
    // "outside" case changes only the status, so the claim of acceptance contradicts the position
    // at x = 3.
    const std::vector<Case> cases = {
        {"index", [](TurbidSamplingCandidate& c) { c.candidate_index = 9; },
         "Turbid downloaded candidate index is not sequential/in range. No fallback was performed."},
        {"status", [](TurbidSamplingCandidate& c) { c.status = 3; },
         "Turbid downloaded candidate status is outside the native ABI. No fallback was performed."},
        {"nan", [](TurbidSamplingCandidate& c) { c.normal[1] = std::nanf(""); },
         "Turbid downloaded candidate contains non-finite data. No fallback was performed."},
        {"normal", [](TurbidSamplingCandidate& c) {
             c.status = kCandidateAccepted;
             // Moves the candidate to the centre, so the boundary test has nothing to object to
             // and the normal of length about 1.01 is the fault that gets reported.
             c.position[0] = 0.5f;
             c.normal[2] = 1.01f;
         }, "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed."},
        {"outside", [](TurbidSamplingCandidate& c) { c.status = kCandidateAccepted; },
         "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed."},
        {"lad", [](TurbidSamplingCandidate& c) { c.status = kCandidateLadFailed; },
         "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Domain d;
        TurbidSampleSet s;
        const std::string e = error_of<std::runtime_error>([&] {
            accept_turbid_candidates(s, d.view(2), test_lane(), [&](const TurbidSamplingOwner& o, uint32_t f,
                                                                    TurbidSamplingCandidate* cs, uint32_t n) {
                eighth_inside(o, f, cs, n);
                // Only the first chunk is altered. With a budget of 2 it holds 8 candidates, so
                // index 2 exists.
                if (f == 0) c.tamper(cs[2]);
            });
        });
        EXPECT_EQ(e, c.error);
        // A failed run must not leave a partial result: samples, offsets and lane are all empty,
        // so a caller cannot take half a pool for a full one.
        EXPECT_TRUE(s.samples.empty());
        EXPECT_TRUE(s.owner_offsets.empty());
        EXPECT_TRUE(s.lane.executor.empty());
    }
    Domain d;
    TurbidSampleSet s;
    // Sixteen candidates hold two hits, at 7 and 15, where three are needed.
    EXPECT_EQ(error_of<std::runtime_error>([&] { accept_turbid_candidates(s, d.view(3, 16), test_lane(), eighth_inside); }),
              "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
    // The lane has to name its executor. A set without that name could not say what produced it,
    // so the run is refused.
    LaneDescriptor anonymous = test_lane();
    anonymous.executor.clear();
    EXPECT_EQ(error_of<std::runtime_error>([&] { accept_turbid_candidates(s, d.view(1), anonymous, eighth_inside); }),
              "Turbid native sampling execution identity is invalid");
    EXPECT_TRUE(s.samples.empty());
}

#include "turbid/turbid_candidate_generator.hpp"

TEST(TurbidCandidateGenerator, ScrambleStratifiesAndNormalsAreUnit) {
    // The first 2^m indices of a dimension keep distinct upper m bits after scrambling (a nested scramble of a
    // (0, m, 1)-net), for several keys and every dimension the generator uses.
    for (uint32_t key : {0u, 0x12345678u, 0xdeadbeefu}) {
        for (uint32_t d : {0u, 1u, 2u, 3u, 5u}) {
            const int m = 10;
            std::vector<bool> seen(1u << m, false);
            for (uint32_t n = 0; n < (1u << m); ++n) {
                // n ^ (n >> 1) is the Gray code of n, which only reorders the indices 0 to 1023,
                // so the set of points is unchanged. The shift by 22 keeps the top 10 bits, the
                // number of one of 1024 equal cells.
                const uint32_t top = owen_scramble(sobol_value(d, n ^ (n >> 1)), key, d) >> (32 - m);
                EXPECT_FALSE(seen[top]);
                // With 1024 points and 1024 cells, no repeat means that each cell is hit exactly
                // once.
                seen[top] = true;
            }
        }
    }
    EXPECT_EQ(cordic_sin_q30(0), 0u);
    // Angles and results are fixed point with 30 fraction bits: 1686629713 / 2^30 is pi / 2, and
    // its sine of 1 is 2^30 = 1073741824. The allowed error of 128 is about 1.2e-7.
    EXPECT_NEAR(double(cordic_sin_q30(1686629713)), 1073741824.0, 128.0);
    for (uint32_t type = 0; type < 6; ++type) {
        for (uint32_t n = 0; n < 2000; n += 7) {
            const Vec3f v = sample_turbid_leaf_normal(type, n, 0x9e3779b9u);
            EXPECT_NEAR(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z, 1.0, 1e-5);
            // Leaf normals are kept on the upper half of the sphere, for each type tried here.
            EXPECT_GE(v.z, 0.0f);
        }
    }
}

#include <omp.h>

#include "turbid/turbid_sampler_cpu.hpp"

TEST(TurbidSamplingCpu, ManyOwnersSampledSideBySideAsInOrder) {
    // 40 placed cubes on 4 threads: each thread samples whole owners; the pool must equal the one sampled owner
    // after owner on the whole team, sample for sample.
    Domain d;
    // Starts at 1 because the Domain already has its own cube, which makes 40 owners. A spacing of
    // 2 leaves a gap of one unit between neighbours.
    for (uint64_t i = 1; i < 40; ++i) {
        const float x = 2.0f * static_cast<float>(i);
        const float shifted[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
        d.add_component(10 + i, shifted, {x, 0, 0}, {x + 1, 1, 1});
    }
    // The thread count is a setting that outlives this test, so the old value is kept and put back
    // at the end.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    // The small budget gives owners very little work each; 37 gives chunks of 148 candidates and
    // samples spread over several hits.
    for (uint32_t budget : {1u, 37u}) {
        SCOPED_TRACE(budget);
        const TurbidSamplingRequest r = d.view(budget);
        TurbidSampleSet side, ordered;
        run_turbid_sampling_embree(side, r);
        // The reference run uses the same request and the CPU generator but takes the owners one
        // by one, so a difference points to the side-by-side scheduling or to the way its results
        // are joined.
        sample_turbid_owners_in_order(ordered, prepare_turbid_sampling(r), generate_turbid_candidates_cpu);
        EXPECT_EQ(side.owner_offsets, ordered.owner_offsets);
        EXPECT_EQ(side.candidates_tested, ordered.candidates_tested);
        ASSERT_EQ(side.samples.size(), 40u * budget);
        ASSERT_EQ(side.samples.size(), ordered.samples.size());
        // The comparison is byte for byte, with no tolerance: a sample may not depend on which
        // thread drew it, not even in the last bit.
        for (size_t k = 0; k < side.samples.size(); ++k)
            ASSERT_EQ(std::memcmp(&side.samples[k], &ordered.samples[k], sizeof(TurbidLeafAreaSample)), 0) << k;
        EXPECT_EQ(side.sample_owners.size(), 40u);
        // The last component was added with i = 39 and so has instance 10 + 39 = 49; owners keep
        // the order of the components.
        EXPECT_EQ(side.sample_owners[39].instance_id, 49u);
    }
    // Too low a limit fails every owner: the acceptance error, and nothing is left.
    TurbidSampleSet s;
    // 32 candidates cannot yield 64 samples even if each one is accepted, so no owner can succeed.
    // The failure has to reach the caller as a single exception, whichever thread meets it first.
    EXPECT_EQ(error_of<std::runtime_error>([&] { run_turbid_sampling_embree(s, d.view(64, 32)); }),
              "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
    EXPECT_TRUE(s.samples.empty());
    EXPECT_TRUE(s.owner_offsets.empty());
    omp_set_num_threads(saved);
}

// The containment grid against the winding number of the placed corners in double (the exact side of the
// surface the float corners make), on the points a sampler draws (uniform in the placed box) and on points a hair
// off every face: every answer the grid gives is the exact one, and it gives one for nearly every point. Meshes
// convex and not, with a cavity, fine; placements turned, scaled, mirrored, far out.
TEST(TurbidContainment, AgreesWithTheExactWindingNumber) {
    using namespace vexa::test;
    ClosedMesh hollow = cube_mesh(Vec3f{-1, -1, -1}, Vec3f{1, 1, 1});
    ClosedMesh cavity = cube_mesh(Vec3f{-0.5f, -0.5f, -0.5f}, Vec3f{0.5f, 0.5f, 0.5f});
    // Turned inside out, the inner cube counts against the outer one: a point in the cavity gets 4
    // pi - 4 pi = 0 and is outside, as it should be.
    cavity.reverse_winding();
    hollow.append(cavity);
    const ClosedMesh meshes[] = {icosphere_mesh(1.0f, 2), icosphere_mesh(1.5f, 4), capped_cylinder_mesh(0.5f, 2.0f, 24),
                                 hollow};
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    // The three are the identity, a turn with scales 2, 1 and 0.5 placed tens of thousands of
    // units away, and a mirrored turn with a negative determinant.
    const float placements[3][12] = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
                                     {2 * c, -s, 0, 5e4f, 2 * s, c, 0, -3e4f, 0, 0, 0.5f, 12},
                                     {-c, -s, 0, 3, -s, c, 0, 1, 0, 0, 1.5f, 2}};
    uint32_t state = 12345;
    auto uniform = [&] {
        // A fixed starting state makes failures repeatable, and the unsigned product wraps modulo
        // 2^32 by definition. The next line keeps the upper 24 bits, which a float holds exactly,
        // giving values from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) * (1.0f / 16777216.0f);
    };
    for (const ClosedMesh& mesh : meshes) {
        // Built once per mesh from the unplaced vertices and reused for the three placements; only
        // the query point and the rounding margin depend on the placement.
        const auto grid = turbid::build_turbid_containment(mesh.vertices.data(), mesh.triangles.data(), mesh.nt());
        for (const auto& m : placements) {
            const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                               double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                               double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
            // A mirrored placement turns the surface inside out and flips the sign of the winding
            // sum. This factor makes inside positive again.
            const int orientation = det < 0 ? -1 : 1;
            std::vector<float> corners;
            float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
            for (uint32_t i : mesh.triangles) {
                float w[3];
                turbid::place_turbid_point(m, &mesh.vertices[3 * i], w);
                // Each corner takes four floats, so a triangle takes 12; the loops over corners
                // below step by that number. Shared vertices are repeated for each triangle that
                // uses them.
                corners.insert(corners.end(), {w[0], w[1], w[2], 0.0f});
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::fmin(lo[a], w[a]);
                    hi[a] = std::fmax(hi[a], w[a]);
                }
            }
            // The inverse placement in double (cofactors).
            const double a = m[0], b = m[1], cc = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], k = m[10];
            const double inv[9] = {(e * k - f * h) / det, (cc * h - b * k) / det, (b * f - cc * e) / det,
                                   (f * g - d * k) / det, (a * k - cc * g) / det, (cc * d - a * f) / det,
                                   (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
            std::vector<Vec3f> points;
            for (int n = 0; n < 20000; ++n) {
                float p[3];
                // The range is the placed box widened by 5 percent on each side, from lo - 0.05 w
                // to hi + 0.05 w, so points beyond the box are tried too.
                for (int ax = 0; ax < 3; ++ax) p[ax] = lo[ax] - 0.05f * (hi[ax] - lo[ax]) + 1.1f * (hi[ax] - lo[ax]) * uniform();
                points.push_back(Vec3f{p[0], p[1], p[2]});
            }
            for (size_t t = 0; t < corners.size(); t += 12)
                for (float off : {-1e-3f, 1e-3f}) {
                    const Vec3f c0{corners[t], corners[t + 1], corners[t + 2]}, c1{corners[t + 4], corners[t + 5], corners[t + 6]},
                        c2{corners[t + 8], corners[t + 9], corners[t + 10]};
                    const Vec3f nrm = normalize(cross(c1 - c0, c2 - c0));
                    // Starts at the middle of the face and moves a thousandth of the box width
                    // along the normal. Both signs are tried, so the direction in which the normal
                    // points does not matter.
                    points.push_back((c0 + c1 + c2) / 3.0f + nrm * (off * (hi[0] - lo[0])));
                }
            size_t decided = 0;  // of the uniform points (those a hair off the faces may rightly go to the full test)
            for (size_t index = 0; index < points.size(); ++index) {
                const Vec3f& p = points[index];
                // The translation is removed in double before the inverse is applied. At offsets
                // like 5e4, float arithmetic would add rounding of its own and blur the
                // comparison.
                const double q[3] = {double(p.x) - m[3], double(p.y) - m[7], double(p.z) - m[11]};
                const double o[3] = {inv[0] * q[0] + inv[1] * q[1] + inv[2] * q[2],
                                     inv[3] * q[0] + inv[4] * q[1] + inv[5] * q[2],
                                     inv[6] * q[0] + inv[7] * q[1] + inv[8] * q[2]};
                // The inverse as 3x4 rows. The last column is zero because the translation has
                // already been taken out of q.
                double inv12[12] = {inv[0], inv[1], inv[2], 0, inv[3], inv[4], inv[5], 0, inv[6], inv[7], inv[8], 0};
                const int answer =
                    turbid::turbid_containment_query(*grid, o, turbid::turbid_placed_rounding(m, inv12, *grid));
                // A negative answer means that the grid cannot decide, which is allowed near the
                // surface. Only definite answers are held against the exact result, and the count
                // below keeps the grid from giving up too often.
                if (answer < 0) continue;
                // The uniform points were added first, so an index below 20000 picks them out.
                decided += index < 20000;
                double wind = 0.0;
                for (size_t t = 0; t < corners.size(); t += 12) {
                    double v[3][3];
                    for (int j = 0; j < 3; ++j)
                        for (int ax = 0; ax < 3; ++ax)
                            v[j][ax] = double(corners[t + 4 * j + ax]) - double(vec_component(p, ax));
                    auto dot3 = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
                    const double cr[3] = {v[1][1] * v[2][2] - v[1][2] * v[2][1], v[1][2] * v[2][0] - v[1][0] * v[2][2],
                                          v[1][0] * v[2][1] - v[1][1] * v[2][0]};
                    const double l0 = std::sqrt(dot3(v[0], v[0])), l1 = std::sqrt(dot3(v[1], v[1])),
                                 l2 = std::sqrt(dot3(v[2], v[2]));
                    // Adds the signed solid angle of one triangle as seen from the point. atan2
                    // keeps the right angle when the denominator turns negative, as it does for a
                    // triangle that fills more than half the view.
                    wind += 2.0 * std::atan2(dot3(v[0], cr), l0 * l1 * l2 + dot3(v[0], v[1]) * l2 +
                                                                 dot3(v[0], v[2]) * l1 + dot3(v[1], v[2]) * l0);
                }
                // Over a closed surface the sum is 4 pi inside and 0 outside, so 2 pi lies midway
                // and leaves wide room for rounding. The grid's answer 1 means inside.
                ASSERT_EQ(answer == 1, orientation * wind > 2.0 * M_PI)
                    << mesh.nt() << " triangles, point " << p.x << " " << p.y << " " << p.z << " object " << o[0] << " "
                    << o[1] << " " << o[2] << " wind " << wind;
            }
            // Far out, a float holds a 1 m crown to about 1/100 of its size: the points within that of a face go to the
            // full test.
            EXPECT_GE(decided, (m[3] > 1e4f ? 75 : 99) * 20000 / 100) << mesh.nt() << " triangles";
        }
    }
}
