#pragma once
// The transport object of the NVIDIA back end: OptiX program modules read from a PTX directory, program groups
// and pipelines built on first use, shader binding tables, the launch parameter block and per-run buffers.
#include <cstdint>
#include <string>

#include "nvidia/launch_records.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "scene/transport_records.hpp"

namespace vexa::optix {

class Simulator {
public:
    Simulator(OptiXContext* context, std::string ptx_dir);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void init();
    void simulate(OpticalBackwardResult& result, const SceneManager& scene, int32_t spp, int32_t max_depth,
                  const ProgressCallback& progress, const OpticalOutputs& outputs);

    void create_main_pipeline();
    void create_eb_pipeline();
    std::string read_ptx(const std::string& name) const;
    OptixModule create_module(const std::string& ptx, const char* name);
    void build_sbt(const SceneManager& scene);
    void ensure_ray_buffers(int32_t count, int32_t bands);
    void release_resources();

    OptiXContext* context;
    std::string ptx_dir;
    bool main_built = false;
    OptixModule module_raygen_backward = nullptr, module_raygen_forward = nullptr, module_closesthit = nullptr,
                module_miss = nullptr, module_raygen_flux = nullptr;
    OptixProgramGroup pg_raygen_backward = nullptr, pg_raygen_backward_turbid = nullptr, pg_raygen_forward = nullptr,
                      pg_raygen_forward_turbid = nullptr, pg_raygen_flux = nullptr, pg_miss_radiance = nullptr,
                      pg_miss_shadow = nullptr, pg_hit_radiance = nullptr, pg_hit_shadow = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixPipelineCompileOptions compile_options;
    OptixShaderBindingTable sbt, sbt_turbid;
    CUdeviceptr rg_record = 0, rg_turbid_record = 0, miss_records = 0, hit_records = 0;
    OptixModule module_raygen_eb_rrt = nullptr;
    OptixProgramGroup pg_raygen_eb = nullptr, pg_hit_eb = nullptr, pg_miss_eb = nullptr;
    OptixPipeline pipeline_eb = nullptr;
    bool eb_built = false;
    CUdeviceptr film = 0, hits = 0, rngs = 0, tp = 0, rad = 0, params = 0;
    int32_t ray_count = 0, ray_bands = 0;
    int64_t film_pixels = 0;
    int32_t film_bands = 0;

private:
    OptixProgramGroup create_group(OptixProgramGroupKind kind, OptixModule module, const char* entry, const char* label);
    OptixPipeline create_pipeline(const OptixProgramGroup* groups, unsigned count, unsigned max_trace_depth,
                                  unsigned graph_depth, const char* create_label, const char* stack_label);
};

}  // namespace vexa::optix
