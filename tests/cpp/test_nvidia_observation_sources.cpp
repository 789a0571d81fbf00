// Passive Turbid observation sources of the NVIDIA launch view through the host provider: which resident fields a
// thermal or SIF view takes, the merged cache of several (rows, bins, sources, instance map), its reuse and release,
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/backward_driver.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "tests/cpp/test_meshes.hpp"
#include "nvidia_test_support.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_sample_sets.hpp"

namespace {

using namespace vexa;
using namespace vexa::turbid;
namespace ox = vexa::optix;

// Runs with the initialisation of the namespace-scope objects, ahead of the test bodies. The tests
// that create an OptiX context assert it first, so a failed selection ends them before any device
// call.
const bool kHost = vexa::test::select_nvidia_host_provider();

// Describes one axis-aligned box as a closed triangle mesh with a single component. `b` holds the
// minimum corner, then the maximum corner. The ids are offsets of `key`, so boxes with different
// keys share none: key 3 gives instance 3, component 13, medium 303 and geometry 1003.
OwnedTurbidDomainDescription box(const std::array<float, 6>& b, uint64_t key) {
    OwnedTurbidDomainDescription d;
    // Corner indices read as bits: bit 0 is x, bit 1 is y, bit 2 is z, and a set bit means the
    // maximum side. The six faces are z min, z max, x min, x max, y min and y max, each wound so
    // that its normal points out of the box. A new vertex numbering would need a new table.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    TurbidDomainComponent comp;
    comp.instance_id = key;
    comp.component_id = 10 + key;
    comp.medium_id = 300 + key;
    comp.geometry_id = 1000 + key;
    comp.leaf_area_density = 1.0f;
    comp.leaf_length = 0.1f;
    comp.leaf_width = 0.05f;
    // Corner 5 is binary 101, so it becomes (max x, min y, max z). The face table above relies on
    // this order.
    for (int i = 0; i < 8; ++i)
        for (int a = 0; a < 3; ++a) d.vertices.push_back(((i >> a) & 1) ? b[3 + a] : b[a]);
    for (int a = 0; a < 3; ++a) {
        comp.bounds_min[a] = b[a];
        comp.bounds_max[a] = b[3 + a];
    }
    // Cuts each face along the diagonal from its first to its third corner and keeps the winding:
    // 6 faces of 6 indices make 36, the 12 triangles that `component_triangle_offsets` announces.
    for (const auto& q : quads)
        for (uint32_t t : {q[0], q[1], q[2], q[0], q[2], q[3]}) d.triangles.push_back(t);
    d.components.push_back(comp);
    // Offset arrays hold one entry more than there are components: component 0 owns vertices 0 to
    // 7 and triangles 0 to 11. The equal overlap offsets give it an empty overlap range.
    d.component_vertex_offsets = {0, 8};
    d.component_triangle_offsets = {0, 12};
    d.overlap_offsets = {0, 0};
    // Called once the vectors are full. The key and the sampling settings are written into the
    // view afterwards, as this function stores them nowhere else.
    refresh_turbid_description_view(d);
    d.view.domain_key = key;
    d.view.settings.sample_budget = 120;
    d.view.settings.seed = 5;
    d.view.settings.max_samples_per_leaf_cell = 16;
    return d;
}

// Draws the leaf samples of a description from a hash of owner and sample index alone. Two scenes
// given the same box therefore get identical samples, on which the comparison of the CPU and
// NVIDIA images rests.
TurbidSampleSet sample(const TurbidDomainDescriptionView& v) {
    return vexa::test::sampled_owner_set(
        v, [](uint64_t o, uint32_t k, const TurbidDomainComponent& c, TurbidLeafAreaSample& x) {
            // The owner plus one fills the high 32 bits and the index the low 32, so ids are
            // unique across owners and never zero: owner 0, sample 5 gives 4294967301.
            x.sample_id = ((o + 1) << 32) | k;
            // The generator below maps a state of zero to zero for good. Using `k + 1` keeps the
            // first sample of owner 0 away from that state.
            uint32_t h = 2654435761u * (k + 1) + 97 * static_cast<uint32_t>(o);
            auto next = [&h] {
                h ^= h << 13;
                h ^= h >> 17;
                h ^= h << 5;
                // Keeps the low 24 bits, which a float holds exactly, so the quotient lies in [0,
                // 1) and never rounds up to 1.
                return (h & 0xFFFFFF) / 16777216.0f;
            };
            // The order of the draws is part of the result: x, y and z of the position, then the
            // height of the normal, then its azimuth. Reordering them changes every sample set.
            for (int a = 0; a < 3; ++a) x.position[a] = c.bounds_min[a] + next() * (c.bounds_max[a] - c.bounds_min[a]);
            // A uniform direction on the unit sphere: the height z is uniform in [-1, 1) and r is
            // the radius of the circle at that height, for example z = 0.6 gives r = 0.8. The
            // declarators are evaluated from left to right, so z is drawn before phi.
            const float z = 2.0f * next() - 1.0f, r = std::sqrt(1.0f - z * z), phi = 6.2831853f * next();
            x.normal[0] = r * std::cos(phi);
            x.normal[1] = r * std::sin(phi);
            x.normal[2] = z;
            x.weight = 1.0f;
        });
}

enum class Source { Plain, Thermal, Sif };

// A scene of two instances and one box domain (one field) per entry of `kinds`; thermal fields carry `bands` bands.
struct Fixture {
    // The scene manager keeps to this context, so `ctx` is declared first: it is constructed
    // before `nv` and destroyed after it.
    ox::OptiXContext ctx{0};
    ox::SceneManager nv{&ctx};
    std::vector<TurbidFieldToken> fields;

