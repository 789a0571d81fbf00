// The driver provider: the CUDA runtime (libcudart), the CUDA driver (libcuda.so.1) and the OptiX library of the
// display driver (libnvoptix.so.1), opened at run time by the usual loader rules. The layout of OptiX's function
// table comes from the OptiX SDK: a build given it (VEXA_OPTIX_SDK) fills every OptiX entry point from the table the
// driver's optixQueryFunctionTable returns; without it the OptiX initialisation reports the library as not found
// and every OptiX entry refuses.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/layer/kernel_registration.hpp"

#if defined(VEXA_OPTIX_SDK)
#include <optix_function_table.h>
#include <optix_types.h>

#include <vector>
#endif

namespace vexa::optix {

namespace {

// Result of every runtime call when no CUDA runtime library could be opened.
constexpr cudaError_t kNoRuntime = cudaErrorInsufficientDriver;

// Holds the library handles and the entry points looked up in them. The signatures are written out
// by hand with plain int and void* in place of the toolkit's types, so each must match the C
// function it is bound to: the lookup by name checks nothing. A null pointer means that the entry
// is unavailable, and callers test for it before calling.
struct Runtime {
    // Also handed to register_kernel_sources before a launch; null when no runtime library could
    // be opened.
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
    // Passed by value to cudaLaunchKernel, so it must keep the layout of CUDA's dim3: three
    // unsigned integers in the order x, y, z.
    struct Dim3 {
        unsigned x, y, z;
    };
    cudaError_t (*launchKernel)(const void*, Dim3, Dim3, void**, size_t, void*) = nullptr;
    const char* (*getErrorString)(cudaError_t) = nullptr;
    // Driver entry points for the device name and memory, which the runtime reports only in its properties
    // record (whose layout belongs to the toolkit's headers).
    void* driver = nullptr;
    // The driver calls return their status as a plain int, where 0 is success.
    int (*cuInit)(unsigned) = nullptr;
    int (*cuDeviceGet)(int*, int) = nullptr;
    int (*cuDeviceGetName)(char*, int, int) = nullptr;
    int (*cuDeviceTotalMem)(size_t*, int) = nullptr;
};

// Tries the names in order and returns the first handle that opens, or null. RTLD_NOW makes a
// library with unresolved symbols fail here rather than at a later call, and RTLD_LOCAL keeps its
// symbols out of the global scope, so they are reached through the handle.
void* open_first(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (void* h = dlopen(n, RTLD_NOW | RTLD_LOCAL)) return h;
    return nullptr;
}

// Searches from the loader path to fixed places and stops at the first success. The unversioned
// name comes first, then 13, then 12, so a machine with both versions and no plain link gets 13.
void* open_runtime() {
    if (void* h = open_first({"libcudart.so", "libcudart.so.13", "libcudart.so.12"})) return h;
    // The toolkit's own folder, when it is not on the loader path.
    for (const char* var : {"CUDA_HOME", "CUDA_PATH"})
        if (const char* root = std::getenv(var)) {
            // With CUDA_HOME set to /opt/cuda this tries /opt/cuda/lib64/libcudart.so. If that
            // fails the loop goes on to CUDA_PATH, so a stale variable does not end the search.
            const std::string p = std::string(root) + "/lib64/libcudart.so";
            if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
        }
    // The last resort is the toolkit's usual install folder; its null result becomes the result of
    // the whole search.
    return dlopen("/usr/local/cuda/lib64/libcudart.so", RTLD_NOW | RTLD_LOCAL);
}

template <class F>
void bind(void* lib, F& fn, const char* name) {
    // The test for a null library matters: with glibc, dlsym on a null handle searches the global
    // scope, and could bind a symbol from some other library instead of leaving the entry null.
    fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

const Runtime& runtime() {
    // The function-local static makes the first caller open and bind everything while concurrent
    // callers wait. The result is kept for the life of the process, including a failure, so
    // changing CUDA_HOME after the first call has no effect.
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
        // Opened independently of the runtime library: either may be missing without stopping the
        // entries of the other from being bound.
        x.driver = open_first({"libcuda.so.1"});
        bind(x.driver, x.cuInit, "cuInit");
        bind(x.driver, x.cuDeviceGet, "cuDeviceGet");
        bind(x.driver, x.cuDeviceGetName, "cuDeviceGetName");
        // The _v2 entry is the one that writes a size_t, as the pointer type declares; the
        // unsuffixed symbol belongs to an older interface with a narrower result.
        bind(x.driver, x.cuDeviceTotalMem, "cuDeviceTotalMem_v2");
        return x;
    }();
    return r;
}

// Tests the single entry, not the library, so a runtime that lacks one symbol still serves the
// others. The arguments are evaluated only when the entry exists; otherwise the call yields
// kNoRuntime.
#define VEXA_RT(fn, ...) (runtime().fn ? runtime().fn(__VA_ARGS__) : kNoRuntime)

cudaError_t d_set_device(int d) { return VEXA_RT(setDevice, d); }

// Combines two sources: the compute capability comes from the runtime and is required, while the
// name and the memory size come from the driver and are optional. When the driver entries are
// missing or cuInit fails, those two fields stay zero and the call still succeeds.
cudaError_t d_get_device_properties(DeviceProperties* p, int device) {
    if (!p) return cudaErrorInvalidValue;
    // Clearing first gives the optional fields a defined value on the paths that skip them, and an
    // empty name when the driver is not there.
    std::memset(p, 0, sizeof(*p));
    const Runtime& r = runtime();
    constexpr int kAttrComputeCapabilityMajor = 75, kAttrComputeCapabilityMinor = 76;
    // Success is zero, so the condition holds for an error, which is returned at once; the record
    // may then be only partly filled.
    if (cudaError_t e = VEXA_RT(deviceGetAttribute, &p->major, kAttrComputeCapabilityMajor, device)) return e;
    if (cudaError_t e = VEXA_RT(deviceGetAttribute, &p->minor, kAttrComputeCapabilityMinor, device)) return e;
    int dev = 0;
    size_t total = 0;
    // The order is required: the pointers are tested before use, cuInit must come before other
    // driver calls, and cuDeviceGet turns the ordinal into the device handle that the name and
    // memory queries take.
    if (r.cuInit && r.cuDeviceGet && r.cuDeviceGetName && r.cuDeviceTotalMem && r.cuInit(0) == 0 &&
        r.cuDeviceGet(&dev, device) == 0) {
        r.cuDeviceGetName(p->name, static_cast<int>(sizeof(p->name)), dev);
        if (r.cuDeviceTotalMem(&total, dev) == 0) p->totalGlobalMem = total;
    }
    // Ensures that the name ends within its buffer whatever the driver wrote, for example when a
    // long name fills it.
    p->name[sizeof(p->name) - 1] = '\0';
    return cudaSuccess;
}

cudaError_t d_stream_create(cudaStream_t* s) {
    // The layer's stream handle is passed as an opaque pointer, so the runtime writes its own
    // handle straight into the caller's variable.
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
// The free size goes first and the total second, the order cudaMemGetInfo uses; both are size_t
// pointers, so the compiler would not notice a swap.
cudaError_t d_mem_get_info(size_t* f, size_t* t) { return VEXA_RT(memGetInfo, f, t); }
cudaError_t d_launch_kernel(const void* f, unsigned grid, unsigned block, void** args, size_t shared, cudaStream_t s) {
    // The runtime learns the kernel sources' device code before their first launch (it opens with this layer).
    register_kernel_sources(runtime().lib);
    // The layer launches one-dimensional grids, so y and z are 1: grid 4 and block 256 become {4,
    // 1, 1} and {256, 1, 1}, or 1024 threads. A zero in an unused dimension would describe an
    // empty launch.
    return VEXA_RT(launchKernel, f, Runtime::Dim3{grid, 1, 1}, Runtime::Dim3{block, 1, 1}, args, shared, s);
}

// Without the runtime entry this reports kNoRuntime on each call, not success, so code that polls
// for errors also notices a missing runtime.
cudaError_t d_get_last_error() { return runtime().getLastError ? runtime().getLastError() : kNoRuntime; }

// The fallback needs no library, so a caller can still print a message for the kNoRuntime that the
// other calls return.
const char* d_error_string(cudaError_t e) {
    if (runtime().getErrorString) return runtime().getErrorString(e);
    return e == cudaSuccess ? "no error" : "the CUDA runtime library (libcudart.so) could not be loaded";
}

#undef VEXA_RT

#if defined(VEXA_OPTIX_SDK)

// The SDK's function table, filled by the driver's optixQueryFunctionTable; every OptiX entry point goes through it
// (null entries refuse, so a short or foreign table never calls through a null pointer).
struct OptixTable {
    // Serialises fills of the table in driver_optix_init_library.
    std::mutex mutex;
    ::OptixFunctionTable table{};
    // Set only after the driver's query returned 0. Until then the entry points refuse, so
    // initialisation has to come before any other OptiX call.
    bool loaded = false;
};

OptixTable& optix_table() {
    static OptixTable t;
    return t;
}

// Requires both a completed load and a non-null entry, and converts the SDK's result to the
// layer's. The arguments are not evaluated on refusal, but structures that a wrapper builds
// beforehand are, so its input arrays must be readable even then.
#define VEXA_OX(fn, ...) \
    (optix_table().loaded && optix_table().table.fn ? static_cast<OptixResult>(optix_table().table.fn(__VA_ARGS__)) \
                                                    : OPTIX_ERROR_LIBRARY_NOT_FOUND)

OptixResult d_optix_init() { return driver_optix_init_library("libnvoptix.so.1"); }

// Falls back to the layer's own names while no table is loaded, so a failed initialisation can
// still be reported by name.
const char* d_error_name(OptixResult r) {
    const OptixTable& t = optix_table();
    return t.loaded && t.table.optixGetErrorName ? t.table.optixGetErrorName(static_cast<::OptixResult>(r))
                                                 : optix_error_name(r);
}
const char* d_error_text(OptixResult r) {
    const OptixTable& t = optix_table();
    return t.loaded && t.table.optixGetErrorString ? t.table.optixGetErrorString(static_cast<::OptixResult>(r))
                                                   : optix_error_text(r);
}

::OptixPipelineCompileOptions sdk_pipeline_options(const OptixPipelineCompileOptions* o) {
    ::OptixPipelineCompileOptions s{};
    // A null input gives a zeroed structure; callers test their own pointer again and pass null to
    // the driver in that case.
    if (!o) return s;
    s.usesMotionBlur = o->usesMotionBlur;
    s.traversableGraphFlags = o->traversableGraphFlags;
    s.numPayloadValues = o->numPayloadValues;
    s.numAttributeValues = o->numAttributeValues;
    s.exceptionFlags = o->exceptionFlags;
    // Only the pointer is copied, so the caller's string must stay alive until the OptiX call
    // returns.
    s.pipelineLaunchParamsVariableName = o->pipelineLaunchParamsVariableName;
    s.usesPrimitiveTypeFlags = o->usesPrimitiveTypeFlags;
    s.allowOpacityMicromaps = o->allowOpacityMicromaps;
    return s;
}

OptixResult d_context_create(void* cuda_context, const OptixDeviceContextOptions* o, OptixDeviceContext* ctx) {
    ::OptixDeviceContextOptions s{};
    // Null options are passed on as null rather than as a zeroed structure, which leaves the
    // choice of defaults to the driver.
    if (o) {
        s.logCallbackFunction = o->logCallbackFunction;
        s.logCallbackData = o->logCallbackData;
        s.logCallbackLevel = o->logCallbackLevel;
        s.validationMode = static_cast<::OptixDeviceContextValidationMode>(o->validationMode);
    }
    return VEXA_OX(optixDeviceContextCreate, static_cast<CUcontext>(cuda_context), o ? &s : nullptr,
                   reinterpret_cast<::OptixDeviceContext*>(ctx));
}
OptixResult d_context_destroy(OptixDeviceContext c) {
    return VEXA_OX(optixDeviceContextDestroy, reinterpret_cast<::OptixDeviceContext>(c));
}
OptixResult d_module_create(OptixDeviceContext c, const OptixModuleCompileOptions* mo,
                            const OptixPipelineCompileOptions* po, const char* ptx, size_t n, char* log,
                            size_t* log_size, OptixModule* m) {
    ::OptixModuleCompileOptions smo{};
    if (mo) {
        smo.maxRegisterCount = mo->maxRegisterCount;
        smo.optLevel = static_cast<::OptixCompileOptimizationLevel>(mo->optLevel);
        smo.debugLevel = static_cast<::OptixCompileDebugLevel>(mo->debugLevel);
        // The bound values, like the payload types below, go through as untyped pointers without
        // conversion, so the caller's arrays must already have the SDK's layout.
        smo.boundValues = static_cast<const ::OptixModuleCompileBoundValueEntry*>(mo->boundValues);
        smo.numBoundValues = mo->numBoundValues;
        smo.numPayloadTypes = mo->numPayloadTypes;
        smo.payloadTypes = static_cast<const ::OptixPayloadType*>(mo->payloadTypes);
    }
    const ::OptixPipelineCompileOptions spo = sdk_pipeline_options(po);
    return VEXA_OX(optixModuleCreate, reinterpret_cast<::OptixDeviceContext>(c), mo ? &smo : nullptr,
                   po ? &spo : nullptr, ptx, n, log, log_size, reinterpret_cast<::OptixModule*>(m));
}
OptixResult d_module_destroy(OptixModule m) { return VEXA_OX(optixModuleDestroy, reinterpret_cast<::OptixModule>(m)); }
// Translates n descriptors into SDK form for one driver call. d must point to n elements, and so
// must o when it is not null; neither array is checked. The converted copies live until the call
// returns, while the entry name strings stay the caller's.
OptixResult d_group_create(OptixDeviceContext c, const OptixProgramGroupDesc* d, unsigned n,
                           const OptixProgramGroupOptions* o, char* log, size_t* log_size, OptixProgramGroup* g) {
    std::vector<::OptixProgramGroupDesc> sd(n);
    for (unsigned i = 0; i < n; ++i) {
        ::OptixProgramGroupDesc& x = sd[i];
        // The descriptor holds a union, so the whole record is cleared; bytes outside the member
        // written below stay zero.
        std::memset(&x, 0, sizeof(x));
        x.kind = static_cast<::OptixProgramGroupKind>(d[i].kind);
        x.flags = d[i].flags;
        if (d[i].kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
            x.hitgroup.moduleCH = reinterpret_cast<::OptixModule>(d[i].hitgroup.moduleCH);
            x.hitgroup.entryFunctionNameCH = d[i].hitgroup.entryFunctionNameCH;
            x.hitgroup.moduleAH = reinterpret_cast<::OptixModule>(d[i].hitgroup.moduleAH);
            x.hitgroup.entryFunctionNameAH = d[i].hitgroup.entryFunctionNameAH;
            x.hitgroup.moduleIS = reinterpret_cast<::OptixModule>(d[i].hitgroup.moduleIS);
            x.hitgroup.entryFunctionNameIS = d[i].hitgroup.entryFunctionNameIS;
        } else {
            // Any kind other than hit group and miss is read from the raygen member of the layer's
            // descriptor.
            const OptixProgramGroupSingleModule& one =
                d[i].kind == OPTIX_PROGRAM_GROUP_KIND_MISS ? d[i].miss : d[i].raygen;
            // Writing raygen serves miss groups too: in the SDK both are the same single-module
            // structure at the start of one union, and kind tells the driver how to read it.
            x.raygen.module = reinterpret_cast<::OptixModule>(one.module);
            x.raygen.entryFunctionName = one.entryFunctionName;
        }
    }
    std::vector<::OptixProgramGroupOptions> so(n);
    for (unsigned i = 0; i < n; ++i) {
        std::memset(&so[i], 0, sizeof(so[i]));
        // Without options the entries stay zeroed and unused, because the call below then passes
        // null instead of the array.
        if (o) so[i].payloadType = static_cast<const ::OptixPayloadType*>(o[i].payloadType);
    }
    return VEXA_OX(optixProgramGroupCreate, reinterpret_cast<::OptixDeviceContext>(c), sd.data(), n,
                   o ? so.data() : nullptr, log, log_size, reinterpret_cast<::OptixProgramGroup*>(g));
}
OptixResult d_group_destroy(OptixProgramGroup g) {
    return VEXA_OX(optixProgramGroupDestroy, reinterpret_cast<::OptixProgramGroup>(g));
}
OptixResult d_group_stack(OptixProgramGroup g, OptixStackSizes* sizes, OptixPipeline p) {
    // Stops the build if the SDK's structure changes size. The copy below fills the layer's
    // structure by position, so its fields must also keep the order listed there, which a size
    // check cannot verify.
    static_assert(sizeof(::OptixStackSizes) == sizeof(OptixStackSizes), "stack sizes: seven unsigned words");
    ::OptixStackSizes ss{};
    const OptixResult r = VEXA_OX(optixProgramGroupGetStackSize, reinterpret_cast<::OptixProgramGroup>(g),
                                  sizes ? &ss : nullptr, reinterpret_cast<::OptixPipeline>(p));
    // The caller's structure is written only on success and keeps its old contents after a
    // failure.
    if (r == OPTIX_SUCCESS && sizes)
        *sizes = OptixStackSizes{ss.cssRG, ss.cssMS, ss.cssCH, ss.cssAH, ss.cssIS, ss.cssCC, ss.dssDC};
    return r;
}
OptixResult d_pipeline_create(OptixDeviceContext c, const OptixPipelineCompileOptions* po,
                              const OptixPipelineLinkOptions* lo, const OptixProgramGroup* groups, unsigned n,
                              char* log, size_t* log_size, OptixPipeline* p) {
    const ::OptixPipelineCompileOptions spo = sdk_pipeline_options(po);
    ::OptixPipelineLinkOptions slo{};
    // Just the trace depth is carried over; any other link option of the SDK stays zero.
    if (lo) slo.maxTraceDepth = lo->maxTraceDepth;
    return VEXA_OX(optixPipelineCreate, reinterpret_cast<::OptixDeviceContext>(c), po ? &spo : nullptr,
                   lo ? &slo : nullptr, reinterpret_cast<const ::OptixProgramGroup*>(groups), n, log, log_size,
                   reinterpret_cast<::OptixPipeline*>(p));
}
OptixResult d_pipeline_destroy(OptixPipeline p) {
    return VEXA_OX(optixPipelineDestroy, reinterpret_cast<::OptixPipeline>(p));
}
// The four sizes are passed by position. They share one type, so a swapped pair would compile and
// set the wrong stacks.
OptixResult d_pipeline_stack(OptixPipeline p, unsigned a, unsigned b, unsigned c, unsigned d) {
    return VEXA_OX(optixPipelineSetStackSize, reinterpret_cast<::OptixPipeline>(p), a, b, c, d);
}
OptixResult d_pack_header(OptixProgramGroup g, void* header) {
    return VEXA_OX(optixSbtRecordPackHeader, reinterpret_cast<::OptixProgramGroup>(g), header);
}

// Builds SDK inputs for both the memory query and the build, so the two see the same translation
// and the computed sizes fit the later build. in must point to n elements. The copies still refer
// to the caller's arrays, such as vertexBuffers and flags, which must outlive the OptiX call.
std::vector<::OptixBuildInput> sdk_build_inputs(const OptixBuildInput* in, unsigned n) {
    std::vector<::OptixBuildInput> out(n);
    for (unsigned i = 0; i < n; ++i) {
        ::OptixBuildInput& s = out[i];
        // Clears the union as well, so SDK fields that are not assigned below are zero. A type
        // other than triangles or instances reaches the driver with just its type set.
        std::memset(&s, 0, sizeof(s));
        s.type = static_cast<::OptixBuildInputType>(in[i].type);
        if (in[i].type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) {
            const OptixBuildInputTriangleArray& t = in[i].triangleArray;
            s.triangleArray.vertexBuffers = reinterpret_cast<const ::CUdeviceptr*>(t.vertexBuffers);
            s.triangleArray.numVertices = t.numVertices;
            s.triangleArray.vertexFormat = static_cast<::OptixVertexFormat>(t.vertexFormat);
            s.triangleArray.vertexStrideInBytes = t.vertexStrideInBytes;
            s.triangleArray.indexBuffer = t.indexBuffer;
            s.triangleArray.numIndexTriplets = t.numIndexTriplets;
            s.triangleArray.indexFormat = static_cast<::OptixIndicesFormat>(t.indexFormat);
            s.triangleArray.indexStrideInBytes = t.indexStrideInBytes;
            s.triangleArray.flags = t.flags;
            s.triangleArray.numSbtRecords = t.numSbtRecords;
        } else if (in[i].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES) {
            s.instanceArray.instances = in[i].instanceArray.instances;
            s.instanceArray.numInstances = in[i].instanceArray.numInstances;
        }
    }
    return out;
}

::OptixAccelBuildOptions sdk_accel_options(const OptixAccelBuildOptions* o) {
    ::OptixAccelBuildOptions s{};
    if (o) {
        s.buildFlags = o->buildFlags;
        s.operation = static_cast<::OptixBuildOperation>(o->operation);
    }
    return s;
}

// Measures into a local SDK structure, which is passed even when sizes is null, and copies the
// three sizes out only after success.
OptixResult d_accel_memory(OptixDeviceContext c, const OptixAccelBuildOptions* o, const OptixBuildInput* in,
                           unsigned n, OptixAccelBufferSizes* sizes) {
    const ::OptixAccelBuildOptions so = sdk_accel_options(o);
    const std::vector<::OptixBuildInput> si = sdk_build_inputs(in, n);
    ::OptixAccelBufferSizes ss{};
    const OptixResult r = VEXA_OX(optixAccelComputeMemoryUsage, reinterpret_cast<::OptixDeviceContext>(c),
                                  o ? &so : nullptr, si.data(), n, &ss);
    if (r == OPTIX_SUCCESS && sizes) {
        sizes->outputSizeInBytes = ss.outputSizeInBytes;
        sizes->tempSizeInBytes = ss.tempSizeInBytes;
        sizes->tempUpdateSizeInBytes = ss.tempUpdateSizeInBytes;
    }
    return r;
}
OptixResult d_accel_build(OptixDeviceContext c, cudaStream_t stream, const OptixAccelBuildOptions* o,
                          const OptixBuildInput* in, unsigned n, CUdeviceptr temp, size_t temp_bytes, CUdeviceptr out,
                          size_t out_bytes, OptixTraversableHandle* handle, const void* emitted, unsigned num_emitted) {
    const ::OptixAccelBuildOptions so = sdk_accel_options(o);
    // The vector must stay a named local: the driver reads the inputs through si.data() during the
    // call.
    const std::vector<::OptixBuildInput> si = sdk_build_inputs(in, n);
    return VEXA_OX(optixAccelBuild, reinterpret_cast<::OptixDeviceContext>(c), reinterpret_cast<CUstream>(stream),
                   o ? &so : nullptr, si.data(), n, temp, temp_bytes, out, out_bytes,
                   reinterpret_cast<::OptixTraversableHandle*>(handle),
                   static_cast<const ::OptixAccelEmitDesc*>(emitted), num_emitted);
}
// params is a device address, not a host pointer. The binding table header is reinterpreted rather
// than copied, which relies on the size check made in driver_optix_init_library and on both
// declarations keeping the same field order.
OptixResult d_launch(OptixPipeline p, cudaStream_t stream, CUdeviceptr params, size_t bytes,
                     const OptixShaderBindingTable* sbt, unsigned w, unsigned h, unsigned d) {
    return VEXA_OX(optixLaunch, reinterpret_cast<::OptixPipeline>(p), reinterpret_cast<CUstream>(stream), params, bytes,
                   reinterpret_cast<const ::OptixShaderBindingTable*>(sbt), w, h, d);
}

#undef VEXA_OX

#else  // without the SDK

// Still probes the library in this build, so a library without the query symbol is reported
// differently from one that cannot be opened.
OptixResult d_optix_init() { return driver_optix_init_library("libnvoptix.so.1"); }
const char* d_error_name(OptixResult r) { return optix_error_name(r); }
const char* d_error_text(OptixResult r) { return optix_error_text(r); }

// The same code that the SDK build returns before its table is loaded, so callers handle one
// refusal in both builds.
OptixResult unavailable() { return OPTIX_ERROR_LIBRARY_NOT_FOUND; }

// The handle is left unwritten, as are the outputs of the other refusing entries, so callers must
// check the result before they read one.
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
OptixResult d_group_stack(OptixProgramGroup, OptixStackSizes*, OptixPipeline) { return unavailable(); }
OptixResult d_pipeline_create(OptixDeviceContext, const OptixPipelineCompileOptions*, const OptixPipelineLinkOptions*,
                              const OptixProgramGroup*, unsigned, char*, size_t*, OptixPipeline*) {
    return unavailable();
}
OptixResult d_pipeline_destroy(OptixPipeline) { return unavailable(); }
OptixResult d_pipeline_stack(OptixPipeline, unsigned, unsigned, unsigned, unsigned) { return unavailable(); }
OptixResult d_pack_header(OptixProgramGroup, void*) { return unavailable(); }
// Its parameter list must match the SDK build's version, because driver_api puts the same names
// into its table in both builds.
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


#endif  // VEXA_OPTIX_SDK

}  // namespace

// Opens the named library, looks up its one query function and lets that fill the shared table.
// The handle stays open after a successful load because the table's pointers lead into the
// library. A further call fills the table again from the library it names.
OptixResult driver_optix_init_library(const char* library) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    using Query = int (*)(int abi, unsigned num_options, const void* option_keys, const void* option_values,
                          void* table, size_t table_bytes);
    const auto query = reinterpret_cast<Query>(dlsym(lib, "optixQueryFunctionTable"));
    if (!query) return OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
#if defined(VEXA_OPTIX_SDK)
    // ABI 118: the driver fills the SDK's table, or says why it cannot (an older driver: unsupported ABI).
    static_assert(OPTIX_ABI_VERSION == 118 && sizeof(::OptixFunctionTable) == 480, "the OptiX 9.1 function table");
    static_assert(sizeof(::OptixShaderBindingTable) == sizeof(OptixShaderBindingTable), "SBT header layout");
    OptixTable& t = optix_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Marked as not loaded before the table is cleared, so a repeated initialisation that fails
    // leaves the entries refusing instead of using the earlier table.
    t.loaded = false;
    std::memset(&t.table, 0, sizeof(t.table));
    // The zero and the two null pointers mean that no query options are given; the byte size tells
    // the driver how large a table the caller expects.
    const int r = query(OPTIX_ABI_VERSION, 0, nullptr, nullptr, &t.table, sizeof(t.table));
    t.loaded = r == 0;
    // Drops whatever a failed query may have written, so no partial table is kept. The driver's
    // own code is then returned to the caller.
    if (!t.loaded) std::memset(&t.table, 0, sizeof(t.table));
    return r;
#else
    // The table's layout is the SDK's: a build without it cannot use the library it found.
    (void)query;
    return OPTIX_ERROR_LIBRARY_NOT_FOUND;
#endif
}

const Api& driver_api() {
    // Filled by position in the order of Api's members. Several neighbours share a signature, such
    // as d_stream_destroy and d_stream_synchronize, or d_error_name and d_error_text, so swapping
    // them would compile and call the wrong function. Building the table opens no library; that
    // waits for the first call that needs one.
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
        d_error_name,
        d_error_text,
        d_context_create,
        d_context_destroy,
        d_module_create,
        d_module_destroy,
        d_group_create,
        d_group_destroy,
        d_group_stack,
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
