// Domain registry (ids, revisions, keep/extend/resample paths, retention), relation synthesis and coverage,
// and the CPU-lane commit (state pruning, residency generations, fault stages) with a deterministic sampler.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/embree_scene_manager.hpp"
#include "test_meshes.hpp"
#include "turbid_sample_sets.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/domain_registry.hpp"
#include "turbid/domain_relations.hpp"

using namespace vexa::turbid;

namespace {

// Owned description of `n` unit cubes side by side, one component each, with per-component offsets.
OwnedTurbidDomainDescription cubes(uint64_t key, int n, uint32_t budget = 4, uint64_t seed = 1) {
    OwnedTurbidDomainDescription d;
    d.component_vertex_offsets.push_back(0);
    d.component_triangle_offsets.push_back(0);
    for (int c = 0; c < n; ++c) {
        TurbidDomainComponent comp;
        comp.instance_id = 1;
        comp.component_id = 10 + static_cast<uint64_t>(c);
        comp.medium_id = 100 + static_cast<uint64_t>(c);
        comp.geometry_id = 1000 + static_cast<uint64_t>(c);
        comp.leaf_area_density = 1.0f;
        comp.leaf_length = 0.1f;
        comp.leaf_width = 0.05f;
        for (int a = 0; a < 3; ++a) {
            // Cube c spans 2c to 2c + 1 in x and 0 to 1 in y and z, which leaves a gap of one unit
            // between neighbours.
            comp.bounds_min[a] = a == 0 ? 2.0f * c : 0.0f;
            comp.bounds_max[a] = comp.bounds_min[a] + 1.0f;
        }
        vexa::test::append_box(d.vertices, d.triangles, vexa::Vec3f{comp.bounds_min[0], 0, 0},
                               vexa::Vec3f{comp.bounds_max[0], 1, 1});
        d.components.push_back(comp);
        // Coordinates and indices are flat triples, so size / 3 gives the count. A cube adds 8
        // vertices and 12 triangles: two cubes give 0, 8, 16 and 0, 12, 24.
        d.component_vertex_offsets.push_back(d.vertices.size() / 3);
        d.component_triangle_offsets.push_back(d.triangles.size() / 3);
    }
    // n + 1 zero offsets describe an empty overlap list for each component.
    d.overlap_offsets.assign(static_cast<size_t>(n) + 1, 0);
    refresh_turbid_description_view(d);
    d.view.domain_key = key;
    d.view.settings.sample_budget = budget;
    d.view.settings.seed = seed;
    return d;
}

// Per owner `budget` samples whose ids and positions depend only on seed, owner and index: a larger budget
// keeps the smaller one's samples first.
struct FakeSampler {
    // Optional counter owned by the caller. It is a pointer so that the const call operator can
    // still count, and copies of the sampler share it.
    int* calls = nullptr;
    TurbidSampleSet operator()(const TurbidDomainDescriptionView& v) const {
        if (calls) ++*calls;
        return vexa::test::sampled_owner_set(
            v, [&v](uint64_t o, uint32_t k, const TurbidDomainComponent&, TurbidLeafAreaSample& x) {
                // The id depends on owner and index alone, not on budget or seed, so the extension
                // check finds the same ids at the front of a larger pool.
                x.sample_id = (o << 32) | k;
                // The seed moves the points without changing their ids: seed 1 gives x = 1.000,
                // 1.001 and so on, seed 2 starts at 2.000.
                x.position[0] = static_cast<float>(v.settings.seed % 97) + 0.001f * k;
                // The weight follows the budget, 0.25 for 4 samples and about 0.167 for 6, so
                // accepted samples do change weight when a pool is extended.
                x.weight = 1.0f / v.settings.sample_budget;
            });
    }
};

// Passes only the view, so the description behind it must outlive the call.
TurbidDomainHandle upsert(TurbidDomainRegistry& r, const OwnedTurbidDomainDescription& d, int* calls = nullptr) {
    return upsert_turbid_domain(r, d.view, FakeSampler{calls});
}

// Only E is caught; another exception type escapes and fails the test, so a check covers both the
// type and the text.
template <class E, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TurbidIdentifiers, CounterNeverHandsOutZeroOrAllOnes) {
    std::atomic<uint64_t> c{~0ull - 2};
    // A draw returns the current value and then advances the counter, so the value just below all
    // ones is the last one handed out.
    EXPECT_EQ(draw_turbid_identifier(c), ~0ull - 2);
    EXPECT_EQ(draw_turbid_identifier(c), ~0ull - 1);
    // Tried twice to show that the refusal lasts: the counter rests at all ones and does not wrap
    // round to zero.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_text<std::overflow_error>([&] { draw_turbid_identifier(c); }),
                  "TurbidDomain identifier space is permanently exhausted");
    EXPECT_EQ(c.load(), ~0ull);
    // A counter at zero is refused as well, since zero is not a valid id.
    std::atomic<uint64_t> zero{0};
    EXPECT_THROW(draw_turbid_identifier(zero), std::overflow_error);
    // Threads drawing at once get distinct ids, and the last one stops at the end of the space.
    std::atomic<uint64_t> shared{~0ull - 4000};
    // One result vector per thread, so the counter is the only thing the threads share.
    std::vector<std::vector<uint64_t>> drawn(8);
    std::vector<std::thread> threads;
    for (auto& d : drawn)
        threads.emplace_back([&shared, &d] {
            // The try block is the loop body, so a refused draw does not end the loop. Eight
            // threads make 8000 attempts for 4000 ids, and an exception leaving a thread would end
            // the whole process.
            for (int i = 0; i < 1000; ++i) try {
                    d.push_back(draw_turbid_identifier(shared));
                } catch (const std::overflow_error&) {
                }
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& d : drawn) all.insert(d.begin(), d.end());
    // The range from ~0ull - 4000 to ~0ull - 1 holds exactly 4000 values, and all of them were
    // handed out.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.rbegin(), ~0ull - 1);
    EXPECT_EQ(shared.load(), ~0ull);
    const uint64_t a = next_turbid_domain_id(), b = next_turbid_domain_id();
    EXPECT_GT(b, a);
    // The result is the larger of current + 1 and the requested value: 3 with 1 gives 4, 3 with 10
    // gives 10.
    EXPECT_EQ(next_turbid_revision(3, 1), 4u);
    EXPECT_EQ(next_turbid_revision(3, 10), 10u);
    // All ones has no successor, so the call throws instead of wrapping to a lower revision.
    EXPECT_EQ(error_text<std::overflow_error>([] { next_turbid_revision(~0ull, 1); }), "TurbidDomain revision overflow");
}

