// The joint thermo-physiology kernels through the host provider: the device element step gives the host step's
// element values bit for bit (Farquhar and fixed-energy elements, both leaves, several steps), the absorbed
// longwave of every representation, the sources it publishes, and a NaN never converges through its status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "nvidia/joint_device.hpp"
#include "nvidia/kernel_hosting.hpp"
#include "nvidia_test_support.hpp"
#include "physics/joint_iteration.hpp"

namespace ox = vexa::optix;
using namespace vexa;

namespace {

// Runs a small element table through the host step and the device solver and compares what they
// produce. element_table() builds the request, Longwave stands for the transports' output, and
// init_joint_solve_arrays() seeds the result arrays from which a JointDeviceSolve is built. The
// solver keeps its state between steps, so download() must follow a solve before the element
// arrays are read on the host, while the step summary comes back directly from the solve.
const bool kHostSelected = vexa::test::select_nvidia_host_provider();

// One row of the table below. Paired values are sunlit first, then shaded, and fraction is the
// sunlit share that weights them.
struct ElementCase {
    uint8_t representation, mode, dynamic;
    // Counts within the representation: a primitive for a mesh element, an owner for a Turbid one.
    // The terrain element finds its primitives through terrain_primitive_indices instead.
    int32_t local_index;
    float sw_sunlit, sw_shaded, apar_sunlit, apar_shaded, t_sunlit, t_shaded, fraction;
};

// Elements of every representation and mode: mesh primitives 0, 1 and 3, owners 0 and 1 of a two-owner domain,
// terrain over primitives 2 and 3, a prescribed element and a Farquhar leaf in the dark.
const ElementCase kCases[] = {
    {kJointMesh, kJointFarquhar, 1, 0, 400, 120, 900, 200, 300, 296, 0.6f},
    {kJointMesh, 1, 1, 1, 350, 80, 0, 0, 305, 299, 0.3f},
    {kJointTurbid, kJointFarquhar, 1, 0, 300, 60, 700, 150, 298, 297, 0.5f},
    {kJointTurbid, 1, 1, 1, 250, 50, 0, 0, 301, 295, 0.7f},
    {kJointTerrain, 2, 1, 0, 500, 500, 0, 0, 310, 310, 1.0f},
    {kJointMesh, kJointPrescribed, 0, 0, 0, 0, 0, 0, 290, 290, 1.0f},
    {kJointMesh, kJointFarquhar, 1, 3, 0, 0, 0, 0, 285, 287, 0.2f},
};

// Spreads kCases over the request's parallel vectors. Every vector gets one push per element, so
// index i must mean the same element in all of them.
JointThermoPhysiologyRequest element_table() {
    JointThermoPhysiologyRequest r;
    const size_t n = std::size(kCases);
    r.elements.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const ElementCase& c = kCases[i];
        JointElement& e = r.elements[i];
        e.stable_id = 10 + i;
        e.representation = c.representation;
        e.mode = c.mode;
        e.dynamic = c.dynamic;
        e.local_index = c.local_index;
        r.absorbed_shortwave_sunlit.push_back(c.sw_sunlit);
        r.absorbed_shortwave_shaded.push_back(c.sw_shaded);
        r.apar_sunlit.push_back(c.apar_sunlit);
        r.apar_shaded.push_back(c.apar_shaded);
        r.initial_temperature_sunlit.push_back(c.t_sunlit);
        r.initial_temperature_shaded.push_back(c.t_shaded);
        r.sunlit_fraction.push_back(c.fraction);
        // A linear blend: element 0 gets 0.6 * 300 + 0.4 * 296 = 298.4. The publish test compares
        // mesh primitives with a fourth-power mean instead.
        r.initial_temperature.push_back(c.fraction * c.t_sunlit + (1 - c.fraction) * c.t_shaded);
        r.emissivity.push_back(0.9f + 0.01f * float(i));
        r.sidedness.push_back(i % 2 ? 1.0f : 2.0f);
        r.sensible_derivative.push_back(20.0f + float(i));
        r.latent_coefficient.push_back(0.01f + 0.002f * float(i));
        r.ground_heat.push_back(c.representation == kJointTerrain ? 30.0f : 0.0f);
        r.leaf_width.push_back(0.05f);
        r.stomata_sides.push_back(1.0f + float(i % 2));
        r.vcmax25.push_back(60.0f + 5.0f * float(i));
        r.jmax25.push_back(110.0f);
        r.rd25.push_back(1.0f);
        r.ball_berry_slope.push_back(9.0f);
        r.ball_berry_intercept.push_back(0.01f);
        r.quantum_yield.push_back(0.3f);
        r.domain_ids.push_back(c.representation == kJointTurbid ? 7 : 0);
        r.transport_medium_ids.push_back(-1);
        // Owner k sits on instance k, which the publish test relies on when it reads the instance
        // arrays; -1 marks elements without an instance.
        r.transport_instance_ids.push_back(c.representation == kJointTurbid ? c.local_index : -1);
    }
    // The aggregate arrays take the sunlit values unweighted.
    r.absorbed_shortwave = r.absorbed_shortwave_sunlit;
    r.apar = r.apar_sunlit;
    // Primitive 3 also belongs to mesh element 6, and this overlap lets the publish test check
    // which of the two wins.
    r.terrain_primitive_indices = {2, 3};
    r.max_iterations = 40;
    r.convergence_tolerance = 0.01f;
    r.energy_tolerance = 0.5f;
    r.physiology_tolerance = 0.01f;
    r.damping = 0.7f;
    r.air_temperature = 298.0f;
    r.co2 = 400.0f;
    r.relative_humidity = 0.6f;
    r.vapor_pressure = 1900.0f;
    r.pressure = 101.3f;
    r.wind_speed = 1.5f;
    return r;
}

