#pragma once
// Resident Turbid tables of the NVIDIA scene manager: raw device copies of the committed domains and states
// next to the host tables, changed only by all-or-nothing commits. Entries are copied by value between live and
// staged tables; a commit frees a pointer only when no surviving entry holds it.
#include <cstdint>
#include <unordered_map>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

struct ResidentDomainBuffers {
    CUdeviceptr samples = 0;        // the pool's TurbidLeafAreaSample rows, 96 bytes each
    CUdeviceptr owner_offsets = 0;  // the pool's per-owner offsets, u64 each
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct ResidentStateBuffers {
    CUdeviceptr values = 0;       // 30 x n f32
    CUdeviceptr convergence = 0;  // n u32: bit 0 sunlit converged, bit 1 shaded converged
    CUdeviceptr direct_spectra = 0;
    CUdeviceptr diffuse_spectra = 0;
    int32_t spectral_band_count = 0;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
};

struct ResidentDomainView {
    CUdeviceptr samples = 0;
    CUdeviceptr owner_offsets = 0;
    int32_t sample_count = 0;
    int32_t owner_count = 0;
};

using ResidentDomainTable = std::unordered_map<uint64_t, ResidentDomainBuffers>;
using ResidentStateTable = std::unordered_map<uint64_t, ResidentStateBuffers>;

// Frees the entry's non-null buffers and returns how many there were.
uint64_t free_resident_buffers(const ResidentDomainBuffers& e);
uint64_t free_resident_buffers(const ResidentStateBuffers& e);

}  // namespace vexa::optix
