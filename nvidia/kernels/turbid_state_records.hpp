#pragma once
// Parameter block and output rows of the reduce_turbid_state kernel (nvidia/kernels/turbid_state.cu), shared by
// the kernel and its host side.
#include <cstdint>

namespace vexa::optix::dev {

struct DeviceMoments {
    double weight_sum;
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double p_sun;
    uint64_t sample_count;
    uint64_t converged_count;
};
static_assert(sizeof(DeviceMoments) == 64, "DeviceMoments is 64 bytes");

struct ReduceTurbidStateParams {
    const float* values;         // 30 x n: p_sun, 14 sunlit, 14 shaded fields, leaf-area weights
    const uint32_t* convergence;  // n words, 3 = both sides converged
    const uint64_t* offsets;      // G + 1 group offsets
    const uint32_t* codes;        // F field codes
    uint32_t n;
    uint32_t groups;
    uint32_t fields;
    uint32_t pad;
    DeviceMoments* out;  // G x F
};
static_assert(sizeof(ReduceTurbidStateParams) == 56, "reduce_turbid_state parameters are 56 bytes");

}  // namespace vexa::optix::dev

namespace vexa::optix::kernels {

// Launch handle of reduce_turbid_state (defined with the host-compiled kernels).
const void* reduce_turbid_state_kernel();

}  // namespace vexa::optix::kernels