// Each operation and the revisions and counters it moves, on one domain.
TEST(TurbidRegistry, RevisionTable) {
    TurbidDomainRegistry r = init_turbid_domain_registry();
    int calls = 0;
    // The first request for key 5 builds the domain: two owners with a budget of 4 give 8 samples,
    // and the revisions start at 1.
    const TurbidDomainHandle h0 = upsert(r, cubes(5, 2), &calls);
    EXPECT_EQ(h0.build_count, 1u);
    EXPECT_EQ(h0.resident_revision, 1u);
    EXPECT_EQ(h0.owner_count, 2u);
    EXPECT_EQ(h0.sample_count, 8u);
    EXPECT_EQ(h0.executor, "embree.cpp.turbid_sampling");

    // Rows run in order on the same domain, so the expected values build on the rows before.
    // Moving or inserting a row changes the numbers of those after it.
    struct Row {
        const char* what;
        OwnedTurbidDomainDescription request;
        int draws;                                              // sampler calls
        uint64_t domain, geometry, transport, sampling, build, extension, resident;
        // The requested budget is the last one asked for, the resident budget is what the pool
        // holds. They part when a request asks for fewer samples than are already there.
        uint32_t requested, resident_budget;
    };
    // Starts from a fresh description each time, so a change made in an earlier row is gone unless
    // the row repeats it. The refresh follows the change because it may touch the vectors, and it
    // must leave the settings as they are.
    auto req = [](auto mutate) {
        OwnedTurbidDomainDescription d = cubes(5, 2);
        mutate(d);
        refresh_turbid_description_view(d);
        return d;
    };
    std::vector<Row> rows;
    rows.push_back({"same description", cubes(5, 2), 0, 1, 1, 1, 1, 1, 0, 1, 4, 4});
    // Going from 4 to 6 calls the sampler once and raises the sampling, extension and resident
    // numbers; domain and build stay, as the old samples are kept.
    rows.push_back({"larger budget extends", req([](auto& d) { d.view.settings.sample_budget = 6; }), 1, 1, 1, 1, 2, 1, 1, 2, 6, 6});
    // The pool already holds 6 per owner, so nothing is drawn or dropped and only the requested
    // budget falls to 2.
    rows.push_back({"smaller budget keeps", req([](auto& d) { d.view.settings.sample_budget = 2; }), 0, 1, 1, 1, 2, 1, 1, 2, 2, 6});
    // Transport revision 4 is above the recorded 1 and is taken over without a draw. The next two
    // rows do not set it, and the record stays at 4.
    rows.push_back({"transport lower than record ignored",
                    req([](auto& d) { d.view.transport_revision = 4; }), 0, 1, 1, 4, 2, 1, 1, 2, 4, 6});
    // New property ids need no new points: they are written into the resident samples, which
    // raises the resident revision to 3 and leaves the sampling revision at 2.
    rows.push_back({"property ids patched", req([](auto& d) { d.components[1].property_ids[2] = 9; }), 0, 1, 1, 4, 2, 1, 1, 3, 4, 6});
    // Repeats the property id so that only the bins and the sampling revision differ. The
    // requested 7 is above the recorded 2 and is adopted, while the resident samples stay
    // untouched.
    rows.push_back({"orientation bins", req([](auto& d) {
                        d.components[1].property_ids[2] = 9;
                        d.view.settings.orientation_theta_bins = 8;
                        d.view.sampling_revision = 7;
                    }),
                    0, 1, 1, 4, 7, 1, 1, 3, 4, 6});
    // A new seed replaces the pool: domain and build go to 2, sampling moves from 7 to 8, and the
    // resident budget drops from 6 to the requested 4. Transport falls from 4 to 2, because a
    // rebuild takes the request's value even when it is lower.
    rows.push_back({"seed change redraws", req([](auto& d) {
                        d.view.settings.seed = 2;
                        d.view.transport_revision = 2;
                    }),
                    1, 2, 1, 2, 8, 2, 1, 4, 4, 4});
    // Keeps seed 2 so that the vertex is the only cause of the redraw. Unlike the seed change,
    // this also raises the geometry revision. The extension count stays 1, as a rebuild does not
    // reset it.
    rows.push_back({"moved vertex redraws", req([](auto& d) {
                        d.view.settings.seed = 2;
                        d.vertices[0] = 0.25f;
                    }),
                    1, 3, 2, 1, 9, 3, 1, 5, 4, 4});
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Reset for each row, so `draws` counts only the sampler calls of that row.
        calls = 0;
        const TurbidDomainHandle h = upsert(r, row.request, &calls);
        EXPECT_EQ(calls, row.draws);
        // The id belongs to the key and survives even a full rebuild; only the revisions tell that
        // the contents changed.
        EXPECT_EQ(h.domain_id, h0.domain_id);
        EXPECT_EQ(h.domain_revision, row.domain);
        EXPECT_EQ(h.geometry_revision, row.geometry);
        EXPECT_EQ(h.transport_revision, row.transport);
        EXPECT_EQ(h.sampling_revision, row.sampling);
        EXPECT_EQ(h.build_count, row.build);
        EXPECT_EQ(h.extension_count, row.extension);
        EXPECT_EQ(h.resident_revision, row.resident);
        EXPECT_EQ(h.requested_sample_budget, row.requested);
        EXPECT_EQ(h.resident_sample_budget, row.resident_budget);
    }
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(r, h0.domain_id);
    EXPECT_EQ(rec.description.vertices[0], 0.25f);
}

