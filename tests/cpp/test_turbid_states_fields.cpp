// TurbidState and TurbidField core on the CPU lane: numeric fixtures computed from their formulas (orientation
// bins, Morton codes, cell keys, budgets, aggregation and weighted reduction, Planck), tokens and revisions,
// lookups and fallbacks, and the end-to-end thermal image of a crown from a field against the direct temperature.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/backward_driver.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "cpu/turbid_collision_source.hpp"
#include "scene/transport_records.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_parallel_scan.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid_box_fixtures.hpp"
#include "turbid_sample_sets.hpp"

using namespace vexa;
using namespace vexa::turbid;
using vexa::test::boxes;
using vexa::test::LatticeSampler;
using vexa::test::state_input;

namespace {

// Returns the message of an exception of type E thrown by `f`, so a test can compare the exact
// text. An exception of another type is not caught here and fails the test. When nothing is thrown
// the placeholder comes back, which matches no expected message.
template <class E, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// Works on a copy of the scene's registry and hands it over in one commit at the end, so a step
// that throws leaves the scene as it was. The relations are cleared and synthesized again over the
// staged domains, then checked for owner coverage, before the commit. Domains committed earlier
// stay, because the id list is read from the whole staged registry.
uint64_t commit_domain(embree::EmbreeSceneManager& s, const OwnedTurbidDomainDescription& d,
                       const LatticeSampler& sampler = {}) {
    TurbidDomainRegistry staged = s.turbid_registry;
    const uint64_t id = upsert_turbid_domain(staged, d.view, sampler).domain_id;
    std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
    retain_batch_turbid_domains(staged, ids);
    staged.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(staged);
    check_turbid_owner_coverage(staged);
    s.commit_turbid_domains(staged, ids);
    return id;
}

// The domain has to be committed first, since its record is looked up in the scene's registry.
// Building on a copy means a refused state changes nothing in the scene. A commit with changed
// values also drops fields built from the previous state, so tokens of such fields must not be
// used afterwards.
TurbidStateToken commit_state(embree::EmbreeSceneManager& s, uint64_t domain, TurbidStateInput in) {
    TurbidStateTable staged = s.turbid_states;
    const TurbidStateToken t =
        build_turbid_state(staged, lookup_turbid_domain_handle(s.turbid_registry, domain), std::move(in));
    s.commit_turbid_state(staged);
    return t;
}

// Fills all three channel slots with the same channel, so source, direct and diffuse need no
// separate data in most tests. The state must be the one now resident in the scene. The last
// argument of the build is false for the host build, which fills the cells; the default budget of
// 2^24 bytes is ample for the small fixtures here.
TurbidFieldToken commit_field(embree::EmbreeSceneManager& s, const TurbidStateToken& st, uint64_t budget = 1u << 24,
                              uint8_t channel = kTurbidTemperature) {
    TurbidFieldTable staged = s.turbid_fields;
    const uint8_t ch[3] = {channel, channel, channel};
    const TurbidFieldToken t = build_turbid_field(staged, s.turbid_registry, s.turbid_states, st, ch, budget, false);
    s.commit_turbid_field(staged);
    return t;
}

}  // namespace

// Each normal is checked twice: the formula is evaluated here in double and must give the bin
// written by hand, then the library must give that bin too. An error in the table therefore shows
// up separately from an error in the library.
TEST(TurbidFieldOctree, OrientationBinsMortonCodesAndCellKeys) {
    // theta bin = floor(acos(z) / (pi/2) * 4), phi bin = floor(atan2(y, x) mod 2pi / 2pi * 8).
    struct Case {
        // The normals need not have unit length. For {0, 0.1, -1} the flip gives {0, -0.1, 1}:
        // theta is about 0.0997, so its bin is floor(0.25) = 0, and phi is 3pi/2, so its bin is 6
        // and the result is 0 * 8 + 6 = 6.
        float n[3];
        uint32_t bin;
    } cases[] = {{{0, 0, 1}, 0},  {{0, 0, 2}, 0},   {{1, 0, 0}, 24}, {{0, 0.1f, -1}, 6},
                 {{0, 1, 1}, 2 * 8 + 2}, {{-1, -1, -1}, 2 * 8 + 1}, {{0.3f, -0.1f, 0.2f}, 2 * 8 + 7}};
    for (const Case& c : cases) {
        double x = c.n[0], y = c.n[1], z = c.n[2];
        // A normal pointing down is replaced by its opposite, so both faces of a leaf share one
        // bin and theta stays within 0 to pi/2. This has to happen before phi is taken, because x
        // and y change sign as well.
        if (z < 0) x = -x, y = -y, z = -z;
        const double th = std::acos(z / std::sqrt(x * x + y * y + z * z));
        double ph = std::atan2(y, x);
        // atan2 returns values from -pi to pi, while the bins count from 0 to 2pi.
        if (ph < 0) ph += 2 * M_PI;
        // The clamps keep the closed upper ends in the table. A horizontal normal has theta =
        // pi/2, which scales to 4 and would open a fifth row; the clamp puts it in row 3, hence
        // bin 24 for {1, 0, 0}.
        const uint32_t expected = std::min(3u, uint32_t(th / (M_PI / 2) * 4)) * 8 + std::min(7u, uint32_t(ph / (2 * M_PI) * 8));
        EXPECT_EQ(expected, c.bin);
        EXPECT_EQ(turbid_field_orientation_bin(c.n), c.bin);
    }
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(error_text<std::invalid_argument>([&] { turbid_field_orientation_bin(zero); }),
              "Turbid field lookup normal is zero");
    {
        // A pool sample without an orientation (the domain's checks refuse one; the build does not rely on them)
        // has no bin: the build refuses it instead of summing into a bin past the table.
        embree::EmbreeSceneManager s;
        const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 0, 1, 1, 1}}, 4, 2));
        const TurbidStateToken st = commit_state(s, d, state_input(4, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
        // A copy of the record, so that zeroing one normal below leaves the committed domain
        // intact.
        TurbidDomainRecord rec = lookup_turbid_domain_handle(s.turbid_registry, d);
        std::fill(rec.pool.samples[1].normal, rec.pool.samples[1].normal + 3, 0.0f);
        // The stages of the build are run by hand on the altered record. Budget, owners and owner
        // bounds are filled in before the topology stage, so the zero normal is the one thing left
        // to refuse.
        TurbidField f = init_turbid_field();
        f.memory_budget = 1u << 24;
        f.owners = rec.pool.sample_owners;
        compute_turbid_field_owner_bounds(f, rec, s.turbid_registry.relations);
        EXPECT_EQ(error_text<std::invalid_argument>(
                      [&] { build_turbid_field_topology(f, rec, s.turbid_states.states.at(st.state_id), true); }),
                  "Turbid field lookup normal is zero");
    }

    TurbidFieldBounds b;
    for (int a = 0; a < 3; ++a) b.min[a] = -2.0f, b.max[a] = 2.0f;
    // q = floor((p - min) / (max - min) * 1024) per axis; level i takes bit 9 - i of x, y, z as x + 2y + 4z.
    const float p[3] = {1.5f, -1.0f, 0.1f};  // q = 896, 256, 537
    // The bounds span 4 units, so for x the value is (1.5 + 2) / 4 * 1024 = 896, and for z it is
    // 2.1 / 4 * 1024 = 537.6, rounded down to 537.
    const uint32_t q[3] = {896, 256, 537};
    uint64_t code = 0;
    // Level 0 reads bit 9 of 896, 256 and 537, which is 1, 0, 1 for x, y, z and gives 0b101 = 5.
    // Level 1 reads bit 8, which is 1, 1, 0 and gives 0b011, so the code becomes 5 * 8 + 3 = 43.
    // Each pass compares the library's code at depth i + 1 with the prefix built so far.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t s = 9 - i;
        code = (code << 3) | (((q[2] >> s) & 1) << 2) | (((q[1] >> s) & 1) << 1) | ((q[0] >> s) & 1);
        EXPECT_EQ(turbid_field_morton_code(p, b, i + 1), code) << i;
    }
    EXPECT_EQ(turbid_field_morton_code(p, b, 1), 0b101u);  // x upper half, y lower, z upper
    // Depth 0 is the root, which has no path and so code 0 for a point anywhere in the bounds.
    EXPECT_EQ(turbid_field_morton_code(p, b, 0), 0u);
    const float top[3] = {2.0f, 2.0f, 2.0f};  // the maximum bound stays in the last cell
    // At the maximum the scaled value is 1024, one past the ten-bit range. It has to be held at
    // 1023, which sets all ten bits on each axis and so all 30 bits of the code.
    EXPECT_EQ(turbid_field_morton_code(top, b, 10), (uint64_t{1} << 30) - 1);
    EXPECT_EQ(turbid_field_cell_key(0, 0), 0u);
    // The depth sits in the low bits and the code is shifted by 36 - 3 * depth, which gives 33
    // here and 30 for depth 2. The digit of the first level thus lands in bits 33 to 35 in both
    // cases, and cells of different depth with the same path digits still differ in their depth
    // bits.
    EXPECT_EQ(turbid_field_cell_key(0b101, 1), 1u | (0b101ull << 33));
    EXPECT_EQ(turbid_field_cell_key(0b101110, 2), 2u | (0b101110ull << 30));
}

