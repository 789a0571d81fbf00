/*
 * Opens one CUDA device with one stream and an OptiX device context, and turns CUDA and OptiX
 * result codes into exceptions. Calls go through the table api() returns, so the same code runs on
 * the driver provider or the host one. The constructor works in a fixed order, device, stream,
 * OptiX, and each failure throws; the destructor releases in reverse. The stack helpers stand
 * apart from the context: they read what program groups report and set one pipeline's stack sizes.
 */
#include "nvidia/optix_context.hpp"

#include "scene/scene_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace vexa::optix {

// Allocation failure gets its own exception type, and other failures become runtime_error. `label`
// goes into the text unchecked, so it must not be null.
void cuda_check(int32_t result, const char* label) {
    if (result == cudaSuccess) return;
    const std::string text = std::string("CUDA: ") + label + " - " + api().cudaGetErrorString(result);
    // A failed allocation is MemoryError in Python, as on the other lanes.
    if (result == cudaErrorMemoryAllocation) throw AllocationFailed(text);
    throw std::runtime_error(text);
}

void optix_check(int32_t result, const char* label) {
    if (result == OPTIX_SUCCESS) return;
    throw std::runtime_error(std::string("OptiX: ") + label + " (" + std::to_string(result) + ")");
}

// Sums in 64 bits and narrows at the end. With cssRG 3000, cssCH 2000, cssMS 500, cssIS 1500,
// cssAH 1000 and depth 2: levels is 1, last is max(2000, 2500) = 2500, and the total is 3000 +
// 2000 + 2500 = 7500.
unsigned int pipeline_continuation_stack(const OptixStackSizes& s, unsigned int max_trace_depth) {
    // No continuation callables: the ray-generation frame, then per nesting level the larger of the closest-hit
    // and miss frames, the deepest level also bounded by intersection plus any-hit.
    const uint64_t hit_or_miss = std::max(s.cssCH, s.cssMS);
    // Depth 0 is tested first because the unsigned subtraction would wrap to a huge level count.
    const uint64_t levels = max_trace_depth > 0 ? max_trace_depth - 1 : 0;
    const uint64_t last = max_trace_depth > 0 ? std::max<uint64_t>(hit_or_miss, uint64_t{s.cssIS} + s.cssAH) : 0;
    const uint64_t total = s.cssRG + levels * hit_or_miss + last;
    // The floor is applied before the cap, so small programs get kMinContinuationStack and an
    // oversized sum saturates instead of wrapping in the cast.
    return static_cast<unsigned int>(
        std::min<uint64_t>(std::max<uint64_t>(total, kMinContinuationStack), std::numeric_limits<unsigned int>::max()));
}

// Takes the maximum per program kind over the groups, so the result holds for whichever group a
// trace reaches. With `count` 0 the maxima stay zero and the pipeline gets the minimum stack.
OptixResult set_pipeline_stack_sizes(const Api& a, OptixPipeline pipeline, const OptixProgramGroup* groups,
                                     unsigned int count, unsigned int max_trace_depth, unsigned int graph_depth) {
    OptixStackSizes all{};
    for (unsigned int i = 0; i < count; ++i) {
        OptixStackSizes g{};
        // An early return leaves the pipeline's stack sizes unset by this call.
        if (const OptixResult r = a.optixProgramGroupGetStackSize(groups[i], &g, pipeline)) return r;
        all.cssRG = std::max(all.cssRG, g.cssRG);
        all.cssMS = std::max(all.cssMS, g.cssMS);
        all.cssCH = std::max(all.cssCH, g.cssCH);
        all.cssAH = std::max(all.cssAH, g.cssAH);
        all.cssIS = std::max(all.cssIS, g.cssIS);
        all.cssCC = std::max(all.cssCC, g.cssCC);
        all.dssDC = std::max(all.dssDC, g.dssDC);
    }
    // No direct callables: both direct stacks are 0.
    return a.optixPipelineSetStackSize(pipeline, 0, 0, pipeline_continuation_stack(all, max_trace_depth), graph_depth);
}

