#pragma once
// The opened NVIDIA device of the back end: CUDA device, its one stream and the OptiX device context, plus the
// two error conventions of all NVIDIA host code.
#include <cstdint>
#include <string>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

// "CUDA: <label> - <CUDA error text>" for a non-zero result.
void cuda_check(int32_t result, const char* label);
// "OptiX: <label> (<result>)" for a non-zero result.
void optix_check(int32_t result, const char* label);
// Advice for an OptiX initialisation result.
const char* optix_init_error_advice(int32_t result);
// The smallest continuation stack a pipeline gets, whatever its programs report.
constexpr unsigned int kMinContinuationStack = 4096;
// The continuation stack of a pipeline without callables whose groups need at most `s` (the accumulated maximum
// per program kind) and whose traces nest `max_trace_depth` deep, as the OptiX SDK computes it; at least
// kMinContinuationStack.
unsigned int pipeline_continuation_stack(const OptixStackSizes& s, unsigned int max_trace_depth);
// Sets a pipeline's stack sizes from what its program groups report through `a`: the first failing result.
OptixResult set_pipeline_stack_sizes(const Api& a, OptixPipeline pipeline, const OptixProgramGroup* groups,
                                     unsigned int count, unsigned int max_trace_depth, unsigned int graph_depth);
// Errors and fatal messages go to the standard error stream; warnings and chatter are dropped.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void* cbdata);

class OptiXContext {
public:
    explicit OptiXContext(int32_t device_ordinal);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    std::string device_name() const { return name; }
    uint64_t total_vram_mb() const { return total_global_mem >> 20; }
    uint64_t free_vram_mb() const;
    int32_t compute_capability_major() const { return cc_major; }
    int32_t compute_capability_minor() const { return cc_minor; }

    OptixDeviceContext optix_context = nullptr;
    cudaStream_t stream = nullptr;
    int32_t device_ordinal = 0;
    std::string name;
    uint64_t total_global_mem = 0;
    int32_t cc_major = 0;
    int32_t cc_minor = 0;
};

}  // namespace vexa::optix