TEST(TurbidFieldOctree, ResidentBytesAndBudgets) {
    EXPECT_EQ(turbid_field_resident_bytes(1, 1), 1576u + 24 + 24 + 16);  // 1640
    // A cell takes 1576 bytes and an owner two entries of 24 bytes. The offset table has one entry
    // more than there are owners, hence 4 * 8 for three owners. The total is 11032 + 72 + 72 + 32
    // = 11208.
    EXPECT_EQ(turbid_field_resident_bytes(7, 3), 7u * 1576 + 3 * 24 + 3 * 24 + 4 * 8);
    // About 1.8e16 cells of 1576 bytes exceed 2^64. The product must be refused, because a wrapped
    // size would look small enough for a budget.
    EXPECT_EQ(error_text<std::overflow_error>([] { turbid_field_resident_bytes(~0ull / 1000, 1); }),
              "Turbid field cell byte overflow");

    embree::EmbreeSceneManager s;
    // One owner of 8 samples: at most the leaf cap 8 fits one root in 1640 bytes, not in 1639.
    const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 0, 1, 1, 1}}, 8, 8));
    const TurbidStateToken st = commit_state(s, d, state_input(8, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
    // The budget is inclusive: a field of exactly 1640 bytes is accepted, and one byte less fails
    // on the next line.
    EXPECT_EQ(commit_field(s, st, 1640).field_revision, 1u);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st, 1639); }),
              "Turbid field memory budget cannot hold mandatory roots");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st, 0); }),
              "Turbid field memory budget must be positive");

    // Above the cap the split needs more cells than one root's budget.
    const uint64_t d2 = commit_domain(s, boxes(2, {{0, 0, 0, 1, 1, 1}}, 8, 2));
    const TurbidStateToken st2 = commit_state(s, d2, state_input(8, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st2, 1640); }),
              "Turbid field memory budget cannot satisfy leaf sample cap");
    // Two owners, room for three cells: the first owner's split into two children takes the second root's place.
    LatticeSampler clustered;
    clustered.positions = {{0.1f, 0.1f, 0.1f}, {0.9f, 0.9f, 0.9f}};
    // Both samples of a box lie in opposite octants and the cap is 1, so each owner needs a root
    // and two children, six cells in all.
    const uint64_t d3 = commit_domain(s, boxes(3, {{0, 0, 0, 1, 1, 1}, {2, 0, 0, 3, 1, 1}}, 2, 1), clustered);
    const TurbidStateToken st3 = commit_state(s, d3, state_input(4, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
    // Three cells and two owners come to 4728 + 48 + 48 + 24 = 4848 bytes. That covers the two
    // mandatory roots, so the refusal comes from a later cell and carries a different text.
    const uint64_t two = turbid_field_resident_bytes(3, 2);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st3, two); }),
              "Turbid field memory budget cannot hold the next cell");
    // Samples closer than 1/1024 of the extent never separate.
    LatticeSampler tight;
    // Across the unit box 0.5 and 0.5001 both scale to 512 of 1024 on each axis, so the two
    // samples share a child at every one of the ten levels. The default budget is used so that
    // depth, not memory, is what stops the build.
    tight.positions = {{0.5f, 0.5f, 0.5f}, {0.5001f, 0.5001f, 0.5001f}};
    const uint64_t d4 = commit_domain(s, boxes(4, {{0, 0, 0, 1, 1, 1}}, 2, 1), tight);
    const TurbidStateToken st4 = commit_state(s, d4, state_input(2, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st4); }),
              "Turbid field depth cannot satisfy its leaf sample cap");
    // The 4 x 8 layout is required.
    const uint64_t d5 = commit_domain(s, boxes(5, {{0, 0, 0, 1, 1, 1}}, 4, 64, 2));
    const TurbidStateToken st5 = commit_state(s, d5, state_input(4, 0.5f, 0, [](int, uint64_t, bool) { return 1.0f; }));
    EXPECT_EQ(error_text<std::invalid_argument>([&] { commit_field(s, st5); }),
              "Task 7 TurbidField requires the default 4 x 8 orientation layout");
    // The layout is checked for a device build as well, which is selected by the final `true`. A
    // staged copy is used so that the scene's own table keeps its fields.
    TurbidFieldTable staged = s.turbid_fields;
    const uint8_t ch[3] = {6, 6, 6};
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { build_turbid_field(staged, s.turbid_registry, s.turbid_states, st5, ch, 1 << 20, true); }),
              "Task 7 TurbidField requires the default 4 x 8 orientation layout");
    // With a supported layout the device build returns a token at once, but its field holds no
    // cells; the topology source marks the work as pending. Code that reads cells must not assume
    // that a field with a token has any.
    const TurbidFieldToken dev = build_turbid_field(staged, s.turbid_registry, s.turbid_states, st, ch, 1 << 20, true);
    EXPECT_TRUE(staged.fields.at(dev.field_id).cells.empty());
    EXPECT_EQ(staged.fields.at(dev.field_id).topology_source, "vulkan.slang.pending");
}

