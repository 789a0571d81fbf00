// A stand-in for the display driver's OptiX library in the driver provider's tests: its table query answers as the
// environment variable VEXA_FAKE_OPTIX_RESULT says (a driver too old for ABI 118 by default); asked for another ABI
// or table size it answers as a real driver does to a foreign SDK. A table it fills holds no entries, except, with
// VEXA_FAKE_OPTIX_STACKS=1 in a build with the SDK's table layout, the two stack-size entries: a program group
// handle is read as the address of the stack sizes the group reports, and a pipeline handle as the address of four
// words that receive the stack sizes the pipeline is given.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(VEXA_OPTIX_SDK)
#include <optix_function_table.h>

namespace {

OptixResult group_stack(OptixProgramGroup group, OptixStackSizes* sizes, OptixPipeline) {
    if (!group || !sizes) return OPTIX_ERROR_INVALID_VALUE;
    std::memcpy(sizes, reinterpret_cast<const void*>(group), sizeof(OptixStackSizes));
    return OPTIX_SUCCESS;
}

OptixResult pipeline_stack(OptixPipeline pipeline, unsigned from_traversal, unsigned from_state, unsigned continuation,
                           unsigned graph_depth) {
    if (!pipeline) return OPTIX_ERROR_INVALID_VALUE;
    const unsigned got[4] = {from_traversal, from_state, continuation, graph_depth};
    std::memcpy(reinterpret_cast<void*>(pipeline), got, sizeof(got));
    return OPTIX_SUCCESS;
}

}  // namespace
#endif

extern "C" __attribute__((visibility("default"))) int optixQueryFunctionTable(int abi, unsigned, const void*,
                                                                               const void*, void* table,
                                                                               size_t table_bytes) {
    if (abi != 118) return 7801;       // OPTIX_ERROR_UNSUPPORTED_ABI_VERSION
    if (table_bytes != 480) return 7802;  // OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH
    const char* v = std::getenv("VEXA_FAKE_OPTIX_RESULT");
    const int result = v ? std::atoi(v) : 7801;
    // A table of no entries: the provider must refuse every call through it.
    if (result == 0) std::memset(table, 0, table_bytes);
#if defined(VEXA_OPTIX_SDK)
    const char* stacks = std::getenv("VEXA_FAKE_OPTIX_STACKS");
    if (result == 0 && stacks && std::strcmp(stacks, "1") == 0) {
        OptixFunctionTable* t = static_cast<OptixFunctionTable*>(table);
        t->optixProgramGroupGetStackSize = group_stack;
        t->optixPipelineSetStackSize = pipeline_stack;
    }
#endif
    return result;
}