    // Commits all the domains first, then gives each one a state and a field. `fields[i]` belongs
    // to `kinds[i]`, and a thermal field without an entry in `bands` gets 2 bands.
    Fixture(const std::vector<Source>& kinds, const std::vector<size_t>& bands = {}) {
        const int32_t mesh = nv.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}});
        for (size_t i = 0; i < kinds.size(); ++i) nv.add_instance(mesh, static_cast<float>(i));
        std::vector<uint64_t> domains;
        for (size_t i = 0; i < kinds.size(); ++i) {
            // Every change is made to a copy and reaches the scene only through the commit. The
            // steps depend on each other: the new domain must be in the copy before the ids are
            // listed, and the relations must exist before coverage is checked.
            TurbidDomainRegistry staged = nv.turbid_domains;
            // Box i spans x from 2i to 2i + 1, so neighbours keep a gap of one unit and no two
            // boxes touch. The merge test expects box 2 at x 4 to 5.
            const float x = 2.0f * static_cast<float>(i);
            // The temporary description lives until the end of this statement, so its view is
            // valid during the upsert but must not be kept beyond it.
            domains.push_back(upsert_turbid_domain(staged, box({x, 0, 0, x + 1, 1, 1}, 3 + i).view, sample).domain_id);
            // Lists the earlier domains as well as the new one, so that the retain step and the
            // commit cover the whole set built so far.
            std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
            retain_batch_turbid_domains(staged, ids);
            // The relations copied from the previous round describe one domain fewer, so they are
            // emptied and derived again for the present set.
            staged.relations = TurbidSceneRelations{};
            synthesize_turbid_relations(staged);
            check_turbid_owner_coverage(staged);
            nv.commit_turbid_domains(staged, ids);
        }
        // A second loop, because `rec` refers into `nv.turbid_domains`, which the commits of the
        // first loop write.
        for (size_t i = 0; i < kinds.size(); ++i) {
            const TurbidDomainRecord& rec = lookup_turbid_domain_handle(nv.turbid_domains, domains[i]);
            const uint64_t n = rec.pool.samples.size();
            TurbidStateInput in;
            in.stage = kTurbidStageEnergyBalance;
            in.p_sun.assign(n, 0.5f);
            for (int k = 0; k < kTurbidStateFieldCount; ++k) {
                for (uint64_t j = 0; j < n; ++j) {
                    // Shaded temperatures run from 290 to 306 K and the sunlit ones lie 2 K above.
                    // The shift by 5i gives each field its own sequence: sample 0 has 290 K in
                    // field 0 and 295 K in field 1. Equal fields would hide a merge that joins the
                    // source blocks in the wrong order.
                    const float v = k == kTurbidTemperature ? 290.0f + static_cast<float>((j + 5 * i) % 17) : 0.1f;
                    in.sunlit.fields[k].push_back(v + 2.0f);
                    in.shaded.fields[k].push_back(v);
                }
            }
            in.sunlit.converged.assign(n, 1);
            in.shaded.converged.assign(n, 1);
            TurbidStateTable states = nv.turbid_states;
            const TurbidStateToken st = build_turbid_state(states, rec, std::move(in));
            nv.commit_turbid_state(states);
            TurbidFieldTable staged = nv.turbid_fields;
            const uint8_t plain[3] = {kTurbidTemperature, kTurbidApar, kTurbidPhiF};
            const uint8_t thermal[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
            const TurbidFieldToken t = build_turbid_field(staged, nv.turbid_domains, nv.turbid_states, st,
                                                          kinds[i] == Source::Thermal ? thermal : plain, 1u << 26, false);
            if (kinds[i] == Source::Thermal) {
                std::vector<float> w;
                // Two bands give 9000 and 10000, the wavelengths the tests pass to
                // `set_thermal_mode`; a count of 3 adds 11000 and so produces the mismatch that
                // the refusal test needs.
                for (size_t b = 0; b < (i < bands.size() ? bands[i] : 2); ++b) w.push_back(9000.0f + 1000.0f * b);
                set_turbid_field_thermal_spectrum(staged, t.field_id, nv.turbid_domains, nv.turbid_states, w, {0.97f});
            }
            nv.commit_turbid_field(staged);
            fields.push_back(t);
        }
    }

    // A reference into the map, so tests can alter the record in place. It dangles once the entry
    // is erased, and `at` throws for a field that is no longer resident.
    ox::ResidentFieldBuffers& resident(size_t i) { return nv.resident_fields.at(fields[i].field_id); }

    // Copies `count` elements, not bytes, back to the host. A count of zero makes no copy call; a
    // failed copy is recorded as a test failure but still returns the value-initialised elements.
    template <class T>
    std::vector<T> download(ox::CUdeviceptr p, uint64_t count) {
        std::vector<T> out(count);
        if (count)
            EXPECT_EQ(ox::api().cudaMemcpy(out.data(), reinterpret_cast<void*>(p), count * sizeof(T),
                                           ox::cudaMemcpyDeviceToHost),
                      0);
        return out;
    }
};