TEST(TurbidRegistry, PropertyPatchReachesEverySampleOfItsOwner) {
    TurbidDomainRegistry r;
    const uint64_t id = upsert(r, cubes(5, 2)).domain_id;
    OwnedTurbidDomainDescription d = cubes(5, 2);
    // Changes owner 1 alone. Its samples start at owner_offsets[1], which is 4 here, so samples 4
    // to 7 must read 42 and samples 0 to 3 must keep 0.
    d.components[1].property_ids[0] = 42;
    refresh_turbid_description_view(d);
    upsert(r, d);
    const TurbidSampleSet& pool = lookup_turbid_domain_handle(r, id).pool;
    for (uint64_t s = 0; s < pool.samples.size(); ++s)
        EXPECT_EQ(pool.samples[s].property_ids[0], s >= pool.owner_offsets[1] ? 42u : 0u);
}

TEST(TurbidRegistry, ExtensionKeepsPrefixAndRefusesSeedAndStale) {
    TurbidDomainRegistry r;
    const uint64_t id = upsert(r, cubes(5, 2)).domain_id;
    // A copy, not a reference, because the extension replaces the pool that it is compared with.
    const TurbidSampleSet before = lookup_turbid_domain_handle(r, id).pool;
    // Starting from the pool's own settings keeps the seed equal, which an extension requires.
    TurbidSamplingSettings s = before.settings;
    s.sample_budget = 9;
    const TurbidDomainHandle h = extend_turbid_domain_samples(r, id, s, FakeSampler{});
    EXPECT_EQ(h.extension_count, 1u);
    EXPECT_EQ(h.resident_revision, 2u);
    EXPECT_EQ(h.sampling_revision, 2u);
    const TurbidSampleSet& after = lookup_turbid_domain_handle(r, id).pool;
    // The first 4 samples of each owner must survive. Owner 1 starts at 4 in the old pool and at 9
    // in the new one, so each side is indexed through its own offsets.
    for (size_t o = 0; o < 2; ++o)
        for (uint64_t k = 0; k < 4; ++k)
            EXPECT_EQ(after.samples[after.owner_offsets[o] + k].sample_id, before.samples[before.owner_offsets[o] + k].sample_id);
    s.sample_budget = 9;
    EXPECT_EQ(extend_turbid_domain_samples(r, id, s, FakeSampler{}).extension_count, 1u);  // not larger: unchanged
    s.seed = 3;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { extend_turbid_domain_samples(r, id, s, FakeSampler{}); }),
              "Changing the Turbid seed requires a domain rebuild");
    // The settings still carry the changed seed, yet the unknown id is what gets reported: the
    // domain is looked up before the seed is compared.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { extend_turbid_domain_samples(r, id + 1000, s, FakeSampler{}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