TEST(TurbidAggregation, FixturesFromTheFormulas) {
    // Weights 1 and 3, p_sun 0.5, sunlit 2 and 6, shaded 0 and 4 (the aggregation's own example).
    embree::EmbreeSceneManager s;
    const std::vector<float> w = {1.0f, 3.0f}, sun = {2.0f, 6.0f}, shade = {0.0f, 4.0f};
    LatticeSampler two;
    two.positions = {{0.2f, 0.2f, 0.2f}, {0.7f, 0.7f, 0.7f}};
    uint64_t d = 0;
    {
        // Weights 1 and 1.5 come from the lattice; set 1 and 3 on the committed pool through a fresh upsert.
        struct Weighted {
            // Wraps the lattice sampler and replaces the weights it produced, keeping positions
            // and normals. `w` needs at least as many entries as the sampler yields, because it is
            // indexed by sample.
            LatticeSampler base;
            std::vector<float> w;
            TurbidSampleSet operator()(const TurbidDomainDescriptionView& v) const {
                TurbidSampleSet s = base(v);
                for (size_t i = 0; i < s.samples.size(); ++i) s.samples[i].weight = w[i];
                return s;
            }
        };
        // The registry steps are written out here because `commit_domain` takes a plain lattice
        // sampler. With one domain in the scene, its id alone is the full list to commit.
        TurbidDomainRegistry staged = s.turbid_registry;
        d = upsert_turbid_domain(staged, boxes(1, {{0, 0, 0, 1, 1, 1}}, 2).view, Weighted{two, w}).domain_id;
        synthesize_turbid_relations(staged);
        s.commit_turbid_domains(staged, {d});
    }
    // The callback receives the field index, the sample index and whether the sunlit side is asked
    // for. Fields other than temperature are zero.
    const TurbidStateToken t = commit_state(s, d, state_input(2, 0.5f, 0, [&](int k, uint64_t j, bool lit) {
                                                return k == kTurbidTemperature ? (lit ? sun[j] : shade[j]) : 0.0f;
                                            }));
    const auto groups = aggregate_turbid_state_host(s.turbid_states, t, s.turbid_registry, {kTurbidTemperature});
    ASSERT_EQ(groups.size(), 1u);
    // The accumulators hold total weight, sunlit share, mean, sunlit part, shaded part and second
    // moment. The weights are summed in a pass of their own, since each share a = w / A needs the
    // total first.
    double A = 0, M = 0, S = 0, H = 0, Q = 0, P = 0;
    for (int j = 0; j < 2; ++j) A += w[j];
    for (int j = 0; j < 2; ++j) {
        // The shares are 0.25 and 0.75. The mean is 0.25 * 1 + 0.75 * 5 = 4, the sunlit part 0.25
        // + 2.25 = 2.5, the shaded part 1.5, and the second moment 0.25 * 2 + 0.75 * 26 = 20.
        const double a = w[j] / A;
        P += a * 0.5;
        M += a * (0.5 * sun[j] + 0.5 * shade[j]);
        S += a * 0.5 * sun[j];
        H += a * 0.5 * shade[j];
        Q += a * (0.5 * sun[j] * sun[j] + 0.5 * shade[j] * shade[j]);
    }
    const TurbidAggregationGroup& g = groups[0];
    EXPECT_DOUBLE_EQ(g.leaf_area, A);
    EXPECT_EQ(g.support, 2u);
    EXPECT_EQ(g.converged, 2u);
    EXPECT_DOUBLE_EQ(g.p_sun, P);
    EXPECT_DOUBLE_EQ(g.fields[0].mean, M);
    // The sunlit and shaded means are conditional: each partial sum is divided by its own share of
    // the leaf area, 2.5 / 0.5 = 5 and 1.5 / 0.5 = 3.
    EXPECT_DOUBLE_EQ(g.fields[0].sunlit_mean, S / P);
    EXPECT_DOUBLE_EQ(g.fields[0].shaded_mean, H / (1 - P));
    EXPECT_DOUBLE_EQ(g.fields[0].second_moment, Q);
    EXPECT_DOUBLE_EQ(g.fields[0].variance, Q - M * M);
    EXPECT_DOUBLE_EQ(M, 4.0);  // and the published values of that example
    EXPECT_DOUBLE_EQ(S / P, 5.0);
    EXPECT_DOUBLE_EQ(H / (1 - P), 3.0);
    EXPECT_DOUBLE_EQ(Q, 20.0);

    // All-sunlit and all-shaded groups.
    for (float p : {0.0f, 1.0f}) {
        // Committing the state with another sunlit fraction replaces the earlier one of this
        // domain, so `t` is no longer current after the first pass.
        const TurbidStateToken tp = commit_state(s, d, state_input(2, p, 0, [&](int, uint64_t j, bool lit) {
                                                     return lit ? sun[j] : shade[j];
                                                 }));
        const auto gp = aggregate_turbid_state_host(s.turbid_states, tp, s.turbid_registry, {kTurbidApar})[0];
        EXPECT_DOUBLE_EQ(gp.p_sun, p);
        // The side that has no leaf area must report 0. Dividing its empty sum by its zero share
        // would give NaN, which no comparison here accepts. The other side then carries the whole
        // mean.
        EXPECT_DOUBLE_EQ(p == 0 ? gp.fields[0].sunlit_mean : gp.fields[0].shaded_mean, 0.0);
        EXPECT_DOUBLE_EQ(p == 0 ? gp.fields[0].shaded_mean : gp.fields[0].sunlit_mean, gp.fields[0].mean);
    }
    // The token `t` is stale by now, yet the expected text speaks of the fields, so an empty field
    // list has to be refused before the token is looked up.
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { aggregate_turbid_state_host(s.turbid_states, t, s.turbid_registry, {}); }),
              "Turbid aggregation fields cannot be empty");

    // Weighted reduction: mean = sum w v / W, second moment = sum w v^2 / W.
    const TurbidFieldMoments r = weighted_turbid_reduction({1, 3}, {1, 1});
    EXPECT_DOUBLE_EQ(r.mean, 2.0);
    EXPECT_DOUBLE_EQ(r.second_moment, 5.0);
    EXPECT_DOUBLE_EQ(r.variance, 1.0);
    const TurbidFieldMoments r4 = weighted_turbid_reduction({1, 2, 3, 4}, {1, 1, 1, 1});
    EXPECT_DOUBLE_EQ(r4.mean, 2.5);
    EXPECT_DOUBLE_EQ(r4.second_moment, 7.5);
    EXPECT_DOUBLE_EQ(r4.variance, 1.25);
    // A zero weight is refused even though the sum of the weights would still be positive.
    EXPECT_EQ(error_text<std::invalid_argument>([] { weighted_turbid_reduction({1, 2}, {1, 0}); }),
              "weighted Turbid reduction input must be finite and positive");
    // Two empty lists have equal sizes but are refused with the size message, so the division by a
    // zero total is never reached.
    EXPECT_EQ(error_text<std::invalid_argument>([] { weighted_turbid_reduction({}, {}); }),
              "weighted Turbid reduction requires equally-sized values/weights");
}

TEST(TurbidAggregation, PlanWeightsMustBeNormalised) {
    TurbidAggregationPlan p;
    p.token = TurbidStateToken{1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    p.sampling_revision = 1;
    p.source_sample_count = 2;
    const TurbidAggregationGroupId g[1] = {{1, 2}};
    // Offsets have one entry more than there are groups: group 0 covers the sample indices from 0
    // up to, but not including, 2.
    const uint64_t off[2] = {0, 2};
    const uint32_t idx[2] = {0, 1};
    // The sum is 1 + 2^-19, about 1.9e-6 too large. That is far more than float rounding explains
    // and must be refused.
    float w[2] = {0.5f, 0.5f + std::ldexp(1.0f, -19)};
    // The plan stores pointers to these local arrays and owns none of them, so they have to
    // outlive each validation.
    p.groups = g;
    p.group_count = 1;
    p.group_offsets = off;
    p.group_offset_count = 2;
    p.sample_indices = idx;
    p.sample_index_count = 2;
    p.normalized_weights = w;
    p.weight_count = 2;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { validate_turbid_aggregation_plan(p); }),
              "Turbid aggregation leaf-area weights must be normalized");
    // The plan sees these new values through its pointer. One third and two thirds rounded to
    // float add up to about 1 + 3e-8, so the check has to allow rounding of that size.
    w[0] = static_cast<float>(1.0 / 3.0);
    w[1] = static_cast<float>(2.0 / 3.0);
    EXPECT_NO_THROW(validate_turbid_aggregation_plan(p));
}

