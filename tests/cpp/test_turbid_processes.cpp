// Pieces of the Turbid processes: resident stage tokens (identity, revisions, stage gates, spectrum checks), the
// radiation media-optics tables (active lists with overlaps, shared-medium optics) and the CPU leaf reverse
// transport's independence of the thread count.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/turbid_leaf_rrt.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "turbid/turbid_stage_tokens.hpp"
#include "test_meshes.hpp"

using namespace vexa::turbid;

namespace {

// Returns the message of the E that f throws. An exception of another type escapes and fails the
// test, and a call that throws nothing gives a text that matches no expected message.
template <class E, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// A domain record of `owners` components with `per_owner` samples each; owner k overlaps the owners listed in
// overlaps[k] (by medium id).
struct Domain {
    TurbidDomainRecord record;
    explicit Domain(int owners, int per_owner, std::vector<std::vector<uint64_t>> overlaps = {}) {
        OwnedTurbidDomainDescription& d = record.description;
        record.domain_id = 77;
        // The offset lists start with 0 and get one end value per component, so component k owns
        // the range [offsets[k], offsets[k + 1]) and a list holds owners + 1 entries.
        d.overlap_offsets.push_back(0);
        d.component_vertex_offsets.push_back(0);
        d.component_triangle_offsets.push_back(0);
        for (int k = 0; k < owners; ++k) {
            TurbidDomainComponent c;
            c.instance_id = 1;
            c.component_id = 10 + k;
            c.medium_id = 100 + k;
            c.geometry_id = 1000 + k;
            c.leaf_area_density = 1.0f;
            c.leaf_length = 0.1f;
            c.leaf_width = 0.05f;
            // Boxes sit on the diagonal: owner 0 spans 0 to 1 and owner 1 spans 2 to 3 on each
            // axis. They never touch, so an overlap comes from the list passed in, not from the
            // geometry.
            const float lo = 2.0f * k, hi = 2.0f * k + 1.0f;
            vexa::test::append_box(d.vertices, d.triangles, vexa::Vec3f{lo, lo, lo}, vexa::Vec3f{hi, hi, hi});
            for (int a = 0; a < 3; ++a) {
                c.bounds_min[a] = lo;
                c.bounds_max[a] = hi;
            }
            d.component_vertex_offsets.push_back(d.vertices.size() / 3);
            d.component_triangle_offsets.push_back(d.triangles.size() / 3);
            d.components.push_back(c);
            // Owners past the end of `overlaps` get an empty list, but their end offset is still
            // pushed. With {{101}, {}} the offsets become 0, 1, 1.
            if (k < static_cast<int>(overlaps.size()))
                d.overlap_medium_ids.insert(d.overlap_medium_ids.end(), overlaps[k].begin(), overlaps[k].end());
            d.overlap_offsets.push_back(d.overlap_medium_ids.size());
        }
        // Runs only after the vectors have their final contents; the settings are then written
        // into the refreshed view.
        refresh_turbid_description_view(d);
        d.view.settings.sample_budget = 4;
        d.view.settings.seed = 5;
        d.view.settings.max_samples_per_leaf_cell = 64;
        d.view.settings.orientation_theta_bins = 4;
        d.view.settings.orientation_phi_bins = 8;
        // The stage tokens must report this pool revision; the token test expects the same 4.
        record.pool.sampling_revision = 4;
        record.pool.owner_offsets.push_back(0);
        for (int k = 0; k < owners; ++k) {
            record.pool.sample_owners.push_back({1, static_cast<uint64_t>(10 + k), static_cast<uint64_t>(100 + k)});
            for (int j = 0; j < per_owner; ++j) {
                TurbidLeafAreaSample s;
                // The high half holds owner + 1 and the low half the sample index, so ids differ
                // across owners and are never zero: owner 0, sample 2 gets 0x100000002.
                s.sample_id = (static_cast<uint64_t>(k + 1) << 32) | j;
                s.position[0] = static_cast<float>(j);
                s.weight = 1.0f + j;
                record.pool.samples.push_back(s);
            }
            record.pool.owner_offsets.push_back(record.pool.samples.size());
        }
    }
};

// Builds a two-band request with one owner row per entry of `media`. Entry k is matched to
// component k of the domain, so `media` must not be longer than the component list.
TurbidRadiationContract contract(const Domain& d, std::vector<int32_t> media) {
    TurbidRadiationContract c;
    c.workflow_revision = 3;
    c.wavelengths = {500, 600};
    c.band_widths = {100, 100};
    c.direct_irradiance = {1, 1};
    c.sky_radiance = {0.5f, 0.25f};
    c.rays_per_sample = 4;
    c.max_depth = 4;
    for (size_t k = 0; k < media.size(); ++k) {
        const TurbidDomainComponent& comp = d.record.description.components[k];
        // The domain's own ids come first, then the transport medium from `media` and the
        // transport instance, which is simply k.
        c.owners.push_back({comp.instance_id, comp.component_id, comp.medium_id, media[k], static_cast<int32_t>(k)});
        for (int b = 0; b < 2; ++b) {
            // Optics are stored owner by owner, then band by band. Reflectance follows the
            // transport medium, so medium 0 gets 0.1 and medium 2 gets 0.3, which lets the table
            // checks tell them apart.
            c.reflectance.push_back(0.1f * (media[k] + 1));
            c.back_reflectance.push_back(0.05f);
            c.transmittance.push_back(0.2f);
        }
    }
    return c;
}

TEST(TurbidMediaOptics, ActiveListsOverlapsAndSharedMedia) {
    // Owner 0 overlaps owner 1; owner 1 overlaps nothing.
    const Domain d(2, 3, {{101}, {}});
    // Transport media 0 and 2 leave medium 1 without an owner in the three-medium scene used
    // below.
    const TurbidRadiationContract c = contract(d, {0, 2});
    const TurbidMediaOpticsTable t = build_turbid_radiation_media(d.record, c, 3, 2, 2);
    // Owner 0's list holds itself and the overlapping owner 1, owner 1's list only itself: lengths
    // 2 and 1 give the offsets 0, 2, 3.
    EXPECT_EQ(t.active_offsets, (std::vector<uint32_t>{0, 2, 3}));
    // The overlap was given as domain medium 101; the table lists it as transport medium 2, which
    // the contract assigns to that owner.
    EXPECT_EQ(t.active_medium_ids, (std::vector<int32_t>{0, 2, 2}));
    EXPECT_EQ(t.active_instance_ids, (std::vector<int32_t>{0, 1, 1}));
    // Three samples of owner 0 with two active entries plus three of owner 1 with one make 9, the
    // same total as the last offset of the per-sample table below.
    EXPECT_EQ(t.expanded_count, 3u * 2 + 3u * 1);
    EXPECT_FLOAT_EQ(t.medium_reflectance[0], 0.1f);
    // The index is medium * bands + band, so 2 * 2 + 1 is medium 2, band 1.
    EXPECT_FLOAT_EQ(t.medium_reflectance[2 * 2 + 1], 0.3f);
    EXPECT_EQ(t.medium_reflectance[1 * 2], 0.0f);  // medium 1: no owner
    const TurbidSampleOpticsTable s = build_turbid_radiation_media_embree(d.record, c, 3, 2, 2);
    // Here the lists are repeated for each sample instead of each owner: the first three samples
    // add 2 entries each, the last three add 1 each.
    EXPECT_EQ(s.active_offsets, (std::vector<uint32_t>{0, 2, 4, 6, 7, 8, 9}));
    EXPECT_EQ(s.sample_transport_medium_ids, (std::vector<int32_t>{0, 0, 0, 2, 2, 2}));
    EXPECT_EQ(s.sample_positions.size(), 18u);
    EXPECT_EQ(s.sky_radiance, c.sky_radiance);

    // Shared medium: equal optics pass, one differing value fails; ids past the table are not resident.
    TurbidRadiationContract shared = contract(d, {1, 1});
    shared.reflectance = {0.2f, 0.2f, 0.2f, 0.2f};
    EXPECT_NO_THROW(build_turbid_radiation_media(d.record, shared, 2, 2, 2));
    // Index 3 is owner 1, band 1. Its 0.21 now differs from owner 0's 0.2 for the same medium and
    // band, and one such difference is enough to refuse the request.
    shared.transmittance[3] = 0.21f;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { build_turbid_radiation_media(d.record, shared, 2, 2, 2); }),
              "shared Turbid transport medium has conflicting optics");
    // With two resident media the valid ids are 0 and 1, so owner 1's medium 2 is out of range.
    EXPECT_EQ(
        error_text<std::invalid_argument>([&] { build_turbid_radiation_media(d.record, contract(d, {0, 2}), 2, 2, 2); }),
        "Turbid transport medium ID is not resident in the scene");
    // Owner 1 names transport instance 1: a scene of one instance does not hold it.
    for (const uint64_t instances : {uint64_t{0}, uint64_t{1}}) {
        EXPECT_EQ(error_text<std::invalid_argument>([&] { build_turbid_radiation_media(d.record, c, 3, instances, 2); }),
                  "Turbid transport instance ID is not resident in the scene");
        EXPECT_EQ(
            error_text<std::invalid_argument>([&] { build_turbid_radiation_media_embree(d.record, c, 3, instances, 2); }),
            "Turbid transport instance ID is not resident in the scene");
    }
    // Medium ids 0 and 2 would be out of range as well, but an empty medium table is reported with
    // its own message.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { build_turbid_radiation_media_embree(d.record, c, 0, 2, 2); }),
              "Turbid radiation requires resident optical media");
    // The request's two bands against a scene of one or three: every band index would leave a spectral block.
    for (const uint64_t bands : {uint64_t{1}, uint64_t{3}}) {
        const std::string text = "wavelengths length must equal the scene's band count (the request gives 2 bands, "
                                 "the scene has " + std::to_string(bands) + ")";
        EXPECT_EQ(error_text<std::invalid_argument>([&] { build_turbid_radiation_media(d.record, c, 3, 2, bands); }),
                  text);
        EXPECT_EQ(error_text<std::invalid_argument>(
                      [&] { build_turbid_radiation_media_embree(d.record, c, 3, 2, bands); }),
                  text);
    }
}

