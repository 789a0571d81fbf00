#pragma once
// The one seam between the NVIDIA back end and CUDA / OptiX: this project's own declarations of exactly the
// runtime and OptiX entry points, types and constants the back end uses, gathered in one table of function
// pointers. Two providers fill it: the driver provider (the real libraries, opened at run time) and the host
// provider (device memory is host memory, launches run the host-compiled programs on all cores, acceleration
// structures are Embree scenes). All NVIDIA host code calls `api()`.
#include <cstddef>
#include <cstdint>

namespace vexa::optix {

// ---- CUDA runtime ----
using cudaError_t = int;
using cudaStream_t = struct CudaStreamHandle*;
using CUdeviceptr = uint64_t;

constexpr cudaError_t cudaSuccess = 0;
constexpr cudaError_t cudaErrorInvalidValue = 1;
constexpr cudaError_t cudaErrorMemoryAllocation = 2;
constexpr cudaError_t cudaErrorInvalidConfiguration = 9;
constexpr cudaError_t cudaErrorInsufficientDriver = 35;
constexpr cudaError_t cudaErrorNoDevice = 100;
constexpr cudaError_t cudaErrorInvalidDevice = 101;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

// What the back end reads of a device's properties.
struct DeviceProperties {
    char name[256];
    uint64_t totalGlobalMem;
    int major;
    int minor;
};

// ---- OptiX ----
using OptixResult = int;
using OptixTraversableHandle = uint64_t;
using OptixDeviceContext = struct OptixDeviceContextState*;
using OptixModule = struct OptixModuleState*;
using OptixProgramGroup = struct OptixProgramGroupState*;
using OptixPipeline = struct OptixPipelineState*;

constexpr OptixResult OPTIX_SUCCESS = 0;
constexpr OptixResult OPTIX_ERROR_INVALID_VALUE = 7001;
constexpr OptixResult OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002;
constexpr OptixResult OPTIX_ERROR_INVALID_OPERATION = 7003;
constexpr OptixResult OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052;
constexpr OptixResult OPTIX_ERROR_INVALID_PTX = 7200;
constexpr OptixResult OPTIX_ERROR_NOT_COMPATIBLE = 7400;
constexpr OptixResult OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801;
constexpr OptixResult OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802;
constexpr OptixResult OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804;
constexpr OptixResult OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805;
constexpr OptixResult OPTIX_ERROR_CUDA_ERROR = 7900;
constexpr OptixResult OPTIX_ERROR_INTERNAL_ERROR = 7990;

// The most indices (width x height x depth) one optixLaunch takes; a larger launch is refused with
// OPTIX_ERROR_INVALID_VALUE.
constexpr uint64_t kOptixMaxLaunchIndices = uint64_t{1} << 30;

using OptixLogCallback = void (*)(unsigned int level, const char* tag, const char* message, void* cbdata);

struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction = nullptr;
    void* logCallbackData = nullptr;
    int logCallbackLevel = 0;
    int validationMode = 0;
};

constexpr int OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350;
constexpr int OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0;

struct OptixModuleCompileOptions {
    int maxRegisterCount = 0;
    int optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    int debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    const void* boundValues = nullptr;
    unsigned int numBoundValues = 0;
    unsigned int numPayloadTypes = 0;
    const void* payloadTypes = nullptr;
};

struct OptixPipelineCompileOptions {
    int usesMotionBlur = 0;
    unsigned int traversableGraphFlags = 0;
    int numPayloadValues = 0;
    int numAttributeValues = 0;
    unsigned int exceptionFlags = 0;
    const char* pipelineLaunchParamsVariableName = nullptr;
    unsigned int usesPrimitiveTypeFlags = 0;
    int allowOpacityMicromaps = 0;
};

struct OptixPipelineLinkOptions {
    unsigned int maxTraceDepth = 0;
};

enum OptixProgramGroupKind : int {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
};

struct OptixProgramGroupSingleModule {
    OptixModule module = nullptr;
    const char* entryFunctionName = nullptr;
};

struct OptixProgramGroupHitgroup {
    OptixModule moduleCH = nullptr;
    const char* entryFunctionNameCH = nullptr;
    OptixModule moduleAH = nullptr;
    const char* entryFunctionNameAH = nullptr;
    OptixModule moduleIS = nullptr;
    const char* entryFunctionNameIS = nullptr;
};

struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    unsigned int flags = 0;
    OptixProgramGroupSingleModule raygen;
    OptixProgramGroupSingleModule miss;
    OptixProgramGroupHitgroup hitgroup;
};