TEST(TurbidStateTable, TokensRevisionsAndStaleness) {
    embree::EmbreeSceneManager s;
    const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 0, 1, 1, 1}}, 6));
    // Sample j holds t + j on the shaded side and one more on the sunlit side, in field 6 alone.
    // Changing `t` is enough to make a state with different content.
    auto values = [](float t) {
        return state_input(6, 0.25f, 0, [t](int k, uint64_t j, bool lit) { return k == 6 ? t + j + lit : 0.0f; });
    };
    const TurbidStateToken a = commit_state(s, d, values(290));
    EXPECT_EQ(a.state_revision, 1u);
    // Committing identical content returns the same token. The commit is counted, but no new
    // generation is made, which the two counters below tell apart.
    EXPECT_TRUE(turbid_state_tokens_equal(commit_state(s, d, values(290)), a));
    EXPECT_EQ(s.turbid_state_counters.generation_count, 1u);
    EXPECT_EQ(s.turbid_state_counters.commit_count, 2u);
    const TurbidStateToken b = commit_state(s, d, values(291));
    // Changed values in an unchanged domain keep the state's identity and raise its revision, so
    // the older token `a` stops resolving.
    EXPECT_EQ(b.state_id, a.state_id);
    EXPECT_EQ(b.state_revision, 2u);
    const std::string stale = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";
    EXPECT_EQ(error_text<std::invalid_argument>([&] { lookup_turbid_state_token(s.turbid_states, a, s.turbid_registry); }),
              stale);
    // A field of the state, then a domain rebuild with new revisions: state and field leave, a new identity follows.
    const TurbidFieldToken f = commit_field(s, b);
    OwnedTurbidDomainDescription rebuilt = boxes(1, {{0, 0, 0, 1, 1, 1}}, 6);
    // A different transport revision makes this a new version of the same domain id, although the
    // geometry is the same. State and field both depend on the domain and must not survive it.
    rebuilt.view.transport_revision = 2;
    commit_domain(s, rebuilt);
    EXPECT_TRUE(s.turbid_states.states.empty());
    EXPECT_TRUE(s.turbid_fields.fields.empty());
    EXPECT_EQ(error_text<std::invalid_argument>([&] { lookup_turbid_state_token(s.turbid_states, b, s.turbid_registry); }),
              stale);
    const TurbidStateToken c = commit_state(s, d, values(291));
    // The new state gets a fresh identity and its revision starts again at 1. If the old id were
    // used again, a token from before the rebuild could match by id and revision.
    EXPECT_NE(c.state_id, b.state_id);
    EXPECT_EQ(c.state_revision, 1u);
    EXPECT_EQ(c.transport_revision, 2u);
    const TurbidFieldToken g = commit_field(s, c);
    EXPECT_NE(g.field_id, f.field_id);
    EXPECT_EQ(g.field_revision, 1u);

    // Consistency against a drifted pool names the first differing item.
    TurbidDomainRecord record = lookup_turbid_domain_handle(s.turbid_registry, d);
    // The record is a copy moved on to revision 3, while the state still carries 2. The registry
    // itself stays consistent.
    record.description.view.transport_revision = 3;
    EXPECT_EQ(error_text<std::invalid_argument>(
                  [&] { check_turbid_state_consistency(s.turbid_states.states.at(c.state_id), record); }),
              "transport revision mismatch");
    // This state also disagrees with the record about the transport revision, yet the expected
    // text is the one for the device. That check therefore has to come before the revisions are
    // compared.
    TurbidState device = s.turbid_states.states.at(c.state_id);
    device.device_authoritative = true;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { check_turbid_state_consistency(device, record); }),
              "unsupported device TurbidState workflow stage");
}

TEST(TurbidFieldLookup, OwnCellsFallbacksAndAmbiguity) {
    embree::EmbreeSceneManager s;
    // Two overlapping boxes of one domain, leaf cap 4 so that the owners split.
    const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 0, 2, 2, 2}, {1, 0, 0, 3, 2, 2}}, 32, 4));
    // Temperatures cycle through 280 to 286 with the sample index and are 1 K higher when sunlit,
    // so the integral at the end of the test can be worked out from the index alone.
    const TurbidStateToken st = commit_state(s, d, state_input(64, 0.5f, 0, [](int k, uint64_t j, bool lit) {
                                                 return k == 6 ? 280.0f + static_cast<float>(j % 7) + (lit ? 1.0f : 0.0f) : 0.0f;
                                             }));
    const TurbidFieldToken ft = commit_field(s, st);
    // Both references point into the scene's tables. They stay usable because this test commits
    // nothing more after taking them.
    const TurbidField& f = s.turbid_fields.fields.at(ft.field_id);
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(s.turbid_registry, d);
    EXPECT_GT(f.cells.size(), 2u);
    // The cells of an owner lie together: owner o has the range from offset o to offset o + 1,
    // starting at 0 and ending at the cell count.
    EXPECT_EQ(f.owner_cell_offsets.front(), 0u);
    EXPECT_EQ(f.owner_cell_offsets.back(), f.cells.size());
    uint64_t checked = 0;
    for (uint64_t o = 0; o < 2; ++o)
        for (uint64_t a = rec.pool.owner_offsets[o]; a < rec.pool.owner_offsets[o + 1]; ++a) {
            const TurbidLeafAreaSample& x = rec.pool.samples[a];
            // The descent is limited to the cells and the bounds of the sample's own owner. In the
            // overlap of the two boxes a search by position alone could end in the other owner's
            // tree.
            const uint32_t cell = turbid_field_deepest_cell(f.cells.data(), f.owner_cell_offsets[o],
                                                            f.owner_cell_offsets[o + 1], x.position, f.owner_bounds[o]);
            EXPECT_TRUE(f.cells[cell].leaf);
            // Naming owner and medium is required here, since a sample with x between 1 and 2 can
            // lie in both boxes.
            const TurbidFieldOwnerSelector sel{s.turbid_registry.relations.owners[o].owner_id,
                                               s.turbid_registry.relations.owners[o].medium_id, kTurbidNone};
            const auto r = lookup_turbid_field_point(s.turbid_fields, ft, s.turbid_registry, s.turbid_states, x.position,
                                                     x.normal, kTurbidFieldSource, sel);
            EXPECT_EQ(r.matched_depth, f.cells[cell].depth);
            EXPECT_EQ(r.fallback_depth, r.matched_depth);  // its own sample populates its bin
            checked += 1;
        }
    EXPECT_EQ(checked, 64u);
    // With x = 1.5 the first point is in both boxes, so an empty selector cannot decide. The later
    // point with x = 0.5 is in the first box alone and needs no selector.
    const float both[3] = {1.5f, 1.0f, 1.0f}, up[3] = {0, 0, 1}, outside[3] = {5, 5, 5};
    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                  lookup_turbid_field_point(s.turbid_fields, ft, s.turbid_registry, s.turbid_states, both, up, 0, {});
              }),
              "Turbid field lookup is ambiguous without a stable owner/medium selector");
    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                  lookup_turbid_field_point(s.turbid_fields, ft, s.turbid_registry, s.turbid_states, outside, up, 0, {});
              }),
              "Turbid field lookup is outside every field owner");
    const float only_first[3] = {0.5f, 1.0f, 1.0f};
    EXPECT_NO_THROW(lookup_turbid_field_point(s.turbid_fields, ft, s.turbid_registry, s.turbid_states, only_first, up, 0, {}));
    const float corner[3] = {0, 0, 0};  // a part vertex counts as inside
    EXPECT_TRUE(point_in_turbid_part(s.turbid_registry.relations, s.turbid_registry.relations.parts[0], corner));

    // Every (leaf, bin) without weight falls back to an ancestor; the probe answers with a shallower depth.
    ASSERT_GT(f.ancestor_fallback_count, 0u);
    const auto probe = lookup_turbid_field_point(
        s.turbid_fields, ft, s.turbid_registry, s.turbid_states, f.fallback_probe_position, f.fallback_probe_normal, 0,
        TurbidFieldOwnerSelector{s.turbid_registry.relations.owners[f.cells[0].owner_index].owner_id,
                                 s.turbid_registry.relations.owners[f.cells[0].owner_index].medium_id, kTurbidNone});
    // The matched depth is that of the cell containing the point. The fallback depth is that of
    // the ancestor whose bin holds weight for the normal, so it has to be strictly smaller here.
    EXPECT_LT(probe.fallback_depth, probe.matched_depth);
    // The root's source sums integrate w x (p sunlit + (1 - p) shaded) over all samples.
    double integrated = 0;
    for (const TurbidLeafAreaSample& x : rec.pool.samples) {
        // The index comes from the address of `x`, so the loop has to bind by reference; a copy
        // would give a meaningless difference.
        const uint64_t j = &x - rec.pool.samples.data();
        // With p = 0.5 the sunlit extra of 1 K adds 0.5 on average. Sample 9, for example,
        // contributes its weight times 280 + 2 + 0.5 = 282.5.
        integrated += x.weight * (280.0 + j % 7 + 0.5);
    }
    EXPECT_NEAR(f.integrated_source, integrated, 1e-9 * integrated);
}