// Walks one state through radiation, static physiology and energy balance. Refused calls come
// between the accepted ones, so the revisions also show that a refusal uses up no number.
TEST(TurbidStageTokens, IdentityRevisionsAndGates) {
    const Domain d(1, 4);
    TurbidStateTable table;
    const std::string stale = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";
    // The spectrum is empty too, so this also fixes the order of the checks: the workflow revision
    // is tested before the bands.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_radiation_state(table, d.record, 0, {}, {}); }),
              "workflow revision must be non-zero");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_radiation_state(table, d.record, 1, {}, {}); }),
              "device radiation-stage TurbidState requires spectral bands");
    // Only one of the two lists is empty, which is reported differently from both being empty and
    // from two non-empty lists of unequal length.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_radiation_state(table, d.record, 1, {}, {1}); }),
              "partial resident Turbid radiation spectrum");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_radiation_state(table, d.record, 1, {1}, {1, 2}); }),
              "Turbid radiation wavelength/band-width count mismatch");
    // The wavelengths do increase; the zero band width is what gets refused.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_radiation_state(table, d.record, 1, {1, 2}, {1, 0}); }),
              "Turbid radiation bands must be finite, increasing, and positive");
    EXPECT_TRUE(table.states.empty());

    // Negative and zero wavelengths are fine while they increase.
    const TurbidStateToken a = stage_resident_radiation_state(table, d.record, 2, {-5, 0}, {1, 1});
    EXPECT_EQ(a.state_revision, 1u);
    EXPECT_EQ(a.stage, kTurbidStageRadiation);
    EXPECT_EQ(a.sampling_revision, 4u);
    // This reference points into the table, so it is read only before the next stage replaces the
    // state.
    const TurbidState& sa = table.states.at(a.state_id);
    EXPECT_TRUE(sa.device_authoritative);
    EXPECT_EQ(sa.sample_ids.size(), 4u);
    EXPECT_TRUE(sa.p_sun.empty());

    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_energy_balance_state(table, d.record, 2, TurbidStateToken{}); }),
              "EnergyBalance requires a static-physiology- or radiation-stage token");
    // Only the state id changes. The token still has the radiation stage and passes that gate, so
    // the failure comes from finding no such state.
    TurbidStateToken other = a;
    other.state_id += 1000;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_static_physiology_state(table, d.record, 2, other); }),
              stale);
    const TurbidStateToken b = stage_resident_static_physiology_state(table, d.record, 2, a);
    // A later stage replaces the state under the same id and raises its revision, which is why the
    // table still holds one entry.
    EXPECT_EQ(b.state_id, a.state_id);
    EXPECT_EQ(b.state_revision, 2u);
    EXPECT_EQ(table.states.size(), 1u);
    // Token b is current, so this is a refusal by stage and not by staleness.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_static_physiology_state(table, d.record, 2, b); }),
              "StaticPhysiology requires a radiation-stage token");
    // The replaced radiation token is stale for the energy balance; the static-physiology token is accepted.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { stage_resident_energy_balance_state(table, d.record, 2, a); }),
              stale);
    // The workflow revision may differ from the 2 used by the earlier stages; the new token takes
    // the value passed here.
    const TurbidStateToken c = stage_resident_energy_balance_state(table, d.record, 9, b);
    EXPECT_EQ(c.state_revision, 3u);
    EXPECT_EQ(c.workflow_revision, 9u);
    // The energy balance call gets no bands; the spectrum given at the radiation stage is carried
    // along with the state.
    EXPECT_EQ(table.states.at(c.state_id).spectrum.wavelengths, (std::vector<float>{-5, 0}));
    // A radiation token straight into the energy balance.
    const TurbidStateToken r = stage_resident_radiation_state(table, d.record, 2, {500}, {10});
    // Two stagings after revision 3 the count stands at 5, so it does not restart with a new
    // radiation token.
    EXPECT_EQ(stage_resident_energy_balance_state(table, d.record, 2, r).state_revision, 5u);
}

}  // namespace

