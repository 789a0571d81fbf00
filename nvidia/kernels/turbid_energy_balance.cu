// Energy balance of a resident Turbid state: temperature seeds, the owners' thermal sources for the longwave
// trace, the absorbed longwave, the per-sample damped Newton solve (the CPU lane's sample solve) and the pass
// status (largest change, all converged).
#include <cstring>

#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/turbid_process_records.hpp"
#include "turbid/turbid_energy_sample.hpp"

namespace vexa::optix {

namespace {

using namespace dev;

// A radiation-stage source has no temperatures yet: its leaves start at the air temperature.
VEXA_DEVICE void seed_turbid_temperatures_item(const SeedTemperatureParams& p, uint32_t i) {
    const uint64_t n = p.n;
    const float ts = p.source_values[turbid_field_array(6, 0) * n + i];
    const float th = p.source_values[turbid_field_array(6, 1) * n + i];
    p.t_sunlit[i] = ts > 0.0f ? ts : p.air_temperature;
    p.t_shaded[i] = th > 0.0f ? th : p.air_temperature;
}

VEXA_DEVICE void combine_turbid_longwave_item(const CombineLongwaveParams& p, uint32_t i) {
    const uint32_t o = turbid_sample_owner(p.offsets, p.groups, i);
    p.absorbed[i] = p.owners[o].emissivity * (p.top[i] + p.bottom[i]);
}

VEXA_DEVICE void reduce_energy_source_item(const ReduceEnergySourceParams& p, uint32_t u) {
    if (u >= p.groups) return;
    const EnergyBalanceOwnerRow& o = p.owners[u];
    const int32_t at = o.transport_instance_id;
    if (at < 0 || static_cast<uint32_t>(at) >= p.instances) return;
    double W = 0.0, S = 0.0;
    for (uint64_t s = p.offsets[u]; s < p.offsets[u + 1]; ++s) {
        W += p.weight[s];
        S += turbid::turbid_sample_exitance(p.weight[s], o.emissivity, p.p_sun[s], p.t_sunlit[s], p.t_shaded[s]);
    }
    p.instance_source[at] = turbid::turbid_owner_radiance(W, S);
}

VEXA_DEVICE void reduce_energy_status_item(const ReduceEnergyStatusParams& p, uint32_t i) {
    const uint32_t o = turbid_sample_owner(p.offsets, p.groups, i);
    if (!p.owners[o].active) return;
    // Changes are non-negative: the integer order of their bit patterns is the float order.
    uint32_t bits = 0;
    const float c = p.change[i];
    memcpy(&bits, &c, sizeof(bits));
    atomic_max_word(p.largest_change, bits);
    if (p.convergence[i] != 3u) atomic_clear_word(p.all_converged);
}

VEXA_DEVICE void solve_energy_balance_item(const DeviceEnergyBalanceRequest& r, uint32_t i) {
    const uint32_t o = turbid_sample_owner(r.offsets, r.groups, i);
    const EnergyBalanceOwnerRow& w = r.owners[o];
    const uint64_t n = r.n;
    const float* in = r.source_values;
    float* out = r.values;
    out[i] = in[i];
    out[kTurbidWeightArray * n + i] = in[kTurbidWeightArray * n + i];
    for (int side = 0; side < 2; ++side)
        for (uint32_t c = 0; c < 4; ++c) {
            const uint64_t a = turbid_field_array(c, side) * n + i;
            out[a] = in[a];
        }
    float* t[2] = {r.t_sunlit, r.t_shaded};
    const float lw = r.absorbed_longwave[i];
    if (!w.active) {
        for (int side = 0; side < 2; ++side) {
            out[turbid_field_array(6, side) * n + i] = t[side][i];
            out[turbid_field_array(4, side) * n + i] = lw;
            out[turbid_field_array(11, side) * n + i] = 0.0f;
            out[turbid_field_array(12, side) * n + i] = 0.0f;
            out[turbid_field_array(13, side) * n + i] = 0.0f;
        }
        r.convergence[i] = 3u;
        r.change[i] = 0.0f;
        return;
    }
    turbid::TurbidEnergySample e;
    e.temperature[0] = t[0][i];
    e.temperature[1] = t[1][i];
    const float sw[2] = {in[turbid_field_array(2, 0) * n + i], in[turbid_field_array(2, 1) * n + i]};
    const bool update = r.update != 0;
    turbid::solve_turbid_energy_sample(turbid::turbid_energy_sample_params(w, r.air_temperature, r.vapor_pressure,
                                                                           r.newton_max_iterations,
                                                                           r.newton_tolerance, r.damping),
                                       sw, lw, update, e);
    for (int side = 0; side < 2; ++side) {
        t[side][i] = e.temperature[side];
        out[turbid_field_array(6, side) * n + i] = e.temperature[side];
        out[turbid_field_array(4, side) * n + i] = lw;
        out[turbid_field_array(11, side) * n + i] = e.sensible[side];
        out[turbid_field_array(12, side) * n + i] = e.latent[side];
        out[turbid_field_array(13, side) * n + i] = e.emitted[side];
    }
    r.convergence[i] = turbid::turbid_energy_sample_converged(e, update, r.convergence_tolerance) ? 3u : 0u;
    r.change[i] = e.change;
}

}  // namespace

VEXA_KERNEL(seed_turbid_temperatures, SeedTemperatureParams, seed_turbid_temperatures_item)
VEXA_KERNEL(combine_turbid_longwave, CombineLongwaveParams, combine_turbid_longwave_item)
VEXA_KERNEL(reduce_energy_source, ReduceEnergySourceParams, reduce_energy_source_item)
VEXA_KERNEL(reduce_energy_status, ReduceEnergyStatusParams, reduce_energy_status_item)
VEXA_KERNEL(solve_energy_balance_samples, DeviceEnergyBalanceRequest, solve_energy_balance_item)

}  // namespace vexa::optix