TEST(TurbidThermalSource, PlanckSpectraAndCollisionLookup) {
    // 2hc^2 / lambda^5 / (exp(hc / lambda k T) - 1), per nm.
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23, lam = 1e-5;
    const double expected = 2 * h * c * c / std::pow(lam, 5) / std::expm1(h * c / (lam * k * 300.0)) * 1e-9;
    EXPECT_NEAR(planck_spectral_radiance_f64(10000.0, 300.0), expected, 1e-12 * expected);
    // A rough value in plain digits checks the constants and units used here, which the comparison
    // above could not reveal if both sides shared the same slip.
    EXPECT_NEAR(expected, 0.00992, 0.0001);
    // At 500 nm and 10 K the exponent hc / (lambda k T) is about 2878, far beyond what exp can
    // represent in double. The result has to be exactly zero, not NaN or infinity.
    EXPECT_EQ(planck_spectral_radiance_f64(500.0, 10.0), 0.0);

    embree::EmbreeSceneManager s;
    const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 0, 1, 1, 1}}, 16, 4));
    const TurbidStateToken st = commit_state(s, d, state_input(16, 0.25f, kTurbidStageEnergyBalance,
                                                               [](int k, uint64_t, bool lit) {
                                                                   return k == 6 ? (lit ? 310.0f : 290.0f) : 0.0f;
                                                               }));
    const TurbidFieldToken ft = commit_field(s, st);
    TurbidFieldTable staged = s.turbid_fields;
    // The spectrum is set on a staged copy after the field exists, then committed again. One
    // emissivity is given for two wavelengths, and the loop below expects 0.9 in both bands.
    set_turbid_field_thermal_spectrum(staged, ft.field_id, s.turbid_registry, s.turbid_states, {8000.0f, 10000.0f}, {0.9f});
    s.commit_turbid_field(staged);
    const int32_t inst = s.turbid_registry.relations.parts[0].backend_instance_id;
    const Vec3f q{0.3f, 0.4f, 0.5f}, up{0, 0, 1};
    for (uint64_t b = 0; b < 2; ++b) {
        const double lam_nm = b == 0 ? 8000.0 : 10000.0;
        // Planck's law is applied to the sunlit and shaded temperatures separately and the results
        // are mixed by 0.25 and 0.75. Taking the law of the mean temperature, 295 K, would give a
        // different value, because it is not linear.
        const double e = 0.9 * (0.25 * planck_spectral_radiance_f64(lam_nm, 310.0) +
                                0.75 * planck_spectral_radiance_f64(lam_nm, 290.0));
        const float v = embree::lookup_turbid_collision_source(s.turbid_fields, s.turbid_registry, s.turbid_states, inst,
                                                               q, up, 1, b, b == 1);
        EXPECT_NEAR(v, e, 1e-6 * e);
    }
    // Bands 0 and 1 exist, so band 2 has to be refused instead of reading past the spectrum.
    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                  embree::lookup_turbid_collision_source(s.turbid_fields, s.turbid_registry, s.turbid_states, inst, q, up,
                                                         1, 2, false);
              }),
              "Turbid collision has no compatible resident spectral source");
    // The search itself reports an unmatched id by a null pointer and does not throw, so callers
    // have to test the result.
    EXPECT_EQ(embree::find_turbid_source_field(s.turbid_fields, s.turbid_registry, s.turbid_states, inst, 2), nullptr);
    EXPECT_EQ(embree::find_turbid_source_field(s.turbid_fields, s.turbid_registry, s.turbid_states, 99, 1), nullptr);
}