// Returns string literals, never null, so callers may append the result directly and must not free
// it.
const char* optix_init_error_advice(int32_t result) {
    switch (result) {
        case 7052: return "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready.";
        case 7400:
            return "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA display "
                   "driver.";
        case 7801:
            return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to the "
                   "latest NVIDIA driver (R580+).";
        case 7802:
            return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest NVIDIA "
                   "driver (R580+).";
        case 7804:
            return "OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. Reinstall the NVIDIA display driver (not "
                   "just CUDA).";
        case 7805:
            return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the OptiX SDK this build was compiled "
                   "against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
        default: return "(unrecognized OptiX init error code)";
    }
}

void optix_log_callback(unsigned int level, const char* tag, const char* message, void*) {
    // OptiX numbers fatal messages 1 and errors 2.
    if (level != 1 && level != 2) return;
    // Null strings are replaced because streaming a null char pointer is undefined.
    std::cerr << "[OptiX][" << (tag ? tag : "") << "] " << (message ? message : "") << std::endl;
}

namespace {

// On a machine without an NVIDIA GPU the driver provider cannot open a device; the host provider can. An ordinal
// that does not exist is the caller's error whatever the provider.
std::string no_device_hint(const Api& a, int32_t cuda_result) {
    // Providers are told apart by the address of their table.
    if (&a == &host_api() || cuda_result == cudaErrorInvalidDevice) return {};
    return " (without an NVIDIA GPU and driver, VEXA_NVIDIA_HOST=1 runs the NVIDIA back end on the CPU)";
}

}  // namespace

OptiXContext::OptiXContext(int32_t ordinal) : device_ordinal(ordinal) {
    const Api& a = api();
    // Must come first: the stream and the OptiX context below are both made on the device selected
    // here.
    if (const cudaError_t e = a.cudaSetDevice(ordinal))
        throw std::runtime_error(std::string("Failed to set CUDA device: ") + a.cudaGetErrorString(e) +
                                 no_device_hint(a, e));
    DeviceProperties prop{};
    a.cudaGetDeviceProperties(&prop, ordinal);
    // Forces a terminator, since the assignment to `name` reads up to the first zero byte.
    prop.name[sizeof(prop.name) - 1] = '\0';
    name = prop.name;
    total_global_mem = prop.totalGlobalMem;
    cc_major = prop.major;
    cc_minor = prop.minor;
    if (a.cudaStreamCreate(&stream) != cudaSuccess) {
        stream = nullptr;
        throw std::runtime_error("Failed to create CUDA stream");
    }
    try {
        // cudaSuccess is passed to the hint because no CUDA call failed here, leaving the provider
        // alone to decide whether it appears.
        if (const OptixResult r = a.optixInit())
            throw std::runtime_error("Failed to initialize OptiX (code " + std::to_string(r) +
                                     "): " + optix_init_error_advice(r) + no_device_hint(a, cudaSuccess));
        OptixDeviceContextOptions options;
        options.logCallbackFunction = &optix_log_callback;
        options.logCallbackData = nullptr;
        // Level 3 also delivers warnings, which optix_log_callback then discards.
        options.logCallbackLevel = 3;
        options.validationMode = 0;
        OptixDeviceContext ctx = nullptr;
        // A null CUDA context tells OptiX to use the one current on this thread.
        if (const OptixResult r = a.optixDeviceContextCreate(nullptr, &options, &ctx))
            throw std::runtime_error(std::string("Failed to create OptiX device context: ") + a.optixGetErrorName(r) +
                                     " \u2014 " + a.optixGetErrorString(r));
        // Stored only after success, so the member is either null or a live context.
        optix_context = ctx;
    } catch (...) {
        // The destructor does not run for a constructor that throws: the stream goes here.
        a.cudaStreamDestroy(stream);
        stream = nullptr;
        throw;
    }
}

OptiXContext::~OptiXContext() {
    const Api& a = api();
    // The OptiX context goes before the stream, the reverse of their creation.
    if (optix_context) a.optixDeviceContextDestroy(optix_context);
    if (stream) a.cudaStreamDestroy(stream);
}

uint64_t OptiXContext::free_vram_mb() const {
    size_t free_bytes = 0, total = 0;
    // A failed query reads as 0, the same as a device with under one MiB free.
    if (api().cudaMemGetInfo(&free_bytes, &total) != cudaSuccess) return 0;
    return static_cast<uint64_t>(free_bytes) >> 20;
}

}  // namespace vexa::optix
