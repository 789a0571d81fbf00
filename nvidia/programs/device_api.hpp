#pragma once
// The portable subset the device programs and kernels are written in. Each source compiles twice: by nvcc (to
// the PTX modules the Simulator reads, and to the device code of the kernels) and by the host compiler (to the
// programs and kernels of the host provider). Only this header differs between the two.
#include <cstdint>
#include <cstring>

#include "nvidia/launch_records.hpp"
#include "physics/hd.hpp"

#if defined(__CUDACC__)

#define VEXA_DEVICE __device__ __forceinline__
// A ray-generation, miss or closest-hit entry of an OptiX module.
#define VEXA_PROGRAM(name) extern "C" __global__ void name()
// The launch parameter block of a module, in the constant bank OptiX fills before a launch (raw bytes: the
// records have default member values, which constant memory cannot run), read through `accessor`.
#define VEXA_NAMED_LAUNCH_PARAMS(Type, accessor) \
    extern "C" { __constant__ alignas(16) unsigned char params[sizeof(Type)]; } \
    VEXA_DEVICE const Type& accessor() { return *reinterpret_cast<const Type*>(params); }

#if defined(VEXA_OPTIX_SDK)
#include <optix_device.h>
#else
// Without the OptiX SDK the intrinsics are left as external device functions: the PTX states the programs'
// entries and launch parameters, and only an SDK build produces modules a real device can load.
extern "C" {
__device__ unsigned vexa_launch_index(unsigned axis);
__device__ unsigned vexa_launch_dims(unsigned axis);
__device__ const void* vexa_sbt_data();
__device__ unsigned vexa_payload(unsigned i);
__device__ void vexa_set_payload(unsigned i, unsigned v);
__device__ int vexa_primitive_index();
__device__ unsigned vexa_instance_id();
__device__ float vexa_barycentric(unsigned i);
__device__ float vexa_ray_tmax();
__device__ void vexa_object_to_world(float* m12);
__device__ void vexa_ignore_intersection();
__device__ void vexa_trace(uint64_t handle, float ox, float oy, float oz, float dx, float dy, float dz, float tmin,
                           float tmax, unsigned flags, unsigned sbt_offset, unsigned sbt_stride, unsigned miss,
                           unsigned* payload);
}
#endif

#else  // host compiler

#include <atomic>

#include "nvidia/layer/host_runtime.hpp"

#define VEXA_DEVICE inline
#define VEXA_PROGRAM(name) extern "C" void name()
// One host object holds every module's programs, so each block type has an accessor name of its own.
#define VEXA_NAMED_LAUNCH_PARAMS(Type, accessor) \
    inline const Type& accessor() { \
        return *static_cast<const Type*>(::vexa::optix::host::thread_state().params); \
    }

#endif

#define VEXA_LAUNCH_PARAMS(Type) VEXA_NAMED_LAUNCH_PARAMS(Type, launch_params)

