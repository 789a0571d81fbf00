// The NVIDIA process-chain kernels through the host provider: workspace rules of the physiology solver, the
// fixed-energy kernel against the shared leaf model, array release on the way out of a failure, and the
// constants the NVIDIA leaf models state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nvidia/cuda_processes.hpp"
#include "nvidia/kernels/process_records.hpp"
#include "nvidia_test_support.hpp"
#include "physics/leaf_models.hpp"

namespace ox = vexa::optix;
using vexa::FloatView;
using vexa::PhysiologySolveInputs;

namespace {

const bool kHostSelected = vexa::test::select_nvidia_host_provider();

// Inputs of n leaves over one APAR band, all of one kind.
struct Leaves {
    explicit Leaves(int32_t n, float apar = 300.0f)
        : apar(size_t(n), apar), temperature(size_t(n), 298.15f), co2(size_t(n), 400.0f), rh(size_t(n), 0.6f),
          vcmax(size_t(n), 60.0f), jmax(size_t(n), 110.0f), rd(size_t(n), 1.0f), slope(size_t(n), 9.0f),
          intercept(size_t(n), 0.01f), yield(size_t(n), 0.03f) {}
    std::vector<float> apar, temperature, co2, rh, vcmax, jmax, rd, slope, intercept, yield;

    PhysiologySolveInputs inputs() const {
        const auto v = [](const std::vector<float>& x) { return FloatView{x.data(), x.size()}; };
        PhysiologySolveInputs in;
        in.n_elements = static_cast<int32_t>(apar.size());
        in.n_bands = 1;
        in.apar = v(apar);
        in.temperature = v(temperature);
        in.co2 = v(co2);
        in.relative_humidity = v(rh);
        in.vpd = v(rh);
        in.pressure = v(co2);
        in.wind = v(rh);
        in.vcmax25 = v(vcmax);
        in.jmax25 = v(jmax);
        in.rd25 = v(rd);
        in.ball_berry_slope = v(slope);
        in.ball_berry_intercept = v(intercept);
        in.quantum_yield = v(yield);
        in.max_iterations = 100;
        in.tolerance = 1e-4f;
        return in;
    }
};

}  // namespace

TEST(NvidiaProcesses, ConstantsOfTheNvidiaLeafModelsAreTheSharedOnesInSinglePrecision) {
    // Stefan-Boltzmann 5.67037439e-08 and h c N_A = 0.119626559 J m mol-1 differ from the shared constants by
    // under 1e-8 relative: the same float32 values.
    EXPECT_EQ(static_cast<float>(5.67037439e-08), vexa::physiology::kSigma);
    EXPECT_EQ(static_cast<float>(0.119626559), 0.11962656f);
    EXPECT_EQ(vexa::physiology::par_photon_factor(550.0f), 550.0f * 1e-9f / static_cast<float>(0.119626559) * 1e6f);
    EXPECT_NEAR(vexa::physiology::par_photon_factor(550.0f), 4.59764f, 1e-5f);
    // At 25 degC every temperature factor is 1; Km = 404.9 x (1 + 209 / 278.4) = 708.87; Tetens at 25 and 20 degC.
    EXPECT_FLOAT_EQ(vexa::physiology::arrhenius_factor(79430.0f, 298.15f), 1.0f);
    EXPECT_NEAR(404.9f * (1.0f + 209.0f / 278.4f), 708.87f, 0.01f);
    EXPECT_NEAR(vexa::physiology::saturation_vapor_pressure(298.15f), 3167.7f, 0.1f);
    EXPECT_NEAR(vexa::physiology::saturation_vapor_pressure(293.15f), 2338.2f, 0.1f);
}

TEST(NvidiaProcesses, PhysiologyWorkspaceKeepsItsShapeModeAndFirstLeafParameters) {
    ASSERT_TRUE(kHostSelected);
    // A failed call before leaves its error behind; the next kernel group does not report it as its own.
    EXPECT_EQ(vexa::test::error_text([] { ox::DeviceArray<float> huge(uint64_t{1} << 45, ox::kPhysiologyArrayLabels); }),
              "cudaMalloc: out of memory");
    Leaves leaves(5);
    ox::PhysiologyWorkspace ws(5, 5);
    const vexa::PhysiologySolveResult first = ws.solve(leaves.inputs());
    ASSERT_EQ(first.an.size(), 5u);
    EXPECT_EQ(first.lane.executor, std::string("optix.cuda.physiology_solver"));
    // A second solve ignores changed leaf parameters (uploaded once) but reads the new APAR.
    Leaves changed(5);
    changed.vcmax.assign(5, 5.0f);
    const vexa::PhysiologySolveResult same = ws.solve(changed.inputs());
    EXPECT_EQ(same.an, first.an);
    changed.apar.assign(5, 0.0f);
    const vexa::PhysiologySolveResult dark = ws.solve(changed.inputs());
    EXPECT_FLOAT_EQ(dark.an[0], -1.0f);  // -rd25 at 25 degC
    Leaves other(4);
    EXPECT_EQ(vexa::test::error_text([&] { ws.solve(other.inputs()); }),
              "physiology workspace shape does not match request");
    PhysiologySolveInputs eb = leaves.inputs();
    eb.dynamic_energy_balance = true;
    const std::vector<float> ones(5, 1.0f);
    for (FloatView* v : {&eb.absorbed_shortwave, &eb.absorbed_longwave, &eb.air_temperature, &eb.vapor_pressure,
                         &eb.emissivity, &eb.sidedness, &eb.leaf_width, &eb.stomata_sides})
        *v = FloatView{ones.data(), ones.size()};
    EXPECT_EQ(vexa::test::error_text([&] { ws.solve(eb); }), "physiology workspace cannot change energy-balance mode");
}

