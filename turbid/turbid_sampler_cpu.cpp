#include "turbid/turbid_sampler_cpu.hpp"

#include "physics/cpu_threads.hpp"
#include "turbid/turbid_candidate_generator.hpp"

namespace vexa::turbid {

void generate_turbid_candidates_cpu(const TurbidSamplingOwner& owner, uint32_t first,
                                    TurbidSamplingCandidate* candidates, uint32_t count) {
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
    for_each_turbid_candidate_slice(owner, count, [&](uint32_t offset, uint32_t n) {
        const int64_t begin = offset, end = static_cast<int64_t>(offset) + n;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static)
        for (int64_t j = begin; j < end; ++j) {
            TurbidSamplingCandidate& c = candidates[j];
            generate_turbid_candidate(view, first + static_cast<uint32_t>(j), c.position, c.normal,
                                      &c.candidate_index, &c.status);
        }
    });
}

void run_turbid_sampling_embree(TurbidSampleSet& result, const TurbidSamplingRequest& request) {
    const LaneDescriptor lane{static_cast<uint8_t>(NativeBackend::embree),
                              static_cast<uint8_t>(NativeWorkflow::unassigned), "embree.cpp.turbid_sampling", true};
    accept_turbid_candidates(result, request, lane, generate_turbid_candidates_cpu);
}

}  // namespace vexa::turbid
