#pragma once
// Sampling preparation and candidate acceptance shared by every Turbid sampler. The host prepares one plan
// per owner (world-space boundary, volume, sample weight, stream key, owner tag); a back end's generator
// fills chunks of candidates; acceptance takes them in index order until each owner's budget is full.
#include <cstdint>
#include <memory>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/transport_records.hpp"
#include "physics/vec3.hpp"
#include "turbid/turbid_containment.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_sample_set.hpp"

namespace vexa::turbid {

enum TurbidCandidateStatus : uint32_t { kCandidateRejected = 0, kCandidateAccepted = 1, kCandidateLadFailed = 2 };

// The record every candidate generator fills (device outputs are repacked into it).
struct TurbidSamplingCandidate {
    float position[3] = {0, 0, 0};
    float normal[3] = {0, 0, 1};
    uint32_t candidate_index = 0;
    uint32_t status = kCandidateRejected;
};
static_assert(sizeof(TurbidSamplingCandidate) == 32, "TurbidSamplingCandidate is 32 bytes");

struct TurbidSamplingOwner {
    TurbidDomainComponent component;
    std::vector<float> world_corners;  // (x, y, z, 0) per corner, three corners per triangle
    double volume = 0.0;
    float sample_weight = 0.0f;
    uint32_t stream_key = 0;
    uint32_t owner_tag = 0;
    uint64_t triangle_count() const { return world_corners.size() / 12; }
    // The owner's mesh in its own frame, built once per mesh and shared by every owner placing it (null: the
    // full test over `world_corners` answers), and the placement's inverse (3 x 4 row major, double).
    std::shared_ptr<const TurbidContainment> containment;
    double world_to_object[12] = {};
    double placed_rounding = 0.0;  // of the placed corners, in the mesh's frame
};

// turbid_boundary_contains of the owner's world corners, answered through its mesh's containment grid where the
// grid can tell (every point but those within rounding of a face or at an edge): the cost of one cell's triangles.
bool turbid_owner_contains(const TurbidSamplingOwner& owner, Vec3f p);

// What a device sampler uploads for an owner: its `world_corners` (as words), then its containment record (the
// placement and its mesh's grid), or one zero word when it has none. The kernels find the record after the corners.
std::vector<uint32_t> turbid_owner_device_words(const TurbidSamplingOwner& owner);

struct PreparedTurbidSampling {
    TurbidSamplingSettings settings;
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    uint32_t candidate_limit = 0;
    std::vector<TurbidSamplingOwner> owners;
};

PreparedTurbidSampling prepare_turbid_sampling(const TurbidSamplingRequest& request);

// Chunk size of the generate-and-accept loop: 4 x budget candidates.
uint32_t turbid_candidate_chunk(uint32_t budget);

// Candidates of one slice of host work on an owner: about kTurbidSliceTriangleTests triangle tests (a full
// boundary test visits every triangle; a grid query those of one cell), at most kTurbidSliceCandidates and at
// least 64 candidates.
constexpr uint64_t kTurbidSliceTriangleTests = uint64_t{1} << 21;
constexpr uint32_t kTurbidSliceCandidates = 1u << 16;
uint32_t turbid_candidate_slice(const TurbidSamplingOwner& owner);

// Calls body(offset, n) for consecutive slices covering [0, count), checking for Ctrl-C between two of them
// (poll_interrupt throws): a chunk of a large budget no longer holds the caller for minutes.
template <class Body>
void for_each_turbid_candidate_slice(const TurbidSamplingOwner& owner, uint32_t count, Body&& body) {
    const uint32_t slice = turbid_candidate_slice(owner);
    for (uint32_t offset = 0; offset < count; offset += slice < count - offset ? slice : count - offset) {
        if (offset > 0) poll_interrupt();
        body(offset, slice < count - offset ? slice : count - offset);
    }
}

// Examines one generated chunk in index order (appending accepted samples to `samples`); returns the new
// accepted count. Throws the runtime errors of a bad candidate. The inside proofs run on an OpenMP team
// unless `parallel` is false (the caller is a team's thread).
uint32_t accept_turbid_chunk(std::vector<TurbidLeafAreaSample>& samples, const TurbidSamplingOwner& owner,
                             uint32_t first, const TurbidSamplingCandidate* candidates, uint32_t count,
                             uint32_t accepted, uint32_t budget, bool parallel = true);

// One owner's generate-and-accept loop: appends the owner's accepted samples to `samples` and returns the
// number of candidates tested; `candidates` is the chunk storage it reuses.
template <class Generator>
uint64_t sample_turbid_owner(std::vector<TurbidLeafAreaSample>& samples, const PreparedTurbidSampling& plan,
                             const TurbidSamplingOwner& owner, std::vector<TurbidSamplingCandidate>& candidates,
                             Generator&& generator, bool parallel = true) {
    const uint32_t budget = plan.settings.sample_budget;
    uint32_t accepted = 0;
    uint64_t tested = 0;
    while (tested < plan.candidate_limit && accepted < budget) {
        const uint64_t room = plan.candidate_limit - tested;
        const uint32_t chunk =
            static_cast<uint32_t>(room < turbid_candidate_chunk(budget) ? room : turbid_candidate_chunk(budget));
        if (chunk == 0) break;
        candidates.assign(chunk, TurbidSamplingCandidate{});
        generator(owner, static_cast<uint32_t>(tested), candidates.data(), chunk);
        accepted = accept_turbid_chunk(samples, owner, static_cast<uint32_t>(tested), candidates.data(), chunk,
                                       accepted, budget, parallel);
        tested += chunk;
    }
    if (accepted < budget)
        throw std::runtime_error(
            "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
    return tested;
}

// Empties the result, reserves its samples for the plan's owners and stamps its revisions and settings.
void start_turbid_sample_set(TurbidSampleSet& result, const PreparedTurbidSampling& plan);

// Checks the sampler's lane and proves the result against the request's description, then stamps the lane.
void finish_turbid_sample_set(TurbidSampleSet& result, const TurbidSamplingRequest& request,
                              const LaneDescriptor& lane);

// Samples the plan's owners one after the other into a result that start_turbid_sample_set has not yet seen.
template <class Generator>
void sample_turbid_owners_in_order(TurbidSampleSet& result, const PreparedTurbidSampling& plan,
                                   Generator&& generator) {
    start_turbid_sample_set(result, plan);
    std::vector<TurbidSamplingCandidate> candidates;
    for (const TurbidSamplingOwner& owner : plan.owners) {
        result.sample_owners.push_back(
            {owner.component.instance_id, owner.component.component_id, owner.component.medium_id});
        const uint64_t tested = sample_turbid_owner(result.samples, plan, owner, candidates, generator);
        result.candidates_tested.push_back(static_cast<uint32_t>(tested));
        result.owner_offsets.push_back(result.samples.size());
    }
}

// One sampling run: the request prepared, its owners sampled by sample_owners(result, plan), the result proved and
// stamped with the lane. On any failure the result is emptied and the error passes on.
template <class SampleOwners>
void run_turbid_sampling(TurbidSampleSet& result, const TurbidSamplingRequest& request, const LaneDescriptor& lane,
                         SampleOwners&& sample_owners) {
    try {
        const PreparedTurbidSampling plan = prepare_turbid_sampling(request);
        sample_owners(result, plan);
        finish_turbid_sample_set(result, request, lane);
    } catch (...) {
        destroy_turbid_sample_set(result);
        throw;
    }
}

// The generator is called as generator(owner, first candidate index, candidates, count) and fills candidate j
// with candidate_index = first + j. On any failure the result is emptied and the error passes on.
template <class Generator>
void accept_turbid_candidates(TurbidSampleSet& result, const TurbidSamplingRequest& request,
                              const LaneDescriptor& lane, Generator&& generator) {
    run_turbid_sampling(result, request, lane, [&](TurbidSampleSet& r, const PreparedTurbidSampling& plan) {
        sample_turbid_owners_in_order(r, plan, generator);
    });
}

}  // namespace vexa::turbid