struct OptixProgramGroupOptions {
    const void* payloadType = nullptr;
};

// Stack bytes a program group's programs need, by program kind (continuation stacks; direct-callable stack).
struct OptixStackSizes {
    unsigned int cssRG = 0, cssMS = 0, cssCH = 0, cssAH = 0, cssIS = 0, cssCC = 0, dssDC = 0;
};

constexpr int OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141;
constexpr int OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143;
constexpr int OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121;
constexpr int OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103;
constexpr unsigned int OPTIX_GEOMETRY_FLAG_NONE = 0;
constexpr unsigned int OPTIX_BUILD_FLAG_NONE = 0;
constexpr unsigned int OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1u << 0;
constexpr unsigned int OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 1u << 2;
constexpr int OPTIX_BUILD_OPERATION_BUILD = 0x2161;
constexpr int OPTIX_BUILD_OPERATION_UPDATE = 0x2162;
constexpr unsigned int OPTIX_INSTANCE_FLAG_NONE = 0;

struct OptixBuildInputTriangleArray {
    const CUdeviceptr* vertexBuffers = nullptr;
    unsigned int numVertices = 0;
    int vertexFormat = 0;
    unsigned int vertexStrideInBytes = 0;
    CUdeviceptr indexBuffer = 0;
    unsigned int numIndexTriplets = 0;
    int indexFormat = 0;
    unsigned int indexStrideInBytes = 0;
    const unsigned int* flags = nullptr;
    unsigned int numSbtRecords = 0;
};

struct OptixBuildInputInstanceArray {
    CUdeviceptr instances = 0;
    unsigned int numInstances = 0;
};

struct OptixBuildInput {
    int type = 0;
    OptixBuildInputTriangleArray triangleArray;
    OptixBuildInputInstanceArray instanceArray;
};

struct OptixAccelBuildOptions {
    unsigned int buildFlags = 0;
    int operation = OPTIX_BUILD_OPERATION_BUILD;
};

struct OptixAccelBufferSizes {
    size_t outputSizeInBytes = 0;
    size_t tempSizeInBytes = 0;
    size_t tempUpdateSizeInBytes = 0;
};

// One instance of an instance acceleration structure (80 bytes on the device).
struct OptixInstance {
    float transform[12];
    unsigned int instanceId;
    unsigned int sbtOffset;
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    unsigned int pad[2];
};
static_assert(sizeof(OptixInstance) == 80, "instance records are 80 bytes");
static_assert(offsetof(OptixInstance, instanceId) == 48 && offsetof(OptixInstance, sbtOffset) == 52 &&
                  offsetof(OptixInstance, visibilityMask) == 56 && offsetof(OptixInstance, flags) == 60 &&
                  offsetof(OptixInstance, traversableHandle) == 64,
              "instance record layout");

constexpr size_t OPTIX_SBT_RECORD_HEADER_SIZE = 32;

struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord = 0;
    CUdeviceptr exceptionRecord = 0;
    CUdeviceptr missRecordBase = 0;
    unsigned int missRecordStrideInBytes = 0;
    unsigned int missRecordCount = 0;
    CUdeviceptr hitgroupRecordBase = 0;
    unsigned int hitgroupRecordStrideInBytes = 0;
    unsigned int hitgroupRecordCount = 0;
    CUdeviceptr callablesRecordBase = 0;
    unsigned int callablesRecordStrideInBytes = 0;
    unsigned int callablesRecordCount = 0;
};
static_assert(sizeof(OptixShaderBindingTable) == 64, "the shader binding table header is 64 bytes");
static_assert(offsetof(OptixShaderBindingTable, missRecordBase) == 16 &&
                  offsetof(OptixShaderBindingTable, hitgroupRecordBase) == 32 &&
                  offsetof(OptixShaderBindingTable, callablesRecordBase) == 48,
              "shader binding table header layout");

// The table every NVIDIA host call goes through. Member names are the entry points' own.
struct Api {
    const char* provider;  // "driver" or "host"