namespace vexa::optix::dev {

constexpr unsigned kRayFlagNone = 0;
constexpr unsigned kRayFlagDisableAnyHit = 1u << 0;
constexpr unsigned kRayFlagTerminateOnFirstHit = 1u << 2;
constexpr unsigned kRayFlagDisableClosestHit = 1u << 3;

#if defined(__CUDACC__) && defined(VEXA_OPTIX_SDK)
VEXA_DEVICE unsigned launch_index(unsigned a) { const uint3 i = optixGetLaunchIndex(); return a == 0 ? i.x : a == 1 ? i.y : i.z; }
VEXA_DEVICE unsigned launch_dims(unsigned a) { const uint3 i = optixGetLaunchDimensions(); return a == 0 ? i.x : a == 1 ? i.y : i.z; }
VEXA_DEVICE const void* sbt_data() { return reinterpret_cast<const void*>(optixGetSbtDataPointer()); }
// Payload word i (a constant once inlined).
VEXA_DEVICE unsigned payload(unsigned i) {
    switch (i) {
        case 0: return optixGetPayload_0();
        case 1: return optixGetPayload_1();
        case 2: return optixGetPayload_2();
        case 3: return optixGetPayload_3();
        default: return optixGetPayload_4();
    }
}
VEXA_DEVICE void set_payload(unsigned i, unsigned v) {
    switch (i) {
        case 0: optixSetPayload_0(v); break;
        case 1: optixSetPayload_1(v); break;
        case 2: optixSetPayload_2(v); break;
        case 3: optixSetPayload_3(v); break;
        default: optixSetPayload_4(v); break;
    }
}
VEXA_DEVICE int primitive_index() { return static_cast<int>(optixGetPrimitiveIndex()); }
VEXA_DEVICE unsigned instance_id() { return optixGetInstanceId(); }
VEXA_DEVICE float barycentric(unsigned i) { const float2 b = optixGetTriangleBarycentrics(); return i == 0 ? b.x : b.y; }
VEXA_DEVICE float ray_tmax() { return optixGetRayTmax(); }
VEXA_DEVICE void object_to_world(float* m) { optixGetObjectToWorldTransformMatrix(m); }
VEXA_DEVICE void ignore_intersection() { optixIgnoreIntersection(); }
VEXA_DEVICE void trace(uint64_t h, const float* o, const float* d, float tmin, float tmax, unsigned flags,
                       unsigned sbt_offset, unsigned sbt_stride, unsigned miss, unsigned (&p)[kTracePayloadValues]) {
    static_assert(kTracePayloadValues == 5, "every trace passes the pipeline's payload words");
    optixTrace(h, make_float3(o[0], o[1], o[2]), make_float3(d[0], d[1], d[2]), tmin, tmax, 0.0f, 255u, flags,
               sbt_offset, sbt_stride, miss, p[0], p[1], p[2], p[3], p[4]);
}
#elif defined(__CUDACC__)
VEXA_DEVICE unsigned launch_index(unsigned a) { return vexa_launch_index(a); }
VEXA_DEVICE unsigned launch_dims(unsigned a) { return vexa_launch_dims(a); }
VEXA_DEVICE const void* sbt_data() { return vexa_sbt_data(); }
VEXA_DEVICE unsigned payload(unsigned i) { return vexa_payload(i); }
VEXA_DEVICE void set_payload(unsigned i, unsigned v) { vexa_set_payload(i, v); }
VEXA_DEVICE int primitive_index() { return vexa_primitive_index(); }
VEXA_DEVICE unsigned instance_id() { return vexa_instance_id(); }
VEXA_DEVICE float barycentric(unsigned i) { return vexa_barycentric(i); }
VEXA_DEVICE float ray_tmax() { return vexa_ray_tmax(); }
VEXA_DEVICE void object_to_world(float* m) { vexa_object_to_world(m); }
VEXA_DEVICE void ignore_intersection() { vexa_ignore_intersection(); }
VEXA_DEVICE void trace(uint64_t h, const float* o, const float* d, float tmin, float tmax, unsigned flags,
                       unsigned sbt_offset, unsigned sbt_stride, unsigned miss, unsigned (&p)[kTracePayloadValues]) {
    vexa_trace(h, o[0], o[1], o[2], d[0], d[1], d[2], tmin, tmax, flags, sbt_offset, sbt_stride, miss, p);
}
#else
inline unsigned launch_index(unsigned a) { return host::thread_state().index[a]; }
inline unsigned launch_dims(unsigned a) { return host::thread_state().dims[a]; }
inline const void* sbt_data() { return host::thread_state().sbt_data; }
inline unsigned payload(unsigned i) { return host::thread_state().payload[i]; }
inline void set_payload(unsigned i, unsigned v) { host::thread_state().payload[i] = v; }
inline int primitive_index() { return host::thread_state().primitive_index; }
inline unsigned instance_id() { return host::thread_state().instance_id; }
inline float barycentric(unsigned i) { return host::thread_state().barycentrics[i]; }
inline float ray_tmax() { return host::thread_state().ray_tmax; }
inline void object_to_world(float* m) {
    const float* t = host::thread_state().object_to_world;
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    if (!t) t = kIdentity;
    for (int i = 0; i < 12; ++i) m[i] = t[i];
}
inline void ignore_intersection() { host::thread_state().ignored = true; }
inline void trace(uint64_t h, const float* o, const float* d, float tmin, float tmax, unsigned flags,
                  unsigned sbt_offset, unsigned sbt_stride, unsigned miss, unsigned (&p)[kTracePayloadValues]) {
    static_assert(kTracePayloadValues <= host::kMaxPayloadValues, "the host trace carries every payload word");
    host::trace(h, o, d, tmin, tmax, flags, sbt_offset, sbt_stride, miss, p, kTracePayloadValues);
}
#endif

// A pointer carried in the two payload words.
VEXA_DEVICE void split_pointer(const void* p, unsigned& lo, unsigned& hi) {
    const uint64_t v = reinterpret_cast<uint64_t>(p);
    lo = static_cast<unsigned>(v);
    hi = static_cast<unsigned>(v >> 32);
}

template <class T>
VEXA_DEVICE T* payload_pointer() {
    return reinterpret_cast<T*>((static_cast<uint64_t>(payload(1)) << 32) | payload(0));
}

VEXA_DEVICE unsigned float_bits(float f) {
#if defined(__CUDACC__)
    return __float_as_uint(f);
#else
    unsigned u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
#endif
}

VEXA_DEVICE float bits_float(unsigned u) {
#if defined(__CUDACC__)
    return __uint_as_float(u);
#else
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
#endif
}

// Atomic add on device memory (device atomics; std::atomic_ref on the host).
VEXA_DEVICE void atomic_add(double* p, double v) {
#if defined(__CUDACC__)
    atomicAdd(p, v);
#else
    std::atomic_ref<double>(*p).fetch_add(v, std::memory_order_relaxed);
#endif
}

VEXA_DEVICE void atomic_add(float* p, float v) {
#if defined(__CUDACC__)
    atomicAdd(p, v);
#else
    std::atomic_ref<float>(*p).fetch_add(v, std::memory_order_relaxed);
#endif
}

VEXA_DEVICE void atomic_add(uint32_t* p, uint32_t v) {
#if defined(__CUDACC__)
    atomicAdd(reinterpret_cast<unsigned*>(p), v);
#else
    std::atomic_ref<uint32_t>(*p).fetch_add(v, std::memory_order_relaxed);
#endif
}

VEXA_DEVICE void atomic_add(uint64_t* p, uint64_t v) {
#if defined(__CUDACC__)
    atomicAdd(reinterpret_cast<unsigned long long*>(p), static_cast<unsigned long long>(v));
#else
    std::atomic_ref<uint64_t>(*p).fetch_add(v, std::memory_order_relaxed);
#endif
}

}  // namespace vexa::optix::dev