TEST(NvidiaProcesses, DeviceArraysAreFreedWhenACallFailsPartWay) {
    ASSERT_TRUE(kHostSelected);
    void* kept = nullptr;
    EXPECT_EQ(vexa::test::error_text([&] {
                  ox::DeviceArray<float> a(16, ox::kPhysiologyArrayLabels);
                  kept = a.get();
                  ox::DeviceArray<float> huge(uint64_t{1} << 45, ox::kPhysiologyArrayLabels);
              }),
              "cudaMalloc: out of memory");
    // Each source tells its failures in its own words.
    for (const auto& [labels, text] : {std::pair{&ox::kSifAssemblyArrayLabels, "cudaMalloc SIF: out of memory"},
                                       std::pair{&ox::kSifProcessArrayLabels, "cudaMalloc(SIF): out of memory"}})
        EXPECT_EQ(vexa::test::error_text([&] { ox::DeviceArray<uint32_t> huge(uint64_t{1} << 45, *labels); }), text);
    // The first array went with the exception: the device layer no longer knows its memory.
    float x = 0.0f;
    EXPECT_NE(ox::api().cudaMemcpy(kept, &x, sizeof x, ox::cudaMemcpyHostToDevice), ox::cudaSuccess);
    ox::api().cudaGetLastError();
}

TEST(NvidiaProcesses, FixedEnergyKernelIsTheSharedLeafEnergyBalance) {
    ASSERT_TRUE(kHostSelected);
    // Active and inactive elements, a prescribed-temperature evaluation (no Newton step) and Newton solves that
    // hit the 20 K step limit and the [200, 350] K clamp.
    const int32_t n = 6;
    std::vector<uint8_t> active{1, 1, 0, 1, 1, 1};
    std::vector<float> t{300, 290, 310, 250, 349, 300}, sw{400, 0, 500, 2000, 5000, 200}, lw{300, 300, 300, 0, 900, 350},
        emissivity(n, 0.97f), sidedness{2, 1, 2, 2, 2, 1}, hc(n, 20.0f), lc(n, 0.01f), ground(n, 5.0f);
    const ox::DeviceArrayLabels& L = ox::kPhysiologyArrayLabels;
    for (int32_t max_iterations : {0, 1, 50}) {
        ox::DeviceArray<uint8_t> d_active(n, L), conv(n, L);
        ox::DeviceArray<float> d_t(n, L), d_sw(n, L), d_lw(n, L), d_e(n, L), d_s(n, L), d_hc(n, L), d_lc(n, L),
            d_g(n, L), out_t(n, L), out_rn(n, L), out_h(n, L), out_le(n, L), out_em(n, L);
        d_active.upload(active.data());
        d_t.upload(t.data());
        d_sw.upload(sw.data());
        d_lw.upload(lw.data());
        d_e.upload(emissivity.data());
        d_s.upload(sidedness.data());
        d_hc.upload(hc.data());
        d_lc.upload(lc.data());
        d_g.upload(ground.data());
        ox::FixedEnergyKernelParams p{};
        p.request = ox::DeviceFixedEnergyRequest{n,        0,        d_active.get(), d_t.get(),  d_sw.get(), d_lw.get(),
                                                 d_e.get(), d_s.get(), d_hc.get(),     d_lc.get(), d_g.get(), 293.0f,
                                                 1500.0f,  max_iterations, 1e-4f};
        p.temperature = out_t.get();
        p.net_radiation = out_rn.get();
        p.sensible_heat = out_h.get();
        p.latent_heat = out_le.get();
        p.emitted_longwave = out_em.get();
        p.converged = conv.get();
        ox::launch_kernel(ox::solve_fixed_energy_kernel_handle(), p, n);
        ox::check_launch_and_execution("fixed energy kernel launch", "fixed energy kernel execution");
        std::vector<float> T(n), rn(n), h(n), le(n), em(n);
        std::vector<uint8_t> c(n);
        out_t.download(T.data());
        out_rn.download(rn.data());
        out_h.download(h.data());
        out_le.download(le.data());
        out_em.download(em.data());
        conv.download(c.data());
        for (int32_t i = 0; i < n; ++i) {
            const size_t k = size_t(i);
            if (!active[k]) {
                EXPECT_EQ(T[k], t[k]);
                EXPECT_EQ(rn[k], 0.0f);
                EXPECT_EQ(h[k], 0.0f);
                EXPECT_EQ(c[k], 0);
                continue;
            }
            vexa::physiology::LeafEnergyBalanceInput e;
            e.temperature = t[k];
            e.absorbed_shortwave = sw[k];
            e.absorbed_longwave = lw[k];
            e.air_temperature = 293.0f;
            e.vapor_pressure = 1500.0f;
            e.emissivity = emissivity[k];
            e.sidedness = sidedness[k];
            e.sensible_coefficient = hc[k];
            e.latent_coefficient = lc[k];
            e.ground_heat = ground[k];
            e.max_iterations = max_iterations;
            e.tolerance = 1e-4f;
            const auto o = vexa::physiology::solve_leaf_energy_balance(e);
            EXPECT_FLOAT_EQ(T[k], o.temperature) << i << " " << max_iterations;
            EXPECT_FLOAT_EQ(rn[k], o.net_radiation);
            EXPECT_FLOAT_EQ(h[k], o.sensible_heat);
            EXPECT_FLOAT_EQ(le[k], o.latent_heat);
            EXPECT_FLOAT_EQ(em[k], o.emitted_longwave);
            EXPECT_EQ(c[k], o.converged ? 1 : 0);
            EXPECT_GE(T[k], 200.0f);
            EXPECT_LE(T[k], 350.0f);
            if (max_iterations == 0) EXPECT_EQ(T[k], t[k]);
            if (max_iterations == 1) EXPECT_LE(std::fabs(T[k] - t[k]), 20.0f + 1e-3f);
        }
    }
}

