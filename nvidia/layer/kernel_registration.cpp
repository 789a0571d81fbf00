/*
 * Hands the device code of the kernel sources to the CUDA runtime through the registration calls
 * that nvcc's generated start-up code makes, with the entry points looked up at run time instead
 * of linked. One static table holds those function pointers, the wrappers and the returned
 * handles. It is filled once, under a once flag, and read again by the exit handler that undoes
 * the registrations.
 */
#include "nvidia/layer/kernel_registration.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace vexa::optix {

namespace {

// The CUDA compiler's wrapper of a fat binary, as its registration entry point reads it.
struct FatbinWrapper {
    int magic;
    int version;
    const void* data;
    void* filename_or_fatbins;
};
constexpr int kFatbinWrapperMagic = 0x466243b1;

struct Registration {
    void** (*register_fatbin)(void*) = nullptr;
    void (*register_end)(void**) = nullptr;
    void (*register_function)(void**, const char*, char*, const char*, int, void*, void*, void*, void*, int*) = nullptr;
    void (*unregister_fatbin)(void**) = nullptr;
    // The runtime is given a wrapper's address, so the slots have static storage and never move.
    FatbinWrapper wrappers[16] = {};
    void** handles[16] = {};
    int count = 0;
};

Registration& registration() {
    static Registration r;
    return r;
}

void unregister_all() {
    Registration& r = registration();
    // Goes backwards through the filled handles, the reverse of registration order.
    for (int k = r.count - 1; k >= 0; --k) r.unregister_fatbin(r.handles[k]);
    r.count = 0;
}

}  // namespace

void register_kernel_sources(void* runtime_library) {
    // The first call decides for the process: a null library or a missing entry point uses up the
    // flag as well.
    static std::once_flag once;
    std::call_once(once, [runtime_library] {
        if (!runtime_library) return;
        Registration& r = registration();
        r.register_fatbin = reinterpret_cast<decltype(r.register_fatbin)>(dlsym(runtime_library, "__cudaRegisterFatBinary"));
        r.register_end = reinterpret_cast<decltype(r.register_end)>(dlsym(runtime_library, "__cudaRegisterFatBinaryEnd"));
        r.register_function =
            reinterpret_cast<decltype(r.register_function)>(dlsym(runtime_library, "__cudaRegisterFunction"));
        r.unregister_fatbin =
            reinterpret_cast<decltype(r.unregister_fatbin)>(dlsym(runtime_library, "__cudaUnregisterFatBinary"));
        if (!r.register_fatbin || !r.register_end || !r.register_function || !r.unregister_fatbin) return;
        for (const KernelSourceRecord* s = kernel_source_records(); s->name && r.count < 16; ++s) {
            if (!s->fatbin) continue;
            FatbinWrapper& w = r.wrappers[r.count];
            w = FatbinWrapper{kFatbinWrapperMagic, 1, s->fatbin, nullptr};
            void** handle = r.register_fatbin(&w);
            for (int k = 0; k < s->n_kernels; ++k) {
                char* name = const_cast<char*>(s->kernels[k].device_name);
                // The host-compiled kernel's address becomes the key by which a later
                // cudaLaunchKernel finds the device entry.
                r.register_function(handle, static_cast<const char*>(s->kernels[k].handle), name, name, -1, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
            }
            r.register_end(handle);
            r.handles[r.count++] = handle;
        }
        if (r.count) std::atexit(unregister_all);
    });
}

}  // namespace vexa::optix
