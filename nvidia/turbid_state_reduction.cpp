// Device reduction of resident TurbidStates per owner group, the per-sample diagnostic readback and the
// weighted-reduction test, on the NVIDIA lane.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_state_records.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/turbid_state_reduction.hpp"
#include "turbid/domain_registry.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_state_packing.hpp"

namespace vexa::optix {

namespace {

constexpr const char* kReductionPrefix = "CUDA Turbid state reduction: ";

// Just the two transfer labels vary by caller; they name the failing step in the error text after
// the common prefix.
DeviceArrayLabels reduction_labels(const char* upload, const char* download) {
    return DeviceArrayLabels{"cudaMalloc", upload, download, "cudaMemset", kReductionPrefix};
}

}  // namespace

// Treats the kernel grid as groups x codes, one output record per pair, with the fields of a group
// side by side. For 3 groups and 2 codes there are 6 records, and group 1 owns records 2 and 3.
// The three device pointers are borrowed from the caller; the codes and the output live in
// temporary arrays of this call.
std::vector<turbid::TurbidAggregationGroup> reduce_turbid_state_groups(CUdeviceptr values, CUdeviceptr convergence,
                                                                       CUdeviceptr offsets, int32_t n, int32_t groups,
                                                                       const std::vector<uint8_t>& codes) {
    std::vector<turbid::TurbidAggregationGroup> out(static_cast<size_t>(groups));
    const uint64_t pairs = static_cast<uint64_t>(groups) * codes.size();
    // Without codes there is no record to read, so the groups come back with their default values,
    // weights and counts included.
    if (pairs == 0) return out;
    if (pairs > 0x7FFFFFFFull) throw std::overflow_error("Turbid state reduction exceeds the kernel grid");
    // The kernel reads 32-bit codes, so the bytes are widened before the upload.
    std::vector<uint32_t> wide(codes.begin(), codes.end());
    DeviceArray<uint32_t> d_codes(wide.size(), reduction_labels("field upload", "aggregate download"));
    DeviceArray<dev::DeviceMoments> d_out(pairs, reduction_labels("field upload", "aggregate download"));
    d_codes.upload(wide.data());
    dev::ReduceTurbidStateParams p{};
    p.values = reinterpret_cast<const float*>(values);
    p.convergence = reinterpret_cast<const uint32_t*>(convergence);
    p.offsets = reinterpret_cast<const uint64_t*>(offsets);
    p.codes = d_codes.get();
    p.n = static_cast<uint32_t>(n);
    p.groups = static_cast<uint32_t>(groups);
    p.fields = static_cast<uint32_t>(codes.size());
    p.out = d_out.get();
    begin_kernel_group();
    launch_kernel(kernels::reduce_turbid_state_kernel(), p, static_cast<int32_t>(pairs));
    // Picks up an error left by the launch under its own label, before the download makes further
    // CUDA calls.
    check_prefixed(kReductionPrefix, "kernel launch", api().cudaGetLastError());
    std::vector<dev::DeviceMoments> moments(pairs);
    d_out.download(moments.data());
    for (size_t g = 0; g < out.size(); ++g) {
        turbid::TurbidAggregationGroup& grp = out[g];
        // Weight sum, counts and p_sun are taken from the group's first field record, as they
        // belong to the group rather than to a field.
        const dev::DeviceMoments& first = moments[g * codes.size()];
        grp.leaf_area = first.weight_sum;
        grp.support = first.sample_count;
        grp.converged = first.converged_count;
        grp.p_sun = first.p_sun;
        for (size_t j = 0; j < codes.size(); ++j) {
            const dev::DeviceMoments& m = moments[g * codes.size() + j];
            turbid::TurbidFieldMoments f;
            f.field = codes[j];
            f.mean = m.mean;
            f.sunlit_mean = m.sunlit_mean;
            f.shaded_mean = m.shaded_mean;
            f.second_moment = m.second_moment;
            // Variance as mean of squares minus square of mean. Equal weights on 1 and 3 give mean
            // 2, second moment 5 and variance 1. Rounding can push the difference for nearly
            // constant values slightly below zero, hence the clamp.
            const double var = m.second_moment - m.mean * m.mean;
            f.variance = var > 0.0 ? var : 0.0;
            grp.fields.push_back(f);
        }
    }
    return out;
}

// Resolves the token to a host state, finds the device copies of that state and its domain, and
// reduces over the domain's owners, one group per owner.
std::vector<turbid::TurbidAggregationGroup> SceneManager::aggregate_resident_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<uint8_t>& codes) {
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(turbid_states, token, turbid_domains);
    const auto s = resident_states.find(token.state_id);
    // Both arrays are required because the kernel gets pointers to the values and to the
    // convergence words.
    if (s == resident_states.end() || !s->second.values || !s->second.convergence)
        throw std::runtime_error("Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    const auto d = resident_domains.find(state.domain_id);
    if (d == resident_domains.end() || !d->second.owner_offsets)
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_domains, state.domain_id);
    const turbid::TurbidSampleSet& pool = record.pool;
    // The counts come from the host pool, so they must describe the same samples and owners as the
    // device offsets.
    auto groups = reduce_turbid_state_groups(s->second.values, s->second.convergence, d->second.owner_offsets,
                                             static_cast<int32_t>(pool.samples.size()),
                                             static_cast<int32_t>(pool.sample_owners.size()), codes);
    // Group g is owner g, since the offsets follow the pool's owner order; the reduction itself
    // knows no ids.
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g].instance_id = pool.sample_owners[g].instance_id;
        groups[g].component_id = pool.sample_owners[g].component_id;
    }
    // Reached only after a successful reduction, so failed attempts are not counted.
    state_counters.device_reduction_count += 1;
    return groups;
}