// The transports' results: four primitives and a domain of two owners (samples 0-2 and 3-4).
struct Longwave {
    std::vector<float> areas{1.0f, 2.0f, 0.5f, 1.5f}, top{310, 280, 300, 320}, bottom{250, 260, 240, 270};
    std::vector<float> sample_top{300, 310, 290, 330, 305}, sample_bottom{200, 210, 190, 260, 250};
    std::vector<turbid::TurbidLeafAreaSample> samples = std::vector<turbid::TurbidLeafAreaSample>(5);
    // Owner k's samples run from offsets[k] up to but not including offsets[k + 1], so there is
    // one more offset than owners.
    std::vector<uint64_t> offsets{0, 3, 5};
    Longwave() {
        // The weights of each owner sum to one: 0.2 + 0.5 + 0.3 for the first, 1.0 + 0.0 for the
        // second.
        const float w[] = {0.2f, 0.5f, 0.3f, 1.0f, 0.0f};
        for (size_t s = 0; s < 5; ++s) samples[s].weight = w[s];
    }
};

// Owns the device buffers it hands out: a pointer from put() stays valid until the destructor
// frees them all, so this object must outlive every solve that reads it.
template <class T>
struct Device {
    std::vector<T*> ptrs;
    T* put(const std::vector<T>& v) {
        void* p = nullptr;
        // An EXPECT because gtest's fatal assertions need a function returning void.
        EXPECT_EQ(ox::api().cudaMalloc(&p, v.size() * sizeof(T)), ox::cudaSuccess);
        ox::api().cudaMemcpy(p, v.data(), v.size() * sizeof(T), ox::cudaMemcpyHostToDevice);
        ptrs.push_back(static_cast<T*>(p));
        return static_cast<T*>(p);
    }
    ~Device() {
        for (T* p : ptrs) ox::api().cudaFree(p);
    }
};

// Uploads a Longwave once for many steps. The three owners are declared before the raw pointers
// because members are initialised in declaration order and the pointers come from their put()
// calls.
struct DeviceLongwave {
    Device<float> f;
    Device<turbid::TurbidLeafAreaSample> s;
    Device<uint64_t> o;
    const float *top, *bottom, *sample_top, *sample_bottom;
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* offsets;
    explicit DeviceLongwave(const Longwave& L)
        : top(f.put(L.top)), bottom(f.put(L.bottom)), sample_top(f.put(L.sample_top)),
          sample_bottom(f.put(L.sample_bottom)), samples(s.put(L.samples)), offsets(o.put(L.offsets)) {}
};

// With update false the leaf temperatures are held; with longwave_only true the solve stops at the
// absorbed longwave and leaves the element state alone.
JointStepSummary device_step(ox::JointDeviceSolve& d, const DeviceLongwave& g, bool update = true,
                             bool longwave_only = false) {
    return d.solve(g.top, g.bottom, g.sample_top, g.sample_bottom, g.samples, g.offsets, update, longwave_only);
}

// Compares bytes rather than values, so 0.0 and -0.0 count as different and two NaNs match only
// with identical bits.
void expect_same_values(const JointThermoPhysiologyResult& host, const JointThermoPhysiologyResult& device, int step) {
    const auto a = joint_result_slots(host);
    const auto b = joint_result_slots(device);
    for (uint32_t k = 0; k < kJointSlots; ++k)
        for (size_t i = 0; i < std::size(kCases); ++i)
            EXPECT_EQ(std::memcmp(&a[k][i], &b[k][i], sizeof(float)), 0)
                << "step " << step << " slot " << k << " element " << i << ": " << a[k][i] << " vs " << b[k][i];
}

}  // namespace

