#pragma once
// Host side of the Turbid field kernels: the bin builder, the observation-spectra builder and the point lookup,
// on device buffers of resident domains, states and fields.
#include <cstdint>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

void build_turbid_field_bins(CUdeviceptr samples, CUdeviceptr values, CUdeviceptr offsets, CUdeviceptr cells,
                             CUdeviceptr bounds, CUdeviceptr bins, int32_t n_samples, int32_t n_owners,
                             int32_t n_cells, uint8_t a, uint8_t b, uint8_t c);

struct TurbidObservationInputs {
    uint32_t kind = 0;  // 1 thermal, other values fluorescence
    std::vector<float> wavelengths;
    std::vector<float> emissivity;
    int32_t n_excitation = 0;
    std::vector<float> forward;   // wavelengths x excitation bands
    std::vector<float> backward;
};

void build_turbid_observation_spectra(CUdeviceptr samples, CUdeviceptr values, CUdeviceptr sunlit_excitation,
                                      CUdeviceptr shaded_excitation, CUdeviceptr offsets, CUdeviceptr cells,
                                      CUdeviceptr bounds, CUdeviceptr bins, CUdeviceptr first, CUdeviceptr second,
                                      int32_t n_samples, int32_t n_owners, int32_t n_cells,
                                      const TurbidObservationInputs& in);

struct TurbidFieldDeviceLookup {
    float value = 0.0f;
    uint32_t query_depth = 0;
    uint32_t answer_depth = 0;
};

TurbidFieldDeviceLookup lookup_turbid_field_cuda(CUdeviceptr cells, CUdeviceptr bounds, CUdeviceptr bins,
                                                 int32_t n_owners, int32_t n_cells, uint32_t owner,
                                                 const float position[3], const float direction[3], uint32_t quantity);

}  // namespace vexa::optix
