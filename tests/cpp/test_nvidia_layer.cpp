// The NVIDIA device layer: both providers, the device context and the error conventions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/layer/host_runtime.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia_test_support.hpp"

namespace ox = vexa::optix;

namespace {

const bool kHostSelected = vexa::test::select_nvidia_host_provider();

std::string thrown_text(const std::function<void()>& f) { return vexa::test::error_text(f); }

}  // namespace

TEST(NvidiaErrors, CheckTextsNameTheLabelAndTheResult) {
    ASSERT_TRUE(kHostSelected);
    EXPECT_NO_THROW(ox::cuda_check(0, "anything"));
    EXPECT_NO_THROW(ox::optix_check(0, "anything"));
    EXPECT_EQ(thrown_text([] { ox::optix_check(7001, "gas build"); }), "OptiX: gas build (7001)");
    EXPECT_EQ(thrown_text([] { ox::optix_check(-5, "launch"); }), "OptiX: launch (-5)");
    EXPECT_EQ(thrown_text([] { ox::cuda_check(2, "film"); }), "CUDA: film - out of memory");
    EXPECT_EQ(thrown_text([] { ox::cuda_check(-1, "sync"); }),
              std::string("CUDA: sync - ") + ox::api().cudaGetErrorString(-1));
}

TEST(NvidiaErrors, InitialisationAdviceTable) {
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {7052, "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready."},
        {7400, "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA display driver."},
        {7801, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to the "
               "latest NVIDIA driver (R580+)."},
        {7802, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest NVIDIA "
               "driver (R580+)."},
        {7804, "OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. Reinstall the NVIDIA display driver (not "
               "just CUDA)."},
        {7805, "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the OptiX SDK this build was compiled "
               "against. Update to the latest NVIDIA Studio/Game Ready driver (R580+)."},
        {0, "(unrecognized OptiX init error code)"},
        {7001, "(unrecognized OptiX init error code)"},
        {-7804, "(unrecognized OptiX init error code)"},
    };
    for (const auto& r : rows) EXPECT_STREQ(ox::optix_init_error_advice(r.code), r.text) << r.code;
}

