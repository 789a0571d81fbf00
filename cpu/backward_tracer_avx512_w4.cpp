// The packet tracer's path loop built for AVX-512 at packet width 4 (dispatched in backward_tracer_avx512.cpp); its
// calls are inlined into it, and the build turns contraction into fused multiply-adds off, so that it rounds as
// the baseline loop does.
#define VEXA_PATH_LOOP_INCLUDES_ONLY
#include "cpu/backward_path_loop.hpp"
#undef VEXA_PATH_LOOP_INCLUDES_ONLY
// Its explicit vector code (the pragma below defines no instruction-set macros).
#define VEXA_PATH_LOOP_AVX512 1
#define VEXA_PATH_LOOP_ENTRY __attribute__((flatten))
#define VEXA_PATH_LOOP_WIDTH 4
#define VEXA_PATH_LOOP_ISA_ENTRY path_loop_group_tracer_avx512_w4
#pragma GCC target("avx2,fma,bmi,bmi2,lzcnt,popcnt,f16c,avx512f,avx512vl,avx512dq,avx512bw,avx512cd")
#include "cpu/backward_path_loop.hpp"
