// The packet tracer's path loop built for AVX2, chosen at run time on processors that have it. The headers
// stay baseline code (their out-of-line copies may be shared with baseline callers); only the loop, whose
// names are internal, is built for AVX2. Floating-point contraction is off for this file (the build), so
// its arithmetic rounds as the baseline loop's does.
#define VEXA_PATH_LOOP_INCLUDES_ONLY
#include "cpu/backward_path_loop.hpp"
#undef VEXA_PATH_LOOP_INCLUDES_ONLY

// Everything the loop calls is inlined into it, so that it runs as built here.
#define VEXA_PATH_LOOP_ENTRY __attribute__((flatten))
#pragma GCC target("avx2,fma,bmi,bmi2,lzcnt,popcnt,f16c")
#include "cpu/backward_path_loop.hpp"

namespace vexa::embree {

GroupTracer path_loop_group_tracer_avx2(bool turbid, int32_t width) { return path_loop_group_tracer(turbid, width); }

}  // namespace vexa::embree