// ---- registration of the kernel sources with the CUDA runtime ----
#include <dlfcn.h>
#include <unistd.h>

#include "nvidia/layer/kernel_registration.hpp"

TEST(NvidiaProcesses, KernelSourcesAreRecordedWithTheirFatBinariesAndLaunchHandles) {
    const char* names[] = {"sif_source_assembly", "sif_process", "physiology", "turbid_state", "turbid_field",
                           "lidar_postprocess", "joint_thermo_physiology", "turbid_physiology",
                           "turbid_energy_balance"};
    // A build with nvcc links each source's fat binary (the PTX directory holds its programs then).
    const bool with_nvcc = access(VEXA_PTX_DIR "/raygen_backward.ptx", F_OK) == 0;
    int k = 0;
    for (const ox::KernelSourceRecord* s = ox::kernel_source_records(); s->name; ++s, ++k) {
        ASSERT_LT(k, 9);
        EXPECT_STREQ(s->name, names[k]);
        EXPECT_EQ(s->fatbin != nullptr, with_nvcc) << s->name;
        if (s->fatbin) {  // nvcc's fat binary: its magic, then a device entry named after each kernel
            uint32_t magic = 0;
            uint64_t size = 0;
            std::memcpy(&magic, s->fatbin, 4);
            std::memcpy(&size, s->fatbin + 8, 8);
            EXPECT_EQ(magic, 0xBA55ED50u);
            const std::string text(reinterpret_cast<const char*>(s->fatbin), size_t(size) + 16);
            for (int j = 0; j < s->n_kernels; ++j)
                EXPECT_NE(text.find(s->kernels[j].device_name), std::string::npos) << s->kernels[j].device_name;
        }
    }
    EXPECT_EQ(k, 9);
    const ox::KernelSourceRecord& physiology = ox::kernel_source_records()[2];
    EXPECT_EQ(physiology.kernels[0].handle, ox::solve_physiology_kernel_handle());
    EXPECT_EQ(physiology.kernels[2].handle, ox::solve_fixed_energy_kernel_handle());
}

TEST(NvidiaProcesses, RegistrationWithTheCudaRuntimeNeedsNoDevice) {
    // With the toolkit's runtime but no driver, registering the sources neither crashes nor launches anything.
    void* runtime = dlopen("libcudart.so", RTLD_NOW | RTLD_LOCAL);
    if (!runtime) runtime = dlopen("/usr/local/cuda/lib64/libcudart.so", RTLD_NOW | RTLD_LOCAL);
    if (!runtime) GTEST_SKIP() << "no CUDA runtime library";
    ox::register_kernel_sources(runtime);
    ox::register_kernel_sources(runtime);  // once per process
    SUCCEED();
}

TEST(NvidiaProcesses, DriverProviderLaunchesARegisteredKernelOrReportsWhyNot) {
    // Without a driver the launch of a registered kernel fails with the runtime's error; nothing crashes.
    const ox::Api& d = ox::driver_api();
    ox::FixedEnergyKernelParams p{};
    uint32_t n = 1;
    void* args[2] = {&p, &n};
    const ox::cudaError_t e = d.cudaLaunchKernel(ox::solve_fixed_energy_kernel_handle(), 1, 128, args, 0, nullptr);
    EXPECT_NE(e, ox::cudaSuccess);
    EXPECT_NE(std::string(d.cudaGetErrorString(e)), "");
    d.cudaGetLastError();
}