TEST(NvidiaJointKernels, DeviceElementStepGivesTheHostStepsValues) {
    const JointThermoPhysiologyRequest r = element_table();
    const Longwave L;
    const DeviceLongwave g(L);
    JointThermoPhysiologyResult host, device;
    init_joint_solve_arrays(r, host);
    init_joint_solve_arrays(r, device);
    // The counts match Longwave: four primitives and two owners.
    ox::JointDeviceSolve d(r, host, L.areas.data(), 4, 2);

    // The absorbed longwave of each representation, against the transports' results directly.
    device_step(d, g, true, true);
    d.download(device);
    const std::vector<float>& lw = device.absorbed_longwave;
    const auto eps = [&](size_t i) { return double(r.emissivity[i]); };
    const auto prim = [&](size_t p) { return double(L.top[p]) + L.bottom[p]; };
    const auto smp = [&](size_t s) { return double(L.sample_top[s]) + L.sample_bottom[s]; };
    // Both faces add up before the emissivity applies: 0.9 * (310 + 250) = 504.
    EXPECT_NEAR(lw[0], eps(0) * prim(0), 1e-3);
    EXPECT_NEAR(lw[1], eps(1) * prim(1), 1e-3);
    // The owner's samples are averaged by weight: 0.92 * (0.2 * 500 + 0.5 * 520 + 0.3 * 480) =
    // 463.68.
    EXPECT_NEAR(lw[2], eps(2) * (0.2 * smp(0) + 0.5 * smp(1) + 0.3 * smp(2)), 1e-3);
    EXPECT_NEAR(lw[3], eps(3) * smp(3), 1e-3);  // the zero-weight sample does not count
    // Terrain averages its primitives by area: (0.5 * 540 + 1.5 * 590) / 2 = 577.5, times 0.94
    // gives 542.85.
    EXPECT_NEAR(lw[4], eps(4) * (0.5 * prim(2) + 1.5 * prim(3)) / 2.0, 1e-3);
    EXPECT_NEAR(lw[5], eps(5) * prim(0), 1e-3);
    EXPECT_EQ(device.temperature_sunlit, r.initial_temperature_sunlit);  // longwave alone: the leaves stay
    EXPECT_EQ(device.an, std::vector<float>(std::size(kCases), 0.0f));

    // Three damped steps: every slot bit for bit, the status as the host's summary.
    host.absorbed_longwave = device.absorbed_longwave;
    // The host step is given no transport results, so it depends on the longwave assigned just
    // above. Taking the device's own values keeps rounding in the longwave sums out of the bitwise
    // comparison.
    JointElementStep step(r, host);
    for (int k = 1; k <= 3; ++k) {
        const JointStepSummary a = step();
        const JointStepSummary b = device_step(d, g);
        d.download(device);
        expect_same_values(host, device, k);
        EXPECT_EQ(a.max_temperature_change, b.max_temperature_change) << k;
        EXPECT_EQ(a.max_energy_residual, b.max_energy_residual) << k;
        EXPECT_EQ(a.max_physiology_change, b.max_physiology_change) << k;
        EXPECT_EQ(a.all_converged, b.all_converged) << k;
        // Shows that the steps really moved the leaves; two idle solvers would also agree.
        EXPECT_GT(b.max_temperature_change, 0.0f);
    }
    EXPECT_GT(device.an[0], 0.0f);  // the lit Farquhar leaves photosynthesise, the dark one respires
    EXPECT_LT(device.an[6], 0.0f);
    EXPECT_EQ(device.temperature[5], r.initial_temperature[5]);  // prescribed: the seeds stay

    // Without the update flag the leaves keep their temperatures and the temperature change is zero.
    const std::vector<float> ts = device.temperature_sunlit, th = device.temperature_shaded;
    const JointStepSummary c = device_step(d, g, false);
    d.download(device);
    EXPECT_EQ(device.temperature_sunlit, ts);
    EXPECT_EQ(device.temperature_shaded, th);
    EXPECT_EQ(c.max_temperature_change, 0.0f);
    // The residual is still evaluated at the held temperatures, which three damped steps have not
    // brought into balance.
    EXPECT_GT(c.max_energy_residual, 0.0f);
}

