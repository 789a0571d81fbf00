// The resident Turbid process kernels through the host provider: the radiation assembly and its per-owner
// aggregates (PAR band edges, a sunlit probability above 1, optics without absorptance, empty and zero-weight
// groups), the energy-source reduction, whose write is bounded by the scene's instance count, and the refusals of
// the joint commit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_process_records.hpp"
#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/turbid_processes.hpp"
#include "nvidia_test_support.hpp"
#include "turbid_box_fixtures.hpp"

namespace {

using namespace vexa;

const bool kHost = vexa::test::select_nvidia_host_provider();

using vexa::test::DeviceCopy;

TEST(NvidiaTurbidProcesses, RadiationAssemblyAndGroups) {
    ASSERT_TRUE(kHost);
    // Owners: [0, 2) weighted, [2, 2) empty, [2, 4) zero weights. Bands at 400, 700 and 750 nm.
    const int32_t n = 4, G = 3, B = 3;
    std::vector<turbid::TurbidLeafAreaSample> samples(n);
    const float weights[4] = {1.0f, 3.0f, 0.0f, 0.0f};
    for (int s = 0; s < n; ++s) samples[s].weight = weights[s];
    const std::vector<uint64_t> offsets = {0, 2, 2, 4};
    // Band-major transport arrays: top 10, bottom 4, direct top 6, direct bottom 0 everywhere.
    const std::vector<float> top(n * B, 10.0f), bottom(n * B, 4.0f), dtop(n * B, 6.0f), dbot(n * B, 0.0f);
    const std::vector<float> p = {1.3f, 0.5f, 0.25f, 0.75f};
    const std::vector<float> wl = {400.0f, 700.0f, 750.0f};
    // Owner 0 absorbs 0.8 on both faces; band 2 of owner 0 has R + T above 1 (no absorptance).
    std::vector<float> rho(G * B, 0.1f), tau(G * B, 0.1f);
    rho[2] = 0.7f;
    tau[2] = 0.5f;
    const DeviceCopy d_samples(samples), d_offsets(offsets), d_top(top), d_bottom(bottom), d_dtop(dtop),
        d_dbot(dbot), d_p(p);
    const DeviceCopy values(std::vector<float>(30 * n, 0.0f)), conv(std::vector<uint32_t>(n, 0)),
        direct(std::vector<float>(n * B, -1.0f)), diffuse(std::vector<float>(n * B, -1.0f));
    optix::TurbidLeafRrtDeviceResult r{d_top.ptr(), d_bottom.ptr(), d_dtop.ptr(), d_dbot.ptr(), d_p.ptr(), n, B};
    optix::ResidentStateBuffers out;
    out.values = values.ptr();
    out.convergence = conv.ptr();
    out.direct_spectra = direct.ptr();
    out.diffuse_spectra = diffuse.ptr();
    const auto groups = optix::assemble_resident_radiation_state(r, d_samples.ptr(), d_offsets.ptr(), out, n, G, B, 8,
                                                                 wl, rho, rho, tau);
    const std::vector<float> v = values.read<float>(30 * n), ds = direct.read<float>(n * B),
                             fs = diffuse.read<float>(n * B);
    // Sample 0: p clamped to 1 in the state; shaded top = max(0, 8 - 4.8) = 3.2, sunlit top 3.2 + 4.8 = 8.
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_NEAR(ds[0], 8.0 + 3.2, 1e-5);   // band 0: sunlit top 8, bottom 3.2
    EXPECT_NEAR(fs[0], 3.2 + 3.2, 1e-5);
    EXPECT_EQ(ds[2], 0.0f);  // R + T above 1: nothing absorbed
    EXPECT_EQ(fs[2], 0.0f);
    // PAR: the 400 and 700 nm bands count, 750 nm does not.
    const double k400 = 400e-9 / 0.119626565638697 * 1e6, k700 = 700e-9 / 0.119626565638697 * 1e6;
    EXPECT_NEAR(v[4 * n + 0], ds[0] * k400 + ds[1] * k700, 1e-2);
    EXPECT_FLOAT_EQ(v[29 * n + 1], 3.0f);  // the sample weight
    EXPECT_EQ(conv.read<uint32_t>(n), std::vector<uint32_t>(n, 3u));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_DOUBLE_EQ(groups[0].leaf_area, 4.0);
    EXPECT_EQ(groups[0].support, 2u);
    EXPECT_NEAR(groups[0].p_sun, (1.3 * 1 + 0.5 * 3) / 4, 1e-6);  // the transport's value, unclamped
    EXPECT_NEAR(groups[0].absorbed_sw_direct[0], (ds[0] + 3 * ds[B]) / 4, 1e-4);
    // Empty and zero-weight groups: every mean 0, never NaN; the support is still reported.
    for (int g : {1, 2}) {
        EXPECT_EQ(groups[g].leaf_area, 0.0);
        EXPECT_EQ(groups[g].p_sun, 0.0);
        for (int b = 0; b < B; ++b) {
            EXPECT_EQ(groups[g].absorbed_sw_direct[b], 0.0);
            EXPECT_EQ(groups[g].absorbed_sw_diffuse[b], 0.0);
        }
    }
    EXPECT_EQ(groups[1].support, 0u);
    EXPECT_EQ(groups[2].support, 2u);
    EXPECT_EQ(test::error_text([&] {
                  optix::assemble_resident_radiation_state(r, d_samples.ptr(), d_offsets.ptr(), out, n, G, B, 8,
                                                           wl, std::vector<float>(2), rho, tau);
              }),
              "invalid OptiX radiation postprocess spectral shape");
}

TEST(NvidiaTurbidProcesses, EnergySourceWritesOnlyInsideTheScene) {
    ASSERT_TRUE(kHost);
    // Owners: instance 0, instance 3 (past the two instances of the scene), none, instance 1 with no weight.
    std::vector<optix::dev::EnergyBalanceOwnerRow> owners(4);
    const int32_t ids[4] = {0, 3, -1, 1};
    for (int k = 0; k < 4; ++k) {
        owners[k] = {};
        owners[k].transport_instance_id = ids[k];
        owners[k].emissivity = 0.9f;
    }
    const std::vector<uint64_t> offsets = {0, 2, 3, 4, 5};
    const std::vector<float> ts = {300, 310, 300, 300, 300}, th = {290, 295, 290, 290, 290},
                             p = {0.5f, 0.25f, 0.5f, 0.5f, 0.5f}, w = {1, 1, 1, 1, 0};
    const DeviceCopy d_owners(owners), d_offsets(offsets), d_ts(ts), d_th(th), d_p(p), d_w(w);
    const DeviceCopy source(std::vector<float>(4, -7.0f));  // two scene instances and two guard words
    optix::dev::ReduceEnergySourceParams q{};
    q.t_sunlit = static_cast<const float*>(d_ts.p);
    q.t_shaded = static_cast<const float*>(d_th.p);
    q.p_sun = static_cast<const float*>(d_p.p);
    q.offsets = static_cast<const uint64_t*>(d_offsets.p);
    q.weight = static_cast<const float*>(d_w.p);
    q.owners = static_cast<const optix::dev::EnergyBalanceOwnerRow*>(d_owners.p);
    q.groups = 4;
    q.instances = 2;
    q.instance_source = static_cast<float*>(source.p);
    optix::launch_kernel(optix::reduce_energy_source_handle(), q, 4);
    optix::check_launch_and_execution("launch", "execution");
    const std::vector<float> got = source.read<float>(4);
    double S = 0.0;
    for (int s = 0; s < 2; ++s)
        S += 0.9 * 5.670374419e-8 * (p[s] * std::pow(ts[s], 4.0) + (1 - p[s]) * std::pow(th[s], 4.0));
    EXPECT_NEAR(got[0], S / 2 * 0.31830987334251404, 1e-3);
    EXPECT_EQ(got[1], 0.0f);   // an owner without weight: 0, never NaN
    EXPECT_EQ(got[2], -7.0f);  // instance 3 lies past the scene: not written
    EXPECT_EQ(got[3], -7.0f);
}

TEST(NvidiaTurbidProcesses, EnergyBalanceActiveSetsFollowOverlapPartners) {
    // Three owners with 2, 3 and 4 samples; owner 0 overlaps owners 2 and 1 (2 named twice), owner 2 overlaps 0.
    turbid::TurbidDomainRecord record;
    record.description = test::boxes(7, {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 2, 2, 2}, {0, 0, 0, 3, 3, 3}}, 16);
    const uint64_t m0 = 700, m1 = 701, m2 = 702;
    record.description.overlap_offsets = {0, 3, 3, 4};
    record.description.overlap_medium_ids = {m2, m1, m2, m0};
    turbid::refresh_turbid_description_view(record.description);
    for (uint64_t m : {m0, m1, m2}) record.pool.sample_owners.push_back({1, m - 690, m});
    record.pool.owner_offsets = {0, 2, 5, 9};
    turbid::TurbidEnergyBalanceContract c;
    c.owners.resize(3);
    for (int32_t i = 0; i < 3; ++i) {
        c.owners[i].transport_medium_id = 10 + i;
        c.owners[i].transport_instance_id = 20 + i;
    }
    const turbid::TurbidMediaOpticsTable t = optix::turbid_energy_balance_active_table(record, c);
    EXPECT_EQ(t.owner_transport_medium_ids, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(t.owner_transport_instance_ids, (std::vector<int32_t>{20, 21, 22}));
    EXPECT_EQ(t.active_offsets, (std::vector<uint32_t>{0, 3, 4, 6}));
    EXPECT_EQ(t.active_medium_ids, (std::vector<int32_t>{10, 12, 11, 11, 12, 10}));
    EXPECT_EQ(t.active_instance_ids, (std::vector<int32_t>{20, 22, 21, 21, 22, 20}));
    EXPECT_EQ(t.expanded_count, 2u * 3 + 3u * 1 + 4u * 2);
    // A partner that is no owner of the pool.
    record.description.overlap_medium_ids[3] = 999;
    turbid::refresh_turbid_description_view(record.description);
    EXPECT_EQ(test::error_text([&] { optix::turbid_energy_balance_active_table(record, c); }),
              "OptiX energy-balance overlap references an unknown owner");
}

}  // namespace