// ---- CPU Turbid-leaf reverse transport: the result does not depend on the thread count ----------------------

namespace {

TEST(TurbidLeafRrtCpu, ResultsDoNotDependOnTheThreadCountAndFollowTheSeed) {
    vexa::embree::EmbreeSceneManager s;
    const int32_t box = vexa::test::add_box(s, vexa::Vec3f{0, 0, 0}, vexa::Vec3f{4, 4, 1}, 0);
    s.add_instance(box);
    const int32_t ground = vexa::test::add_plane(s, 8.0f, 1);
    s.add_instance(ground, 2.0f, 2.0f, -0.5f);
    s.add_material(0, -1, {0.0f});
    s.add_material(0, -1, {0.3f});
    s.set_num_bands(2);
    s.set_optical_turbid_media({2.0f}, {0}, {1}, {0.0f}, {0, -1});
    s.build();
    const int n = 64;
    std::vector<float> pos, nrm;
    for (int i = 0; i < n; ++i) {
        // Sample points stay inside the 4 x 4 x 1 box: x runs from 0.5 to 3.65 and z from 0.1 to
        // 0.919 at i = 63.
        pos.insert(pos.end(), {0.5f + 0.05f * i, 2.0f, 0.1f + 0.013f * i});
        // The normals tilt from upward to downward, with z turning negative at i = 34, and are not
        // of unit length.
        nrm.insert(nrm.end(), {0.3f, -0.2f * (i % 3), 1.0f - 0.03f * i});
    }
    std::vector<int32_t> med(n, 0), inst(n, 0);
    const std::vector<float> sun{800.0f, 500.0f}, sky{30.0f, 20.0f}, rho{0.1f, 0.4f}, tau{0.05f, 0.4f};
    // The view keeps raw pointers to the vectors above, so they must stay alive and unresized
    // until the last run.
    vexa::embree::TurbidLeafRrtCpuView v;
    v.positions = pos.data();
    v.normals = nrm.data();
    v.medium_ids = med.data();
    v.instance_ids = inst.data();
    v.n_samples = n;
    v.n_bands = 2;
    v.rays_per_sample = 16;
    v.max_depth = 12;
    v.sun_irradiance = sun.data();
    v.sky_diffuse_radiance = sky.data();
    v.medium_reflectance = rho.data();
    v.medium_back_reflectance = rho.data();
    v.medium_transmittance = tau.data();
    v.sun_direction = vexa::Vec3f{0.4f, 0.1f, 0.9f};
    v.threads = 1;
    const vexa::TurbidLeafRrtResult one = vexa::embree::turbid_leaf_rrt_cpu(s, v);
    // Only the thread count changes between the two runs. Five does not divide 64 samples evenly,
    // so the work cannot be split into equal shares.
    v.threads = 5;
    const vexa::TurbidLeafRrtResult five = vexa::embree::turbid_leaf_rrt_cpu(s, v);
    // Compared exactly and not within a tolerance, so even a different order of floating-point
    // sums would show up.
    EXPECT_EQ(one.top, five.top);
    EXPECT_EQ(one.bottom, five.bottom);
    EXPECT_EQ(one.direct_top, five.direct_top);
    EXPECT_EQ(one.sunlit_probability, five.sunlit_probability);
    // The thread count stays at 5. As it has just been shown not to matter, a difference from
    // `one` can only come from the seed.
    v.seed = 12345;
    const vexa::TurbidLeafRrtResult other = vexa::embree::turbid_leaf_rrt_cpu(s, v);
    EXPECT_NE(one.top, other.top);
    EXPECT_EQ(one.sunlit_probability, other.sunlit_probability);  // the shadow ray draws nothing
}

}  // namespace
