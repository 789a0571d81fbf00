#pragma once
// One leaf of a static-physiology TurbidState sample: the photosynthesis input of an owner row at the leaf's
// absorbed PAR and temperature. Every lane solves its leaves through this (the CPU on the host, the NVIDIA lane
// in a kernel), so they agree per sample.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::turbid {

// `Owner`: any record with the static-physiology owner fields. A non-fluorescent owner has no fluorescence yield.
template <class Owner>
VEXA_HD inline physiology::LeafPhotosynthesisOutput solve_turbid_leaf_photosynthesis(
    const Owner& o, float apar, float temperature, float co2, float relative_humidity, uint32_t max_iterations,
    float tolerance) {
    physiology::LeafPhotosynthesisInput p;
    p.apar = apar;
    p.temperature = temperature;
    p.co2 = co2;
    p.relative_humidity = relative_humidity;
    p.vcmax25 = o.vcmax25;
    p.jmax25 = o.jmax25;
    p.rd25 = o.rd25;
    p.ball_berry_slope = o.ball_berry_slope;
    p.ball_berry_intercept = o.ball_berry_intercept;
    p.quantum_yield = o.fluorescent ? o.quantum_yield : 0.0f;
    p.max_iterations = static_cast<int32_t>(max_iterations < 2147483647u ? max_iterations : 2147483647u);
    p.tolerance = tolerance;
    return physiology::solve_leaf_photosynthesis(p);
}

}  // namespace vexa::turbid