// Looks at each handle and count, so a view that was filled only in part does not pass as empty.
bool observation_fields_zero(const ox::LaunchSceneView& v) {
    return v.obs_cells == 0 && v.obs_bounds == 0 && v.obs_bins == 0 && v.obs_front_source == 0 &&
           v.obs_back_source == 0 && v.obs_instance_map == 0 && v.obs_cell_count == 0 && v.obs_owner_count == 0 &&
           v.obs_band_count == 0 && v.obs_instance_map_length == 0;
}

TEST(NvidiaObservationSources, OpticalSceneAndSceneWithoutMatchingFieldLeaveTheViewEmpty) {
    ASSERT_TRUE(kHost);
    // Neither thermal nor SIF mode is set at this point, so the launch is optical although a field
    // with a thermal spectrum exists.
    Fixture f({Source::Thermal, Source::Plain});
    EXPECT_TRUE(observation_fields_zero(f.nv.launch_scene_view()));
    // An optical scene never looks at the fields: one that is not resident goes unnoticed.
    const ox::ResidentFieldBuffers gone = f.resident(0);
    // Only the map entry goes; the device buffers stay allocated. The copy in `gone` holds their
    // handles and is put back below.
    f.nv.resident_fields.erase(f.fields[0].field_id);
    EXPECT_TRUE(observation_fields_zero(f.nv.launch_scene_view()));
    f.nv.resident_fields.emplace(f.fields[0].field_id, gone);
    // SIF only: no SIF field is kept.
    f.nv.set_sif_only_mode(true);
    EXPECT_TRUE(observation_fields_zero(f.nv.launch_scene_view()));
    EXPECT_EQ(f.nv.observation_cache.cells, 0u);
}

// With a single matching field there is nothing to join: the view carries the handles of the
// resident buffers themselves. The plain field in front of it is passed over, so the thermal
// field's only owner still counts as one.
TEST(NvidiaObservationSources, OneKeptFieldIsTakenAsItIsAndLeavesTheCacheUntouched) {
    ASSERT_TRUE(kHost);
    Fixture f({Source::Plain, Source::Thermal});
    f.nv.set_thermal_mode(true, {9000.0f, 10000.0f});
    const ox::LaunchSceneView v = f.nv.launch_scene_view();
    const ox::ResidentFieldBuffers& e = f.resident(1);
    EXPECT_EQ(v.obs_cells, e.cells);
    EXPECT_EQ(v.obs_bounds, e.bounds);
    EXPECT_EQ(v.obs_bins, e.bins);
    EXPECT_EQ(v.obs_front_source, e.front_source);
    EXPECT_EQ(v.obs_back_source, e.back_source);
    EXPECT_EQ(v.obs_instance_map, e.instance_map);
    EXPECT_EQ(v.obs_cell_count, e.cell_count);
    EXPECT_EQ(v.obs_owner_count, 1);
    EXPECT_EQ(v.obs_band_count, 2);
    // The map has one entry per scene instance, not per kept field, so the plain field's instance
    // is counted too.
    EXPECT_EQ(v.obs_instance_map_length, 2);
    EXPECT_NE(v.obs_front_source, 0u);
    EXPECT_EQ(f.nv.observation_cache.cells, 0u);
    // A fingerprint of zero stands for no merge held, the state that later tests check after a
    // release or a refusal.
    EXPECT_EQ(f.nv.observation_fingerprint, 0u);
}

