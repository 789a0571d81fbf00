// The CUDA driver interface of both providers. The driver provider resolves the entry points once, on first
// use, from libcuda.so.1 (every call answers CUDA_ERROR_NOT_SUPPORTED when the library or an entry is missing).
// The host provider loads a PTX text by binding each of its entry names to the host-compiled kernel of that
// name; memory and launches go through the host runtime table, so a driver allocation is a device pointer there.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nvidia/layer/cuda_driver_api.hpp"
#include "nvidia/layer/host_runtime.hpp"

namespace vexa::optix {

// Gives callers one table of CUDA driver calls, backed either by host code or by libcuda, and
// picks the table once per process. On the host side a load records the entry names of the text, a
// lookup wraps the matching host kernel in a function state, and a launch hands that kernel to the
// runtime table. The module owns its function states, so a function handle dies when its module is
// unloaded. On the driver side each slot finds its pointer by index, so three orders must agree:
// the entry names, the indices and the table's members. Handles of one provider mean nothing to
// the other.
struct CuModuleState {
    std::vector<std::string> entries;
    std::vector<CuFunctionState*> functions;
    ~CuModuleState();
};

struct CuFunctionState {
    host::KernelFn fn = nullptr;
};

CuModuleState::~CuModuleState() {
    for (CuFunctionState* f : functions) delete f;
}

namespace {

// ---- host provider ----
CUresult from_runtime(cudaError_t e) {
    // Two codes keep their meaning; any other runtime failure is folded into
    // CUDA_ERROR_INVALID_VALUE, so the precise runtime code is lost here.
    switch (e) {
        case cudaSuccess: return CUDA_SUCCESS;
        case cudaErrorMemoryAllocation: return CUDA_ERROR_OUT_OF_MEMORY;
        default: return CUDA_ERROR_INVALID_VALUE;
    }
}

// The JIT options are ignored. Nothing is allocated and *module is not written until the checks
// have passed, so a failed load leaves nothing to unload.
CUresult h_load(CUmodule* module, const void* image, unsigned, CUjit_option*, void**) {
    if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
    const char* text = static_cast<const char*>(image);
    // The interface passes no length, so the image must be NUL-terminated text; a binary image
    // would be cut at its first zero byte.
    const std::string ptx(text, std::strlen(text));
    if (ptx.find(".version") == std::string::npos || ptx.find(".target") == std::string::npos)
        return CUDA_ERROR_INVALID_IMAGE;
    std::vector<std::string> entries = host::ptx_entry_names(ptx.data(), ptx.size());
    for (const std::string& e : entries)
        if (!host::find_host_kernel(e.c_str())) return CUDA_ERROR_INVALID_PTX;  // no host-compiled twin
    *module = new CuModuleState{std::move(entries), {}};
    return CUDA_SUCCESS;
}

CUresult h_get_function(CUfunction* function, CUmodule module, const char* name) {
    if (!function || !name) return CUDA_ERROR_INVALID_VALUE;
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    // The module's own list is asked first, so a host kernel that exists but is not named in this
    // PTX text is still reported as not found.
    if (std::find(module->entries.begin(), module->entries.end(), name) == module->entries.end())
        return CUDA_ERROR_NOT_FOUND;
    // Two lookups of one name give two distinct handles; both stay in the module's list until its
    // destructor deletes them.
    module->functions.push_back(new CuFunctionState{host::find_host_kernel(name)});
    *function = module->functions.back();
    return CUDA_SUCCESS;
}

CUresult h_unload(CUmodule module) {
    if (!module) return CUDA_ERROR_INVALID_HANDLE;
    delete module;
    return CUDA_SUCCESS;
}

CUresult h_alloc(CUdeviceptr* ptr, size_t bytes) {
    if (!ptr) return CUDA_ERROR_INVALID_VALUE;
    void* p = nullptr;
    // The result is kept so that the caller's address can be set to zero on failure instead of
    // staying unwritten.
    const CUresult r = from_runtime(host_api().cudaMalloc(&p, bytes));
    *ptr = r == CUDA_SUCCESS ? reinterpret_cast<CUdeviceptr>(p) : 0;
    return r;
}

CUresult h_free(CUdeviceptr ptr) { return from_runtime(host_api().cudaFree(reinterpret_cast<void*>(ptr))); }

CUresult h_htod(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) {
    return from_runtime(
        host_api().cudaMemcpyAsync(reinterpret_cast<void*>(dst), src, bytes, cudaMemcpyHostToDevice, stream));
}

CUresult h_dtoh(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
    return from_runtime(
        host_api().cudaMemcpyAsync(dst, reinterpret_cast<const void*>(src), bytes, cudaMemcpyDeviceToHost, stream));
}

// A grid of 4 by 1 by 1 with blocks of 256 by 1 by 1 is passed on as 4 and 256; a second dimension
// above 1 is refused. The driver's alternative way of passing packed arguments, extra, must be
// null.
CUresult h_launch(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                  unsigned shared, CUstream stream, void** params, void** extra) {
    if (!f || !f->fn) return CUDA_ERROR_INVALID_HANDLE;
    // The host kernels take a one-dimensional grid and their arguments by address.
    if (gy != 1 || gz != 1 || by != 1 || bz != 1 || !params || extra) return CUDA_ERROR_INVALID_VALUE;
    return from_runtime(host_api().cudaLaunchKernel(reinterpret_cast<const void*>(f->fn), gx, bx, params, shared,
                                                    stream));
}

CUresult h_sync(CUstream stream) { return from_runtime(host_api().cudaStreamSynchronize(stream)); }

struct ErrorText {
    CUresult code;
    const char* name;
    const char* text;
};
constexpr ErrorText kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
};

// Searches the table linearly for both the name and the text. A code outside the table sets *out
// to null and returns CUDA_ERROR_INVALID_VALUE.
CUresult error_text(CUresult e, const char** out, bool name) {
    if (!out) return CUDA_ERROR_INVALID_VALUE;
    for (const ErrorText& t : kErrors)
        if (t.code == e) {
            *out = name ? t.name : t.text;
            return CUDA_SUCCESS;
        }
    *out = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
}

CUresult h_error_name(CUresult e, const char** out) { return error_text(e, out, true); }
CUresult h_error_string(CUresult e, const char** out) { return error_text(e, out, false); }

// ---- driver provider ----
struct Resolved {
    void* fns[11] = {};
};

// Entry names in the order of DriverApi's members (the versioned names the current driver exports).
constexpr const char* kEntryNames[11] = {"cuModuleLoadDataEx", "cuModuleGetFunction", "cuModuleUnload",
                                         "cuMemAlloc_v2",      "cuMemFree_v2",        "cuMemcpyHtoDAsync_v2",
                                         "cuMemcpyDtoHAsync_v2", "cuLaunchKernel",    "cuStreamSynchronize",
                                         "cuGetErrorName",     "cuGetErrorString"};

const Resolved& resolved() {
    // The static initialiser runs once even with concurrent first callers. Its outcome is kept, so
    // a library that was missing then is not tried again.
    static const Resolved r = [] {
        Resolved out;
        void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return out;
        for (int i = 0; i < 11; ++i) out.fns[i] = dlsym(lib, kEntryNames[i]);
        return out;
    }();
    return r;
}

template <int I, class R, class... A>
R forward(A... a) {
    void* f = resolved().fns[I];
    if (!f) return CUDA_ERROR_NOT_SUPPORTED;
    return reinterpret_cast<R (*)(A...)>(f)(a...);
}

}  // namespace