TEST(NvidiaErrors, LogCallbackWritesErrorsOnly) {
    for (unsigned level : {1u, 2u}) {
        testing::internal::CaptureStderr();
        ox::optix_log_callback(level, "TAG", "message text", nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OptiX][TAG] message text\n") << level;
    }
    for (unsigned level : {0u, 3u, 4u, 9u}) {
        testing::internal::CaptureStderr();
        ox::optix_log_callback(level, "TAG", "chatter", nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << level;
    }
}

TEST(NvidiaContext, HostProviderDeviceIdentityAndMemory) {
    ox::OptiXContext ctx(0);
    EXPECT_NE(ctx.device_name().find("host emulation"), std::string::npos);
    EXPECT_EQ(ctx.compute_capability_major(), 7);
    EXPECT_EQ(ctx.compute_capability_minor(), 5);
    EXPECT_NE(ctx.optix_context, nullptr);
    EXPECT_NE(ctx.stream, nullptr);
    EXPECT_GT(ctx.total_vram_mb(), 0u);
    // Whole mebibytes, rounded down.
    ctx.total_global_mem = 8589934592ull;
    EXPECT_EQ(ctx.total_vram_mb(), 8192u);
    ctx.total_global_mem = 8589934591ull;
    EXPECT_EQ(ctx.total_vram_mb(), 8191u);
    EXPECT_EQ(thrown_text([] { ox::OptiXContext bad(1); }), "Failed to set CUDA device: invalid device ordinal");
    EXPECT_EQ(thrown_text([] { ox::OptiXContext bad(-1); }), "Failed to set CUDA device: invalid device ordinal");
}

TEST(NvidiaDriverProvider, NoDeviceMeansNoContext) {
    // This machine has no NVIDIA driver: the runtime cannot select a device and OptiX cannot be found.
    const ox::Api& d = ox::driver_api();
    EXPECT_STREQ(d.provider, "driver");
    // Without the OptiX SDK's table layout this build never uses an OptiX library, found or not.
    EXPECT_EQ(d.optixInit(), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    const int e = d.cudaSetDevice(0);
    if (e == 0) GTEST_SKIP() << "an NVIDIA device is present";
    EXPECT_GT(std::strlen(d.cudaGetErrorString(e)), 0u);
    EXPECT_TRUE(ox::host_provider_selected("1"));
    EXPECT_FALSE(ox::host_provider_selected("0"));
    EXPECT_FALSE(ox::host_provider_selected(nullptr));
    EXPECT_FALSE(ox::host_provider_selected("yes"));
}

TEST(NvidiaDriverProvider, OptixLibraryLoadingAndItsErrors) {
    // No library, and a library without the table query: the initialisation results of the advice table.
    EXPECT_EQ(ox::driver_optix_init_library("/no/such/dir/libnvoptix.so.1"), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_EQ(ox::driver_optix_init_library("libm.so.6"), ox::OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND);
    const ox::Api& d = ox::driver_api();
    const auto answer = [](const char* result) {
        setenv("VEXA_FAKE_OPTIX_RESULT", result, 1);
        const int r = ox::driver_optix_init_library(VEXA_FAKE_NVOPTIX);
        unsetenv("VEXA_FAKE_OPTIX_RESULT");
        return r;
    };
#if defined(VEXA_OPTIX_SDK_BUILD)
    // The query gets ABI 118 and the 480-byte table (the stand-in refuses any other); a driver's refusal is passed on.
    EXPECT_EQ(answer("7801"), ox::OPTIX_ERROR_UNSUPPORTED_ABI_VERSION);
    EXPECT_EQ(answer("7802"), ox::OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH);
    EXPECT_EQ(d.optixDeviceContextDestroy(nullptr), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    // A table that loads but holds no entries: every entry point refuses instead of calling through it.
    ASSERT_EQ(answer("0"), ox::OPTIX_SUCCESS);
    ox::OptixDeviceContext ctx = nullptr;
    EXPECT_EQ(d.optixDeviceContextCreate(nullptr, nullptr, &ctx), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_EQ(d.optixLaunch(nullptr, nullptr, 0, 0, nullptr, 1, 1, 1), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_EQ(d.optixSbtRecordPackHeader(nullptr, nullptr), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_STREQ(d.optixGetErrorName(ox::OPTIX_ERROR_INVALID_VALUE), "OPTIX_ERROR_INVALID_VALUE");
    // A failed initialisation unloads the table again.
    EXPECT_EQ(answer("7804"), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
#else
    // Without the SDK's table layout this build never uses an OptiX library, found or not.
    EXPECT_EQ(answer("0"), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
#endif
    EXPECT_EQ(d.optixDeviceContextDestroy(nullptr), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
}

TEST(NvidiaDriverProvider, PipelineStackSizesComeFromTheProgramGroups) {
    // The ray-generation frame, then per trace level the larger of the closest-hit and miss frames (the deepest
    // level at least intersection plus any-hit); never below the 4096-byte floor.
    const ox::OptixStackSizes active{13104, 16, 512, 0, 0, 0, 0};
    EXPECT_EQ(ox::pipeline_continuation_stack(active, 2), 13104u + 512u + 512u);
    EXPECT_EQ(ox::pipeline_continuation_stack(active, 1), 13104u + 512u);
    EXPECT_EQ(ox::pipeline_continuation_stack(active, 0), 13104u);
    EXPECT_EQ(ox::pipeline_continuation_stack(ox::OptixStackSizes{2352, 600, 48, 700, 80, 0, 0}, 3),
              2352u + 600u + 600u + 780u);
    EXPECT_EQ(ox::pipeline_continuation_stack(ox::OptixStackSizes{96, 16, 32, 0, 0, 0, 0}, 2), ox::kMinContinuationStack);
#if defined(VEXA_OPTIX_SDK_BUILD)
    // Through the driver provider and the stand-in library: each group reports its sizes, the pipeline receives
    // the stacks derived from their maxima.
    setenv("VEXA_FAKE_OPTIX_RESULT", "0", 1);
    setenv("VEXA_FAKE_OPTIX_STACKS", "1", 1);
    const int loaded = ox::driver_optix_init_library(VEXA_FAKE_NVOPTIX);
    unsetenv("VEXA_FAKE_OPTIX_STACKS");
    unsetenv("VEXA_FAKE_OPTIX_RESULT");
    ASSERT_EQ(loaded, ox::OPTIX_SUCCESS);
    const ox::Api& d = ox::driver_api();
    const ox::OptixStackSizes raygen{13104, 0, 0, 0, 0, 0, 0}, miss{0, 16, 0, 0, 0, 0, 0}, hit{0, 0, 512, 0, 0, 0, 0};
    ox::OptixProgramGroup groups[3] = {reinterpret_cast<ox::OptixProgramGroup>(const_cast<ox::OptixStackSizes*>(&raygen)),
                                       reinterpret_cast<ox::OptixProgramGroup>(const_cast<ox::OptixStackSizes*>(&miss)),
                                       reinterpret_cast<ox::OptixProgramGroup>(const_cast<ox::OptixStackSizes*>(&hit))};
    unsigned got[4] = {9, 9, 9, 9};
    const auto pipeline = reinterpret_cast<ox::OptixPipeline>(got);
    ASSERT_EQ(ox::set_pipeline_stack_sizes(d, pipeline, groups, 3, 2, 1), ox::OPTIX_SUCCESS);
    EXPECT_EQ(std::vector<unsigned>(got, got + 4), (std::vector<unsigned>{0, 0, 13104 + 512 + 512, 1}));
    ASSERT_EQ(ox::set_pipeline_stack_sizes(d, pipeline, groups + 1, 2, 2, 3), ox::OPTIX_SUCCESS);
    EXPECT_EQ(std::vector<unsigned>(got, got + 4), (std::vector<unsigned>{0, 0, ox::kMinContinuationStack, 3}));
    // A group that cannot report: its result, and the pipeline keeps what it had.
    groups[1] = nullptr;
    EXPECT_EQ(ox::set_pipeline_stack_sizes(d, pipeline, groups, 3, 2, 5), ox::OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(got[3], 3u);
    // Unload the stand-in's table again.
    setenv("VEXA_FAKE_OPTIX_RESULT", "7804", 1);
    EXPECT_EQ(ox::driver_optix_init_library(VEXA_FAKE_NVOPTIX), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
    unsetenv("VEXA_FAKE_OPTIX_RESULT");
    EXPECT_EQ(ox::set_pipeline_stack_sizes(d, pipeline, groups, 1, 2, 1), ox::OPTIX_ERROR_LIBRARY_NOT_FOUND);
#endif
}

TEST(NvidiaHostProvider, DeviceMemoryIsCheckedHostMemory) {
    const ox::Api& h = ox::host_api();
    void* p = nullptr;
    ASSERT_EQ(h.cudaMalloc(&p, 64), 0);
    ASSERT_NE(p, nullptr);
    const float src[4] = {1, 2, 3, 4};
    float back[4] = {};
    EXPECT_EQ(h.cudaMemcpy(p, src, sizeof(src), ox::cudaMemcpyHostToDevice), 0);
    EXPECT_EQ(h.cudaMemcpy(back, p, sizeof(back), ox::cudaMemcpyDeviceToHost), 0);
    EXPECT_EQ(back[3], 4.0f);
    // Copies and fills that leave the allocation are refused, not performed.
    EXPECT_EQ(h.cudaMemcpy(static_cast<char*>(p) + 60, src, sizeof(src), ox::cudaMemcpyHostToDevice),
              ox::cudaErrorInvalidValue);
    EXPECT_EQ(h.cudaMemset(p, 0, 65), ox::cudaErrorInvalidValue);
    EXPECT_EQ(h.cudaMemcpy(back, src, sizeof(src), ox::cudaMemcpyDeviceToHost), ox::cudaErrorInvalidValue);
    EXPECT_EQ(h.cudaGetLastError(), ox::cudaErrorInvalidValue);
    EXPECT_EQ(h.cudaGetLastError(), 0);
    EXPECT_EQ(h.cudaFree(p), 0);
    EXPECT_EQ(h.cudaFree(p), ox::cudaErrorInvalidValue);
    EXPECT_EQ(h.cudaFree(nullptr), 0);
}

TEST(NvidiaHostProvider, ModulesBindPtxEntriesToHostPrograms) {
    const ox::Api& h = ox::host_api();
    ox::OptiXContext ctx(0);
    ox::OptixModuleCompileOptions mo;
    ox::OptixPipelineCompileOptions po;
    char log[256];
    size_t log_size = sizeof(log);
    ox::OptixModule m = nullptr;
    const std::string ptx = ".version 9.0\n.target sm_75\n.visible .entry __miss__radiance()\n{\n}\n"
                            ".visible .entry __miss__shadow()\n{\n}\n";
    ASSERT_EQ(h.optixModuleCreate(ctx.optix_context, &mo, &po, ptx.data(), ptx.size(), log, &log_size, &m), 0);
    ox::OptixProgramGroupDesc desc;
    desc.kind = ox::OPTIX_PROGRAM_GROUP_KIND_MISS;
    desc.miss.module = m;
    desc.miss.entryFunctionName = "__miss__shadow";
    ox::OptixProgramGroupOptions go;
    ox::OptixProgramGroup g = nullptr;
    log_size = sizeof(log);
    EXPECT_EQ(h.optixProgramGroupCreate(ctx.optix_context, &desc, 1, &go, log, &log_size, &g), 0);
    h.optixProgramGroupDestroy(g);
    // An entry the module does not hold cannot make a group.
    desc.miss.entryFunctionName = "__raygen__backward";
    log_size = sizeof(log);
    EXPECT_EQ(h.optixProgramGroupCreate(ctx.optix_context, &desc, 1, &go, log, &log_size, &g),
              ox::OPTIX_ERROR_INVALID_VALUE);
    h.optixModuleDestroy(m);
    // Text that is not PTX, and an entry without a host program, fail the module with a log.
    for (const std::string bad : {std::string("garbage"),
                                  std::string(".version 9.0\n.target sm_75\n.visible .entry __raygen__nobody()\n")}) {
        log_size = sizeof(log);
        EXPECT_EQ(h.optixModuleCreate(ctx.optix_context, &mo, &po, bad.data(), bad.size(), log, &log_size, &m),
                  ox::OPTIX_ERROR_INVALID_PTX);
        EXPECT_GT(std::strlen(log), 0u);
    }
    EXPECT_NE(ox::host::find_host_program("__raygen__backward"), nullptr);
    EXPECT_EQ(ox::host::find_host_program("__raygen__nobody"), nullptr);
}

// ---- simulator program modules and pipelines ----
#include <filesystem>
#include <fstream>

#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"

namespace {

std::filesystem::path ptx_copy(const std::string& tag, std::initializer_list<const char*> drop) {
    const auto dir = std::filesystem::temp_directory_path() / ("vexa_ptx_" + tag + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& e : std::filesystem::directory_iterator(VEXA_PTX_DIR)) {
        bool skip = false;
        for (const char* d : drop) skip |= e.path().filename() == d;
        if (!skip) std::filesystem::copy_file(e.path(), dir / e.path().filename());
    }
    return dir;
}

}  // namespace

TEST(NvidiaSimulator, PtxDirectoryRules) {
    if (std::filesystem::exists(std::string(VEXA_PTX_DIR) + "/NVCC_MISSING.txt")) GTEST_SKIP() << "built without nvcc";
    ox::OptiXContext ctx(0);
    // A missing directory: construction succeeds, init names the first module's path and the argument.
    const std::string tail = " (the OptiX programs are read from the ptx_dir given to Simulator)";
    ox::Simulator none(&ctx, "/no/such/dir");
    EXPECT_EQ(thrown_text([&] { none.init(); }), "Cannot open PTX: /no/such/dir/raygen_backward.ptx" + tail);
    EXPECT_FALSE(none.main_built);
    // The main modules without raygen_eb_rrt: main builds (once), eb fails each time with its path, flag clear.
    const std::filesystem::path no_eb = ptx_copy("no_eb", {"raygen_eb_rrt.ptx"});
    ox::Simulator sim(&ctx, no_eb.string());
    sim.init();
    ASSERT_TRUE(sim.main_built);
    const auto* pipeline = sim.pipeline;
    sim.init();
    EXPECT_EQ(sim.pipeline, pipeline);
    const std::string eb = "Cannot open PTX: " + no_eb.string() + "/raygen_eb_rrt.ptx" + tail;
    EXPECT_EQ(thrown_text([&] { sim.create_eb_pipeline(); }), eb);
    EXPECT_EQ(thrown_text([&] { sim.create_eb_pipeline(); }), eb);
    EXPECT_FALSE(sim.eb_built);
    EXPECT_TRUE(sim.main_built);
    EXPECT_EQ(thrown_text([&] { sim.create_eb_multiband_pipeline(); }), eb);
    EXPECT_FALSE(sim.eb_mb_built);
    // An active microwave pipeline builds main, then mw (whose first module is the passive raygen), then its own.
    const std::filesystem::path no_mw = ptx_copy("no_mw", {"raygen_passive.ptx"});
    ox::Simulator fresh(&ctx, no_mw.string());
    EXPECT_EQ(thrown_text([&] { fresh.create_mw_active_pipeline(); }),
              "Cannot open PTX: " + no_mw.string() + "/raygen_passive.ptx" + tail);
    EXPECT_TRUE(fresh.main_built);
    EXPECT_FALSE(fresh.mw_built);
    EXPECT_FALSE(fresh.mw_active_built);
    ox::Simulator whole(&ctx, VEXA_PTX_DIR);
    whole.create_mw_active_pipeline();
    EXPECT_TRUE(whole.main_built && whole.mw_built && whole.mw_active_built);
    // Growing buffers: none for 0 bytes or when they fit; the requested size first, then half again at least.
    ox::CUdeviceptr buf = 0;
    uint64_t cap = 0;
    sim.grow_device_buffer(buf, cap, 0, "lidar origins");
    EXPECT_EQ(buf, 0u);
    sim.grow_device_buffer(buf, cap, 100, "lidar origins");
    EXPECT_EQ(cap, 100u);
    const ox::CUdeviceptr first = buf;
    sim.grow_device_buffer(buf, cap, 90, "lidar origins");
    EXPECT_EQ(buf, first);
    sim.grow_device_buffer(buf, cap, 120, "lidar origins");
    EXPECT_EQ(cap, 150u);
    sim.grow_device_buffer(buf, cap, 400, "lidar origins");
    EXPECT_EQ(cap, 400u);
    EXPECT_EQ(thrown_text([&] { sim.grow_device_buffer(buf, cap, uint64_t{1} << 50, "lidar origins"); }),
              "CUDA: lidar origins - out of memory");
    EXPECT_EQ(cap, 400u);
    ox::api().cudaFree(reinterpret_cast<void*>(buf));
    // A module that is not PTX: one "[Module " line, then the failure; the builder's flag stays clear.
    const auto dir = ptx_copy("bad", {"miss.ptx"});
    std::ofstream(dir / "miss.ptx") << "this is not PTX\n";
    ox::Simulator bad(&ctx, dir.string());
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrown_text([&] { bad.init(); }), "Module create failed: miss");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[Module miss] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_FALSE(bad.main_built);
    // With the module mended, the next init runs the whole builder again and succeeds.
    std::filesystem::copy_file(std::filesystem::path(VEXA_PTX_DIR) / "miss.ptx", dir / "miss.ptx",
                               std::filesystem::copy_options::overwrite_existing);
    bad.init();
    EXPECT_TRUE(bad.main_built);
    EXPECT_NE(bad.module_miss, nullptr);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(no_eb);
    std::filesystem::remove_all(no_mw);
}

TEST(NvidiaSimulator, BackwardTilesKeepLaunchesBounded) {
    EXPECT_EQ(ox::backward_tile_rows(4096, 4096), 1024);  // four launches per pass
    EXPECT_EQ(ox::backward_tile_rows(5000000, 3), 1);     // one-row tiles wider than the bound
    EXPECT_EQ(ox::backward_tile_rows(100, 10), 10);
    EXPECT_EQ(ox::backward_tile_rows(0, 7), 7);
    EXPECT_EQ(ox::backward_tile_rows(4194304, 2), 1);
}

TEST(NvidiaSimulator, SbtRecordsAndRayBuffers) {
    if (std::filesystem::exists(std::string(VEXA_PTX_DIR) + "/NVCC_MISSING.txt")) GTEST_SKIP() << "built without nvcc";
    ox::OptiXContext ctx(0);
    ox::SceneManager scene(&ctx);
    for (int k = 0; k < 3; ++k) {
        std::vector<vexa::Vec3f> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        scene.add_mesh(v, k == 1 ? v : std::vector<vexa::Vec3f>{}, {{0, 1, 2}}, 0);
    }
    scene.build();
    // One row per mesh, then one per instance traced in world space (each mesh's own instance here), placed.
    const auto rows = scene.hitgroup_records();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].normals, 0u);
    EXPECT_NE(rows[1].normals, 0u);
    EXPECT_EQ(rows[3].normals, 0u);
    EXPECT_NE(rows[4].normals, 0u);
    EXPECT_NE(rows[4].vertices, rows[1].vertices);
    ox::Simulator sim(&ctx, VEXA_PTX_DIR);
    sim.init();
    sim.build_sbt(scene);
    EXPECT_EQ(sim.sbt.hitgroupRecordCount, 12u);
    EXPECT_EQ(sim.sbt.hitgroupRecordStrideInBytes, 80u);
    EXPECT_EQ(sim.sbt.missRecordCount, 2u);
    EXPECT_EQ(sim.sbt.missRecordStrideInBytes, 48u);
    EXPECT_EQ(sim.sbt_turbid.hitgroupRecordBase, sim.sbt.hitgroupRecordBase);
    EXPECT_NE(sim.sbt_turbid.raygenRecord, sim.sbt.raygenRecord);
    // The radiance and shadow records of mesh 1 carry its hit data.
    ox::HitgroupRecord rec[2];
    ASSERT_EQ(ox::api().cudaMemcpy(rec, reinterpret_cast<void*>(sim.sbt.hitgroupRecordBase + 2 * 80), sizeof(rec),
                                   ox::cudaMemcpyDeviceToHost),
              0);
    EXPECT_EQ(rec[0].data.vertices, rows[1].vertices);
    EXPECT_EQ(rec[1].data.indices, rows[1].indices);
    sim.ensure_ray_buffers(100, 4);
    const auto first = sim.hits;
    sim.ensure_ray_buffers(100, 4);
    EXPECT_EQ(sim.hits, first);
    EXPECT_NE(sim.params, 0u);
    sim.ensure_ray_buffers(10, 4);
    EXPECT_EQ(sim.ray_count, 10);
    // The view: repetitions replace the x and y bounds by the tile; an optical scene has no observation fields.
    scene.set_repetitive(2, 10.0f, 20.0f);
    const ox::LaunchSceneView v = scene.launch_scene_view();
    EXPECT_EQ(v.bounds_min[0], 0.0f);
    EXPECT_EQ(v.bounds_max[0], 10.0f);
    EXPECT_EQ(v.bounds_max[1], 20.0f);
    EXPECT_EQ(v.obs_cells, 0u);
    EXPECT_EQ(v.num_meshes, 3);
}

// ---- kernel hosting ----
#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/kernel_api.hpp"

namespace {

struct AxpyParams {
    float a;
    const float* x;
    float* y;
    double* total;
};

VEXA_DEVICE void axpy_item(const AxpyParams& p, uint32_t i) {
    p.y[i] = p.a * p.x[i] + p.y[i];
    vexa::optix::dev::atomic_add(p.total, static_cast<double>(p.y[i]));
}

VEXA_KERNEL(axpy_kernel, AxpyParams, axpy_item)

}  // namespace

TEST(NvidiaKernelHosting, KernelsRunOverTheGridWithDeviceArrays) {
    ASSERT_TRUE(kHostSelected);
    EXPECT_EQ(ox::grid_for(0), 0u);
    EXPECT_EQ(ox::grid_for(1), 1u);
    EXPECT_EQ(ox::grid_for(128), 1u);
    EXPECT_EQ(ox::grid_for(129), 2u);
    EXPECT_EQ(ox::grid_for(257, 256), 2u);
    const ox::DeviceArrayLabels labels{"cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemcpy SIF D2H", "cudaMemset SIF"};
    const int32_t n = 1000;
    std::vector<float> x(n), y(n, 1.0f);
    for (int32_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i);
    ox::DeviceArray<float> dx(n, labels), dy(n, labels);
    ox::DeviceArray<double> total(1, labels);
    dx.upload(x.data());
    dy.upload(y.data());
    total.zero();
    ox::begin_kernel_group();  // an earlier test's failed call may have left its error behind
    ox::launch_kernel(axpy_kernel_handle(), AxpyParams{2.0f, dx.get(), dy.get(), total.get()}, n);
    ox::check_launch_and_execution("SIF assembly kernel launch", "SIF assembly kernel execution");
    dy.download(y.data());
    double t = 0.0;
    total.download(&t);
    EXPECT_EQ(y[999], 2.0f * 999.0f + 1.0f);
    EXPECT_DOUBLE_EQ(t, 2.0 * 999.0 * 1000.0 / 2.0 + 1000.0);
    // A zero work count launches 0 blocks: the launch check reports the invalid configuration.
    ox::launch_kernel(axpy_kernel_handle(), AxpyParams{2.0f, dx.get(), dy.get(), total.get()}, 0);
    EXPECT_EQ(thrown_text([] { ox::check_launch_and_execution("launch", "execution"); }),
              "launch: invalid configuration argument");
    // The two error forms.
    EXPECT_EQ(thrown_text([] { ox::check_prefixed("CUDA Turbid field: ", "scratch allocation", 2); }),
              "CUDA Turbid field: scratch allocation failed: out of memory");
    EXPECT_NO_THROW(ox::check_prefixed("CUDA Turbid field: ", "scratch allocation", 0));
    const ox::DeviceArrayLabels prefixed{"scratch allocation", "upload", "download", "zero", "CUDA Turbid state reduction: "};
    EXPECT_EQ(thrown_text([&] { ox::DeviceArray<float> huge(uint64_t{1} << 62, prefixed); }),
              "CUDA Turbid state reduction: scratch allocation failed: out of memory");
    EXPECT_EQ(thrown_text([&] { ox::DeviceArray<float> huge(uint64_t{1} << 45, labels); }),
              "cudaMalloc SIF: out of memory");
}
