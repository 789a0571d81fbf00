// A stand-in for the display driver's OptiX library in the driver provider's tests: its table query answers as the
// environment variable VEXA_FAKE_OPTIX_RESULT says (a driver too old for ABI 118 by default); asked for another ABI
// or table size it answers as a real driver does to a foreign SDK.
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int optixQueryFunctionTable(int abi, unsigned, const void*,
                                                                               const void*, void* table,
                                                                               size_t table_bytes) {
    if (abi != 118) return 7801;       // OPTIX_ERROR_UNSUPPORTED_ABI_VERSION
    if (table_bytes != 480) return 7802;  // OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH
    const char* v = std::getenv("VEXA_FAKE_OPTIX_RESULT");
    const int result = v ? std::atoi(v) : 7801;
    // A table of no entries: the provider must refuse every call through it.
    if (result == 0) std::memset(table, 0, table_bytes);
    return result;
}
