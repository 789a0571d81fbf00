// The packet tracer's path loop built for AVX-512, chosen at run time on processors that have it. Each packet
// width is built in a unit of its own (backward_tracer_avx512_w*.cpp): one unit holding them all took longer to
// compile than the rest of the core.
#include "cpu/backward_tracer.hpp"

namespace vexa::embree {

GroupTracer path_loop_group_tracer_avx512_w4(bool turbid);
GroupTracer path_loop_group_tracer_avx512_w8(bool turbid);
GroupTracer path_loop_group_tracer_avx512_w16(bool turbid);

// Width 4, 8 or 16 (width 1 runs the baseline build).
GroupTracer path_loop_group_tracer_avx512(bool turbid, int32_t width) {
    if (width == 16) return path_loop_group_tracer_avx512_w16(turbid);
    if (width == 8) return path_loop_group_tracer_avx512_w8(turbid);
    return path_loop_group_tracer_avx512_w4(turbid);
}

}  // namespace vexa::embree
