// Observation sources of resident TurbidFields on the Vulkan lane against the CPU lane: a thermal field built on
// the device from a static-physiology state has the CPU field's spectra; new spectral parameters on a reused field
// are recomputed; a SIF field over a state without resident radiation buffers is refused and changes nothing; a
// large commit checks for Ctrl-C before each submission of its programs.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/transport_records.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_box_fixtures.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

using namespace vexa;
using namespace vexa::turbid;

namespace {

template <class Scene>
uint64_t commit_domain(Scene& s, const OwnedTurbidDomainDescription& d) {
    TurbidDomainRegistry staged = s.turbid_registry;
    const uint64_t id = upsert_turbid_domain(staged, d.view, test::LatticeSampler{}).domain_id;
    std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
    retain_batch_turbid_domains(staged, ids);
    staged.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(staged);
    check_turbid_owner_coverage(staged);
    s.commit_turbid_domains(staged, ids);
    return id;
}

template <class Scene>
TurbidStateToken commit_state(Scene& s, uint64_t domain, TurbidStateInput in) {
    TurbidStateTable staged = s.turbid_states;
    const TurbidStateToken t =
        build_turbid_state(staged, lookup_turbid_domain_handle(s.turbid_registry, domain), std::move(in));
    s.commit_turbid_state(staged);
    return t;
}

template <class Scene>
TurbidFieldToken commit_thermal(Scene& s, const TurbidStateToken& st, bool device, std::vector<float> emissivity) {
    TurbidFieldTable staged = s.turbid_fields;
    const uint8_t ch[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
    const TurbidFieldToken t = build_turbid_field(staged, s.turbid_registry, s.turbid_states, st, ch, 1u << 24, device);
    set_turbid_field_thermal_spectrum(staged, t.field_id, s.turbid_registry, s.turbid_states, {8000.0f, 10000.0f},
                                      std::move(emissivity));
    s.commit_turbid_field(staged);
    return t;
}

// Static-physiology values: temperatures varying by sample and side, fluorescence yields, p_sun 0.3.
TurbidStateInput physiology_state(uint64_t n, bool spectra) {
    TurbidStateInput in = test::state_input(n, 0.3f, kTurbidStageStaticPhysiology, [](int k, uint64_t j, bool sunlit) {
        return k == kTurbidTemperature ? 285.0f + static_cast<float>(j % 7) + (sunlit ? 4.0f : 0.0f) : 0.02f;
    });
    if (spectra) {
        in.spectrum.wavelengths = {550.0f, 650.0f};
        in.spectrum.band_widths = {100.0f, 100.0f};
        in.spectrum.absorbed_sw_direct_spectrum.assign(2 * n, 3.0f);
        in.spectrum.absorbed_sw_diffuse_spectrum.assign(2 * n, 1.0f);
    }
    return in;
}

class VulkanTurbidField : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new vulkan::VulkanContext(0); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    static vulkan::VulkanContext* context_;
};
vulkan::VulkanContext* VulkanTurbidField::context_ = nullptr;

}  // namespace

