#pragma once
// The portable subset of the CUDA kernel sources. A kernel is written as a work-item function
// `VEXA_DEVICE void item(const Params& p, uint32_t i)` and declared with VEXA_KERNEL(name, Params, item): nvcc makes
// it a __global__ kernel over a one-dimensional grid, the host compiler a host::KernelFn the host provider calls once
// per grid thread. Host code launches a kernel by the host-compiled function's address (`name##_handle()`) through
// the device layer (`launch_kernel`, kernel_hosting.hpp): the host provider calls it, the driver provider hands it to
// the CUDA runtime, which knows it as the host name of the registered device entry (layer/kernel_registration.hpp).
#include <cstdint>

#include "nvidia/programs/device_api.hpp"

#if defined(__CUDACC__)
// The device entry keeps the plain name: the CUDA runtime registers it by that name (kernel_registration.hpp).
#define VEXA_KERNEL(name, Params, item)                                                    \
    extern "C" __global__ void name(const Params p, uint32_t n) {                          \
        const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;                          \
        if (i < n) item(p, i);                                                             \
    }                                                                                      \
    const void* name##_handle() { return reinterpret_cast<const void*>(&name); }
#else
#define VEXA_KERNEL(name, Params, item)                                                    \
    inline void name(void** args, uint64_t thread) {                                       \
        const uint32_t n = *static_cast<const uint32_t*>(args[1]);                         \
        if (thread < n) item(*static_cast<const Params*>(args[0]), static_cast<uint32_t>(thread)); \
    }                                                                                      \
    const void* name##_handle() { return reinterpret_cast<const void*>(&name); }
#endif

namespace vexa::optix {

// Word atomics of the kernels' status reductions: the device's own, or std::atomic_ref on the host provider.
VEXA_DEVICE void atomic_max_word(uint32_t* p, uint32_t v) {
#if defined(__CUDACC__)
    atomicMax(p, v);
#else
    std::atomic_ref<uint32_t> a(*p);
    uint32_t cur = a.load(std::memory_order_relaxed);
    while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
#endif
}

VEXA_DEVICE void atomic_clear_word(uint32_t* p) {
#if defined(__CUDACC__)
    atomicAnd(p, 0u);
#else
    std::atomic_ref<uint32_t>(*p).store(0u, std::memory_order_relaxed);
#endif
}

}  // namespace vexa::optix