// Each case copies the resident pool and breaks one property, so a message can be tied to a single
// check.
TEST(TurbidRegistry, ExtensionCheckTexts) {
    TurbidDomainRegistry r;
    const uint64_t id = upsert(r, cubes(5, 2)).domain_id;
    const TurbidSampleSet& old_pool = lookup_turbid_domain_handle(r, id).pool;
    TurbidSampleSet fewer_owners = old_pool;
    fewer_owners.sample_owners.pop_back();
    EXPECT_EQ(error_text<std::runtime_error>([&] { check_turbid_extension(old_pool, fewer_owners); }),
              "Turbid owner set changed during extension");
    TurbidSampleSet shrunk = old_pool;
    // Owner 0 now ends at 3 although 4 of its samples were accepted.
    shrunk.owner_offsets[1] = 3;
    EXPECT_EQ(error_text<std::runtime_error>([&] { check_turbid_extension(old_pool, shrunk); }), "Turbid accepted prefix shrank");
    TurbidSampleSet moved = old_pool;
    // Sample 5 is the second sample of owner 1, so the comparison has to go past the first owner.
    moved.samples[5].normal[2] = -moved.samples[5].normal[2];
    EXPECT_EQ(error_text<std::runtime_error>([&] { check_turbid_extension(old_pool, moved); }),
              "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
    // Weights must be free to change, because an extension spreads them over a larger budget.
    TurbidSampleSet reweighted = old_pool;
    reweighted.samples[0].weight = 7.0f;  // weights are not part of the prefix
    EXPECT_NO_THROW(check_turbid_extension(old_pool, reweighted));
}

TEST(TurbidRegistry, NewDomainUsesItsIdEvenWhenSamplingFails) {
    TurbidDomainRegistry r;
    const uint64_t first = upsert(r, cubes(5, 1)).domain_id;
    auto failing = [](const TurbidDomainDescriptionView&) -> TurbidSampleSet { throw std::runtime_error("sampler"); };
    // The new domain takes its id before the sampler runs, and a failure does not give it back.
    // The next domain therefore gets first + 2.
    EXPECT_THROW(upsert_turbid_domain(r, cubes(6, 1).view, failing), std::runtime_error);
    EXPECT_EQ(upsert(r, cubes(7, 1)).domain_id, first + 2);
}

TEST(TurbidRegistry, RetentionAndSortedIds) {
    TurbidDomainRegistry r;
    const uint64_t a = upsert(r, cubes(1, 1)).domain_id, b = upsert(r, cubes(2, 1)).domain_id,
                   c = upsert(r, cubes(3, 1)).domain_id;
    EXPECT_EQ(sorted_turbid_domain_ids(r), (std::vector<uint64_t>{a, b, c}));
    // The ids are passed out of order; the sorted listing does not depend on the order of the
    // argument.
    retain_batch_turbid_domains(r, {c, a});
    EXPECT_EQ(sorted_turbid_domain_ids(r), (std::vector<uint64_t>{a, c}));
    EXPECT_EQ(r.records_by_key.count(2), 0u);
    EXPECT_THROW(make_turbid_domain_handle(r, b), std::invalid_argument);
    // Puts back an id whose record under key 2 is gone. The id is found but the record is not, so
    // the error is a missing key and not the usual stale handle.
    r.keys_by_id[b] = 2;  // broken index
    EXPECT_EQ(error_text<std::out_of_range>([&] { lookup_turbid_domain_handle(r, b); }), "invalid unordered_map<K, T> key");
}

TEST(TurbidRelationsFromDomains, SynthesisThenCoverage) {
    TurbidDomainRegistry r;
    upsert(r, cubes(5, 2));
    // Derives one owner and one part per component from the registered domains: two cubes give two
    // of each.
    synthesize_turbid_relations(r);
    ASSERT_EQ(r.relations.owners.size(), 2u);
    ASSERT_EQ(r.relations.parts.size(), 2u);
    EXPECT_EQ(r.relations.parts[1].backend_instance_id, 1);
    EXPECT_EQ(r.relations.parts[1].alias_medium_id, kTurbidNone);
    EXPECT_EQ(r.relations.parts[1].triangle_offset, 12u);
    // Index 36 is the first corner of the second part, 12 triangles * 3 corners after the start.
    EXPECT_EQ(r.relations.triangles[36], r.relations.parts[1].vertex_offset + 0);  // rebased into the table
    EXPECT_DOUBLE_EQ(r.relations.parts[0].volume, 1.0);
    EXPECT_NO_THROW(check_turbid_owner_coverage(r));
    const uint64_t fingerprint = r.relations.fingerprint;
    synthesize_turbid_relations(r);  // owners present: nothing happens
    EXPECT_EQ(r.relations.fingerprint, fingerprint);

    // Works on copies, so the mismatch made here does not reach the next case.
    TurbidDomainRegistry off = r;
    float& x = off.records_by_key.at(5).description.vertices[3];
    // Moves one coordinate by the smallest possible float step. It is still refused, so the
    // vertices are compared exactly.
    x = std::nextafter(x, 2.0f);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { check_turbid_owner_coverage(off); }),
              "Turbid domain/relation vertex mismatch");
    TurbidDomainRegistry more = r;
    // The relations were built before this domain was added, so its owner is missing from them.
    // Calling the synthesis again would not add it, since it does nothing once owners exist.
    upsert(more, cubes(6, 1));
    EXPECT_EQ(error_text<std::invalid_argument>([&] { check_turbid_owner_coverage(more); }),
              "Turbid domain/relation owner coverage mismatch");
}

