#pragma once
// The device steps every NVIDIA resident Turbid commit shares: numbered allocations and uploads behind their fault
// stages, counted in the table's residency counters, and the table of new buffers a failed commit frees.
#include <cstdint>
#include <string>
#include <utility>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/optix_context.hpp"

namespace vexa::optix {

inline void free_pointer(CUdeviceptr p, uint64_t& count) {
    if (!p) return;
    api().cudaFree(reinterpret_cast<void*>(p));
    count += 1;
}

// `inject(stage)` fires an armed failure at "<prefix>allocation:N" / "<prefix>upload:N".
template <class Inject, class Counters>
struct ResidentCommitSteps {
    Inject inject;
    Counters& counters;
    std::string prefix;
    uint64_t allocations = 0, uploads = 0;

    void create(CUdeviceptr& out, uint64_t bytes, const char* label) {
        inject(prefix + "allocation:" + std::to_string(++allocations));
        void* p = nullptr;
        // A zero-byte buffer still gets an allocation, so that a resident entry always has all of its buffers.
        cuda_check(api().cudaMalloc(&p, bytes ? bytes : 16), label);
        out = reinterpret_cast<CUdeviceptr>(p);
        counters.allocation_count += 1;
    }
    void upload(CUdeviceptr dst, const void* data, uint64_t bytes, const char* label) {
        inject(prefix + "upload:" + std::to_string(++uploads));
        if (bytes)
            cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(dst), data, bytes, cudaMemcpyHostToDevice), label);
        counters.upload_count += 1;
    }
};

template <class Inject, class Counters>
ResidentCommitSteps<Inject, Counters> resident_commit_steps(Inject inject, Counters& counters, std::string prefix) {
    return {inject, counters, std::move(prefix)};
}

// The table of new buffers: freed (and counted) unless the commit installs it (and clears it).
template <class Table>
struct FreshResidentBuffers {
    Table table;
    uint64_t& free_count;
    ~FreshResidentBuffers() {
        for (const auto& [id, e] : table) free_count += free_resident_buffers(e);
    }
};

}  // namespace vexa::optix
