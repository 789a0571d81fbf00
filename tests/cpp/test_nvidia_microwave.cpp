// The microwave transports of the Simulator through the host provider: what reaches the device (launch block,
// material records, generator seeds, the miss record) and which pipelines a run builds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia_test_support.hpp"
#include "physics/rng.hpp"

namespace ox = vexa::optix;
using vexa::Int3;
using vexa::Vec3f;

namespace {

const bool kHost = vexa::test::select_nvidia_host_provider();

template <class T>
T read_device(ox::CUdeviceptr p, size_t index = 0) {
    T v;
    EXPECT_EQ(ox::api().cudaMemcpy(&v, reinterpret_cast<const void*>(p + index * sizeof(T)), sizeof(T),
                                   ox::cudaMemcpyDeviceToHost),
              0);
    return v;
}

// A ground square (optical material 0) seen from above by a width x height orthographic sensor.
void ground(ox::SceneManager& s, int32_t width, int32_t height) {
    const std::vector<Vec3f> v{{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
    s.add_instance(s.add_mesh(v, {}, std::vector<Int3>{{0, 1, 2}, {0, 2, 3}}, 0));
    vexa::SensorConfig c;
    c.type = 0;
    c.width = width;
    c.height = height;
    c.ortho_width = c.ortho_height = 4.0f;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1};
    std::memcpy(c.camera_to_world, m, sizeof(m));
    s.set_sensor(c);
    s.build();
}

ox::MicrowaveMaterialRecord soil_record(float p10, float p11) {
    ox::MicrowaveMaterialRecord r;
    r.kind = ox::kMicrowaveSoil;
    const float p[12] = {0.3f, 0.2f, 0.25f, 0.1f, 1, 1, 0.1f, 295, 290, 2.9f, p10, p11};
    std::memcpy(r.params, p, sizeof(p));
    return r;
}

}  // namespace

TEST(NvidiaMicrowave, ActiveRunOnAFreshSimulatorBuildsItsPipelinesAndTables) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    ground(s, 3, 2);
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    ox::MicrowaveRequest rq;
    rq.n_channels = 4;
    rq.spp = 1;
    rq.materials = {soil_record(0.0f, 0.0f)};
    ox::MicrowaveMaterialRecord veg;
    veg.kind = ox::kMicrowaveVegetation;
    rq.materials.push_back(veg);
    rq.material_map = {0};
    EXPECT_EQ(sim.simulate_active_microwave(s, rq).size(), 24u);
    EXPECT_TRUE(sim.main_built && sim.mw_built && sim.mw_active_built);
    EXPECT_EQ(sim.sbt_mw.hitgroupRecordCount, 4u);  // the mesh's records, then its instance's world-space copy's
    EXPECT_EQ(sim.sbt_mw_active.hitgroupRecordBase, sim.sbt_mw.hitgroupRecordBase);
    EXPECT_EQ(sim.sbt_mw_active.missRecordBase, sim.miss_mw_record);
    const ox::SbtRecord miss = read_device<ox::SbtRecord>(sim.miss_mw_record);
    EXPECT_EQ(std::vector<float>(miss.data, miss.data + 4), (std::vector<float>{2.725f, 2.725f, 2.725f, 0.0f}));

    // The soil's roughness defaults, its model code as an integer; vegetation without tables has none.
    const auto soil = read_device<ox::DeviceMicrowaveMaterial>(sim.mw_mats, 0);
    float p8, p10, p11;
    int32_t code;
    std::memcpy(&p8, &soil.words[0], 4);
    std::memcpy(&code, &soil.words[1], 4);
    std::memcpy(&p10, &soil.words[2], 4);
    std::memcpy(&p11, &soil.words[3], 4);
    EXPECT_EQ(soil.kind, 1);
    EXPECT_EQ(p8, 290.0f);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(p10, 0.008f);
    EXPECT_EQ(p11, 0.04f);
    const auto v = read_device<ox::DeviceMicrowaveMaterial>(sim.mw_mats, 1);
    EXPECT_EQ(v.kind, 2);
    for (uint32_t w : v.words) EXPECT_EQ(w, 0u);
    EXPECT_EQ(v.n_cti + v.n_cts + v.n_dphi, 0);

    // The block: wavelength in float32, the atmosphere always on in the active run.
    const auto lp = read_device<ox::MicrowaveLaunchParams>(sim.mw_params);
    EXPECT_EQ(lp.width, 3);
    EXPECT_EQ(lp.height, 2);
    EXPECT_EQ(lp.material_count, 2);
    EXPECT_EQ(lp.frequency, 1.4e9f);
    EXPECT_EQ(lp.wavelength, 2.998e8f / 1.4e9f);
    EXPECT_FLOAT_EQ(lp.wavelength, 0.21414286f);
    EXPECT_EQ(lp.atm_tau, 0.01f);
    EXPECT_EQ(lp.pixel_count, 6);
}

TEST(NvidiaMicrowave, PixelGeneratorsAreSeededOncePerImageSize) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    ground(s, 64, 48);
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    ox::MicrowaveRequest rq;
    rq.spp = 1;  // the centre ray: the generators do not advance
    rq.include_atmosphere = false;
    EXPECT_EQ(sim.simulate_microwave(s, rq).size(), 6144u);
    const vexa::Pcg32 first = vexa::pcg32_seed(31, 7);
    EXPECT_EQ(read_device<uint64_t>(sim.mw_rngs, 0), first.state);
    EXPECT_EQ(read_device<uint64_t>(sim.mw_rngs, 1), 15u);
    EXPECT_EQ(read_device<uint64_t>(sim.mw_rngs, 3), 41u);
    EXPECT_EQ(read_device<ox::MicrowaveLaunchParams>(sim.mw_params).atm_tau, 0.0f);  // include_atmosphere off

    rq.spp = 3;  // jittered samples advance the generators
    sim.simulate_microwave(s, rq);
    EXPECT_NE(read_device<uint64_t>(sim.mw_rngs, 0), first.state);
    rq.n_channels = 4;  // a new channel count reallocates and reseeds
    EXPECT_EQ(sim.simulate_microwave(s, rq).size(), 12288u);
    EXPECT_EQ(sim.mw_channel_count, 4);
    vexa::Pcg32 six = first;
    for (int i = 0; i < 6; ++i) six.next_u32();  // two draws per sample
    EXPECT_EQ(read_device<uint64_t>(sim.mw_rngs, 0), six.state);
}