TEST(TurbidRelationsFromDomains, WholeGeometryWithoutOffsetsAndOpenSurfaces) {
    TurbidDomainRegistry r;
    OwnedTurbidDomainDescription d = cubes(5, 2);
    // Without offsets the geometry cannot be divided by component, so each part takes all of it: 2
    // * 8 = 16 vertices and the volume of both cubes, 2.0.
    d.component_vertex_offsets.clear();
    d.component_triangle_offsets.clear();
    // Each component now spans both cubes, 0 to 3 in x, to agree with the whole geometry it stands
    // for.
    for (TurbidDomainComponent& c : d.components) c.bounds_min[0] = 0.0f, c.bounds_max[0] = 3.0f;
    refresh_turbid_description_view(d);
    upsert(r, d);
    synthesize_turbid_relations(r);
    ASSERT_EQ(r.relations.parts.size(), 2u);
    EXPECT_EQ(r.relations.parts[0].vertex_count, 16u);
    EXPECT_DOUBLE_EQ(r.relations.parts[1].volume, 2.0);

    TurbidDomainRegistry open;
    OwnedTurbidDomainDescription flat = cubes(5, 1);
    for (size_t i = 2; i < flat.vertices.size(); i += 3) flat.vertices[i] = 0.0f;  // squashed: no volume
    refresh_turbid_description_view(flat);
    upsert(open, flat);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { synthesize_turbid_relations(open); }),
              "Synthesized Turbid relation part is not a closed volume");
    // The refused synthesis leaves no owners behind, so a later call does not take the table for
    // finished.
    EXPECT_TRUE(open.relations.owners.empty());
}

