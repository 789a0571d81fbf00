#pragma once
// One leaf-area sample of the Turbid energy balance (a damped Newton step of the sunlit and of the shaded leaf)
// and the outer iteration that alternates it with the longwave exchange. Every lane runs its samples through
// these (the CPU on the host, the NVIDIA lane in a kernel), so they agree per sample.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::turbid {

struct TurbidEnergySampleParams {
    float air_temperature, vapor_pressure, emissivity, sidedness, sensible_derivative, latent_coefficient,
        ground_heat;
    int32_t newton_max_iterations;
    float newton_tolerance, damping;
};

struct TurbidEnergySample {
    float temperature[2];  // sunlit, shaded: in as the start, out as the (damped) result
    float sensible[2], latent[2], emitted[2];
    float change;  // largest temperature move of the two leaves
    bool newton_converged;
};

// The sample parameters of an owner row (any record with the energy-balance owner fields).
template <class Owner>
VEXA_HD inline TurbidEnergySampleParams turbid_energy_sample_params(const Owner& o, float air_temperature,
                                                                   float vapor_pressure, int32_t newton_max_iterations,
                                                                   float newton_tolerance, float damping) {
    return TurbidEnergySampleParams{air_temperature, vapor_pressure, o.emissivity, o.sidedness,
                                    o.sensible_derivative, o.latent_coefficient, o.ground_heat,
                                    newton_max_iterations, newton_tolerance, damping};
}

constexpr float kTurbidInvPi = 0.31830987334251404f;
constexpr float kTurbidSigmaSB = 5.670374419e-8f;

// A sample's leaf-area weighted thermal exitance term of its owner's mean (f64 sums over the owner's samples).
VEXA_HD inline double turbid_sample_exitance(float weight, float emissivity, float p_sun, float t_sunlit,
                                             float t_shaded) {
    const double w = weight, p = p_sun, ts = t_sunlit, th = t_shaded;
    return w * emissivity * kTurbidSigmaSB * (p * ts * ts * ts * ts + (1.0 - p) * th * th * th * th);
}

// The owner's mean thermal radiance from the sums of weights W and of exitance terms S (0 for no weight).
VEXA_HD inline float turbid_owner_radiance(double W, double S) {
    return W > 0.0 ? static_cast<float>(S / W) * kTurbidInvPi : 0.0f;
}

// The radiance every scene instance starts from: an emissivity-0.98 body at the air temperature.
VEXA_HD inline float turbid_air_instance_radiance(float air) {
    return 5.55696693062e-8f * air * air * air * air * kTurbidInvPi;
}

// With `update` the temperatures move by the damped Newton result; without it they stay and only the fluxes and
// the Newton convergence at them are evaluated.
VEXA_HD inline void solve_turbid_energy_sample(const TurbidEnergySampleParams& c, const float sw[2],
                                               float absorbed_lw, bool update, TurbidEnergySample& s) {
    bool converged = true;
    float change = 0.0f;
    for (int side = 0; side < 2; ++side) {
        physiology::LeafEnergyBalanceInput in;
        in.temperature = s.temperature[side];
        in.absorbed_shortwave = sw[side];
        in.absorbed_longwave = absorbed_lw;
        in.air_temperature = c.air_temperature;
        in.vapor_pressure = c.vapor_pressure;
        in.emissivity = c.emissivity;
        in.sidedness = c.sidedness;
        in.sensible_coefficient = c.sensible_derivative;
        in.latent_coefficient = c.latent_coefficient;
        in.ground_heat = c.ground_heat;
        in.max_iterations = c.newton_max_iterations;
        in.tolerance = c.newton_tolerance;
        const physiology::LeafEnergyBalanceOutput out = physiology::solve_leaf_energy_balance(in);
        converged = converged && out.converged;
        if (update) {
            const float T = s.temperature[side];
            const float next = (1.0f - c.damping) * T + c.damping * out.temperature;
            const float d = fabsf(next - T);
            change = d > change ? d : change;
            s.temperature[side] = next;
        }
    }
    for (int side = 0; side < 2; ++side) {
        const float T = s.temperature[side];
        s.emitted[side] = c.sidedness * c.emissivity * physiology::kSigma * T * T * T * T;
        s.sensible[side] = (T - c.air_temperature) * c.sensible_derivative;
        s.latent[side] = (physiology::saturation_vapor_pressure(T) - c.vapor_pressure) * c.latent_coefficient;
    }
    s.change = change;
    s.newton_converged = converged;
}

// A sample's convergence: both Newton solves converged and, when the temperatures moved, by less than the tolerance.
VEXA_HD inline bool turbid_energy_sample_converged(const TurbidEnergySample& s, bool update, float tolerance) {
    return s.newton_converged && (!update || s.change < tolerance);
}

// The outer iteration: up to max_iterations passes of longwave exchange then solve, stopping early when every
// sample converged and the largest move is within the tolerance; then one more longwave exchange and a solve,
// with the update when `final_update` (the NVIDIA lane) and otherwise an evaluation at the final temperatures.
// `solve(update, largest, all)`. Returns whether it stopped early.
template <class Longwave, class Solve>
bool run_turbid_energy_passes(uint32_t max_iterations, float tolerance, bool final_update, Longwave&& longwave,
                              Solve&& solve) {
    bool converged = false;
    for (uint32_t it = 0; it < max_iterations; ++it) {
        longwave();
        double largest = 0.0;
        bool all = true;
        solve(true, largest, all);
        if (all && largest <= tolerance) {
            converged = true;
            break;
        }
    }
    longwave();
    double largest = 0.0;
    bool all = true;
    solve(final_update, largest, all);
    return converged;
}

}  // namespace vexa::turbid