TEST(TurbidThermalSource, CrownImageFromFieldEqualsDirectTemperature) {
    // A box crown of black leaves with emissivity 0.95 at 300 K, seen from above without sun or sky: the image with
    // a thermal source field built from a uniform 300 K state equals the image with the temperature on the material.
    const float T = 300.0f, eps = 0.95f;
    embree::EmbreeSceneManager s;
    // The corners span 0 to 2 in x and y and 1 to 3 in z. The domain box committed further down
    // must cover the same volume, or the field would not describe this crown.
    const std::vector<Vec3f> v = {{0, 0, 1}, {2, 0, 1}, {0, 2, 1}, {2, 2, 1}, {0, 0, 3}, {2, 0, 3}, {0, 2, 3}, {2, 2, 3}};
    const std::vector<Int3> t = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 4, 6}, {0, 6, 2},
                                  {1, 3, 7}, {1, 7, 5}, {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3}};
    s.add_instance(s.add_mesh(v, {}, t, 0));
    s.set_num_bands(2);
    s.add_material(0, 0, {0.0f, 0.0f, T});
    s.upload_spectral_params({eps, eps, 0.0f, 0.0f});
    s.set_optical_turbid_media({1.5f}, {0}, {1}, {0.0f}, {0});
    s.set_emitter(0, Vec3f{0, 0, 1}, 2);
    s.set_sky(2);
    s.set_thermal_mode(true, {8000.0f, 11000.0f});
    SensorConfig sc;
    sc.type = kSensorOrthographic;
    sc.width = sc.height = 12;
    sc.ortho_width = sc.ortho_height = 3.0f;
    // The last column places the camera at (1, 1, 5), above the centre of the crown. The window is
    // 3 units wide and the crown 2, so pixels at the rim look past it.
    const float m[16] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1};  // looks along -z
    for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = m[i];
    s.set_sensor(sc);
    s.build();
    OpticalOutputs out;
    // The tolerances below are built from the standard errors, so both renders have to return
    // them.
    out.standard_error = true;
    // This render has to come before the domain and its field are committed, while the temperature
    // on the material is the only source. The later renders use the same arguments.
    const auto direct = embree::optical_backward_cpu(s, 32, 6, 3, 4, {}, out);

    const uint64_t d = commit_domain(s, boxes(1, {{0, 0, 1, 2, 2, 3}}, 256, 16));
    // The mesh added above is instance 0. The part has to refer to it, since the tracer finds the
    // source field through the instance that was hit.
    ASSERT_EQ(s.turbid_registry.relations.parts[0].backend_instance_id, 0);
    const TurbidStateToken st = commit_state(s, d, state_input(256, 0.5f, kTurbidStageEnergyBalance,
                                                               [&](int k, uint64_t, bool) { return k == 6 ? T : 0.0f; }));
    const TurbidFieldToken ft = commit_field(s, st);
    TurbidFieldTable staged = s.turbid_fields;
    set_turbid_field_thermal_spectrum(staged, ft.field_id, s.turbid_registry, s.turbid_states, {8000.0f, 11000.0f}, {eps});
    s.commit_turbid_field(staged);
    const auto field = embree::optical_backward_cpu(s, 32, 6, 3, 4, {}, out);

    ASSERT_EQ(direct.radiance.size(), field.radiance.size());
    double sum_d = 0, sum_f = 0, var = 0;
    for (size_t i = 0; i < direct.radiance.size(); ++i) {
        sum_d += direct.radiance[i];
        sum_f += field.radiance[i];
        // The variances of both images are summed over all pixels and bands, because independent
        // errors add in squares. The square root then bounds the difference of the two totals.
        var += double(direct.standard_error[i]) * direct.standard_error[i] + double(field.standard_error[i]) * field.standard_error[i];
        // Per pixel within 4 standard errors of the difference (plus float rounding of the two Planck forms).
        const double se = std::sqrt(double(direct.standard_error[i]) * direct.standard_error[i] +
                                    double(field.standard_error[i]) * field.standard_error[i]);
        EXPECT_NEAR(direct.radiance[i], field.radiance[i], 4 * se + 1e-5 * std::fabs(direct.radiance[i])) << i;
    }
    // Two black images would agree perfectly, so the total must be positive for the comparison to
    // mean something.
    EXPECT_GT(sum_d, 0.0);
    EXPECT_NEAR(sum_f, sum_d, 4 * std::sqrt(var) + 1e-5 * sum_d);

    // The field is what the tracer reads: a 310 K state scales each band by the Planck ratio (no sky, no sun).
    const TurbidStateToken warm = commit_state(s, d, state_input(256, 0.5f, kTurbidStageEnergyBalance,
                                                                 [&](int k, uint64_t, bool) { return k == 6 ? 310.0f : 0.0f; }));
    EXPECT_TRUE(s.turbid_fields.fields.empty());  // the state commit pruned the field of the old state
    const TurbidFieldToken fw = commit_field(s, warm);
    // `staged` still holds the earlier field and has to be taken again from the scene, after the
    // warm field was committed.
    staged = s.turbid_fields;
    set_turbid_field_thermal_spectrum(staged, fw.field_id, s.turbid_registry, s.turbid_states, {8000.0f, 11000.0f}, {eps});
    s.commit_turbid_field(staged);
    const auto hot = embree::optical_backward_cpu(s, 32, 6, 3, 4, {}, out);
    for (int b = 0; b < 2; ++b) {
        double a = 0, h = 0;
        // Radiance is interleaved by band, so a step of 2 starting at b collects one band over all
        // pixels.
        for (size_t i = static_cast<size_t>(b); i < hot.radiance.size(); i += 2) a += field.radiance[i], h += hot.radiance[i];
        const double lam = b == 0 ? 8000.0 : 11000.0;
        // The expected ratios are about 1.21 at 8000 nm and 1.15 at 11000 nm. The material still
        // says 300 K, so a tracer that read it would give a ratio of 1.
        EXPECT_NEAR(h / a, planck_spectral_radiance_f64(lam, 310.0) / planck_spectral_radiance_f64(lam, 300.0), 1e-4) << b;
    }
}

namespace {

// Runs `f` once per thread count, restoring the caller's count.
template <class F>
void for_thread_counts(F&& f) {
    // The thread count is global to the process, so it is saved first and set back after the last
    // run.
    const int saved = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        // Names the thread count in each failure message. An ASSERT inside `f` leaves only that
        // call, so the remaining counts are still run.
        SCOPED_TRACE("threads " + std::to_string(threads));
        f();
    }
    omp_set_num_threads(saved);
}

}  // namespace

TEST(TurbidParallelScan, FirstMissingOrRepeatedIdIsTheInOrderOne) {
    const uint64_t none = kTurbidNone;
    // Serial reference: it walks the ids in order and returns the index of the first one that is
    // missing or was seen before, or the size when there is none. For {1, none, 2, 1} it returns
    // 1, and for {1, 2, 1, none} it returns 2, the position of the repeat and not of the original.
    auto in_order = [&](const std::vector<uint64_t>& ids) {
        std::set<uint64_t> seen;
        for (uint64_t i = 0; i < ids.size(); ++i)
            if (ids[i] == none || !seen.insert(ids[i]).second) return i;
        return static_cast<uint64_t>(ids.size());
    };
    std::vector<uint64_t> many_runs;  // 6000 descending singles: beyond the run shortcut
    for (uint64_t i = 6000; i > 0; --i) many_runs.push_back(i);
    std::vector<uint64_t> many_repeat = many_runs;
    // Position 4000 repeats the id at 10 and position 5000 the id at 20. The expected answer is
    // 4000, whichever part of the list a thread finishes first.
    many_repeat[4000] = many_repeat[10];
    many_repeat[5000] = many_repeat[20];
    std::vector<uint64_t> owners;  // owner-tagged increasing runs in descending owner order
    // Each owner contributes 300 increasing ids with its number in the upper 32 bits, so the ids
    // of different owners cannot collide. The 40 runs give 12000 ids.
    for (uint64_t o = 40; o > 0; --o)
        for (uint64_t k = 0; k < 300; ++k) owners.push_back((o << 32) | k);
    std::vector<uint64_t> owners_repeat = owners;
    // Index 9000 is the start of the 31st run and repeats the last id of the run before it, a
    // repeat across a run boundary. The next line adds one at 7000, which comes earlier and has to
    // win.
    owners_repeat[9000] = owners_repeat[8999];
    owners_repeat[7000] = owners_repeat[100];
    const std::vector<std::pair<const char*, std::vector<uint64_t>>> cases = {
        {"empty", {}},
        {"one", {7}},
        {"one missing", {none}},
        {"distinct", {1, 2, 3, 9, 4, 5}},
        {"missing then repeat", {1, none, 2, 1}},
        {"repeat then missing", {1, 2, 1, none}},
        {"two missing", {3, none, 4, none}},
        {"overlapping runs", {1, 5, 9, 10, 4, 5, 6}},
        {"adjacent runs", {5, 6, 7, 1, 2, 3, 8, 9}},
        {"later repeat of an earlier pair", {1, 2, 3, 4, 2, 3}},
        {"many runs", many_runs},
        {"many runs repeated", many_repeat},
        {"owner runs", owners},
        {"owner runs repeated", owners_repeat},
    };
    for_thread_counts([&] {
        for (const auto& [name, ids] : cases) {
            SCOPED_TRACE(name);
            EXPECT_EQ(first_missing_or_repeated_id(ids.data(), ids.size()), in_order(ids));
        }
    });
}

