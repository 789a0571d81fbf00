// The NVIDIA scene manager through the host provider: description setters, per-primitive tables, builds and the
// launch view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nvidia/launch_records.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia_test_support.hpp"

namespace ox = vexa::optix;
using vexa::Int3;
using vexa::Vec3f;

namespace {

// Checks what the scene manager derives from meshes, instances and materials, and what it then
// hands to the launch programs. The scene tests set up their own context and manager, add meshes,
// and compare host tables, device addresses or downloaded bytes with values worked out by hand.
// Order matters throughout: counts follow the description at once while tables follow a build, so
// some tests change a built scene and look again. The host provider is selected while this
// constant is initialised, so that it is in place when the tests use the device layer.
const bool kHost = vexa::test::select_nvidia_host_provider();
using vexa::test::error_text;

// Triangles of a strip of n triangles over 0..n+1 along x.
int32_t add_strip(ox::SceneManager& s, int n, int32_t material = 0) {
    // The y coordinate alternates between 0 and 1 so that three consecutive vertices are never
    // collinear. Neighbouring triangles share two vertices, so n + 2 are enough: n = 2 gives x = 0
    // to 3 and the triangles {0, 1, 2} and {1, 2, 3}.
    std::vector<Vec3f> v;
    std::vector<Int3> t;
    for (int i = 0; i < n + 2; ++i) v.push_back({static_cast<float>(i), static_cast<float>(i % 2), 0.0f});
    for (int i = 0; i < n; ++i) t.push_back({i, i + 1, i + 2});
    return s.add_mesh(v, {}, t, material);
}

}  // namespace

