// Kernels of resident TurbidStates. reduce_turbid_state: leaf-area weighted moments of one field over one owner
// group, one thread per (group, field) pair, each looping over its group's samples in f64. The radiation sample
// kernels: a domain's sample pool expanded into the per-sample arrays of the leaf reverse transport, the transport's
// irradiances assembled into a radiation-stage state (through the same per-band function as the CPU lane), and that
// state's spectra aggregated per owner and band.
#include <cstdint>

#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/turbid_process_records.hpp"
#include "nvidia/kernels/turbid_state_records.hpp"
#include "turbid/turbid_radiation_sample.hpp"

namespace vexa::optix::dev {

VEXA_DEVICE void reduce_turbid_state_item(const ReduceTurbidStateParams& p, uint32_t i) {
    if (p.fields == 0 || static_cast<uint64_t>(i) >= static_cast<uint64_t>(p.groups) * p.fields) return;
    const uint32_t g = i / p.fields, c = p.codes[i % p.fields];
    const uint64_t b = p.offsets[g], e = p.offsets[g + 1], n = p.n;
    const float* w = p.values + 29 * n;
    double W = 0.0;
    uint64_t converged = 0;
    for (uint64_t s = b; s < e; ++s) {
        W += static_cast<double>(w[s]);
        if (p.convergence[s] == 3u) ++converged;
    }
    double M = 0.0, P = 0.0, S = 0.0, H = 0.0, Q = 0.0;
    // Weights that sum to nothing make an empty group (every moment 0), never a division by zero.
    if (W > 0.0) {
        for (uint64_t s = b; s < e; ++s) {
            const double a = static_cast<double>(w[s]) / W, ps = p.values[s];
            const double u = p.values[(c + 1) * n + s], h = p.values[(c + 15) * n + s];
            M += a * (ps * u + (1.0 - ps) * h);
            P += a * ps;
            S += (a * ps) * u;
            H += (a * (1.0 - ps)) * h;
            Q += a * (ps * u * u + (1.0 - ps) * h * h);
        }
    }
    DeviceMoments& o = p.out[i];
    o.weight_sum = W > 0.0 ? W : 0.0;
    o.mean = M;
    o.sunlit_mean = P > 0.0 ? S / P : S;
    o.shaded_mean = P < 1.0 ? H / (1.0 - P) : H;
    o.second_moment = Q;
    o.p_sun = P;
    o.sample_count = e - b;
    o.converged_count = converged;
}

}  // namespace vexa::optix::dev

namespace vexa::optix::kernels {
using dev::ReduceTurbidStateParams;
VEXA_KERNEL(reduce_turbid_state, ReduceTurbidStateParams, dev::reduce_turbid_state_item)
}  // namespace vexa::optix::kernels