namespace {

// Builds a state that matches the current record in each revision of its token and in its sample
// ids. The commit tests use it as the state that pruning must keep, then spoil one part or change
// the domain.
TurbidState state_of(const TurbidDomainRegistry& r, uint64_t id, uint64_t state_id) {
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(r, id);
    TurbidState s;
    s.domain_id = id;
    s.token.state_id = state_id;
    s.token.domain_id = id;
    s.token.domain_revision = rec.description.view.domain_revision;
    s.token.geometry_revision = rec.description.view.geometry_revision;
    s.token.transport_revision = rec.description.view.transport_revision;
    s.token.property_revision = rec.description.view.property_revision;
    s.token.illumination_revision = rec.description.view.illumination_revision;
    s.token.microclimate_revision = rec.description.view.microclimate_revision;
    // The sampling revision comes from the pool, unlike the others, which come from the
    // description's view.
    s.token.sampling_revision = rec.pool.sampling_revision;
    for (const TurbidLeafAreaSample& x : rec.pool.samples) s.sample_ids.push_back(x.sample_id);
    return s;
}

}  // namespace

TEST(TurbidDomainCommit, DiffKeepsOnlyStatesThatStillMatch) {
    TurbidDomainRegistry r;
    const uint64_t a = upsert(r, cubes(1, 1)).domain_id, b = upsert(r, cubes(2, 1)).domain_id,
                   c = upsert(r, cubes(3, 1)).domain_id;
    TurbidStateTable t;
    for (uint64_t id : {a, b, c}) {
        t.states[id * 10] = state_of(r, id, id * 10);
        t.current_state_by_domain[id] = id * 10;
    }
    // Domain a now has a state with one sample id too few, b stays intact, and c loses its domain
    // in the next step. Only b's state may survive.
    t.states[a * 10].sample_ids.pop_back();
    retain_batch_turbid_domains(r, {a, b});
    diff_turbid_domain_commit(t, r);
    EXPECT_EQ(t.states.size(), 1u);
    EXPECT_EQ(t.states.count(b * 10), 1u);
    // The index from domain to current state is pruned too, so it does not point to states that
    // are gone.
    EXPECT_EQ(t.current_state_by_domain.size(), 1u);
}