    cudaError_t (*cudaSetDevice)(int device);
    cudaError_t (*cudaGetDeviceProperties)(DeviceProperties* prop, int device);
    cudaError_t (*cudaStreamCreate)(cudaStream_t* stream);
    cudaError_t (*cudaStreamDestroy)(cudaStream_t stream);
    cudaError_t (*cudaStreamSynchronize)(cudaStream_t stream);
    cudaError_t (*cudaDeviceSynchronize)();
    cudaError_t (*cudaMalloc)(void** ptr, size_t bytes);
    cudaError_t (*cudaFree)(void* ptr);
    cudaError_t (*cudaMemcpy)(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
    cudaError_t (*cudaMemcpyAsync)(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream);
    cudaError_t (*cudaMemset)(void* ptr, int value, size_t bytes);
    cudaError_t (*cudaMemGetInfo)(size_t* free_bytes, size_t* total_bytes);
    cudaError_t (*cudaGetLastError)();
    // One-dimensional kernel launch: `func` is the kernel's launch handle (on the host provider, a
    // host::KernelFn run once per thread of the grid), `args` the addresses of its arguments.
    cudaError_t (*cudaLaunchKernel)(const void* func, unsigned grid, unsigned block, void** args, size_t shared_bytes,
                                    cudaStream_t stream);
    const char* (*cudaGetErrorString)(cudaError_t error);

    // Loads the OptiX function table (the SDK's initialisation): 0, or the initialisation error.
    OptixResult (*optixInit)();
    const char* (*optixGetErrorName)(OptixResult result);
    const char* (*optixGetErrorString)(OptixResult result);
    OptixResult (*optixDeviceContextCreate)(void* cuda_context, const OptixDeviceContextOptions* options,
                                            OptixDeviceContext* context);
    OptixResult (*optixDeviceContextDestroy)(OptixDeviceContext context);
    OptixResult (*optixModuleCreate)(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                                     const OptixPipelineCompileOptions* pipeline_options, const char* ptx,
                                     size_t ptx_size, char* log, size_t* log_size, OptixModule* module);
    OptixResult (*optixModuleDestroy)(OptixModule module);
    OptixResult (*optixProgramGroupCreate)(OptixDeviceContext context, const OptixProgramGroupDesc* descs,
                                           unsigned int count, const OptixProgramGroupOptions* options, char* log,
                                           size_t* log_size, OptixProgramGroup* groups);
    OptixResult (*optixProgramGroupDestroy)(OptixProgramGroup group);
    OptixResult (*optixProgramGroupGetStackSize)(OptixProgramGroup group, OptixStackSizes* sizes,
                                                 OptixPipeline pipeline);
    OptixResult (*optixPipelineCreate)(OptixDeviceContext context, const OptixPipelineCompileOptions* compile_options,
                                       const OptixPipelineLinkOptions* link_options, const OptixProgramGroup* groups,
                                       unsigned int count, char* log, size_t* log_size, OptixPipeline* pipeline);
    OptixResult (*optixPipelineDestroy)(OptixPipeline pipeline);
    OptixResult (*optixPipelineSetStackSize)(OptixPipeline pipeline, unsigned int direct_from_traversal,
                                             unsigned int direct_from_state, unsigned int continuation,
                                             unsigned int max_traversable_graph_depth);
    OptixResult (*optixSbtRecordPackHeader)(OptixProgramGroup group, void* header);
    OptixResult (*optixAccelComputeMemoryUsage)(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                                const OptixBuildInput* inputs, unsigned int count,
                                                OptixAccelBufferSizes* sizes);
    OptixResult (*optixAccelBuild)(OptixDeviceContext context, cudaStream_t stream,
                                   const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                                   unsigned int count, CUdeviceptr temp, size_t temp_bytes, CUdeviceptr output,
                                   size_t output_bytes, OptixTraversableHandle* handle, const void* emitted,
                                   unsigned int num_emitted);
    OptixResult (*optixLaunch)(OptixPipeline pipeline, cudaStream_t stream, CUdeviceptr params, size_t params_bytes,
                               const OptixShaderBindingTable* sbt, unsigned int width, unsigned int height,
                               unsigned int depth);
};

// The provider of this process: the host provider when VEXA_NVIDIA_HOST=1 at first use, else the driver one.
const Api& api();
// Both providers, for tests that exercise one directly.
const Api& driver_api();
const Api& host_api();

// Names and texts of the OptiX results this back end meets (both providers).
const char* optix_error_name(OptixResult result);
const char* optix_error_text(OptixResult result);

// The driver provider's OptiX initialisation from `library` (the display driver's libnvoptix.so.1; tests give
// others): OPTIX_ERROR_LIBRARY_NOT_FOUND, OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND, or the result of its function table
// query (a build without the OptiX SDK cannot use a table and reports the library as not found).
OptixResult driver_optix_init_library(const char* library);

// True when the value of VEXA_NVIDIA_HOST selects the host provider.
bool host_provider_selected(const char* env_value);

}  // namespace vexa::optix