TEST_F(VulkanTurbidField, ThermalSourcesEqualTheCpuLaneAndFollowNewSpectralParameters) {
    const OwnedTurbidDomainDescription d = test::boxes(7, {{0, 0, 0, 1, 1, 1}, {2, 0, 0, 3, 1, 1}}, 90, 8);
    vulkan::VulkanSceneManager v(*context_, std::string(VEXA_SHADER_DIR) + "/trace.spv");
    embree::EmbreeSceneManager e;
    const uint64_t vd = commit_domain(v, d), ed = commit_domain(e, d);
    const uint64_t n = lookup_turbid_domain_handle(v.turbid_registry, vd).pool.samples.size();
    const TurbidStateToken vs = commit_state(v, vd, physiology_state(n, false));
    const TurbidStateToken es = commit_state(e, ed, physiology_state(n, false));
    const TurbidFieldToken vf = commit_thermal(v, vs, true, {0.9f});
    const TurbidFieldToken ef = commit_thermal(e, es, false, {0.9f});
    const TurbidField& host = lookup_turbid_field_token(e.turbid_fields, ef, e.turbid_registry, e.turbid_states);
    const TurbidField& dev = lookup_turbid_field_token(v.turbid_fields, vf, v.turbid_registry, v.turbid_states);
    ASSERT_EQ(dev.cells.size(), host.cells.size());
    for (size_t c = 0; c < host.cells.size(); ++c) ASSERT_EQ(dev.cells[c].cell_key, host.cells[c].cell_key) << c;
    const auto spectra = v.read_turbid_field_spectral_sources(vf);
    ASSERT_EQ(spectra.front.size(), host.spectral_source_front.size());
    // Planck in float32 on the device, float64 on the host.
    size_t populated = 0;
    for (size_t i = 0; i < spectra.front.size(); ++i) {
        const float want = host.spectral_source_front[i];
        EXPECT_NEAR(spectra.front[i], want, 1e-4 * std::fabs(want) + 1e-12) << i;
        EXPECT_EQ(spectra.back[i], spectra.front[i]) << i;
        populated += want > 0.0f;
    }
    EXPECT_GT(populated, host.cells.size());
    // The same state, channels and budget reuse the field under its revision; its sources follow the new
    // emissivity all the same, in new buffers.
    const uint64_t generation = v.snapshot_turbid_field_residency().fields.at(0).buffer_generation_id;
    const TurbidFieldToken again = commit_thermal(v, vs, true, {0.45f});
    EXPECT_EQ(again.field_revision, vf.field_revision);
    EXPECT_EQ(v.snapshot_turbid_field_residency().fields.at(0).buffer_generation_id, generation + 1);
    const auto halved = v.read_turbid_field_spectral_sources(vf);
    for (size_t i = 0; i < halved.front.size(); ++i)
        EXPECT_NEAR(halved.front[i], 0.5f * spectra.front[i], 1e-6f * std::fabs(spectra.front[i])) << i;
    // The integrated source of the temperature channel: the host's, from the device's root bins.
    EXPECT_NEAR(v.turbid_field_source_diagnostic(vf), host.integrated_source, 1e-6 * host.integrated_source);
}

