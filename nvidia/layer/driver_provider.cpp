// The driver provider: the CUDA runtime (libcudart), the CUDA driver (libcuda.so.1) and the OptiX library of the
// display driver (libnvoptix.so.1), opened at run time by the usual loader rules. The layout of OptiX's function
// table comes from the OptiX SDK, so without an SDK build the OptiX initialisation reports the library as not
// found and every OptiX entry refuses.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

namespace {

// Result of every runtime call when no CUDA runtime library could be opened.
constexpr cudaError_t kNoRuntime = cudaErrorInsufficientDriver;

struct Runtime {
    void* lib = nullptr;
    cudaError_t (*setDevice)(int) = nullptr;
    cudaError_t (*deviceGetAttribute)(int*, int, int) = nullptr;
    cudaError_t (*streamCreate)(void**) = nullptr;
    cudaError_t (*streamDestroy)(void*) = nullptr;
    cudaError_t (*streamSynchronize)(void*) = nullptr;
    cudaError_t (*deviceSynchronize)() = nullptr;
    cudaError_t (*malloc)(void**, size_t) = nullptr;
    cudaError_t (*free)(void*) = nullptr;
    cudaError_t (*memcpy)(void*, const void*, size_t, int) = nullptr;
    cudaError_t (*memcpyAsync)(void*, const void*, size_t, int, void*) = nullptr;
    cudaError_t (*memset)(void*, int, size_t) = nullptr;
    cudaError_t (*memGetInfo)(size_t*, size_t*) = nullptr;
    cudaError_t (*getLastError)() = nullptr;
    struct Dim3 {
        unsigned x, y, z;
    };
    cudaError_t (*launchKernel)(const void*, Dim3, Dim3, void**, size_t, void*) = nullptr;
    const char* (*getErrorString)(cudaError_t) = nullptr;
    // Driver entry points for the device name and memory, which the runtime reports only in its properties
    // record (whose layout belongs to the toolkit's headers).
    void* driver = nullptr;
    int (*cuInit)(unsigned) = nullptr;
    int (*cuDeviceGet)(int*, int) = nullptr;
    int (*cuDeviceGetName)(char*, int, int) = nullptr;
    int (*cuDeviceTotalMem)(size_t*, int) = nullptr;
};

void* open_first(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (void* h = dlopen(n, RTLD_NOW | RTLD_LOCAL)) return h;
    return nullptr;
}

void* open_runtime() {
    if (void* h = open_first({"libcudart.so", "libcudart.so.13", "libcudart.so.12"})) return h;
    // The toolkit's own folder, when it is not on the loader path.
    for (const char* var : {"CUDA_HOME", "CUDA_PATH"})
        if (const char* root = std::getenv(var)) {
            const std::string p = std::string(root) + "/lib64/libcudart.so";
            if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        }
    return dlopen("/usr/local/cuda/lib64/libcudart.so", RTLD_NOW | RTLD_LOCAL);
}

template <class F>
void bind(void* lib, F& fn, const char* name) {
    fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

const Runtime& runtime() {
    static Runtime r = [] {
        Runtime x;
        x.lib = open_runtime();
        bind(x.lib, x.setDevice, "cudaSetDevice");
        bind(x.lib, x.deviceGetAttribute, "cudaDeviceGetAttribute");
        bind(x.lib, x.streamCreate, "cudaStreamCreate");
        bind(x.lib, x.streamDestroy, "cudaStreamDestroy");
        bind(x.lib, x.streamSynchronize, "cudaStreamSynchronize");
        bind(x.lib, x.deviceSynchronize, "cudaDeviceSynchronize");
        bind(x.lib, x.malloc, "cudaMalloc");
        bind(x.lib, x.free, "cudaFree");
        bind(x.lib, x.memcpy, "cudaMemcpy");
        bind(x.lib, x.memcpyAsync, "cudaMemcpyAsync");
        bind(x.lib, x.memset, "cudaMemset");
        bind(x.lib, x.memGetInfo, "cudaMemGetInfo");
        bind(x.lib, x.getLastError, "cudaGetLastError");
        bind(x.lib, x.launchKernel, "cudaLaunchKernel");
        bind(x.lib, x.getErrorString, "cudaGetErrorString");
        x.driver = open_first({"libcuda.so.1"});
        bind(x.driver, x.cuInit, "cuInit");
        bind(x.driver, x.cuDeviceGet, "cuDeviceGet");
        bind(x.driver, x.cuDeviceGetName, "cuDeviceGetName");
        bind(x.driver, x.cuDeviceTotalMem, "cuDeviceTotalMem_v2");
        return x;
    }();
    return r;
}

#define VEXA_RT(fn, ...) (runtime().fn ? runtime().fn(__VA_ARGS__) : kNoRuntime)

cudaError_t d_set_device(int d) { return VEXA_RT(setDevice, d); }

cudaError_t d_get_device_properties(DeviceProperties* p, int device) {
    if (!p) return cudaErrorInvalidValue;
    std::memset(p, 0, sizeof(*p));
    const Runtime& r = runtime();
    constexpr int kAttrComputeCapabilityMajor = 75, kAttrComputeCapabilityMinor = 76;
    if (cudaError_t e = VEXA_RT(deviceGetAttribute, &p->major, kAttrComputeCapabilityMajor, device)) return e;
    if (cudaError_t e = VEXA_RT(deviceGetAttribute, &p->minor, kAttrComputeCapabilityMinor, device)) return e;
    int dev = 0;
    size_t total = 0;
    if (r.cuInit && r.cuDeviceGet && r.cuDeviceGetName && r.cuDeviceTotalMem && r.cuInit(0) == 0 &&
        r.cuDeviceGet(&dev, device) == 0) {
        r.cuDeviceGetName(p->name, static_cast<int>(sizeof(p->name)), dev);
        if (r.cuDeviceTotalMem(&total, dev) == 0) p->totalGlobalMem = total;
    }
    p->name[sizeof(p->name) - 1] = '\0';
    return cudaSuccess;
}

cudaError_t d_stream_create(cudaStream_t* s) {
    return VEXA_RT(streamCreate, reinterpret_cast<void**>(s));
}
cudaError_t d_stream_destroy(cudaStream_t s) { return VEXA_RT(streamDestroy, s); }
cudaError_t d_stream_synchronize(cudaStream_t s) { return VEXA_RT(streamSynchronize, s); }
cudaError_t d_device_synchronize() { return VEXA_RT(deviceSynchronize); }
cudaError_t d_malloc(void** p, size_t n) { return VEXA_RT(malloc, p, n); }
cudaError_t d_free(void* p) { return VEXA_RT(free, p); }
cudaError_t d_memcpy(void* d, const void* s, size_t n, cudaMemcpyKind k) { return VEXA_RT(memcpy, d, s, n, k); }
cudaError_t d_memcpy_async(void* d, const void* s, size_t n, cudaMemcpyKind k, cudaStream_t st) {
    return VEXA_RT(memcpyAsync, d, s, n, k, st);
}
cudaError_t d_memset(void* p, int v, size_t n) { return VEXA_RT(memset, p, v, n); }
cudaError_t d_mem_get_info(size_t* f, size_t* t) { return VEXA_RT(memGetInfo, f, t); }
cudaError_t d_launch_kernel(const void* f, unsigned grid, unsigned block, void** args, size_t shared, cudaStream_t s) {
    return VEXA_RT(launchKernel, f, Runtime::Dim3{grid, 1, 1}, Runtime::Dim3{block, 1, 1}, args, shared, s);
}

cudaError_t d_get_last_error() { return runtime().getLastError ? runtime().getLastError() : kNoRuntime; }

const char* d_error_string(cudaError_t e) {
    if (runtime().getErrorString) return runtime().getErrorString(e);
    return e == cudaSuccess ? "no error" : "the CUDA runtime library (libcudart.so) could not be loaded";
}

#undef VEXA_RT

OptixResult d_optix_init() {
    void* lib = dlopen("libnvoptix.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    if (!dlsym(lib, "optixQueryFunctionTable")) return OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
    // The table's layout is the SDK's: a build without it cannot use the library it found.
    return OPTIX_ERROR_LIBRARY_NOT_FOUND;
}

OptixResult unavailable() { return OPTIX_ERROR_LIBRARY_NOT_FOUND; }

OptixResult d_context_create(void*, const OptixDeviceContextOptions*, OptixDeviceContext*) { return unavailable(); }
OptixResult d_context_destroy(OptixDeviceContext) { return unavailable(); }
OptixResult d_module_create(OptixDeviceContext, const OptixModuleCompileOptions*, const OptixPipelineCompileOptions*,
                            const char*, size_t, char*, size_t*, OptixModule*) {
    return unavailable();
}
OptixResult d_module_destroy(OptixModule) { return unavailable(); }
OptixResult d_group_create(OptixDeviceContext, const OptixProgramGroupDesc*, unsigned, const OptixProgramGroupOptions*,
                           char*, size_t*, OptixProgramGroup*) {
    return unavailable();
}
OptixResult d_group_destroy(OptixProgramGroup) { return unavailable(); }
OptixResult d_pipeline_create(OptixDeviceContext, const OptixPipelineCompileOptions*, const OptixPipelineLinkOptions*,
                              const OptixProgramGroup*, unsigned, char*, size_t*, OptixPipeline*) {
    return unavailable();
}
OptixResult d_pipeline_destroy(OptixPipeline) { return unavailable(); }
OptixResult d_pipeline_stack(OptixPipeline, unsigned, unsigned, unsigned, unsigned) { return unavailable(); }
OptixResult d_pack_header(OptixProgramGroup, void*) { return unavailable(); }
OptixResult d_accel_memory(OptixDeviceContext, const OptixAccelBuildOptions*, const OptixBuildInput*, unsigned,
                           OptixAccelBufferSizes*) {
    return unavailable();
}
OptixResult d_accel_build(OptixDeviceContext, cudaStream_t, const OptixAccelBuildOptions*, const OptixBuildInput*,
                          unsigned, CUdeviceptr, size_t, CUdeviceptr, size_t, OptixTraversableHandle*, const void*,
                          unsigned) {
    return unavailable();
}
OptixResult d_launch(OptixPipeline, cudaStream_t, CUdeviceptr, size_t, const OptixShaderBindingTable*, unsigned,
                     unsigned, unsigned) {
    return unavailable();
}

}  // namespace

const Api& driver_api() {
    static const Api a{
        "driver",
        d_set_device,
        d_get_device_properties,
        d_stream_create,
        d_stream_destroy,
        d_stream_synchronize,
        d_device_synchronize,
        d_malloc,
        d_free,
        d_memcpy,
        d_memcpy_async,
        d_memset,
        d_mem_get_info,
        d_get_last_error,
        d_launch_kernel,
        d_error_string,
        d_optix_init,
        optix_error_name,
        optix_error_text,
        d_context_create,
        d_context_destroy,
        d_module_create,
        d_module_destroy,
        d_group_create,
        d_group_destroy,
        d_pipeline_create,
        d_pipeline_destroy,
        d_pipeline_stack,
        d_pack_header,
        d_accel_memory,
        d_accel_build,
        d_launch,
    };
    return a;
}

}  // namespace vexa::optix
