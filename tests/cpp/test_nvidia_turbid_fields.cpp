// NVIDIA resident Turbid fields through the host provider against the CPU lane on the same domains and states:
// cells, bins behind every lookup, fallbacks, thermal and SIF spectral sources, the Planck value at 10 um and
// 300 K, and the key order the device octree search relies on.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/kernels/turbid_field_records.hpp"
#include "nvidia/turbid_field_sort.hpp"
#include "nvidia_test_support.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid_box_fixtures.hpp"
#include "turbid_sample_sets.hpp"

namespace {

using namespace vexa;
using namespace vexa::turbid;

// Builds the same Turbid domains, states and fields in the NVIDIA and the CPU scene manager and
// compares what comes out. The commit helpers are templates over the manager and share one
// pattern: copy a table of the scene, change the copy, then commit it. They must run in the order
// domain, state, field, since the later ones need the id or token of the one before. The sampler
// and the state values are deterministic, so the two lanes start from equal input. The last two
// tests look at the key sort alone, first its block arithmetic and then its recorded launches.
const bool kHost = vexa::test::select_nvidia_host_provider();

// Pseudo-random samples in each box (some just outside, clamped into the edge cells), normals over the sphere
// (down-pointing ones included), weights 0.5 to 2.
TurbidSampleSet sample(const TurbidDomainDescriptionView& v) {
    return vexa::test::sampled_owner_set(
        v, [](uint64_t o, uint32_t k, const TurbidDomainComponent& c, TurbidLeafAreaSample& x) {
            // The owner index plus one fills the high 32 bits and the sample index the low ones,
            // so ids never repeat across owners: owner 0, sample 5 is 0x100000005.
            x.sample_id = ((o + 1) << 32) | k;
            // The seed depends on the owner and sample index alone, which gives both lanes the
            // same samples. An xorshift state of zero would stay zero for good, and k + 1 keeps
            // the first sample of owner 0 away from it.
            uint32_t h = 2654435761u * (k + 1) + 97 * static_cast<uint32_t>(o);
            auto next = [&h] {
                h ^= h << 13;
                h ^= h >> 17;
                h ^= h << 5;
                // The low 24 bits divided by 2^24 give a value in [0, 1) that a float holds
                // exactly.
                return (h & 0xFFFFFF) / 16777216.0f;
            };
            // The factor runs from -0.02 to just under 1.02, so a box from 0 to 1 gets positions
            // up to 2 percent of its side beyond either face.
            for (int a = 0; a < 3; ++a)
                x.position[a] = c.bounds_min[a] + (1.04f * next() - 0.02f) * (c.bounds_max[a] - c.bounds_min[a]);
            // A uniform z together with a uniform angle spreads the normals evenly over the
            // sphere, and r keeps them at unit length: z = -0.6 gives r = 0.8. The declarators are
            // evaluated from left to right, so the draws come in a fixed order.
            const float z = 2.0f * next() - 1.0f, phi = 6.2831853f * next(), r = std::sqrt(1.0f - z * z);
            x.normal[0] = r * std::cos(phi);
            x.normal[1] = r * std::sin(phi);
            x.normal[2] = z;
            x.weight = 0.5f + 1.5f * next();
        });
}

// The two managers name their registry member differently. With if constexpr the branch for the
// other type is discarded at instantiation, so the member it lacks is never looked up.
template <class Scene>
TurbidDomainRegistry& registry_of(Scene& s) {
    if constexpr (std::is_same_v<Scene, embree::EmbreeSceneManager>) return s.turbid_registry;
    else return s.turbid_domains;
}

template <class Scene>
uint64_t commit_domain(Scene& s, const OwnedTurbidDomainDescription& d) {
    // The work is done on a copy, so an exception from any step before the commit leaves the
    // scene's own registry as it was.
    TurbidDomainRegistry staged = registry_of(s);
    const uint64_t id = upsert_turbid_domain(staged, d.view, sample).domain_id;
    std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
    retain_batch_turbid_domains(staged, ids);
    // Relations describe the whole set of domains. They are cleared and synthesized again after
    // the upsert so that none from the earlier set remain, and the coverage check then runs on the
    // new ones before anything is committed.
    staged.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(staged);
    check_turbid_owner_coverage(staged);
    s.commit_turbid_domains(staged, ids);
    return id;
}

// Temperatures around 300 K, a fluorescence yield, apar and two excitation bands that vary per sample.
TurbidStateInput state_input(uint64_t n, uint8_t stage, bool uniform_300 = false) {
    TurbidStateInput in;
    in.stage = stage;
    // The sunlit fraction cycles through 0, 0.1 and so on to 1.0, both ends included, so that
    // purely shaded and purely sunlit samples occur.
    for (uint64_t j = 0; j < n; ++j) in.p_sun.push_back(uniform_300 ? 0.5f : static_cast<float>(j % 11) / 10.0f);
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        for (uint64_t j = 0; j < n; ++j) {
            // The periods 17, 13 and 7 differ so that the fields do not vary in step. Sample 20
            // gets a shaded temperature of 290 + 3 = 293 and a yield of 0.01 + 0.007 = 0.017.
            const float base = k == kTurbidTemperature ? (uniform_300 ? 300.0f : 290.0f + static_cast<float>(j % 17))
                               : k == kTurbidPhiF     ? 0.01f + 0.001f * static_cast<float>(j % 13)
                                                      : 0.1f * static_cast<float>(j % 7 + k);
            // The sunlit side lies 3 above the shaded one in each field, so a wrong sunlit
            // fraction shows up in the mixed value. In the uniform case both sides hold 300 K, and
            // the mix is 300 K at any fraction.
            in.sunlit.fields[k].push_back(base + (uniform_300 ? 0.0f : 3.0f));
            in.shaded.fields[k].push_back(base);
        }
    in.sunlit.converged.assign(n, 1);
    in.shaded.converged.assign(n, 1);
    in.spectrum.wavelengths = {550.0f, 850.0f};
    in.spectrum.band_widths = {10.0f, 10.0f};
    // The spectra are stored sample by sample with the bands innermost: band b of sample j is at 2
    // * j + b.
    for (uint64_t j = 0; j < n; ++j)
        for (int b = 0; b < 2; ++b) {
            in.spectrum.absorbed_sw_direct_spectrum.push_back(1.0f + static_cast<float>((j + b) % 5));
            in.spectrum.absorbed_sw_diffuse_spectrum.push_back(0.5f + static_cast<float>((j * 3 + b) % 4));
        }
    return in;
}

template <class Scene>
TurbidStateToken commit_state(Scene& s, uint64_t domain, TurbidStateInput in) {
    TurbidStateTable staged = s.turbid_states;
    // The state is built against the registry's record of this domain, so the domain has to be
    // committed first, and the input needs one value per sample of its pool.
    const TurbidStateToken t = build_turbid_state(staged, lookup_turbid_domain_handle(registry_of(s), domain), std::move(in));
    s.commit_turbid_state(staged);
    return t;
}

// Selects the three channels of a field and whether a spectral source is attached to it.
enum class Source { Plain, Thermal, Sif };

template <class Scene>
TurbidFieldToken commit_field(Scene& s, const TurbidStateToken& st, Source kind) {
    TurbidFieldTable staged = s.turbid_fields;
    const uint8_t plain[3] = {kTurbidTemperature, kTurbidApar, kTurbidPhiF};
    const uint8_t thermal[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
    const uint8_t sif[3] = {kTurbidPhiF, kTurbidApar, kTurbidApar};
    const uint8_t* ch = kind == Source::Plain ? plain : kind == Source::Thermal ? thermal : sif;
    const TurbidFieldToken t = build_turbid_field(staged, registry_of(s), s.turbid_states, st, ch, 1u << 26, false);
    // The spectrum is attached to the staged field before the commit, because the device assembly
    // has to find it there when the field is committed.
    if (kind == Source::Thermal)
        set_turbid_field_thermal_spectrum(staged, t.field_id, registry_of(s), s.turbid_states, {8000.0f, 10000.0f, 12000.0f},
                                          {0.97f});
    // The excitation bands 550 and 850 are those state_input writes into the state. Two emission
    // by two excitation bands explain the four values in each table.
    if (kind == Source::Sif)
        set_turbid_field_sif_spectrum(staged, t.field_id, registry_of(s), s.turbid_states, {740.0f, 760.0f},
                                      {550.0f, 850.0f}, {0.1f, 0.2f, 0.3f, 0.05f}, {0.02f, 0.04f, 0.0f, 0.5f});
    s.commit_turbid_field(staged);
    return t;
}

// One scene per lane, each holding the same boxes. The context is declared before the NVIDIA
// manager because that manager takes its address, and members are built in order and destroyed in
// reverse. The ids dn and dc belong to their own lane's registry and are not interchangeable.
struct Lanes {
    optix::OptiXContext ctx{0};
    optix::SceneManager nv{&ctx};
    embree::EmbreeSceneManager cpu;
    uint64_t dn = 0, dc = 0;
    Lanes(const std::vector<std::array<float, 6>>& bx, uint32_t budget, uint32_t cap) {
        dn = commit_domain(nv, vexa::test::boxes(3, bx, budget, cap));
        dc = commit_domain(cpu, vexa::test::boxes(3, bx, budget, cap));
    }
};

TEST(NvidiaTurbidFields, CellsLookupsAndFallbacksEqualTheCpuLane) {
    ASSERT_TRUE(kHost);
    // Two boxes with a gap of 0.5 between them along x, the second twice as tall, so that cells of
    // more than one owner take part.
    Lanes l({{0, 0, 0, 1, 1, 1}, {1.5f, 0, 0, 2.5f, 1, 2}}, 1500, 12);
    const uint64_t n = lookup_turbid_domain_handle(l.nv.turbid_domains, l.dn).pool.samples.size();
    const TurbidFieldToken fn = commit_field(l.nv, commit_state(l.nv, l.dn, state_input(n, 0)), Source::Plain);
    const TurbidFieldToken fc = commit_field(l.cpu, commit_state(l.cpu, l.dc, state_input(n, 0)), Source::Plain);
    const TurbidField& a = l.nv.turbid_fields.fields.at(fn.field_id);
    const TurbidField& b = l.cpu.turbid_fields.fields.at(fc.field_id);
    ASSERT_EQ(a.cells.size(), b.cells.size());
    ASSERT_GT(a.cells.size(), 20u);
    // Cells are compared position by position, since a parent index is a place in this same array
    // and would mean nothing if the order differed.
    for (size_t i = 0; i < a.cells.size(); ++i) {
        EXPECT_EQ(a.cells[i].cell_key, b.cells[i].cell_key);
        EXPECT_EQ(a.cells[i].parent_index, b.cells[i].parent_index);
    }
    EXPECT_NEAR(l.nv.download_turbid_field_source(fn), b.integrated_source, 1e-5 * std::fabs(b.integrated_source));
    EXPECT_EQ(l.nv.field_counters.device_assembly_count, 1u);
    EXPECT_EQ(l.nv.field_counters.allocation_count, 3u);  // cells, bounds, bins (the scene has no instances)
    // Every sample's own point and normal, then points on a lattice through both boxes with fixed normals.
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(l.cpu.turbid_registry, l.dc);
    std::vector<std::array<float, 6>> queries;
    for (const TurbidLeafAreaSample& x : rec.pool.samples)
        queries.push_back({x.position[0], x.position[1], x.position[2], x.normal[0], x.normal[1], x.normal[2]});
    // Odd steps move 1.5 along x into the second box. Step 3 gives x = 0.02 + 0.48 + 1.5 = 2.0, y
    // = 0.725 and z = 0.05. The normals are not of unit length, their z running through -1.5,
    // -0.5, 0.5 and 1.5.
    for (int i = 0; i < 400; ++i)
        queries.push_back({0.02f + 0.96f * static_cast<float>(i % 7) / 6.0f + (i % 2 ? 1.5f : 0.0f),
                           0.05f + 0.9f * static_cast<float>(i % 5) / 4.0f, 0.05f + 0.9f * static_cast<float>(i % 3) / 2.0f,
                           std::cos(0.37f * i), std::sin(0.37f * i), (i % 4) - 1.5f});
    uint64_t fallbacks = 0, refused = 0, lookups = 0;
    for (const auto& q : queries)
        for (uint8_t kind = 0; kind < 3; ++kind) {
            TurbidFieldLookupResult want;
            // The CPU lane answers first. Where it refuses a query, the NVIDIA lane has to refuse
            // it as well, and the query then skips the comparison of values.
            try {
                want = lookup_turbid_field_checked(b, l.cpu.turbid_registry, q.data(), q.data() + 3, kind, std::nullopt);
            } catch (const std::invalid_argument& e) {
                const std::string cpu = e.what();
                const std::string nv = vexa::test::error_text([&] {
                    l.nv.lookup_resident_turbid_field_checked(a, q.data(), q.data() + 3, kind, std::nullopt);
                });
                // This is the one refusal the lanes word differently; any other text must be
                // identical.
                if (cpu == "Turbid field orientation has no populated ancestor") {
                    EXPECT_EQ(nv, "Turbid field lookup has no populated spatial/orientation ancestor");
                    refused += 1;
                } else {
                    EXPECT_EQ(nv, cpu);
                }
                continue;
            }
            const optix::TurbidFieldLookupValue got =
                l.nv.lookup_resident_turbid_field_checked(a, q.data(), q.data() + 3, kind, std::nullopt);
            lookups += 1;
            // The tolerance is relative for large values and absolute near zero: about 0.006 K at
            // 300 K.
            EXPECT_NEAR(got.value, want.value, 2e-5f * (1.0f + std::fabs(want.value)));
            EXPECT_EQ(got.matched_depth, want.matched_depth);
            EXPECT_EQ(got.fallback_depth, want.fallback_depth);
            // A fallback depth below the matched depth means that the bin was empty in the matched
            // cell and an ancestor gave the answer.
            fallbacks += got.fallback_depth < got.matched_depth;
        }
    EXPECT_GT(fallbacks, 0u);
    EXPECT_LT(refused, lookups / 10);  // a bin empty up to the root is rare in a field of this size
    // Refused queries do not enter this counter; it matches the answered ones alone.
    EXPECT_EQ(l.nv.field_counters.device_lookup_count, lookups);
    // The fallback probe answers from a shallower cell on the device as well.
    const optix::TurbidFieldLookupValue probe = l.nv.lookup_resident_turbid_field(
        fn, b.fallback_probe_position, b.fallback_probe_normal, 0,
        TurbidFieldOwnerSelector{l.nv.turbid_domains.relations.owners[a.cells[0].owner_index].owner_id,
                                 l.nv.turbid_domains.relations.owners[a.cells[0].owner_index].medium_id, kTurbidNone});
    EXPECT_LT(probe.fallback_depth, probe.matched_depth);
}

TEST(NvidiaTurbidFields, WholeBinTablesEqualTheCpuLane) {
    // Every bin of every cell, parents included: weight, the three means, the mean square and the variance of the
    // source, which the device rolls up from the children and the CPU lane sums from the samples. float32 device
    // sums: the variance (the difference of two values near 9e4) to 0.05 K^2.
    ASSERT_TRUE(kHost);
    Lanes l({{0, 0, 0, 1, 1, 1}, {1.5f, 0, 0, 2.5f, 1, 2}}, 1500, 12);
    const uint64_t n = lookup_turbid_domain_handle(l.nv.turbid_domains, l.dn).pool.samples.size();
    const TurbidFieldToken fn = commit_field(l.nv, commit_state(l.nv, l.dn, state_input(n, 0)), Source::Plain);
    const TurbidFieldToken fc = commit_field(l.cpu, commit_state(l.cpu, l.dc, state_input(n, 0)), Source::Plain);
    const TurbidField& b = l.cpu.turbid_fields.fields.at(fc.field_id);
    const std::vector<float> got = l.nv.download_turbid_field_bin_table(fn);
    // Six floats per bin, the bins of a cell next to each other, so the row of bin k in cell i
    // starts at 6 * (i * kTurbidFieldBins + k).
    ASSERT_EQ(got.size(), 6 * kTurbidFieldBins * b.cells.size());
    size_t parents = 0, spread = 0;
    for (size_t i = 0; i < b.cells.size(); ++i) {
        // 0xFFFFFFFF marks a cell without a parent, so this counts the cells that are rolled up
        // into another one.
        parents += b.cells[i].parent_index != 0xFFFFFFFFu;
        for (size_t k = 0; k < kTurbidFieldBins; ++k) {
            const TurbidFieldBin& x = b.cells[i].bins[k];
            // An empty bin expects zeros in place of 0 / 0, and the device row has to hold the
            // same.
            const double w = x.weight, m = w > 0 ? x.source / w : 0, m2 = w > 0 ? x.source_second_moment / w : 0;
            // The variance is the mean square less the squared mean. Equal weights at 293 and 296
            // K give 86732.5 - 86730.25 = 2.25. The lower limit of 0 catches a small negative
            // difference left by rounding.
            const double want[6] = {w, m, w > 0 ? x.direct / w : 0, w > 0 ? x.diffuse / w : 0, m2,
                                    std::max(m2 - m * m, 0.0)};
            const float* row = got.data() + 6 * (i * kTurbidFieldBins + k);
            for (int c = 0; c < 5; ++c)
                EXPECT_NEAR(row[c], want[c], 2e-6 * std::fabs(want[c]) + 1e-6) << "cell " << i << " bin " << k << " " << c;
            EXPECT_NEAR(row[5], want[5], 0.05) << "cell " << i << " bin " << k;
            // Counts bins with a real spread, so that the variance comparison cannot pass on zeros
            // alone.
            spread += want[5] > 1.0;
        }
    }
    EXPECT_GT(parents, 0u);
    EXPECT_GT(spread, 0u);
}

TEST(NvidiaTurbidFields, ThermalAndSifSourcesEqualTheCpuLane) {
    ASSERT_TRUE(kHost);
    Lanes l({{0, 0, 0, 1, 1, 1}}, 600, 16);
    const uint64_t n = lookup_turbid_domain_handle(l.nv.turbid_domains, l.dn).pool.samples.size();
    // The stage goes with the source: thermal fields read a state of the energy-balance stage, SIF
    // fields one of static physiology.
    for (Source kind : {Source::Thermal, Source::Sif}) {
        const uint8_t stage = kind == Source::Thermal ? kTurbidStageEnergyBalance : kTurbidStageStaticPhysiology;
        const TurbidFieldToken fn = commit_field(l.nv, commit_state(l.nv, l.dn, state_input(n, stage)), kind);
        const TurbidFieldToken fc = commit_field(l.cpu, commit_state(l.cpu, l.dc, state_input(n, stage)), kind);
        const optix::TurbidFieldSpectralSources got = l.nv.download_turbid_field_spectral_diagnostic(fn);
        const TurbidField& want = l.cpu.turbid_fields.fields.at(fc.field_id);
        ASSERT_EQ(got.front.size(), want.spectral_source_front.size());
        for (size_t i = 0; i < got.front.size(); ++i) {
            // The added 1e-3 leaves an absolute tolerance of 1e-8 where the expected source is
            // zero, as in empty bins.
            EXPECT_NEAR(got.front[i], want.spectral_source_front[i], 1e-5f * (1e-3f + std::fabs(want.spectral_source_front[i])));
            EXPECT_NEAR(got.back[i], want.spectral_source_back[i], 1e-5f * (1e-3f + std::fabs(want.spectral_source_back[i])));
        }
    }
    // A plain field has no spectral buffers to read back.
    const TurbidFieldToken plain = commit_field(l.nv, commit_state(l.nv, l.dn, state_input(n, 0)), Source::Plain);
    EXPECT_EQ(vexa::test::error_text([&] { l.nv.download_turbid_field_spectral_diagnostic(plain); }),
              "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
}

TEST(NvidiaTurbidFields, PlanckRadianceAtTenMicrometresAndThreeHundredKelvin) {
    ASSERT_TRUE(kHost);
    Lanes l({{0, 0, 0, 1, 1, 1}}, 200, 16);
    const uint64_t n = lookup_turbid_domain_handle(l.nv.turbid_domains, l.dn).pool.samples.size();
    TurbidFieldTable staged = l.nv.turbid_fields;
    const uint8_t ch[3] = {kTurbidTemperature, kTurbidTemperature, kTurbidTemperature};
    // A uniform 300 K on both the sunlit and the shaded side makes each populated bin average
    // exactly the temperature the reference value is computed for.
    const TurbidStateToken st = commit_state(l.nv, l.dn, state_input(n, kTurbidStageEnergyBalance, true));
    const TurbidFieldToken f = build_turbid_field(staged, l.nv.turbid_domains, l.nv.turbid_states, st, ch, 1u << 26, false);
    // 10 um, and 50 nm where hc / (lambda k T) exceeds 700: no emission.
    set_turbid_field_thermal_spectrum(staged, f.field_id, l.nv.turbid_domains, l.nv.turbid_states, {50.0f, 10000.0f}, {1.0f});
    l.nv.commit_turbid_field(staged);
    const optix::TurbidFieldSpectralSources s = l.nv.download_turbid_field_spectral_diagnostic(f);
    uint64_t populated = 0;
    const TurbidField& field = l.nv.turbid_fields.fields.at(f.field_id);
    for (size_t bin = 0; bin < field.cells.size() * kTurbidFieldBins; ++bin) {
        // Two bands per bin, so 2 * bin is the 50 nm band and 2 * bin + 1 the one at 10 um. At 50
        // nm the exponent is about 959.
        EXPECT_EQ(s.front[2 * bin], 0.0f);
        if (field.cells[bin / kTurbidFieldBins].bins[bin % kTurbidFieldBins].weight > 0.0) {
            // With hc / (lambda k T) = 4.796 the denominator is about 120, and 2 h c^2 / lambda^5
            // = 1.191e9 divided by it gives 9.924e6 W m-2 sr-1 per metre of wavelength, which is
            // 9.924e-3 per nanometre.
            EXPECT_NEAR(s.front[2 * bin + 1], 9.924e-3, 1e-6);
            // The single emissivity of 1 serves both sides of the leaf, so they emit the same.
            EXPECT_EQ(s.back[2 * bin + 1], s.front[2 * bin + 1]);
            populated += 1;
        } else {
            EXPECT_EQ(s.front[2 * bin + 1], 0.0f);
        }
    }
    EXPECT_GT(populated, 32u);
}

}  // namespace

namespace {

TEST(NvidiaTurbidFields, SifSourceOfADeviceStateReadsItsResidentSpectraOfMatchingBandCount) {
    ASSERT_TRUE(kHost);
    Lanes l({{0, 0, 0, 1, 1, 1}}, 300, 16);
    const uint64_t n = lookup_turbid_domain_handle(l.nv.turbid_domains, l.dn).pool.samples.size();
    const TurbidStateToken st = commit_state(l.nv, l.dn, state_input(n, kTurbidStageStaticPhysiology));
    // The state as a device process run leaves it: values and excitation spectra resident, the host record holds
    // identity and bands only.
    TurbidState& host = l.nv.turbid_states.states.at(st.state_id);
    optix::ResidentStateBuffers& e = l.nv.resident_states.at(st.state_id);
    // Copies each host spectrum into device memory and stores the address in the resident record.
    // The pairs hold pointers because the loop assigns through them.
    for (auto [dst, src] : {std::pair{&e.direct_spectra, &host.spectrum.absorbed_sw_direct_spectrum},
                            std::pair{&e.diffuse_spectra, &host.spectrum.absorbed_sw_diffuse_spectrum}}) {
        void* p = nullptr;
        ASSERT_EQ(optix::api().cudaMalloc(&p, src->size() * sizeof(float)), optix::cudaSuccess);
        optix::api().cudaMemcpy(p, src->data(), src->size() * sizeof(float), optix::cudaMemcpyHostToDevice);
        *dst = reinterpret_cast<optix::CUdeviceptr>(p);
    }
    // From here on the resident buffers count as the state's values, and the field takes its
    // excitation spectra from them.
    host.device_authoritative = true;
    e.spectral_band_count = 3;  // not the field's two excitation bands
    // Read before the failing commit, so that the difference below counts the buffers released on
    // that path alone.
    const uint64_t frees = l.nv.field_counters.free_count;
    EXPECT_EQ(vexa::test::error_text([&] { commit_field(l.nv, st, Source::Sif); }),
              "Turbid SIF source requires matching resident radiation bands");
    EXPECT_TRUE(l.nv.resident_fields.empty());
    EXPECT_EQ(l.nv.field_counters.free_count, frees + 5);  // cells, bounds, bins, front and back sources
    e.spectral_band_count = 2;
    // The same state token works after the failed attempt, so the refusal left the state and its
    // resident buffers usable.
    const TurbidFieldToken fn = commit_field(l.nv, st, Source::Sif);
    EXPECT_EQ(l.nv.turbid_fields.fields.at(fn.field_id).topology_source, "native.host-topology.device-values");
    const TurbidFieldToken fc =
        commit_field(l.cpu, commit_state(l.cpu, l.dc, state_input(n, kTurbidStageStaticPhysiology)), Source::Sif);
    // The CPU lane worked from its own host spectra, so agreement shows that the resident copies
    // were read in the right layout.
    const optix::TurbidFieldSpectralSources got = l.nv.download_turbid_field_spectral_diagnostic(fn);
    const TurbidField& want = l.cpu.turbid_fields.fields.at(fc.field_id);
    ASSERT_EQ(got.front.size(), want.spectral_source_front.size());
    for (size_t i = 0; i < got.front.size(); ++i) {
        EXPECT_NEAR(got.front[i], want.spectral_source_front[i], 1e-5f * (1e-3f + std::fabs(want.spectral_source_front[i])));
        EXPECT_NEAR(got.back[i], want.spectral_source_back[i], 1e-5f * (1e-3f + std::fabs(want.spectral_source_back[i])));
    }
}

}  // namespace

TEST(NvidiaTurbidFields, DeviceSortPassesShareWholeTilesAmongTheirBlocks) {
    // Tiles of 4096 pairs, one block per tile up to 1024 blocks (then blocks take several tiles); 256 digit
    // counters per block.
    const std::vector<std::array<uint32_t, 3>> cases = {
        {1, 1, 256}, {4096, 1, 256}, {4097, 2, 512}, {1024u * 4096u, 1024, 262144}, {1024u * 4096u + 1, 1024, 262144}};
    // 4097 pairs need a second tile, hence 2 blocks and 2 x 256 = 512 counters. One pair past 1024
    // full tiles makes 1025 tiles; the block count stays at 1024 and the spine at 262144, so the
    // spine never grows beyond that.
    for (const auto& [n, blocks, spine] : cases) {
        const vexa::optix::FieldSortShape s = vexa::optix::field_sort_shape(n);
        EXPECT_EQ(s.blocks, blocks) << n;
        EXPECT_EQ(s.spine, spine) << n;
    }
}

namespace {

// The key sort's launches as a device provider would receive them: kernel, grid, block and parameters.
struct SortLaunch {
    const void* kernel;
    unsigned grid, block;
    // A launch fills one of the two parameter records and leaves the other zeroed. They are
    // copies, so they can still be read after the launching function has returned.
    vexa::optix::dev::FieldSortPassParams pass;
    vexa::optix::dev::FieldSortScanParams scan;
};
// At namespace scope because the launch entry is a plain function pointer and cannot carry a
// capture. A test has to clear it before it records.
std::vector<SortLaunch> sort_launches;

vexa::optix::cudaError_t record_sort_launch(const void* kernel, unsigned grid, unsigned block, void** args, size_t,
                                            vexa::optix::cudaStream_t) {
    SortLaunch l{kernel, grid, block, {}, {}};
    // The first argument points to a different record for the scan than for the two sweeps, so the
    // kernel handle has to be checked before the cast.
    if (kernel == vexa::optix::kernels::field_sort_scan_bins_kernel())
        l.scan = *static_cast<const vexa::optix::dev::FieldSortScanParams*>(args[0]);
    else
        l.pass = *static_cast<const vexa::optix::dev::FieldSortPassParams*>(args[0]);
    sort_launches.push_back(l);
    // Nothing is executed, but reporting success lets the caller go on to its next launch.
    return vexa::optix::cudaSuccess;
}

}  // namespace

TEST(NvidiaTurbidFields, DeviceSortRunsFourDigitPassesEndingInTheCallersArrays) {
    namespace ox = vexa::optix;
    ASSERT_TRUE(kHost);
    // A copy of the host table with the launch entry replaced; the other calls, such as
    // allocation, still reach the host provider, and the table other tests use is unchanged.
    ox::Api recorder = ox::host_api();
    recorder.cudaLaunchKernel = record_sort_launch;
    const uint32_t n = 5000;  // two tiles
    std::vector<uint32_t> keys(n), values(n);
    sort_launches.clear();
    ox::launch_turbid_field_sort_passes(recorder, keys.data(), values.data(), n);
    const ox::FieldSortShape shape = ox::field_sort_shape(n);
    // Per 8-bit digit of the 32-bit keys, low digit first: an upsweep, the spine scan and a downsweep, each pass
    // reading what the one before wrote; the last writes the caller's arrays.
    ASSERT_EQ(sort_launches.size(), 12u);
    const uint32_t* keys_in = keys.data();
    const uint32_t* values_in = values.data();
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const SortLaunch& up = sort_launches[3 * pass];
        const SortLaunch& scan = sort_launches[3 * pass + 1];
        const SortLaunch& down = sort_launches[3 * pass + 2];
        EXPECT_EQ(up.kernel, ox::kernels::field_sort_upsweep_kernel());
        EXPECT_EQ(scan.kernel, ox::kernels::field_sort_scan_bins_kernel());
        EXPECT_EQ(down.kernel, ox::kernels::field_sort_downsweep_kernel());
        EXPECT_EQ(up.grid, shape.blocks);
        EXPECT_EQ(down.grid, shape.blocks);
        EXPECT_EQ(scan.grid, 1u);
        // For 5000 pairs the spine holds 2 x 256 = 512 counters, scanned by a single block.
        EXPECT_EQ(scan.scan.count, static_cast<int32_t>(shape.spine));
        for (const SortLaunch* l : {&up, &down}) {
            EXPECT_EQ(l->pass.current_bit, 8 * pass);
            EXPECT_EQ(l->pass.num_bits, 8);
            EXPECT_EQ(l->pass.n, static_cast<int32_t>(n));
            EXPECT_EQ(l->pass.keys_in, keys_in);
            EXPECT_EQ(l->pass.values_in, values_in);
            // The three launches of a pass share one spine: the upsweep fills it, the scan sums it
            // and the downsweep reads its offsets from it.
            EXPECT_EQ(l->pass.spine, scan.scan.spine);
        }
        EXPECT_EQ(down.pass.keys_out, up.pass.keys_out);
        EXPECT_EQ(down.pass.values_out, up.pass.values_out);
        // A pass must not write over its own input, since pairs still to be read would be lost.
        EXPECT_NE(down.pass.keys_out, keys_in);
        // The output of this pass becomes the input expected of the next.
        keys_in = down.pass.keys_out;
        values_in = down.pass.values_out;
    }
    // The arrays change roles after each pass, so an even number of passes ends where it began, in
    // the caller's arrays, with no copy at the end.
    EXPECT_EQ(keys_in, keys.data());
    EXPECT_EQ(values_in, values.data());
}
