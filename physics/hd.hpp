#pragma once
// Functions marked VEXA_HD compile for the host and, under nvcc, for the device as well.
#if defined(__CUDACC__)
#define VEXA_HD __host__ __device__
#else
#define VEXA_HD
#endif
// A small function on a hot path that the compiler would leave out of line (it has several call sites).
#if defined(__CUDACC__)
#define VEXA_HD_INLINE __host__ __device__ __forceinline__
#elif defined(__GNUC__)
#define VEXA_HD_INLINE __attribute__((always_inline)) inline
#else
#define VEXA_HD_INLINE inline
#endif
