#pragma once
// Resident Turbid tables of the Vulkan scene manager: device copies of the committed domains (and, later,
// states and fields) next to the host tables, changed only by all-or-nothing commits.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "turbid/turbid_state.hpp"

#include "vulkan/vulkan_buffer.hpp"

namespace vexa::vulkan {

struct ResidentTurbidDomainEntry {
    std::shared_ptr<Buffer> samples;        // the pool's TurbidLeafAreaSample list, 96 bytes each
    std::shared_ptr<Buffer> owner_offsets;  // the pool's per-owner offsets, u64 each
    uint64_t resident_revision = 0;
    uint64_t buffer_generation_id = 0;
};

struct ResidentTurbidStateEntry {
    std::shared_ptr<Buffer> values;  // 30 x n float32 arrays
    std::shared_ptr<Buffer> flags;   // n x u32 convergence bits
    std::shared_ptr<Buffer> direct_spectrum;
    std::shared_ptr<Buffer> diffuse_spectrum;
    int32_t band_count = 0;
    uint64_t state_revision = 0;
    uint64_t buffer_generation_id = 0;
    uint64_t domain_id = 0;
};

// Joint-solve residency counters: generations move together with each installed solve.
struct JointResidencyCounters {
    uint64_t joint_generation = 0, mesh_generation = 0, turbid_generation = 0, iteration_dispatches = 0,
             scalar_downloads = 0, element_downloads = 0;
};

using ResidentTurbidDomainTable = std::unordered_map<uint64_t, ResidentTurbidDomainEntry>;
using ResidentTurbidStateTable = std::unordered_map<uint64_t, ResidentTurbidStateEntry>;

// Usage and memory of every Buffer a resident commit creates: transfer source and destination and storage,
// host-visible and coherent, device-local where offered.
constexpr VkBufferUsageFlags kResidentTurbidUsage =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The numbered allocation and upload steps of a resident commit, each behind its fault stage
// (`inject("<prefix>allocation:N")`, `inject("<prefix>upload:N")`), counted in the table's residency counters;
// `created` counts the Buffers made, which count as freed unless the commit installs them.
template <class Inject, class Counters>
struct ResidentCommitSteps {
    Inject inject;
    VulkanContext* context;
    Counters& counters;
    uint64_t& created;
    std::string prefix;
    uint64_t allocations = 0, uploads = 0;

    std::shared_ptr<Buffer> create(uint64_t bytes) {
        inject(prefix + "allocation:" + std::to_string(++allocations));
        auto b = std::make_shared<Buffer>(context, bytes, kResidentTurbidUsage, kHostVisibleCoherent,
                                          kDeviceHostCoherent);
        counters.allocation_count += 1;
        created += 1;
        return b;
    }
    void upload(Buffer& b, const void* data, uint64_t bytes) {
        inject(prefix + "upload:" + std::to_string(++uploads));
        b.upload_buffer(data, bytes);
        counters.upload_count += 1;
    }
};

template <class Inject, class Counters>
ResidentCommitSteps<Inject, Counters> resident_commit_steps(Inject inject, VulkanContext* context, Counters& counters,
                                                            uint64_t& created, std::string prefix) {
    return {inject, context, counters, created, std::move(prefix)};
}

// Adds the Buffers a commit created to `free_count` unless the commit installed them.
struct FreeOnFailure {
    uint64_t& free_count;
    uint64_t created = 0;
    bool installed = false;
    ~FreeOnFailure() {
        if (!installed) free_count += created;
    }
};

}  // namespace vexa::vulkan