TEST_F(VulkanTurbidField, SifFieldWithoutResidentRadiationIsRefusedAndThermalIsBuilt) {
    const OwnedTurbidDomainDescription d = test::boxes(9, {{0, 0, 0, 1, 1, 1}}, 30, 8);
    vulkan::VulkanSceneManager v(*context_, std::string(VEXA_SHADER_DIR) + "/trace.spv");
    const uint64_t vd = commit_domain(v, d);
    const uint64_t n = lookup_turbid_domain_handle(v.turbid_registry, vd).pool.samples.size();
    const TurbidStateToken vs = commit_state(v, vd, physiology_state(n, true));
    const TurbidFieldResidencyCounters before = v.field_counters;
    TurbidFieldTable staged = v.turbid_fields;
    const uint8_t ch[3] = {kTurbidPhiF, kTurbidApar, kTurbidApar};
    const TurbidFieldToken t = build_turbid_field(staged, v.turbid_registry, v.turbid_states, vs, ch, 1u << 24, true);
    set_turbid_field_sif_spectrum(staged, t.field_id, v.turbid_registry, v.turbid_states, {740.0f}, {550.0f, 650.0f},
                                  {1.0f, 2.0f}, {0.5f, 0.5f});
    try {
        v.commit_turbid_field(staged);
        FAIL() << "a SIF field without resident radiation buffers was committed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    }
    EXPECT_TRUE(v.turbid_fields.fields.empty());
    EXPECT_TRUE(v.resident_fields.empty());
    // The cell table, bounds and bins, then both spectral buffers were made and are freed with the failure.
    EXPECT_EQ(v.field_counters.allocation_count, before.allocation_count + 5);
    EXPECT_EQ(v.field_counters.free_count, before.free_count + 5);
    EXPECT_EQ(v.field_counters.commit_count, before.commit_count);
    const TurbidFieldToken thermal = commit_thermal(v, vs, true, {1.0f});
    EXPECT_EQ(v.read_turbid_field_spectral_sources(thermal).front.size(),
              lookup_turbid_field_token(v.turbid_fields, thermal, v.turbid_registry, v.turbid_states).cells.size() * 64);
}

TEST(VulkanTurbidFieldPlan, CellCapacityIsTheBudgetUpToTheBinWindows) {
    // The bins are bound as eight windows of 2^17 cells (1024 bytes each): a field plans at most those cells.
    const uint64_t window = uint64_t{1} << 17, windows = 8 * window;
    const uint64_t per_cell = 1048, fixed = 4 * 3 + 32 * 2, owners = 2, many = uint64_t{1} << 24;
    struct Case {
        const char* name;
        uint64_t budget, samples, capacity;
    } cases[] = {
        {"7/8 of the windows", fixed + per_cell * 7 * window, many, 7 * window},
        {"7/8 of the windows and a cell", fixed + per_cell * (7 * window + 1) + per_cell - 1, many, 7 * window + 1},
        {"8/8 of the windows", fixed + per_cell * windows, many, windows},
        {"a cell more than the windows", fixed + per_cell * (windows + 1), many, windows},
        {"any larger budget", ~uint64_t{0}, many, windows},
        {"what the samples can make", ~uint64_t{0}, 1000, owners + 10 * 1000},
        {"the roots alone", fixed + per_cell * owners, many, owners},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vulkan::plan_turbid_field_cell_capacity(c.budget, fixed, per_cell, owners, c.samples), c.capacity)
            << c.name;
    const auto refusal = [&](uint64_t budget, uint64_t samples) -> std::string {
        try {
            vulkan::plan_turbid_field_cell_capacity(budget, fixed, per_cell, owners, samples);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    };
    EXPECT_EQ(refusal(fixed + per_cell * owners - 1, many), "Vulkan Turbid field hard budget cannot hold mandatory roots");
    EXPECT_EQ(refusal(fixed - 1, many), "Vulkan Turbid field hard budget cannot hold mandatory roots");
    EXPECT_EQ(refusal(~uint64_t{0}, (~uint64_t{0} - owners) / 10), "<no error>");
    EXPECT_EQ(refusal(~uint64_t{0}, (~uint64_t{0} - owners) / 10 + 1), "Vulkan Turbid field capacity planning overflow");
}

namespace {

// An interrupt poll that throws on its `field_interrupt_at`-th call (never when 0), counting its calls.
uint64_t field_polls = 0, field_interrupt_at = 0;
void counting_field_poll() {
    if (++field_polls == field_interrupt_at) throw std::runtime_error("interrupted");
}

}  // namespace

TEST_F(VulkanTurbidField, ALargeCommitChecksForCtrlCBeforeEachDispatchRow) {
    // 2^19 samples in one box: a program pass over the samples is two submissions of 2^18 invocations, and the scan
    // over them alone makes 19 such passes, so the commit checks for Ctrl-C at least 38 times before its host
    // passes over the cells (a few checks). An interrupt met at the 20th check, in the dispatch phase, stops the
    // commit, which installs nothing; the next commit is whole.
    const OwnedTurbidDomainDescription d = test::boxes(11, {{0, 0, 0, 1, 1, 1}}, 1u << 19, 64);
    vulkan::VulkanSceneManager v(*context_, std::string(VEXA_SHADER_DIR) + "/trace.spv");
    const uint64_t vd = commit_domain(v, d);
    const uint64_t n = lookup_turbid_domain_handle(v.turbid_registry, vd).pool.samples.size();
    ASSERT_EQ(n, uint64_t{1} << 19);
    const TurbidStateToken vs = commit_state(v, vd, physiology_state(n, false));
    auto staged = [&] {
        TurbidFieldTable t = v.turbid_fields;
        const uint8_t ch[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
        const TurbidFieldToken f = build_turbid_field(t, v.turbid_registry, v.turbid_states, vs, ch, 1u << 26, true);
        set_turbid_field_thermal_spectrum(t, f.field_id, v.turbid_registry, v.turbid_states, {8000.0f, 10000.0f},
                                          {0.9f});
        return t;
    };
    TurbidFieldTable first = staged(), second = staged();
    const TurbidFieldResidencyCounters before = v.field_counters;
    set_interrupt_poll(&counting_field_poll);
    field_polls = 0;
    field_interrupt_at = 20;
    std::string error = "<no error>";
    try {
        v.commit_turbid_field(first);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "interrupted");
    EXPECT_TRUE(v.turbid_fields.fields.empty() && v.resident_fields.empty());
    EXPECT_EQ(v.field_counters.commit_count, before.commit_count);
    field_polls = 0;
    field_interrupt_at = 0;
    v.commit_turbid_field(second);
    set_interrupt_poll(nullptr);
    EXPECT_GE(field_polls, 38u);
    EXPECT_EQ(v.turbid_fields.fields.size(), 1u);
}