// Fetches single floats, each with its own blocking copy, so the cost is indices x (1 + 2 x codes)
// transfers: 10 indices and 3 codes make 70. Suited to a few samples, not to whole states. Results
// follow the order of indices, and duplicates are simply read again.
turbid::TurbidStateSampleValues SceneManager::download_turbid_state_values(const turbid::TurbidStateToken& token,
                                                                           const std::vector<uint64_t>& indices,
                                                                           const std::vector<uint8_t>& codes) const {
    const turbid::TurbidState& state = turbid::lookup_turbid_state_token(turbid_states, token, turbid_domains);
    const auto s = resident_states.find(token.state_id);
    if (s == resident_states.end() || !s->second.values)
        throw std::runtime_error("Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    // A device-authoritative state keeps no host values: its sample count is that of its identities.
    const uint64_t n = state.sample_ids.size();
    // An index past the state would read another array or past the allocation.
    for (uint64_t k : indices)
        if (k >= n) throw std::out_of_range("Turbid state diagnostic sample index is out of range");
    // A device address: it serves for pointer arithmetic on the host and must not be dereferenced
    // there.
    const float* values = reinterpret_cast<const float*>(s->second.values);
    auto read = [](const float* at) {
        float v = 0.0f;
        cuda_check(api().cudaMemcpy(&v, at, sizeof(float), cudaMemcpyDeviceToHost),
                   "requested Turbid state diagnostic download");
        return v;
    };
    turbid::TurbidStateSampleValues out;
    out.p_sun.reserve(indices.size());
    // Row 0 of the values array holds p_sun, so sample k sits at offset k.
    for (uint64_t k : indices) out.p_sun.push_back(read(values + k));
    for (uint8_t c : codes) {
        turbid::TurbidStateFieldSamples f;
        f.field = c;
        for (uint64_t k : indices) {
            // Each row is n floats long; code c has its sunlit values in row c + 1 and its shaded
            // values in row c + 15. With n = 100, code 6 and sample 4, these are offsets 704 and
            // 2104.
            f.sunlit.push_back(read(values + (c + 1) * n + k));
            f.shaded.push_back(read(values + (c + 15) * n + k));
        }
        out.fields.push_back(std::move(f));
    }
    return out;
}

// Packs the values and weights in the layout of a resident state, so the test goes through the
// same kernel and the same unpacking as real states.
turbid::TurbidFieldMoments run_weighted_turbid_reduction(const std::vector<float>& values,
                                                         const std::vector<float>& weights) {
    const std::vector<float> packed = turbid::pack_weighted_reduction_state(values, weights);
    const uint64_t n = values.size();
    if (n > 0x7FFFFFFFull) throw std::overflow_error("weighted Turbid reduction exceeds the kernel indexing");
    // 3 sets both convergence bits, so every sample counts as converged on its sunlit and shaded
    // side.
    const std::vector<uint32_t> words(n, 3u);
    // One group that spans samples 0 to n.
    const uint64_t offsets[2] = {0, n};
    DeviceArray<float> d_values(packed.size(), reduction_labels("weighted values upload", "aggregate download"));
    DeviceArray<uint32_t> d_words(n, reduction_labels("weighted convergence upload", "aggregate download"));
    DeviceArray<uint64_t> d_offsets(2, reduction_labels("weighted offsets upload", "aggregate download"));
    d_values.upload(packed.data());
    d_words.upload(words.data());
    d_offsets.upload(offsets);
    // One group and one code, 6 for temperature, make one pair, so both at(0) calls below find an
    // entry.
    const auto groups = reduce_turbid_state_groups(reinterpret_cast<CUdeviceptr>(d_values.get()),
                                                   reinterpret_cast<CUdeviceptr>(d_words.get()),
                                                   reinterpret_cast<CUdeviceptr>(d_offsets.get()),
                                                   static_cast<int32_t>(n), 1, {6});
    return groups.at(0).fields.at(0);
}

}  // namespace vexa::optix