namespace vexa::optix {

namespace {

using namespace dev;

VEXA_DEVICE void unpack_turbid_radiation_item(const UnpackRadiationParams& p, uint32_t i) {
    const uint32_t o = turbid_sample_owner(p.offsets, p.groups, i);
    const turbid::TurbidLeafAreaSample& s = p.samples[i];
    for (int k = 0; k < 3; ++k) {
        p.positions[3 * i + k] = s.position[k];
        p.normals[3 * i + k] = s.normal[k];
    }
    p.medium_ids[i] = p.owner_medium[o];
    p.instance_ids[i] = p.owner_instance[o];
    int64_t base = 0;
    for (uint32_t j = 0; j < o; ++j)
        base += static_cast<int64_t>(p.owner_active_offsets[j + 1] - p.owner_active_offsets[j]) *
                static_cast<int64_t>(p.offsets[j + 1] - p.offsets[j]);
    const int32_t first = p.owner_active_offsets[o], m = p.owner_active_offsets[o + 1] - first;
    const int64_t start = base + static_cast<int64_t>(i - p.offsets[o]) * m;
    p.active_offsets[i] = static_cast<int32_t>(start);
    for (int32_t t = 0; t < m; ++t) {
        p.out_active_medium[start + t] = p.active_medium[first + t];
        p.out_active_instance[start + t] = p.active_instance[first + t];
    }
    if (i + 1 == p.n) p.active_offsets[p.n] = static_cast<int32_t>(start + m);
}

VEXA_DEVICE void assemble_turbid_radiation_item(const AssembleRadiationParams& p, uint32_t i) {
    const uint32_t o = turbid_sample_owner(p.offsets, p.groups, i);
    const uint64_t n = p.n, B = p.bands;
    const float ps = turbid::clamp_sunlit_probability(p.sunlit_probability[i]);
    turbid::TurbidRadiationSampleSums sums;
    for (uint64_t b = 0; b < B; ++b) {
        const uint64_t a = b * n + i, q = o * B + b;
        double direct = 0.0, diffuse = 0.0;
        turbid::accumulate_turbid_radiation_band(ps, p.reflectance[q], p.back_reflectance[q], p.transmittance[q],
                                                 p.top[a], p.bottom[a], p.direct_top[a], p.direct_bottom[a],
                                                 p.wavelengths[b], p.tally_terms, sums, direct, diffuse);
        p.direct_spectrum[i * B + b] = static_cast<float>(direct);
        p.diffuse_spectrum[i * B + b] = static_cast<float>(diffuse);
    }
    float* v = p.values;
    v[i] = ps;
    v[turbid_field_array(0, 0) * n + i] = static_cast<float>(sums.top_sun);
    v[turbid_field_array(1, 0) * n + i] = static_cast<float>(sums.bottom_sun);
    v[turbid_field_array(2, 0) * n + i] = static_cast<float>(sums.top_sun + sums.bottom_sun);
    v[turbid_field_array(3, 0) * n + i] = static_cast<float>(sums.par_direct);
    v[turbid_field_array(0, 1) * n + i] = static_cast<float>(sums.top_shade);
    v[turbid_field_array(1, 1) * n + i] = static_cast<float>(sums.bottom_shade);
    v[turbid_field_array(2, 1) * n + i] = static_cast<float>(sums.top_shade + sums.bottom_shade);
    v[turbid_field_array(3, 1) * n + i] = static_cast<float>(sums.par_diffuse);
    v[kTurbidWeightArray * n + i] = p.samples[i].weight;
    p.convergence[i] = 3u;
}

VEXA_DEVICE void reduce_turbid_radiation_item(const ReduceRadiationParams& p, uint32_t i) {
    const uint64_t B = p.bands;
    if (B == 0 || static_cast<uint64_t>(i) >= static_cast<uint64_t>(p.groups) * B) return;
    const uint64_t g = i / B, b = i % B, first = p.offsets[g], last = p.offsets[g + 1];
    double W = 0.0;
    for (uint64_t s = first; s < last; ++s) W += static_cast<double>(p.samples[s].weight);
    double P = 0.0, D = 0.0, F = 0.0;
    // Weights that sum to nothing make an empty group (every mean 0), never a division by zero.
    if (W > 0.0) {
        for (uint64_t s = first; s < last; ++s) {
            const double w = static_cast<double>(p.samples[s].weight) / W;
            P += w * p.sunlit_probability[s];
            D += w * p.direct_spectrum[s * B + b];
            F += w * p.diffuse_spectrum[s * B + b];
        }
    }
    DeviceRadiationAggregate& out = p.out[i];
    out.weight_sum = W > 0.0 ? W : 0.0;
    out.p_sun = P;
    out.direct = D;
    out.diffuse = F;
    out.sample_count = last - first;
}

}  // namespace

VEXA_KERNEL(unpack_turbid_radiation_samples, UnpackRadiationParams, unpack_turbid_radiation_item)
VEXA_KERNEL(assemble_turbid_radiation_samples, AssembleRadiationParams, assemble_turbid_radiation_item)
VEXA_KERNEL(reduce_turbid_radiation, ReduceRadiationParams, reduce_turbid_radiation_item)

}  // namespace vexa::optix