// Each case puts two faults into one state and names the one that has to be reported, namely the
// first when samples are read in order. Both memory layouts and each thread count must agree on
// it.
TEST(TurbidStateTable, SeveralStateFaultsReportTheFirstInOrder) {
    const uint64_t n = 6;
    std::vector<uint64_t> ids = {11, 12, 13, 14, 15, 16};
    std::vector<float> p_sun(n, 0.5f);
    std::vector<TurbidStateSample> lit(n), shade(n);
    // Every field of every sample starts at a valid value, so the only faults in a case are those
    // its `mutate` adds.
    for (uint64_t i = 0; i < n; ++i)
        for (int k = 0; k < kTurbidStateFieldCount; ++k) lit[i].values[k] = shade[i].values[k] = 1.0f;
    TurbidStateView base;
    base.token = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    base.sample_count = n;
    base.p_sun_count = base.sunlit_count = base.shaded_count = n;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint64_t>&, std::vector<float>&, std::vector<TurbidStateSample>&,
                           std::vector<TurbidStateSample>&)>
            mutate;
        const char* error;
    };
    const float nan = std::nanf("");
    // The lower sample index wins. Within one sample the cases require a bad id to come before bad
    // side values or a bad flag, p_sun before the sides, and the sunlit side before the shaded
    // one.
    const std::vector<Case> cases = {
        {"p_sun before later dup", [&](auto& id, auto& p, auto&, auto&) { p[2] = nan; id[4] = id[3]; },
         "p_sun contains a non-finite value"},
        {"dup before later p_sun", [&](auto& id, auto& p, auto&, auto&) { id[1] = id[0]; p[2] = nan; },
         "duplicate or missing stable state sample id"},
        {"dup of a bad sample", [&](auto& id, auto&, auto& l, auto&) { id[3] = id[0]; l[3].values[6] = nan; },
         "duplicate or missing stable state sample id"},
        {"p_sun range before own sides", [&](auto&, auto& p, auto& l, auto&) { p[2] = 2.0f; l[2].values[0] = nan; },
         "p_sun must be within [0, 1]"},
        {"shaded before later sunlit", [&](auto&, auto&, auto& l, auto& s) { s[1].values[6] = nan; l[2].values[7] = nan; },
         "temperature contains a non-finite value"},
        {"sunlit before own shaded", [&](auto&, auto&, auto& l, auto& s) { l[2].values[7] = nan; s[2].values[6] = nan; },
         "An contains a non-finite value"},
        {"missing last", [&](auto& id, auto&, auto&, auto& s) { id[5] = kTurbidNone; s[5].converged = 2; },
         "duplicate or missing stable state sample id"},
        {"flag before later missing", [&](auto& id, auto&, auto&, auto& s) { s[4].converged = 2; id[5] = kTurbidNone; },
         "Turbid convergence flag must be zero or one"},
    };
    for_thread_counts([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case changes its own copies, so one case cannot leak into the next. The view
            // only points at them, so they have to live until both validations are done.
            auto id = ids;
            auto p = p_sun;
            auto l = lit, sh = shade;
            c.mutate(id, p, l, sh);
            TurbidStateView v = base;
            v.sample_ids = id.data();
            v.p_sun = p.data();
            v.sunlit = l.data();
            v.shaded = sh.data();
            EXPECT_EQ(error_text<std::invalid_argument>([&] { validate_turbid_state_view(v); }), c.error);
            // The same state read in place from its host sides.
            TurbidStateSoA lit_side, shade_side;
            // Turns the per-sample records into one array per field, keeping the sample order, so
            // index i means the same sample in both layouts.
            for (uint64_t i = 0; i < n; ++i) {
                for (int k = 0; k < kTurbidStateFieldCount; ++k) {
                    lit_side.fields[k].push_back(l[i].values[k]);
                    shade_side.fields[k].push_back(sh[i].values[k]);
                }
                lit_side.converged.push_back(l[i].converged);
                shade_side.converged.push_back(sh[i].converged);
            }
            // The record pointers are cleared so that the view describes its values through the
            // host sides alone.
            v.sunlit = v.shaded = nullptr;
            v.sunlit_side = &lit_side;
            v.shaded_side = &shade_side;
            EXPECT_EQ(error_text<std::invalid_argument>([&] { validate_turbid_state_view(v); }), c.error);
        }
    });
}

TEST(TurbidFieldBuild, ThreadCountDoesNotChangeTheFieldOrItsRefusals) {
    embree::EmbreeSceneManager s;
    // Five owners, leaf cap 3: deep, uneven octrees with ancestor fallbacks.
    const uint64_t d = commit_domain(
        s, boxes(1, {{0, 0, 0, 1, 1, 1}, {2, 0, 0, 3, 2, 1}, {4, 0, 0, 5, 1, 3}, {6, 0, 0, 7, 1, 1}, {8, 0, 0, 9, 1, 1}},
                 40, 3));
    const TurbidStateToken st = commit_state(s, d, state_input(200, 0.3f, 0, [](int k, uint64_t j, bool lit) {
                                                 // Multiples of 0.01 are not exact in binary, so
                                                 // adding them in another order could change the last
                                                 // bits. That lets the exact comparisons below notice
                                                 // a sum that depends on the threads.
                                                 return static_cast<float>(k) + 0.01f * static_cast<float>(j % 17) + (lit ? 5.0f : 0.0f);
                                             }));
    const uint8_t ch[3] = {kTurbidTemperature, kTurbidApar, kTurbidAbsorbedSwDirect};
    // Every build starts from an empty table, so identities and revisions do not depend on earlier
    // builds. If the build throws, `out` keeps its old content.
    auto build = [&](uint64_t budget, TurbidField& out) {
        TurbidFieldTable table;
        const TurbidFieldToken t = build_turbid_field(table, s.turbid_registry, s.turbid_states, st, ch, budget, false);
        out = table.fields.at(t.field_id);
    };
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    TurbidField ref;
    build(uint64_t{1} << 30, ref);
    // Without fallbacks or with a shallow tree the comparison would skip the harder parts of the
    // build, so the fixture itself is checked first.
    ASSERT_GT(ref.ancestor_fallback_count, 0u);
    ASSERT_GT(ref.cells.size(), 20u);
    const uint64_t need = turbid_field_resident_bytes(ref.cells.size(), 5);
    std::vector<std::string> ref_errors;
    // Starts at four cells, one too few for the five roots, and steps up towards the full size.
    // The steps must not land on the exact cell count: that budget holds the field and would add
    // "<no error>" to the set compared below.
    for (uint64_t cells = 4; cells <= ref.cells.size(); cells += 3) {
        TurbidField f;
        ref_errors.push_back(error_text<std::invalid_argument>([&] { build(turbid_field_resident_bytes(cells, 5), f); }));
    }
    omp_set_num_threads(saved);
    // All three kinds of refusal have to occur among these budgets, so the comparison per thread
    // count covers each of them.
    EXPECT_EQ(std::set<std::string>(ref_errors.begin(), ref_errors.end()),
              (std::set<std::string>{"Turbid field memory budget cannot hold mandatory roots",
                                     "Turbid field memory budget cannot hold the next cell",
                                     "Turbid field memory budget cannot satisfy leaf sample cap"}));
    for_thread_counts([&] {
        TurbidField f;
        build(uint64_t{1} << 30, f);
        ASSERT_EQ(f.cells.size(), ref.cells.size());
        EXPECT_EQ(f.owner_cell_offsets, ref.owner_cell_offsets);
        for (size_t i = 0; i < f.cells.size(); ++i) {
            const TurbidFieldCell &a = f.cells[i], &b = ref.cells[i];
            // Equality is exact, including the order of the cells, because parents and children
            // refer to each other by index.
            ASSERT_TRUE(a.cell_key == b.cell_key && a.morton_code == b.morton_code && a.parent_index == b.parent_index &&
                        a.owner_index == b.owner_index && a.depth == b.depth && a.sample_count == b.sample_count &&
                        a.leaf == b.leaf && std::memcmp(a.children, b.children, sizeof(a.children)) == 0)
                << "cell " << i;
            for (uint32_t bin = 0; bin < kTurbidFieldBins; ++bin) {
                const TurbidFieldBin &x = a.bins[bin], &y = b.bins[bin];
                ASSERT_TRUE(x.weight == y.weight && x.source == y.source && x.direct == y.direct &&
                            x.diffuse == y.diffuse && x.source_second_moment == y.source_second_moment &&
                            x.sample_count == y.sample_count)
                    << "cell " << i << " bin " << bin;
            }
        }
        EXPECT_EQ(f.ancestor_fallback_count, ref.ancestor_fallback_count);
        EXPECT_EQ(f.max_leaf_samples, ref.max_leaf_samples);
        EXPECT_EQ(f.integrated_source, ref.integrated_source);
        EXPECT_EQ(std::memcmp(f.fallback_probe_position, ref.fallback_probe_position, sizeof(f.fallback_probe_position)), 0);
        EXPECT_EQ(std::memcmp(f.fallback_probe_normal, ref.fallback_probe_normal, sizeof(f.fallback_probe_normal)), 0);
        EXPECT_EQ(f.resident_bytes, need);
        // Budgets that cannot hold the field are refused at the same cell, with the same text.
        size_t e = 0;
        for (uint64_t cells = 4; cells <= ref.cells.size(); cells += 3, ++e)
            EXPECT_EQ(error_text<std::invalid_argument>([&] { build(turbid_field_resident_bytes(cells, 5), f); }),
                      ref_errors[e])
                << cells << " cells";
    });
}