TEST(NvidiaTurbidProcesses, JointCommitRefusesMissingValuesAndAnExhaustedGeneration) {
    ASSERT_TRUE(kHost);
    optix::OptiXContext ctx(0);
    optix::SceneManager scene(&ctx);
    EXPECT_EQ(test::error_text([&] { scene.commit_joint_generation(JointThermoPhysiologyResult{}, 0, 1, 1); }),
              "OptiX joint thermo-physiology values are missing");
    void* p = nullptr;
    optix::api().cudaMalloc(&p, 16);
    const optix::CUdeviceptr values = reinterpret_cast<optix::CUdeviceptr>(p);
    scene.commit_joint_generation(JointThermoPhysiologyResult{}, values, 3, 3);
    EXPECT_EQ(scene.joint_generation.joint_generation, 1u);
    EXPECT_EQ(scene.joint_generation.turbid_generation, 1u);
    EXPECT_EQ(scene.joint_generation.iteration_dispatches, 3u);
    scene.joint_generation.joint_generation = ~uint64_t{0};
    optix::api().cudaMalloc(&p, 16);
    EXPECT_EQ(test::error_text([&] {
                  scene.commit_joint_generation(JointThermoPhysiologyResult{}, reinterpret_cast<optix::CUdeviceptr>(p),
                                                1, 1);
              }),
              "OptiX joint thermo-physiology generation exhausted");
    EXPECT_EQ(scene.joint_generation.values, values);  // the committed values stay; the refused ones are the caller's
    optix::api().cudaFree(p);
}
