// Walks through media on the NVIDIA lane (host provider): the traces a walk spends crossing faces that cells of a
// medium share.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/layer/host_runtime.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia_test_support.hpp"

namespace ox = vexa::optix;
using vexa::Int3;
using vexa::Vec3f;

namespace {

const bool kHost = vexa::test::select_nvidia_host_provider();

// Traces of a Turbid-leaf transport of samples in the bottom of a column 1 m high over a unit square, of one medium
// (LAD 0.2), built as `cells` stacked boxes, one instance each (each its own mesh, or with `one_mesh` all instances of
// one cell mesh, placed by their translations, `across` x `across` cells in each layer); the sun overhead, so each
// sample's sun path climbs through every cell above it.
uint64_t column_traces(int cells, bool one_mesh = false, int across = 1) {
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    s.set_populate_primitive_soa(true);
    const std::vector<Int3> faces{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                  {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    const float h = 1.0f / float(cells);
    if (one_mesh) {
        const float w = 1.0f / float(across);
        const std::vector<Vec3f> corners{{0, 0, 0}, {w, 0, 0}, {w, w, 0}, {0, w, 0},
                                         {0, 0, h}, {w, 0, h}, {w, w, h}, {0, w, h}};
        const int32_t mesh = s.add_mesh(corners, {}, faces, 0);
        for (int k = 0; k < cells; ++k)
            for (int j = 0; j < across; ++j)
                for (int i = 0; i < across; ++i) s.add_instance(mesh, double(w) * i, double(w) * j, double(h) * k);
    }
    for (int k = 0; k < (one_mesh ? 0 : cells); ++k) {
        const float lo = h * float(k), hi = k + 1 == cells ? 1.0f : h * float(k + 1);
        const std::vector<Vec3f> corners{{0, 0, lo}, {1, 0, lo}, {1, 1, lo}, {0, 1, lo},
                                         {0, 0, hi}, {1, 0, hi}, {1, 1, hi}, {0, 1, hi}};
        s.add_instance(s.add_mesh(corners, {}, faces, 0));
    }
    s.add_material(0, -1);
    s.set_num_bands(1);
    s.upload_spectral_params(std::vector<float>(4, 1.0f));
    s.set_optical_turbid_media({0.2f}, {0}, {1}, {0.0f}, {0});
    s.build();
    const int n = 64;
    std::vector<float> pos, nrm;
    for (int i = 0; i < n; ++i) {
        pos.insert(pos.end(), {0.1f + 0.8f * float(i % 8) / 7.0f, 0.1f + 0.8f * float(i / 8) / 7.0f, 0.5f * h});
        nrm.insert(nrm.end(), {0.0f, 0.0f, 1.0f});
    }
    const std::vector<int32_t> medium(n, 0), instance(n, 0), offsets(n + 1, 0);
    const std::vector<float> sun{800.0f}, sky{40.0f}, rho{0.3f}, back{0.25f}, tau{0.2f};
    ox::TurbidLeafRrtRequest rq;
    rq.positions = pos.data();
    rq.normals = nrm.data();
    rq.medium_ids = medium.data();
    rq.instance_ids = instance.data();
    rq.active_medium_offsets = offsets.data();
    rq.n_samples = n;
    rq.n_bands = 1;
    rq.rays_per_sample = 1;
    rq.max_depth = 1;
    rq.seed = 61;
    rq.sun_dir_x = 0.0f;
    rq.sun_dir_z = 1.0f;
    rq.sun_irradiance = sun.data();
    rq.sky_diffuse_radiance = sky.data();
    rq.medium_reflectance = rho.data();
    rq.medium_back_reflectance = back.data();
    rq.medium_transmittance = tau.data();
    std::vector<float> out[5];
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    ox::host::set_trace_counting(true);
    const uint64_t before = ox::host::trace_count();
    sim.run_turbid_leaf_rrt(s, rq, out[0], out[1], out[2], out[3], out[4]);
    const uint64_t traces = ox::host::trace_count() - before;
    ox::host::set_trace_counting(false);
    return traces;
}

}  // namespace

TEST(NvidiaMediumCrossings, CrossingAFaceSharedByTwoCellsCostsOneTrace) {
    ASSERT_TRUE(kHost);
    // Each sun path crosses the 19 faces the cells share. In the box a sample's walk costs about 6 traces; in the
    // cells each shared face adds one closest-hit query, whose passes over the tie window (coinciding faces) take up
    // to 3 traces: about 11 times the box's in all (seen 11.4), where two queries per shared face gave 21 times.
    const uint64_t box = column_traces(1), cells = column_traces(20);
    EXPECT_GT(box, 0u);
    EXPECT_LT(cells, 15 * box) << "box " << box << ", cells " << cells;
}

TEST(NvidiaMediumCrossings, CellsGivenAsInstancesOfOneMeshCostTheBoxsTraces) {
    ASSERT_TRUE(kHost);
    // The column as 20 instances of one cell mesh: the faces between cells are not traced and the walk names the
    // column by one instance, so its walks cost the box's traces (not merged: about 11 times as many).
    // So does the column as 16 x 16 x 32 such cells, too many to be traced in world space: each instance then
    // references its pattern's structure.
    const uint64_t box = column_traces(1), cells = column_traces(20, true), many = column_traces(32, true, 16);
    EXPECT_GT(box, 0u);
    EXPECT_LT(cells, box + box / 10) << "box " << box << ", cells " << cells;
    EXPECT_LT(many, box + box / 10) << "box " << box << ", cells " << many;
}

TEST(NvidiaMediumCrossings, ACellMovedOffTheLatticeLeavesItsGroup) {
    ASSERT_TRUE(kHost);
    // A 4 x 4 layer of cells of one medium (instances of one cell mesh), merged as one group; the refit after one
    // cell is lifted by a third of its height merges again: that cell is its own key in the scene and in the packed
    // cells the launches read, the others keep theirs.
    ox::OptiXContext ctx(0);
    ox::SceneManager s(&ctx);
    const std::vector<Int3> faces{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                  {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    const std::vector<Vec3f> corners{{0, 0, 0}, {0.25f, 0, 0}, {0.25f, 0.25f, 0}, {0, 0.25f, 0},
                                     {0, 0, 0.5f}, {0.25f, 0, 0.5f}, {0.25f, 0.25f, 0.5f}, {0, 0.25f, 0.5f}};
    const int32_t mesh = s.add_mesh(corners, {}, faces, 0);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) s.add_instance(mesh, 0.25 * i, 0.25 * j, 1.0);
    s.add_material(0, -1);
    s.set_num_bands(1);
    s.upload_spectral_params(std::vector<float>(4, 1.0f));
    s.set_optical_turbid_media({0.2f}, {0}, {1}, {0.0f}, {0});
    s.build();
    auto keys = [&] {
        const ox::LaunchSceneView v = s.launch_scene_view();
        std::vector<int32_t> ints(2 + 16, -9);
        if (v.merged_media_ints)
            ox::api().cudaMemcpy(ints.data(), reinterpret_cast<const void*>(v.merged_media_ints),
                                 ints.size() * sizeof(int32_t), ox::cudaMemcpyDeviceToHost);
        return std::vector<int32_t>(ints.begin() + 2, ints.end());
    };
    const std::vector<int32_t> before = keys();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(before[i], before[0]) << i;
    const int moved = 5;
    const float lifted[12] = {1, 0, 0, 0.25f, 0, 1, 0, 0.25f, 0, 0, 1, 1.0f + 0.5f / 3.0f};
    s.update_instance_transform(moved, lifted);
    s.refit_ias();
    const std::vector<int32_t> after = keys();
    EXPECT_EQ(after[moved], moved);
    EXPECT_EQ(s.merged.key.at(moved), moved);
    for (int i = 0; i < 16; ++i)
        if (i != moved) EXPECT_NE(after[i], moved) << i;
    // Reused with no medium, nothing is merged: the structures are built again, every cell traced whole.
    s.clear_for_reuse();
    s.add_material(0, -1);
    s.set_num_bands(1);
    s.upload_spectral_params(std::vector<float>(4, 1.0f));
    s.build_reuse_gas();
    EXPECT_FALSE(s.merged.any());
    EXPECT_EQ(s.launch_scene_view().merged_media_ints, 0u);
}