// Takes one scene through a build, a late instance and a rebuild. Strips of 2 and 3 triangles
// placed as 2, 2 and 3 give 7 primitives; one more instance of the longer strip gives 10, and the
// sizes below follow from these two totals.
TEST(NvidiaScene, PrimitiveTablesAndCounts) {
    ASSERT_TRUE(kHost);
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    // An empty scene with an empty array: the same rule and texts as the other lanes' setters.
    EXPECT_NO_THROW(s.set_primitive_temperatures({}));
    EXPECT_NO_THROW(s.set_primitive_emissivities({}));
    const int32_t two = add_strip(s, 2, 0), three = add_strip(s, 3, 1);
    s.add_instance(two);
    s.add_instance(two, 5, 0, 0);
    s.add_instance(three);
    EXPECT_EQ(s.n_primitives(), 7);  // counted from the instances before any build
    s.set_populate_primitive_soa(true);
    s.build();
    // Running sums of the instance triangle counts, one entry longer than the instance list:
    // instance i owns the primitives from entry i up to entry i + 1, and the last entry is the
    // total.
    EXPECT_EQ(s.get_instance_primitive_offsets(), (std::vector<int32_t>{0, 2, 4, 7}));
    EXPECT_EQ(s.get_primitive_mat_ids(), (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(s.total_triangles(), 7u);
    EXPECT_EQ(s.instance_triangle_counts(), (std::vector<int32_t>{2, 2, 3}));
    EXPECT_EQ(error_text([&] { s.set_primitive_temperatures(std::vector<float>(6, 300.0f)); }),
              "OptiX primitive temperature count must equal n_primitives()");
    s.set_primitive_temperatures(std::vector<float>(7, 300.0f));
    EXPECT_EQ(s.launch_scene_view().primitive_temperatures, s.d_primitive_temperatures);
    EXPECT_EQ(s.launch_scene_view().instance_table_count, 3);
    // A table that no longer covers the scene reaches the programs as absent, never as a short buffer.
    s.add_instance(three);
    EXPECT_EQ(s.launch_scene_view().instance_table_count, 0);
    s.build();
    EXPECT_EQ(s.n_primitives(), 10);
    // The rebuild renews the offset table but not the temperatures. The seven values uploaded
    // before do not cover ten primitives, so the address stays 0 until the setter is called again
    // with ten.
    EXPECT_EQ(s.launch_scene_view().primitive_temperatures, 0u);
    EXPECT_EQ(s.launch_scene_view().instance_primitive_offsets, s.d_instance_primitive_offsets);
    s.set_primitive_temperatures(std::vector<float>(10, 300.0f));
    EXPECT_EQ(s.launch_scene_view().primitive_temperatures, s.d_primitive_temperatures);
    EXPECT_EQ(error_text([&] { s.set_primitive_sif_spectra(std::vector<float>(9), 2); }),
              "OptiX primitive SIF spectrum size must equal bands * n_primitives()");
    s.set_primitive_sif_spectra(std::vector<float>(20), 2);
    // Four instances times two bands make eight values here, against twenty for the ten primitives
    // above.
    s.set_instance_sif_spectra(std::vector<float>(8), 2);
    s.clear_instance_sif_spectra();
    // The band count outlives the instance spectra because the primitive spectra still use it; it
    // drops to 0 once both are cleared.
    EXPECT_EQ(s.description().n_sif_bands, 2);
    s.clear_primitive_sif_spectra();
    EXPECT_EQ(s.description().n_sif_bands, 0);
    EXPECT_EQ(error_text([&] {
                  // The grid list holds three sizes for each of the four instances. The first grid
                  // has 2 x 2 x 2 = 8 cells, which a stride of 7 cannot hold, while the same call
                  // with a stride of 8 is accepted.
                  s.set_instance_sif_source_fields(std::vector<float>(4 * 7), std::vector<float>(4), std::vector<float>(4 * 7),
                                                   std::vector<float>(4 * 7), std::vector<float>(12), std::vector<float>(12),
                                                   {2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 7, 1, 1);
              }),
              "OptiX instance SIF source fields: invalid instance grid");
    EXPECT_NO_THROW(s.set_instance_sif_source_fields(std::vector<float>(4 * 8), std::vector<float>(4), std::vector<float>(4 * 8),
                                                     std::vector<float>(4 * 8), std::vector<float>(12), std::vector<float>(12),
                                                     {2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 8, 1, 1));
    EXPECT_EQ(s.description().spatial_cell_stride, 8);
}

TEST(NvidiaScene, NormalsAreasAndBounds) {
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    // A right triangle with legs 1 and 2, a degenerate one, and a vertex outside every triangle.
    const int32_t m = s.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 0}, {0, 0, 7}}, {}, {{0, 1, 2}, {0, 3, 0}}, 0);
    s.add_instance(m, 1.0f, 2.0f, 3.0f, 3.0f);
    const auto& t = s.description().instances[0].transform;
    // Three rows of four, with the scale of 3 on the diagonal and the translation 1, 2, 3 in the
    // last column.
    EXPECT_EQ(std::vector<float>(t.begin(), t.end()), (std::vector<float>{3, 0, 0, 1, 0, 3, 0, 2, 0, 0, 3, 3}));
    s.set_populate_primitive_soa(true);
    s.build();
    ASSERT_EQ(s.get_primitive_areas().size(), 2u);
    // Areas are taken after the transform: half of 1 x 2 is 1, and a scale of 3 multiplies it by
    // 9.
    EXPECT_FLOAT_EQ(s.get_primitive_areas()[0], 9.0f);
    EXPECT_EQ(s.get_primitive_areas()[1], 0.0f);
    EXPECT_EQ(s.get_primitive_normals()[0].z, 1.0f);
    // Two corners of the second triangle are the same vertex and the third coincides with them, so
    // there is no direction to normalise; its normal is +z rather than NaN.
    EXPECT_EQ(s.get_primitive_normals()[1].z, 1.0f);
    EXPECT_EQ(s.get_primitive_normals()[1].x, 0.0f);
    // The vertex no triangle uses (z = 7, placed at 24) takes no part in the bounds.
    EXPECT_FLOAT_EQ(s.max_height, 3.0f);
    EXPECT_FLOAT_EQ(s.min_height, 3.0f);
    EXPECT_FLOAT_EQ(s.max_y, 2.0f + 6.0f);
}

TEST(NvidiaScene, DescriptionSetters) {
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    EXPECT_EQ(s.add_mesh({{0, 0, 0}}, {}, {{0, 0, 0}}, 0), 0);
    EXPECT_NE(error_text([&] { s.add_mesh({{0, 0, 0}}, {}, {{0, 1, 0}}, 0); }).find("mesh triangle 0"), std::string::npos);
    // With a count of zero, neither the unknown mesh id nor the null transforms matter.
    EXPECT_EQ(s.add_instances_xform(99, nullptr, 0), 0);
    EXPECT_FALSE(s.is_built());
    s.set_num_bands(128);
    EXPECT_EQ(error_text([&] { s.set_num_bands(129); }),
              "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    EXPECT_EQ(error_text([&] { s.set_num_bands(-2); }), "num_bands must be positive");
    // Both rejected counts left the last accepted value in place.
    EXPECT_EQ(s.num_bands(), 128);
    s.set_sky(4);
    s.set_directional_sky(8);
    // The uniform and directional skies coexist, so setting the second keeps the first; the
    // set_hw_sky call below resets both offsets to -1.
    EXPECT_EQ(s.description().sky.uniform_offset, 4);
    s.set_hw_sky(12, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(s.description().sky.uniform_offset, -1);
    EXPECT_EQ(s.description().sky.directional_offset, -1);
    s.set_sif_only_mode(true);
    s.set_thermal_mode(true, {10000.0f});
    // The mode depends on both flags and not on the latest call: 2 while both are on, 1 once
    // thermal is left alone.
    EXPECT_EQ(s.description().emission_mode, 2);
    EXPECT_NE(s.d_thermal_wavelengths, 0u);
    s.set_sif_only_mode(false);
    EXPECT_EQ(s.description().emission_mode, 1);
    s.set_thermal_mode(false, {});
    EXPECT_EQ(s.d_thermal_wavelengths, 0u);
    EXPECT_TRUE(s.band_wavelengths().empty());
    EXPECT_EQ(error_text([&] { s.update_spectral_params(0, {1.0f}); }), "Spectral params not uploaded yet");
    s.upload_spectral_params({1, 2, 3});
    s.update_spectral_params(2, {9.0f});
    float back[3];
    ASSERT_EQ(ox::api().cudaMemcpy(back, reinterpret_cast<void*>(s.d_spectral_params), sizeof(back),
                                   ox::cudaMemcpyDeviceToHost),
              0);
    EXPECT_EQ(back[2], 9.0f);
    // Offset 2 plus two values would end at 4, past the three uploaded parameters.
    EXPECT_THROW(s.update_spectral_params(2, {1.0f, 2.0f}), std::out_of_range);
    EXPECT_THROW(s.update_spectral_params(-1, {1.0f}), std::out_of_range);
    s.set_emitter(0, {0, 0, 1}, 0);
    // The emitter is counted from the build on, not from the setter.
    EXPECT_EQ(s.num_emitters(), 0);
    s.build();
    EXPECT_EQ(s.num_emitters(), 1);
    EXPECT_EQ(s.num_instances(), 1u);
    s.clear_for_reuse();
    EXPECT_EQ(s.num_emitters(), 0);
    // Reuse drops the emitter and the band count but keeps the device meshes and the three
    // spectral parameters.
    EXPECT_TRUE(s.has_gpu_meshes());
    EXPECT_EQ(s.spectral_param_count, 3u);
    EXPECT_EQ(s.num_bands(), 0);
    EXPECT_EQ(s.launch_scene_view().obs_cells, 0u);
}

TEST(NvidiaLaunchBlock, TurbidLeafSeedFoldsToThirtyOneBits) {
    using vexa::optix::folded_turbid_leaf_seed;
    EXPECT_EQ(folded_turbid_leaf_seed(0), 0);
    EXPECT_EQ(folded_turbid_leaf_seed(0x1234567812345678ull), 0);  // equal halves cancel
    // The halves are combined by exclusive or, giving 0xffffffff, and clearing bit 31 leaves
    // 0x7fffffff, so the result is never negative.
    EXPECT_EQ(folded_turbid_leaf_seed(0xffffffff00000000ull), 2147483647);
    EXPECT_EQ(folded_turbid_leaf_seed(0x80000001ull), 1);  // bit 31 cleared
}

// A material added after a build on a scene with media reaches the device with its medium entry: the device's
// medium map holds one entry per device material (a program reads it by a hit's material), -1 for a surface.
TEST(NvidiaScene, AMaterialAddedAfterABuildHasItsDeviceMediumEntry) {
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    s.add_instance(add_strip(s, 2, 0));
    s.add_instance(add_strip(s, 2, 1), 0, 0, 1);
    s.add_material(0, 0);
    s.add_material(13, 0, {0.5f, 0.4f});
    // The last list maps materials to media: material 0 is a surface and material 1 uses medium 0.
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {-1, 0});
    s.build();
    for (const int32_t added : {2, 3}) {
        EXPECT_EQ(s.add_material(0, 0), added);
        const auto v = s.launch_scene_view();
        ASSERT_EQ(v.num_materials, added + 1);
        // The filler 7 is neither -1 nor 0, so an entry the copy failed to write cannot pass for a
        // right one.
        std::vector<int32_t> back(static_cast<size_t>(v.num_materials), 7);
        ASSERT_EQ(ox::api().cudaMemcpy(back.data(), reinterpret_cast<void*>(v.material_medium_ids),
                                       back.size() * sizeof(int32_t), ox::cudaMemcpyDeviceToHost),
                  0)
            << "the device's medium map is shorter than its materials";
        std::vector<int32_t> expected(back.size(), -1);
        expected[1] = 0;
        EXPECT_EQ(back, expected);
    }
}
