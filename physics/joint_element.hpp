#pragma once
// The element step of a joint thermo-physiology solve for one element: the sunlit and the shaded leaf (energy
// balance, coupled with photosynthesis for Farquhar elements), damped towards the solved temperatures, and the
// element's largest changes. Plain pointers in, value slots out: the host step and the device kernel run this
// same code.
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/leaf_models.hpp"

namespace vexa {

// Value slots of an element (on the device slot k of element i is at k x n + i).
enum JointSlot : uint32_t {
    kJointSlotTemperature = 0,
    kJointSlotAn = 1,
    kJointSlotGs = 2,
    kJointSlotAbsorbedLongwave = 3,
    kJointSlotNetRadiation = 4,
    kJointSlotSensibleHeat = 5,
    kJointSlotLatentHeat = 6,
    kJointSlotSunlitFraction = 7,
    kJointSlotTemperatureSunlit = 8,
    kJointSlotTemperatureShaded = 9,
    kJointSlotAnSunlit = 10,  // then shaded at + 1, likewise below
    kJointSlotGsSunlit = 12,
    kJointSlotNetRadiationSunlit = 14,
    kJointSlotSensibleHeatSunlit = 16,
    kJointSlotLatentHeatSunlit = 18,
};
inline constexpr uint32_t kJointSlots = 20;

// Per-element inputs of the step (n entries each) and the run's scalars.
struct JointElementInputs {
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    const float* sensible_derivative = nullptr;
    const float* latent_coefficient = nullptr;
    const float* ground_heat = nullptr;
    const float* absorbed_shortwave_sunlit = nullptr;
    const float* absorbed_shortwave_shaded = nullptr;
    const float* apar_sunlit = nullptr;
    const float* apar_shaded = nullptr;
    const float* leaf_width = nullptr;
    const float* stomata_sides = nullptr;
    const float* vcmax25 = nullptr;
    const float* jmax25 = nullptr;
    const float* rd25 = nullptr;
    const float* ball_berry_slope = nullptr;
    const float* ball_berry_intercept = nullptr;
    const float* quantum_yield = nullptr;
    float air_temperature = 0, co2 = 0, relative_humidity = 0, vapor_pressure = 0, pressure = 0, wind_speed = 0,
          damping = 0;
};

// The largest changes of one element's step and whether both leaves converged.
struct JointElementChange {
    float temperature_change = 0, energy_residual = 0, physiology_change = 0;
    bool converged = true;
};

// A NaN change is the largest: it never passes a tolerance, so a NaN never converges.
VEXA_HD inline float joint_max(float a, float b) { return a != a || b != b ? NAN : (a < b ? b : a); }

struct JointSideUpdate {
    float temperature = 0, an = 0, gs = 0, net_radiation = 0, sensible_heat = 0, latent_heat = 0,
          temperature_change = 0, energy_residual = 0, physiology_change = 0;
    bool converged = false;
};

VEXA_HD inline float joint_relative_difference(float a, float b) {
    const float fa = fabsf(a), fb = fabsf(b);
    float m = 1e-6f;
    if (m < fa) m = fa;
    if (m < fb) m = fb;
    return fabsf(a - b) / m;
}

// One leaf from temperature T with shortwave sw, APAR q and absorbed longwave lw; the previous step's an and gs
// give the physiology change. Without `update` the temperature stays (fluxes at the solved temperature).
VEXA_HD inline JointSideUpdate joint_update_side(const JointElementInputs& in, uint64_t i, uint8_t mode, float T,
                                                 float sw, float q, float lw, float prev_an, float prev_gs,
                                                 bool update) {
    JointSideUpdate u;
    float Ts;
    if (mode == 3) {  // Farquhar
        physiology::LeafPhotosynthesisInput p;
        p.apar = q;
        p.temperature = T;
        p.co2 = in.co2;
        p.relative_humidity = in.relative_humidity;
        p.vcmax25 = in.vcmax25[i];
        p.jmax25 = in.jmax25[i];
        p.rd25 = in.rd25[i];
        p.ball_berry_slope = in.ball_berry_slope[i];
        p.ball_berry_intercept = in.ball_berry_intercept[i];
        p.quantum_yield = in.quantum_yield[i];
        p.max_iterations = 20;
        p.tolerance = 0.01f;
        physiology::LeafMicroclimate m;
        m.absorbed_shortwave = sw;
        m.absorbed_longwave = lw;
        m.air_temperature = in.air_temperature;
        m.vapor_pressure = in.vapor_pressure;
        m.pressure = in.pressure;
        m.wind = in.wind_speed;
        m.emissivity = in.emissivity[i];
        m.sidedness = in.sidedness[i];
        m.leaf_width = in.leaf_width[i];
        m.stomata_sides = in.stomata_sides[i];
        const physiology::CoupledLeafState c = physiology::solve_coupled_leaf(p, m);
        u.an = c.an;
        u.gs = c.gs;
        u.net_radiation = c.net_radiation;
        u.sensible_heat = c.sensible_heat;
        u.latent_heat = c.latent_heat;
        u.converged = c.converged != 0;
        Ts = c.temperature;
        u.physiology_change =
            joint_max(joint_relative_difference(u.gs, prev_gs), joint_relative_difference(u.an, prev_an));
    } else {
        const physiology::LeafEnergyBalanceOutput o =
            physiology::solve_fixed_energy_element(in, static_cast<int64_t>(i), T, sw, lw, 20, 0.01f);
        u.net_radiation = o.net_radiation;
        u.sensible_heat = o.sensible_heat;
        u.latent_heat = o.latent_heat;
        u.converged = o.converged;
        Ts = o.temperature;
    }
    u.temperature = update ? T + in.damping * (Ts - T) : T;
    u.temperature_change = fabsf(u.temperature - T);
    u.energy_residual = fabsf(u.net_radiation - u.sensible_heat - u.latent_heat - in.ground_heat[i]);
    return u;
}

// The step of dynamic element i: both leaves from slots 8/9 (temperatures), 10-13 (the last an and gs) and 3
// (absorbed longwave); the leaves into slots 8-19, their sunlit-fraction blends into slots 0-2 and 4-6.
// slot[k] points at slot k's first element.
VEXA_HD inline JointElementChange joint_element_step(const JointElementInputs& in, uint64_t i, uint8_t mode,
                                                     float* const* slot, bool update) {
    const float lw = slot[kJointSlotAbsorbedLongwave][i];
    const JointSideUpdate a =
        joint_update_side(in, i, mode, slot[kJointSlotTemperatureSunlit][i], in.absorbed_shortwave_sunlit[i],
                          in.apar_sunlit[i], lw, slot[kJointSlotAnSunlit][i], slot[kJointSlotGsSunlit][i], update);
    const JointSideUpdate b = joint_update_side(in, i, mode, slot[kJointSlotTemperatureShaded][i],
                                                in.absorbed_shortwave_shaded[i], in.apar_shaded[i], lw,
                                                slot[kJointSlotAnSunlit + 1][i], slot[kJointSlotGsSunlit + 1][i], update);
    slot[kJointSlotTemperatureSunlit][i] = a.temperature;
    slot[kJointSlotTemperatureShaded][i] = b.temperature;
    slot[kJointSlotAnSunlit][i] = a.an;
    slot[kJointSlotAnSunlit + 1][i] = b.an;
    slot[kJointSlotGsSunlit][i] = a.gs;
    slot[kJointSlotGsSunlit + 1][i] = b.gs;
    slot[kJointSlotNetRadiationSunlit][i] = a.net_radiation;
    slot[kJointSlotNetRadiationSunlit + 1][i] = b.net_radiation;
    slot[kJointSlotSensibleHeatSunlit][i] = a.sensible_heat;
    slot[kJointSlotSensibleHeatSunlit + 1][i] = b.sensible_heat;
    slot[kJointSlotLatentHeatSunlit][i] = a.latent_heat;
    slot[kJointSlotLatentHeatSunlit + 1][i] = b.latent_heat;
    const float f = slot[kJointSlotSunlitFraction][i];
    slot[kJointSlotTemperature][i] = f * a.temperature + (1 - f) * b.temperature;
    slot[kJointSlotAn][i] = f * a.an + (1 - f) * b.an;
    slot[kJointSlotGs][i] = f * a.gs + (1 - f) * b.gs;
    slot[kJointSlotNetRadiation][i] = f * a.net_radiation + (1 - f) * b.net_radiation;
    slot[kJointSlotSensibleHeat][i] = f * a.sensible_heat + (1 - f) * b.sensible_heat;
    slot[kJointSlotLatentHeat][i] = f * a.latent_heat + (1 - f) * b.latent_heat;
    JointElementChange c;
    c.temperature_change = joint_max(a.temperature_change, b.temperature_change);
    c.energy_residual = joint_max(a.energy_residual, b.energy_residual);
    c.physiology_change = joint_max(a.physiology_change, b.physiology_change);
    c.converged = a.converged && b.converged;
    return c;
}

}  // namespace vexa
