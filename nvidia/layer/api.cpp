// Provider selection and the OptiX result names shared by both providers.
#include <cstdlib>
#include <cstring>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

// Picks the process-wide function table from an environment value and turns OptiX result codes
// into fixed strings. The selection test takes the value as an argument and matches it exactly:
// null (variable unset), "", "0", "true" and "01" all give false. The null check must come first,
// since strcmp may not be given a null pointer.
bool host_provider_selected(const char* v) { return v && std::strcmp(v, "1") == 0; }

const Api& api() {
    // Initialised once, on the first call, with concurrent first callers waiting; changing the
    // variable afterwards does not switch tables. Both branches are references, so the table is
    // not copied.
    static const Api& chosen = host_provider_selected(std::getenv("VEXA_NVIDIA_HOST")) ? host_api() : driver_api();
    return chosen;
}

// Needs no loaded OptiX library, so it can also name a failure to load one. The results are string
// literals, which callers must not free.
const char* optix_error_name(OptixResult r) {
    switch (r) {
        case OPTIX_SUCCESS: return "OPTIX_SUCCESS";
        case OPTIX_ERROR_INVALID_VALUE: return "OPTIX_ERROR_INVALID_VALUE";
        case OPTIX_ERROR_HOST_OUT_OF_MEMORY: return "OPTIX_ERROR_HOST_OUT_OF_MEMORY";
        case OPTIX_ERROR_INVALID_OPERATION: return "OPTIX_ERROR_INVALID_OPERATION";
        case OPTIX_ERROR_CUDA_NOT_INITIALIZED: return "OPTIX_ERROR_CUDA_NOT_INITIALIZED";
        case OPTIX_ERROR_INVALID_PTX: return "OPTIX_ERROR_INVALID_PTX";
        case OPTIX_ERROR_NOT_COMPATIBLE: return "OPTIX_ERROR_NOT_COMPATIBLE";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "OPTIX_ERROR_LIBRARY_NOT_FOUND";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND";
        case OPTIX_ERROR_CUDA_ERROR: return "OPTIX_ERROR_CUDA_ERROR";
        case OPTIX_ERROR_INTERNAL_ERROR: return "OPTIX_ERROR_INTERNAL_ERROR";
        // OptixResult is a plain int, so unlisted values such as 7004 can arrive; they get this
        // text, not null.
        default: return "Unknown OptixResult code";
    }
}

// Covers the same codes as optix_error_name; a new code needs a case in both switches.
const char* optix_error_text(OptixResult r) {
    switch (r) {
        case OPTIX_SUCCESS: return "Success";
        case OPTIX_ERROR_INVALID_VALUE: return "Invalid value";
        case OPTIX_ERROR_HOST_OUT_OF_MEMORY: return "Host is out of memory";
        case OPTIX_ERROR_INVALID_OPERATION: return "Invalid operation";
        case OPTIX_ERROR_CUDA_NOT_INITIALIZED: return "CUDA is not initialized";
        case OPTIX_ERROR_INVALID_PTX: return "Invalid PTX input";
        case OPTIX_ERROR_NOT_COMPATIBLE: return "Not compatible";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "Unsupported ABI version";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "Function table size mismatch";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "Library not found";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "Entry symbol not found";
        case OPTIX_ERROR_CUDA_ERROR: return "CUDA error";
        case OPTIX_ERROR_INTERNAL_ERROR: return "Internal error";
        default: return "Unknown OptixResult code";
    }
}

}  // namespace vexa::optix
