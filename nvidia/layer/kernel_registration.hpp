#pragma once
// The kernel sources' device code as the CUDA runtime knows it: each source's fat binary (sm_75 code and
// compute_75 PTX, in the module's .nv_fatbin section) registered with its kernels, the host-compiled kernel's
// address standing as the kernel's host name, so that one launch handle serves both providers.
#include <cstdint>

namespace vexa::optix {

struct KernelRecord {
    const void* handle;       // the host-compiled kernel's address
    const char* device_name;  // the device entry's name in the fat binary
};

struct KernelSourceRecord {
    const char* name;
    const unsigned char* fatbin;  // null when the build had no nvcc
    const KernelRecord* kernels;
    int n_kernels;
};

// The kernel sources in packaging order, ending with a record whose name is null (defined with the kernels).
const KernelSourceRecord* kernel_source_records();

// Registers every source that has a fat binary with the CUDA runtime opened as `runtime_library` (a dlopen
// handle), once per process; the registrations are undone at exit. Does nothing when the runtime lacks the
// registration entry points.
void register_kernel_sources(void* runtime_library);

}  // namespace vexa::optix
