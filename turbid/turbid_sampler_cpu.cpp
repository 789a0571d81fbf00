#include "turbid/turbid_sampler_cpu.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "physics/cpu_threads.hpp"
#include "turbid/turbid_candidate_generator.hpp"

namespace vexa::turbid {

namespace {

// Owners sampled side by side need at least this many owners per thread (each thread takes whole owners,
// the last ones leave the others idle) ...
constexpr size_t kOwnersPerThread = 4;
// ... and at most this many bytes of chunk and sample storage across the threads.
constexpr uint64_t kOwnerParallelBytes = 512ull << 20;

void fill_candidates(const TurbidSamplingOwner& owner, uint32_t first, TurbidSamplingCandidate* candidates,
                     uint32_t count, bool parallel) {
    TurbidCandidateOwnerView view{};
    view.world_corners = owner.world_corners.data();
    view.triangle_count = owner.triangle_count();
    for (int a = 0; a < 3; ++a) {
        view.bounds_min[a] = owner.component.bounds_min[a];
        view.bounds_max[a] = owner.component.bounds_max[a];
    }
    view.leaf_angle_distribution = owner.component.leaf_angle_distribution;
    view.closed_orientation = owner.component.closed_orientation;
    view.stream_key = owner.stream_key;
    // A slice of few queries runs on this thread: waking a team costs more (see accept_turbid_chunk).
    const uint64_t cost = owner.containment ? 16 : owner.triangle_count();
    for_each_turbid_candidate_slice(owner, count, [&](uint32_t offset, uint32_t n) {
        const int64_t begin = offset, end = static_cast<int64_t>(offset) + n;
        const bool team = parallel && uint64_t{n} * cost >= (uint64_t{1} << 16);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (team)
        for (int64_t j = begin; j < end; ++j) {
            TurbidSamplingCandidate& c = candidates[j];
            generate_turbid_candidate_by(view, first + static_cast<uint32_t>(j), c.position, c.normal,
                                         &c.candidate_index, &c.status,
                                         [&](Vec3f p) { return turbid_owner_contains(owner, p); });
        }
    });
}

// Many owners: each thread samples whole owners, taken one at a time, into the owners' places of the result
// (every owner that succeeds fills exactly its budget). The owners' slices of a team each ended in a barrier
// where the team waited for its slowest thread: on a loaded machine most of the run. The samples and counts
// are those of the owners sampled in order, and so is the error: the first failing owner's.
void sample_owners_side_by_side(TurbidSampleSet& result, const PreparedTurbidSampling& plan) {
    const size_t owners = plan.owners.size();
    const uint32_t budget = plan.settings.sample_budget;
    start_turbid_sample_set(result, plan);
    for (const TurbidSamplingOwner& owner : plan.owners)
        result.sample_owners.push_back(
            {owner.component.instance_id, owner.component.component_id, owner.component.medium_id});
    result.samples.resize(owners * static_cast<size_t>(budget));
    result.candidates_tested.assign(owners, 0);
    std::vector<std::exception_ptr> errors(owners);
    std::atomic<size_t> first_error{owners};
    const auto serial = [](const TurbidSamplingOwner& o, uint32_t first, TurbidSamplingCandidate* c, uint32_t n) {
        fill_candidates(o, first, c, n, false);
    };
#pragma omp parallel num_threads(vexa::openmp_thread_count())
    {
        std::vector<TurbidLeafAreaSample> samples;
        std::vector<TurbidSamplingCandidate> candidates;
#pragma omp for schedule(dynamic, 1)
        for (int64_t k = 0; k < static_cast<int64_t>(owners); ++k) {
            const size_t o = static_cast<size_t>(k);
            if (o > first_error.load(std::memory_order_relaxed)) continue;  // an earlier owner's error wins
            try {
                samples.clear();
                const uint64_t tested = sample_turbid_owner(samples, plan, plan.owners[o], candidates, serial, false);
                std::copy(samples.begin(), samples.end(), result.samples.begin() + o * budget);
                result.candidates_tested[o] = static_cast<uint32_t>(tested);
            } catch (...) {
                errors[o] = std::current_exception();
                size_t seen = first_error.load();
                while (o < seen && !first_error.compare_exchange_weak(seen, o)) {
                }
            }
        }
    }
    if (first_error < owners) std::rethrow_exception(errors[first_error]);
    for (size_t o = 1; o <= owners; ++o) result.owner_offsets.push_back(o * budget);
}

}  // namespace

void generate_turbid_candidates_cpu(const TurbidSamplingOwner& owner, uint32_t first,
                                    TurbidSamplingCandidate* candidates, uint32_t count) {
    fill_candidates(owner, first, candidates, count, true);
}

void run_turbid_sampling_embree(TurbidSampleSet& result, const TurbidSamplingRequest& request) {
    const LaneDescriptor lane{static_cast<uint8_t>(NativeBackend::embree),
                              static_cast<uint8_t>(NativeWorkflow::unassigned), "embree.cpp.turbid_sampling", true};
    run_turbid_sampling(result, request, lane, [](TurbidSampleSet& r, const PreparedTurbidSampling& plan) {
        const uint64_t threads = static_cast<uint64_t>(vexa::openmp_thread_count());
        const uint32_t budget = plan.settings.sample_budget;
        const uint64_t chunk = std::min<uint64_t>(turbid_candidate_chunk(budget), plan.candidate_limit);
        const uint64_t per_thread = chunk * sizeof(TurbidSamplingCandidate) + uint64_t{budget} * sizeof(TurbidLeafAreaSample);
        if (threads > 1 && plan.owners.size() >= kOwnersPerThread * threads &&
            per_thread <= kOwnerParallelBytes / threads)
            sample_owners_side_by_side(r, plan);
        else
            sample_turbid_owners_in_order(r, plan, generate_turbid_candidates_cpu);
    });
}

}  // namespace vexa::turbid