TEST(TurbidDomainCommit, GenerationsFaultStagesAndAllOrNothing) {
    vexa::embree::EmbreeSceneManager s;
    // Runs a full update the way a caller must: copy the live registry, upsert into the copy, drop
    // the domains not in the batch, then commit. An exception on the way leaves the live registry
    // as it was.
    auto batch = [&](std::vector<OwnedTurbidDomainDescription> ds) {
        TurbidDomainRegistry staged = s.turbid_registry;
        std::vector<uint64_t> ids;
        for (auto& d : ds) ids.push_back(upsert(staged, d).domain_id);
        retain_batch_turbid_domains(staged, ids);
        s.commit_turbid_domains(staged, ids);
        return ids;
    };
    // An empty commit installs the empty registry and counts.
    batch({});
    EXPECT_EQ(s.turbid_domain_counters.commit_count, 1u);
    EXPECT_EQ(s.turbid_domain_counters.generation_count, 0u);

    const auto ids = batch({cubes(1, 1), cubes(2, 1), cubes(3, 1)});
    auto snap = s.snapshot_turbid_domain_residency();
    ASSERT_EQ(snap.domains.size(), 3u);
    // New domains get generation numbers in the order of the ids: 1, 2, 3.
    EXPECT_EQ(snap.domains[2].buffer_generation_id, 3u);
    // State 77 belongs to the first domain, which the next batch leaves alone, and 78 to the
    // second, which it samples again.
    s.turbid_states.states[77] = state_of(s.turbid_registry, ids[0], 77);
    s.turbid_states.states[78] = state_of(s.turbid_registry, ids[1], 78);

    // Re-sampling one domain of three: next generation, its state dropped, the others kept.
    OwnedTurbidDomainDescription reseeded = cubes(2, 1, 4, 9);
    batch({cubes(1, 1), reseeded, cubes(3, 1)});
    snap = s.snapshot_turbid_domain_residency();
    EXPECT_EQ(snap.domains[0].buffer_generation_id, 1u);
    // The changed domain gets the next unused number, 4, and not its old 2 plus one. The first
    // domain keeps its 1.
    EXPECT_EQ(snap.domains[1].buffer_generation_id, 4u);
    EXPECT_EQ(snap.domains[1].resident_revision, 2u);
    EXPECT_EQ(snap.counters.generation_count, 4u);
    // Three commits so far: the empty one, the first batch and this one.
    EXPECT_EQ(snap.counters.commit_count, 3u);
    EXPECT_EQ(s.turbid_states.states.count(77), 1u);
    EXPECT_EQ(s.turbid_states.states.count(78), 0u);

    // Each fault stage fails once, leaves everything as it was, and the retry succeeds.
    for (const char* stage : {"derived_prune_stage", "table_stage", "table_replace", "removal"}) {
        SCOPED_TRACE(stage);
        const auto before = s.snapshot_turbid_domain_residency();
        const auto keys_before = sorted_turbid_domain_ids(s.turbid_registry);
        s.turbid_commit_failure_stage = stage;
        // This batch adds key 4 and drops keys 2 and 3, so a commit that stopped halfway would
        // show in the domain count or the key list.
        EXPECT_EQ(error_text<std::runtime_error>([&] { batch({cubes(1, 1), cubes(4, 1)}); }),
                  std::string("Injected Embree Turbid commit failure: ") + stage);
        // A stage is cleared when it fires, which is why the batch below can succeed without
        // disarming it by hand.
        EXPECT_TRUE(s.turbid_commit_failure_stage.empty());
        const auto after = s.snapshot_turbid_domain_residency();
        EXPECT_EQ(after.domains.size(), before.domains.size());
        EXPECT_EQ(after.counters.commit_count, before.counters.commit_count);
        EXPECT_EQ(sorted_turbid_domain_ids(s.turbid_registry), keys_before);
        EXPECT_EQ(s.turbid_states.states.count(77), 1u);
        // Commits the same three domains as before the failure, so each stage in the loop starts
        // from the same set and state 77 still has its domain.
        batch({cubes(1, 1), cubes(2, 1, 4, 9), cubes(3, 1)});
    }
    // A stage no domain commit reaches stays armed.
    s.turbid_commit_failure_stage = "field_removal";
    batch({cubes(1, 1)});
    EXPECT_EQ(s.turbid_commit_failure_stage, "field_removal");

    // A stale id refuses the commit; a repeated id keeps one row and uses up two generations when new.
    TurbidDomainRegistry staged = s.turbid_registry;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { s.commit_turbid_domains(staged, {12345678}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    // The generation count depends on how many batches ran above, so the checks below are relative
    // to it.
    const uint64_t gen = s.turbid_domain_counters.generation_count;
    staged = s.turbid_registry;
    const uint64_t fresh = upsert(staged, cubes(8, 1)).domain_id;
    // The copied registry still holds the domain of key 1, as nothing was dropped from it. The
    // residency table follows the id list instead and ends up with the new domain alone.
    s.commit_turbid_domains(staged, {fresh, fresh});
    snap = s.snapshot_turbid_domain_residency();
    EXPECT_EQ(snap.counters.generation_count, gen + 2);
    ASSERT_EQ(snap.domains.size(), 1u);
    // The row keeps the first number drawn, gen + 1, while the repeated id moves the counter on to
    // gen + 2.
    EXPECT_EQ(snap.domains[0].buffer_generation_id, gen + 1);
    // Commits on the CPU lane leave the allocation, upload and free counters at zero, whatever the
    // number of generations.
    EXPECT_EQ(snap.counters.allocation_count + snap.counters.upload_count + snap.counters.free_count, 0u);
}