const DriverApi& host_driver_interface() {
    static const DriverApi a{"host", h_load, h_get_function, h_unload, h_alloc, h_free, h_htod, h_dtoh,
                             h_launch, h_sync, h_error_name, h_error_string};
    return a;
}

const DriverApi& device_driver_interface() {
    // The indices run from 0 to 10 in member order; a new entry needs a name, an index and a
    // larger array together.
    static const DriverApi a{
        "driver",
        forward<0, CUresult, CUmodule*, const void*, unsigned, CUjit_option*, void**>,
        forward<1, CUresult, CUfunction*, CUmodule, const char*>,
        forward<2, CUresult, CUmodule>,
        forward<3, CUresult, CUdeviceptr*, size_t>,
        forward<4, CUresult, CUdeviceptr>,
        forward<5, CUresult, CUdeviceptr, const void*, size_t, CUstream>,
        forward<6, CUresult, void*, CUdeviceptr, size_t, CUstream>,
        forward<7, CUresult, CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                CUstream, void**, void**>,
        forward<8, CUresult, CUstream>,
        forward<9, CUresult, CUresult, const char**>,
        forward<10, CUresult, CUresult, const char**>,
    };
    return a;
}

const DriverApi& driver_interface() {
    // The environment variable is read on the first call and the choice then stays fixed, so
    // setting it later has no effect.
    static const DriverApi& chosen =
        host_provider_selected(std::getenv("VEXA_NVIDIA_HOST")) ? host_driver_interface() : device_driver_interface();
    return chosen;
}

}  // namespace vexa::optix