TEST(NvidiaJointKernels, PublishedSourcesFollowTheHostsOrder) {
    JointThermoPhysiologyRequest r = element_table();
    r.elements[5].local_index = 1;  // a later element of primitive 1 wins; terrain wins over mesh primitive 3
    JointThermoPhysiologyResult seeds;
    init_joint_solve_arrays(r, seeds);
    const Longwave L;
    ox::JointDeviceSolve d(r, seeds, L.areas.data(), 4, 2);
    Device<float> f;
    // The -1 filler would expose any entry that publish() leaves unwritten.
    float* prim = f.put(std::vector<float>(4, -1.0f));
    float* inst[4];
    for (float*& p : inst) p = f.put(std::vector<float>(2, -1.0f));
    // No solve has run, so the published values come straight from the seeds and can be checked
    // against the request.
    d.publish(prim, inst[0], inst[1], inst[2], inst[3]);
    std::vector<float> P(4), lw(2), I[4];
    ox::api().cudaMemcpy(P.data(), prim, 16, ox::cudaMemcpyDeviceToHost);
    // publish() takes no pointer for the longwave radiance, so it is read from the solver's own
    // view.
    ox::api().cudaMemcpy(lw.data(), d.view().instance_lw_radiance, 8, ox::cudaMemcpyDeviceToHost);
    for (int k = 0; k < 4; ++k) {
        I[k].resize(2);
        ox::api().cudaMemcpy(I[k].data(), inst[k], 8, ox::cudaMemcpyDeviceToHost);
    }
    // The temperature that emits as much as the sunlit and shaded parts together. For element 0 it
    // is about 298.419 against a linear mean of 298.4, a gap well above the 1e-3 tolerance. The
    // inner f is the sunlit fraction and hides the buffer owner of that name.
    const auto te = [&](size_t i) {
        const double f = r.sunlit_fraction[i], s = r.initial_temperature_sunlit[i], h = r.initial_temperature_shaded[i];
        return std::pow(f * s * s * s * s + (1 - f) * h * h * h * h, 0.25);
    };
    EXPECT_NEAR(P[0], te(0), 1e-3);
    // Element 5 gives 290, while element 1 on the same primitive would give about 301.
    EXPECT_NEAR(P[1], te(5), 1e-3);
    EXPECT_EQ(P[2], r.initial_temperature[4]);
    // Terrain gives 310 here; mesh element 6 would give about 287.
    EXPECT_EQ(P[3], r.initial_temperature[4]);
    for (size_t k = 0; k < 2; ++k) {
        const size_t i = 2 + k;  // owner k's element, on instance k
        EXPECT_EQ(I[0][k], r.initial_temperature_sunlit[i]);
        EXPECT_EQ(I[1][k], r.initial_temperature_shaded[i]);
        EXPECT_EQ(I[2][k], r.sunlit_fraction[i]);
        EXPECT_EQ(I[3][k], r.emissivity[i]);
        EXPECT_NEAR(lw[k], r.emissivity[i] * 5.6703744e-8 * std::pow(te(i), 4) / M_PI, 1e-3);
    }
}

TEST(NvidiaJointKernels, NanNeverConvergesThroughTheStatus) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fixed-energy leaves alone converge within the tolerances; a NaN in the longwave or in a leaf's shortwave
    // never does.
    for (int bad = 0; bad < 3; ++bad) {
        // Built afresh each round, so a NaN from one case cannot reach the next.
        JointThermoPhysiologyRequest r = element_table();
        for (JointElement& e : r.elements)
            if (e.mode == kJointFarquhar) e.dynamic = 0;
        Longwave L;
        // Both NaNs hit elements that are still dynamic: primitive 1 feeds element 1, and
        // shortwave entry 3 belongs to the second Turbid element.
        if (bad == 1) L.top[1] = nan;
        if (bad == 2) r.absorbed_shortwave_shaded[3] = nan;
        const DeviceLongwave g(L);
        JointThermoPhysiologyResult res;
        init_joint_solve_arrays(r, res);
        ox::JointDeviceSolve d(r, res, L.areas.data(), 4, 2);
        // The empty callbacks leave the longwave fixed, so device_step alone drives the loop.
        // Nothing is downloaded, and the checks below read only the status in res.
        iterate_joint_steps(r, res, [] {}, [&] { return device_step(d, g); }, [](int32_t) {});
        EXPECT_EQ(res.status.converged, bad == 0) << bad;
        if (bad == 0) continue;
        EXPECT_EQ(res.status.iterations, r.max_iterations);
        // The maximum must carry the NaN along: comparisons with NaN are false, so a reduction
        // that merely keeps the larger value could drop it and report a finite residual.
        EXPECT_TRUE(std::isnan(res.status.max_energy_residual)) << bad;
    }
}
