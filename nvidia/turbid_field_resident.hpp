#pragma once
// Resident Turbid fields of the NVIDIA scene manager: the device octree, bins, instance map and spectral sources
// of each committed field.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

struct ResidentFieldBuffers {
    CUdeviceptr cells = 0;         // 24-byte cell rows
    CUdeviceptr bounds = 0;        // 32-byte owner bound rows
    CUdeviceptr bins = 0;          // 32 bins of 32 bytes per cell
    CUdeviceptr front_source = 0;  // cells x 32 x bands f32, or null
    CUdeviceptr back_source = 0;
    CUdeviceptr instance_map = 0;  // i32 per scene instance: owner index or -1, or null
    int32_t spectral_band_count = 0;
    int32_t instance_map_length = 0;
    int32_t owner_count = 0;
    int32_t cell_count = 0;
    uint64_t field_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
    uint64_t state_id = 0;
    std::vector<float> spectral_identity;  // the spectral parameters the sources were built with
};

using ResidentFieldTable = std::unordered_map<uint64_t, ResidentFieldBuffers>;

uint64_t free_resident_buffers(const ResidentFieldBuffers& e);

struct TurbidFieldLookupValue {
    float value = 0.0f;
    uint32_t matched_depth = 0;
    uint32_t fallback_depth = 0;
};

struct TurbidFieldSpectralSources {
    std::vector<float> front;
    std::vector<float> back;
};

}  // namespace vexa::optix
