#pragma once
// Functions marked VEXA_HD compile for the host and, under nvcc, for the device as well.
#if defined(__CUDACC__)
#define VEXA_HD __host__ __device__
#else
#define VEXA_HD
#endif