namespace {

// An interrupt poll that throws on its `interrupt_at`-th call (never when 0), counting its calls.
uint64_t poll_calls = 0, interrupt_at = 0;
void counting_poll() {
    // The count is raised before the comparison, so the first call is number 1 and an
    // `interrupt_at` of 0 never matches. Because the test is for equality, the poll throws once
    // and later calls pass.
    if (++poll_calls == interrupt_at) throw std::runtime_error("interrupted");
}

}  // namespace

TEST(TurbidFieldBuild, AnInterruptStopsABuildAtEveryCheckAndTheNextBuildIsWhole) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 6>> boxes;
        uint32_t per_owner;
        uint64_t least_checks;  // one owner: Ctrl-C is seen while it is split and written, not only around it
    } cases[] = {{"one owner", {{0, 0, 0, 1, 1, 1}}, 3u << 15, 6},
                 {"eight owners", {{0, 0, 0, 1, 1, 1}, {2, 0, 0, 3, 1, 1}, {4, 0, 0, 5, 1, 1}, {6, 0, 0, 7, 1, 1},
                                   {0, 2, 0, 1, 3, 1}, {2, 2, 0, 3, 3, 1}, {4, 2, 0, 5, 3, 1}, {6, 2, 0, 7, 3, 1}},
                  1u << 12, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        embree::EmbreeSceneManager s;
        const uint64_t d = commit_domain(s, boxes(1, c.boxes, c.per_owner, 64));
        // The sample count is 98304 for the single owner and 8 * 4096 = 32768 for the eight.
        const uint64_t n = uint64_t{c.per_owner} * c.boxes.size();
        const TurbidStateToken st = commit_state(s, d, state_input(n, 0.4f, 0, [](int k, uint64_t j, bool lit) {
                                                     return static_cast<float>(k + j % 13) + (lit ? 2.0f : 0.0f);
                                                 }));
        const uint8_t ch[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
        TurbidFieldTable table;
        auto build = [&] { return build_turbid_field(table, s.turbid_registry, s.turbid_states, st, ch, 1ull << 40, false); };
        // Starts from an empty table and a reset counter, then expects the build to end with the
        // poll's own exception. The table has to be empty afterwards: an interrupted build must
        // not register a field or link it to the domain.
        const auto interrupted_at = [&](uint64_t at) {
            table = TurbidFieldTable{};
            poll_calls = 0;
            interrupt_at = at;
            EXPECT_EQ(error_text<std::runtime_error>(build), "interrupted") << "check " << at;
            EXPECT_TRUE(table.fields.empty() && table.field_by_domain.empty());
        };
        set_interrupt_poll(&counting_poll);
        // On one thread every check is the caller's, so they are the same in every run.
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        poll_calls = interrupt_at = 0;
        // A copy of the field, since `interrupted_at` replaces the table it lives in. This run
        // only counts the checks.
        const TurbidField ref = table.fields.at(build().field_id);
        // Saved at once, because the counter is reset by each interrupted build.
        const uint64_t checks = poll_calls;
        EXPECT_GE(checks, c.least_checks);
        // Covers the first, the second, a middle and the very last check. Interrupting at the last
        // one shows that nothing enters the table before all checks have passed.
        for (uint64_t at : {uint64_t{1}, uint64_t{2}, checks / 2, checks}) interrupted_at(at);
        // In a team the caller's second check is made inside the owners' trees when it takes one: the team keeps
        // the interrupt instead of taking it for an owner's failure.
        omp_set_num_threads(8);
        interrupted_at(2);
        omp_set_num_threads(saved);
        // The poll is global, so it is removed here; otherwise it would stay active in the tests
        // that follow.
        set_interrupt_poll(nullptr);
        table = TurbidFieldTable{};
        // The build after the interruptions runs with the caller's thread count and must equal the
        // reference made on one thread, so no remains of a stopped build can affect it.
        const TurbidField& f = table.fields.at(build().field_id);
        ASSERT_EQ(f.cells.size(), ref.cells.size());
        for (size_t i = 0; i < f.cells.size(); ++i) {
            const TurbidFieldCell &x = f.cells[i], &y = ref.cells[i];
            ASSERT_TRUE(x.cell_key == y.cell_key && x.parent_index == y.parent_index &&
                        x.sample_count == y.sample_count && x.leaf == y.leaf)
                << "cell " << i;
            for (uint32_t bin = 0; bin < kTurbidFieldBins; ++bin)
                ASSERT_TRUE(x.bins[bin].weight == y.bins[bin].weight && x.bins[bin].source == y.bins[bin].source &&
                            x.bins[bin].source_second_moment == y.bins[bin].source_second_moment)
                    << "cell " << i << " bin " << bin;
        }
        EXPECT_EQ(f.integrated_source, ref.integrated_source);
    }
}

TEST(TurbidObservationRows, CellHeadersAsTheDeviceReadsThem) {
    TurbidField f = init_turbid_field();
    f.cells.resize(3);
    // The value has different numbers in its two halves, 5 above and 7 below, so swapped or
    // truncated halves would be noticed in the packed row.
    f.cells[1].morton_code = (uint64_t(5) << 32) | 7u;
    f.cells[1].parent_index = 0;
    f.cells[1].owner_index = 2;
    f.cells[1].depth = 10;
    f.cells[1].sample_count = 9;
    f.cells[2].owner_index = 3;
    const std::vector<TurbidObservationCellRow> rows = pack_turbid_observation_rows(f);
    ASSERT_EQ(rows.size(), 3u);
    // Cells 0 and 2 keep the parent they were created with, which has to be packed as -1. Cell 1
    // has parent 0, a valid index that must stay distinct from it.
    EXPECT_EQ(rows[0].parent, -1);
    EXPECT_EQ(rows[2].parent, -1);
    EXPECT_EQ(rows[2].owner, 3);
    const TurbidObservationCellRow& r = rows[1];
    // Both sides are widened to 64-bit integers so that one comparison covers fields of different
    // types and prints them all when it fails.
    EXPECT_EQ(std::vector<int64_t>({r.path_low, r.path_high, r.parent, r.owner, r.depth, r.sample_count}),
              std::vector<int64_t>({7, 5, 0, 2, 10, 9}));
}