// Fields 0 and 2 are thermal and field 1 is not, so the owners of the merge (0 and 1) differ from
// the field positions (0 and 2). This exposes an index taken from the wrong list.
TEST(NvidiaObservationSources, SeveralKeptFieldsMergeIntoTheCacheWhichLaterLaunchesReuse) {
    ASSERT_TRUE(kHost);
    Fixture f({Source::Thermal, Source::Plain, Source::Thermal});
    f.nv.set_thermal_mode(true, {9000.0f, 10000.0f});
    const ox::LaunchSceneView v = f.nv.launch_scene_view();
    const ox::ResidentFieldBuffers &a = f.resident(0), &b = f.resident(2);
    const TurbidField &fa = f.nv.turbid_fields.fields.at(f.fields[0].field_id),
                      &fb = f.nv.turbid_fields.fields.at(f.fields[2].field_id);
    const uint64_t ca = static_cast<uint64_t>(a.cell_count), cb = static_cast<uint64_t>(b.cell_count);
    // More than one cell each, so that there are parents other than the root's -1 and the shift is
    // really exercised.
    ASSERT_GT(ca, 1u);
    ASSERT_GT(cb, 1u);
    EXPECT_EQ(v.obs_cells, f.nv.observation_cache.cells);
    EXPECT_NE(f.nv.observation_fingerprint, 0u);
    EXPECT_EQ(v.obs_cell_count, static_cast<int32_t>(ca + cb));
    EXPECT_EQ(v.obs_owner_count, 2);
    EXPECT_EQ(v.obs_band_count, 2);
    EXPECT_EQ(v.obs_instance_map_length, 3);
    // Cell rows: the second field's parents and owners shifted past the first field's cells and owners.
    const auto rows = f.download<TurbidObservationCellRow>(v.obs_cells, ca + cb);
    // The reference rows are packed on the host from the fields themselves, independently of the
    // merged device buffer.
    const auto ra = pack_turbid_observation_rows(fa), rb = pack_turbid_observation_rows(fb);
    for (uint64_t i = 0; i < ca; ++i) EXPECT_EQ(std::memcmp(&rows[i], &ra[i], 24), 0) << i;
    for (uint64_t i = 0; i < cb; ++i) {
        const TurbidObservationCellRow& r = rows[ca + i];
        EXPECT_EQ(r.path_low, rb[i].path_low);
        // The root's -1 is a marker, not an index, and must not be shifted. With ca = 9, a parent
        // of 2 becomes 11 while -1 stays -1.
        EXPECT_EQ(r.parent, rb[i].parent == -1 ? -1 : rb[i].parent + static_cast<int32_t>(ca)) << i;
        // Each field has one owner, numbered 0, so the second field's rows all move to 1.
        EXPECT_EQ(r.owner, 1);
        EXPECT_EQ(r.sample_count, rb[i].sample_count);
    }
    const auto bounds = f.download<float>(v.obs_bounds, 16);
    // Eight floats per owner: minimum corner, padding, maximum corner, padding. The values are the
    // faces of boxes 0 and 2, met within 0.05.
    const std::vector<float> expect_bounds = {0, 0, 0, 0, 1, 1, 1, 0, 4, 0, 0, 0, 5, 1, 1, 0};
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(bounds[k], expect_bounds[k], 0.05f) << k;
    // Instance 0 lies in the first field's owner, instance 2 in the second's (owner 1 of the merge).
    EXPECT_EQ(f.download<int32_t>(v.obs_instance_map, 3), (std::vector<int32_t>{0, -1, 1}));
    // Bins and spectral sources are the two fields' blocks end to end.
    auto joined = [&](ox::CUdeviceptr pa, ox::CUdeviceptr pb, uint64_t per_cell) {
        // Expected content of a merged buffer: the first field's bytes, then the second's.
        // `per_cell` is a size in bytes.
        std::vector<uint8_t> out = f.download<uint8_t>(pa, per_cell * ca), tail = f.download<uint8_t>(pb, per_cell * cb);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    EXPECT_EQ(f.download<uint8_t>(v.obs_bins, 1024 * (ca + cb)), joined(a.bins, b.bins, 1024));
    // 256 bytes are 64 floats per cell at two bands, for each leaf side; the band test below reads
    // the same buffer as floats.
    EXPECT_EQ(f.download<uint8_t>(v.obs_front_source, 256 * (ca + cb)), joined(a.front_source, b.front_source, 256));
    EXPECT_EQ(f.download<uint8_t>(v.obs_back_source, 256 * (ca + cb)), joined(a.back_source, b.back_source, 256));

    // A second launch with the same fields takes the cache as it is: a mark left in it survives.
    const ox::ResidentFieldBuffers before = f.nv.observation_cache;
    const uint64_t fingerprint = f.nv.observation_fingerprint;
    // Equal handles alone would not prove reuse, since a second merge could write into the same
    // buffers. The mark replaces the first four bytes of the cell rows, which any new merge would
    // overwrite.
    const int32_t mark = 0x5A5A5A5A;
    ASSERT_EQ(ox::api().cudaMemcpy(reinterpret_cast<void*>(before.cells), &mark, 4, ox::cudaMemcpyHostToDevice), 0);
    const ox::LaunchSceneView again = f.nv.launch_scene_view();
    EXPECT_EQ(again.obs_cells, before.cells);
    EXPECT_EQ(again.obs_front_source, before.front_source);
    EXPECT_EQ(f.nv.observation_fingerprint, fingerprint);
    EXPECT_EQ(f.download<int32_t>(before.cells, 1).front(), mark);
    // SIF only keeps no thermal field: the cache stays for a later thermal launch.
    f.nv.set_sif_only_mode(true);
    EXPECT_TRUE(observation_fields_zero(f.nv.launch_scene_view()));
    // The empty view comes from the mode alone; the merged buffers are still held.
    EXPECT_EQ(f.nv.observation_cache.cells, before.cells);
    // Releasing the device buffers frees the cache and forgets its fingerprint.
    f.nv.release_device_buffers();
    // From here on the handles copied into `before` are stale and must not be read.
    EXPECT_EQ(f.nv.observation_cache.cells, 0u);
    EXPECT_EQ(f.nv.observation_cache.cell_count, 0);
    EXPECT_EQ(f.nv.observation_fingerprint, 0u);
}

TEST(NvidiaObservationSources, RefusalsNameTheirCause) {
    ASSERT_TRUE(kHost);
    // `spoil` is a plain function pointer, so the lambdas below cannot capture and get all they
    // need from the fixture.
    struct Case {
        const char* name;
        std::vector<size_t> bands;
        void (*spoil)(Fixture&);
        const char* text;
    };
    const Case cases[] = {
        {"mismatched bands", {3, 2}, [](Fixture&) {},
         "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed."},
        {"not resident", {2, 2},
         [](Fixture& f) {
             // The buffers are freed through the record while it still exists; erasing first would
             // lose the handles. The field stays in the host table, so the launch still looks for
             // it.
             ox::free_resident_buffers(f.resident(1));
             f.nv.resident_fields.erase(f.fields[1].field_id);
         },
         "Passive Turbid observation field is not resident. No fallback was performed."},
        {"instance claimed twice", {2, 2},
         [](Fixture& f) {
             // Field 0 already maps instance 0 to its owner. Writing owner 0 into the first entry
             // of field 1's map makes both claim that instance.
             const int32_t owner0 = 0;
             ASSERT_EQ(ox::api().cudaMemcpy(reinterpret_cast<void*>(f.resident(1).instance_map), &owner0, 4,
                                            ox::cudaMemcpyHostToDevice),
                       0);
         },
         "A backend instance belongs to multiple resident Turbid observation domains"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so that damage done by one `spoil` cannot reach the next.
        // It runs after the thermal mode is set and before the first launch.
        Fixture f({Source::Thermal, Source::Thermal}, c.bands);
        f.nv.set_thermal_mode(true, {9000.0f, 10000.0f});
        c.spoil(f);
        EXPECT_EQ(vexa::test::error_text([&] { f.nv.launch_scene_view(); }), c.text);
        // A refused launch leaves neither a cache handle nor a fingerprint that a later launch
        // could match.
        EXPECT_EQ(f.nv.observation_cache.cells, 0u);
        EXPECT_EQ(f.nv.observation_fingerprint, 0u);
    }
}

TEST(NvidiaObservationSources, AFailedMergeIsRebuiltByTheNextLaunchOfTheEarlierFields) {
    ASSERT_TRUE(kHost);
    Fixture f({Source::Thermal, Source::Thermal, Source::Thermal});
    f.nv.set_thermal_mode(true, {9000.0f, 10000.0f});
    const uint64_t third = f.fields[2].field_id;
    // Only the host table entry is taken out and kept; the third field's device buffers remain
    // resident, so it can return without being built again.
    TurbidField held = f.nv.turbid_fields.fields.at(third);
    f.nv.turbid_fields.fields.erase(third);
    const ox::LaunchSceneView two = f.nv.launch_scene_view();
    ASSERT_EQ(two.obs_owner_count, 2);
    // The third field claims instance 0 as well: the merge of three fails and frees the cache.
    const int32_t owner0 = 0;
    // The third field's map goes from {-1, -1, 0} to {0, -1, 0}, which collides with the first
    // field at instance 0.
    ASSERT_EQ(ox::api().cudaMemcpy(reinterpret_cast<void*>(f.resident(2).instance_map), &owner0, 4,
                                   ox::cudaMemcpyHostToDevice),
              0);
    f.nv.turbid_fields.fields.emplace(third, held);
    EXPECT_EQ(vexa::test::error_text([&] { f.nv.launch_scene_view(); }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    EXPECT_EQ(f.nv.observation_cache.cells, 0u);
    // Back to the two fields of the first merge: their sources are merged again, not taken from the freed cache.
    f.nv.turbid_fields.fields.erase(third);
    // The inputs are those of the first merge again. Had its fingerprint outlived the failure,
    // this launch would match it and hand out freed buffers.
    const ox::LaunchSceneView again = f.nv.launch_scene_view();
    EXPECT_NE(again.obs_cells, 0u);
    EXPECT_EQ(again.obs_cell_count, two.obs_cell_count);
    EXPECT_EQ(again.obs_owner_count, 2);
    // Instance 2 belongs to the third field, which is not part of this merge, so it has no owner.
    EXPECT_EQ(f.download<int32_t>(again.obs_instance_map, 3), (std::vector<int32_t>{0, 1, -1}));
    f.nv.turbid_fields.fields.emplace(third, held);
}

TEST(NvidiaObservationSources, AFieldWithoutBandsAheadOfTheFirstWithBandsMergesWithZeroSources) {
    ASSERT_TRUE(kHost);
    Fixture f({Source::Thermal, Source::Thermal}, {2, 2});
    f.nv.set_thermal_mode(true, {9000.0f, 10000.0f});
    // Changes the resident record only; the source buffers still hold their data. The zeros
    // expected below therefore show that the merge goes by the band count and does not copy the
    // old sources.
    f.resident(0).spectral_band_count = 0;
    const ox::LaunchSceneView v = f.nv.launch_scene_view();
    EXPECT_EQ(v.obs_band_count, 2);
    const uint64_t ca = static_cast<uint64_t>(f.resident(0).cell_count);
    const uint64_t total = static_cast<uint64_t>(v.obs_cell_count);
    // Two bands take 64 floats per cell, so field 0 fills the first 64 * ca floats and field 1 the
    // rest.
    const auto front = f.download<float>(v.obs_front_source, 64 * total);
    for (uint64_t i = 0; i < 64 * ca; ++i) ASSERT_EQ(front[i], 0.0f) << i;
    EXPECT_EQ(std::vector<float>(front.begin() + 64 * ca, front.end()),
              f.download<float>(f.resident(1).front_source, 64 * (total - ca)));
    // A later field without bands after the count is fixed is a mismatch.
    f.resident(0).spectral_band_count = 2;
    // The same two counts in the opposite order: field 0 now fixes the count at 2, and the 0 that
    // follows is refused instead of being filled with zeros.
    f.resident(1).spectral_band_count = 0;
    EXPECT_EQ(vexa::test::error_text([&] { f.nv.launch_scene_view(); }),
              "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
}

// ---- the backward image with a resident thermal observation field ----

// The leaves of the crown below: the Lambertian block the thermal mode reads as emissivity (the leaves reflect
// 1 - that), the leaf area density, and one temperature for every leaf (0: warm high in the crown, cool low).
struct CrownLeaves {
    float emissivity_block = 0.0f;
    float leaf_area_density = 3.0f;
    float temperature = 0.0f;
};

// A dense crown of leaves (a box, instance 0) that only its Turbid thermal field (emissivity 0.97) makes glow, seen
// from above by an orthographic camera inside its footprint; the leaf material has no temperature of its own. With
// the default block 0 the leaves reflect all the longwave light they meet.
template <class Scene>
TurbidFieldToken glowing_crown(Scene& s, const CrownLeaves& leaves = {}) {
    // The mesh fills the same space as the Turbid domain `box({0, 0, 1, 2, 2, 2}, 3)` below. The
    // two must be changed together.
    s.add_instance(test::add_box(s, Vec3f{0.0f, 0.0f, 1.0f}, Vec3f{2.0f, 2.0f, 2.0f}, 0));
    s.set_num_bands(2);
    s.add_material(0, 0, {0.0f, 0.0f, 0.0f});
    s.upload_spectral_params({leaves.emissivity_block, leaves.emissivity_block, 0.0f, 0.0f});
    s.set_emitter(0, normalize(Vec3f{0.3f, 0.1f, 0.9f}), 2);
    s.set_thermal_mode(true, {8000.0f, 10000.0f});
    s.set_optical_turbid_media({leaves.leaf_area_density}, {0}, {1}, {0.0f}, {0});
    SensorConfig sc;
    sc.type = kSensorOrthographic;
    sc.width = sc.height = 12;
    sc.ortho_width = sc.ortho_height = 1.6f;
    // Row-major, with the translation in the fourth column: the camera stands at (1, 1, 4), over
    // the centre of the crown. Its 1.6 wide image covers x and y from 0.2 to 1.8, inside the
    // footprint of 0 to 2, so no pixel looks past the sides.
    const float m[16] = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 4, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = m[i];
    s.set_sensor(sc);
    TurbidDomainRegistry* registry;
    // The two scene managers name their registry differently. `if constexpr` drops the branch that
    // does not apply; an ordinary `if` would not compile, as each type lacks the other's member.
    if constexpr (std::is_same_v<Scene, embree::EmbreeSceneManager>) registry = &s.turbid_registry;
    else registry = &s.turbid_domains;
    TurbidDomainRegistry staged = *registry;
    const uint64_t domain = upsert_turbid_domain(staged, box({0, 0, 1, 2, 2, 2}, 3).view, sample).domain_id;
    std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
    retain_batch_turbid_domains(staged, ids);
    staged.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(staged);
    check_turbid_owner_coverage(staged);
    s.commit_turbid_domains(staged, ids);
    // Looked up in the committed registry, not in `staged`, since the state and the field are
    // built against what the scene holds.
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(*registry, domain);
    const uint64_t n = rec.pool.samples.size();
    TurbidStateInput in;
    in.stage = kTurbidStageEnergyBalance;
    in.p_sun.assign(n, 0.5f);
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        for (uint64_t j = 0; j < n; ++j) {
            // Warm leaves high in the crown, cooler ones low: the image depends on the cells it looks up.
            const bool graded = !(leaves.temperature > 0.0f);
            // The graded profile runs from 280 K at the bottom (z = 1) to 320 K at the top (z =
            // 2), with 300 K halfway. Sunlit leaves are 4 K warmer only here; with a given
            // temperature both classes are equal, which the closed form for the isothermal crown
            // requires.
            const float t = graded ? 280.0f + 40.0f * (rec.pool.samples[j].position[2] - 1.0f) : leaves.temperature;
            in.sunlit.fields[k].push_back(k == kTurbidTemperature ? t + (graded ? 4.0f : 0.0f) : 0.1f);
            in.shaded.fields[k].push_back(k == kTurbidTemperature ? t : 0.1f);
        }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    TurbidStateTable states = s.turbid_states;
    const TurbidStateToken st = build_turbid_state(states, rec, std::move(in));
    s.commit_turbid_state(states);
    TurbidFieldTable fields = s.turbid_fields;
    const uint8_t thermal[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
    const TurbidFieldToken t = build_turbid_field(fields, *registry, s.turbid_states, st, thermal, 1u << 26, false);
    // The wavelengths repeat those given to `set_thermal_mode` above, so the field's bands line up
    // with the bands of the scene.
    set_turbid_field_thermal_spectrum(fields, t.field_id, *registry, s.turbid_states, {8000.0f, 10000.0f}, {0.97f});
    s.commit_turbid_field(fields);
    s.build();
    return t;
}

TEST(NvidiaObservationSources, BackwardImageOfAThermalObservationFieldAgreesWithTheCpuImage) {
    ASSERT_TRUE(kHost);
    embree::EmbreeSceneManager cpu;
    glowing_crown(cpu);
    ox::OptiXContext ctx(0);
    ox::SceneManager nv(&ctx);
    glowing_crown(nv);
    // Confirms that the field reaches the launch view before any image is compared.
    ASSERT_EQ(nv.launch_scene_view().obs_band_count, 2);
    OpticalOutputs out;
    // The standard errors are not optional here: they set the tolerance of the comparison below.
    out.standard_error = out.event_aov = true;
    const int32_t spp = 32;  // fixed streams of (pixel, sample) on both lanes
    const OpticalBackwardResult c = embree::optical_backward_cpu(cpu, spp, 8, 3, 2, nullptr, out);
    OpticalBackwardResult g;
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    sim.simulate(g, nv, spp, 8, nullptr, out);
    ASSERT_EQ(g.radiance.size(), c.radiance.size());
    const size_t pixels = 12 * 12;
    for (int b = 0; b < 2; ++b) {
        double gm = 0, cm = 0, gv = 0, cv = 0;
        for (size_t i = 0; i < pixels; ++i) {
            gm += g.radiance[2 * i + b] / pixels;
            cm += c.radiance[2 * i + b] / pixels;
            // Variance of the image mean from the errors of its pixels, taken as independent. If
            // all 144 pixels had an error of 0.12, the mean would have 0.12 / 12 = 0.01. Radiance
            // and error are interleaved by band, hence the index 2 * i + b.
            gv += std::pow(g.standard_error[2 * i + b] / pixels, 2);
            cv += std::pow(c.standard_error[2 * i + b] / pixels, 2);
        }
        SCOPED_TRACE(b);
        // Within 4 combined standard errors of the image means; and the glow is the field's (the leaves are at 0 K
        // otherwise), well above the error.
        EXPECT_LE(std::fabs(gm - cm), 4.0 * std::sqrt(gv + cv) + 1e-9) << gm << " " << cm;
        // Without this, two dark or very noisy images would also agree within the tolerance.
        EXPECT_GT(cm, 20.0 * std::sqrt(gv + cv));
    }
}

// The CPU image of the crown against its emitted source. Seen from above, an optically thick isothermal crown of
// black leaves (emissivity 1, nothing reflected) shows exactly the field's source 0.97 B(T) at every pixel, whatever
// the depth; leaves of emissivity e add light scattered at later collisions, each order at most (1 - e)^j of it.
TEST(NvidiaObservationSources, CpuImageOfAThermalFieldCrownIsItsSourcePlusTheScatteredOrders) {
    const double kT = 300.0;
    struct Case {
        const char* name;
        CrownLeaves leaves;
    };
    // A density of 40 over a crown one unit high leaves practically no ray that passes without
    // meeting a leaf, as the closed form demands. The graded case keeps density 3 and serves only
    // the comparison of the two depths.
    const Case cases[] = {{"black, isothermal", {1.0f, 40.0f, kT}},
                          {"black, graded", {1.0f, 3.0f, 0.0f}},
                          {"grey, isothermal", {0.5f, 40.0f, kT}},
                          {"white, isothermal", {0.0f, 40.0f, kT}}};
    const size_t pixels = 12 * 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        embree::EmbreeSceneManager cpu;
        glowing_crown(cpu, c.leaves);
        OpticalOutputs out;
        out.standard_error = true;
        // The two runs differ only in depth, 1 against 8, and share their sample streams.
        const OpticalBackwardResult one = embree::optical_backward_cpu(cpu, 32, 1, 3, 2, nullptr, out);
        const OpticalBackwardResult eight = embree::optical_backward_cpu(cpu, 32, 8, 3, 2, nullptr, out);
        const double albedo = 1.0 - c.leaves.emissivity_block;
        // Black leaves scatter nothing, so the further depth adds nothing and the images must be
        // equal bit for bit, without a tolerance.
        if (albedo == 0.0) EXPECT_EQ(eight.radiance, one.radiance);
        // A graded crown has no single temperature and so no single source to compare with.
        if (!(c.leaves.temperature > 0.0f)) continue;
        for (int b = 0; b < 2; ++b) {
            // Planck's law per nanometre: 2 h c^2 / l^5 / (exp(h c / (l k T)) - 1).
            const double h = 6.62607015e-34, k = 1.380649e-23, lc = 299792458.0, l = (b ? 10000.0 : 8000.0) * 1e-9;
            // The factor 1e-9 turns radiance per metre of wavelength into radiance per nanometre.
            // At 10000 nm and 300 K the exponent is about 4.80 and the source, with its factor
            // 0.97, about 0.0096 W/(m^2 sr nm).
            const double source = 0.97 * 1e-9 * 2.0 * h * lc * lc / std::pow(l, 5) / std::expm1(h * lc / (l * k * kT));
            // Upper limit of the light from 8 orders, in units of the source: 1 for black leaves,
            // since pow(0, 0) is 1, about 1.99 for albedo 0.5 and 8 for white leaves.
            double series = 0.0;
            for (int j = 0; j < 8; ++j) series += std::pow(albedo, j);
            double mean = 0.0, var = 0.0;
            for (size_t i = 0; i < pixels; ++i) {
                // At depth 1 each ray returns the same source wherever it collides, so every pixel
                // is held to 1e-5 of it with no allowance for noise, whatever the albedo.
                EXPECT_NEAR(one.radiance[2 * i + b], source, 1e-5 * source) << i;
                mean += eight.radiance[2 * i + b] / pixels;
                var += std::pow(eight.standard_error[2 * i + b] / pixels, 2);
            }
            const double err = 4.0 * std::sqrt(var);
            // Leaves that reflect must add light beyond the noise; black ones are left out because
            // their mean equals the source.
            if (albedo > 0.0) EXPECT_GT(mean, source + err) << b;
            EXPECT_LE(mean, source * series + err) << b;
        }
    }
}

}  // namespace
