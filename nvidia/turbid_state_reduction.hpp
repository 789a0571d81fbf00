#pragma once
// Host side of the reduce_turbid_state kernel: G groups of a resident state's samples, the given field codes.
#include <cstdint>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "turbid/turbid_aggregation.hpp"

namespace vexa::optix {

// Groups with instance and component ids left 0. Failures: "CUDA Turbid state reduction: <label> failed: ...".
std::vector<turbid::TurbidAggregationGroup> reduce_turbid_state_groups(CUdeviceptr values, CUdeviceptr convergence,
                                                                       CUdeviceptr offsets, int32_t n, int32_t groups,
                                                                       const std::vector<uint8_t>& codes);
// The test hook's reduction of values with weights (one group, field temperature) on the device.
turbid::TurbidFieldMoments run_weighted_turbid_reduction(const std::vector<float>& values,
                                                         const std::vector<float>& weights);

}  // namespace vexa::optix
