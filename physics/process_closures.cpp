/*
 * Measures how far leaf temperatures moved in one pass of a coupled solve, and assembles the
 * inputs for the physiology solver. A context is built once from the photosynthesis inputs,
 * spreading scalar air conditions into per-element arrays. Each step then wraps those arrays, the
 * caller's current fields and the plant parameters in non-owning views. After a solve, the measure
 * functions compare the returned temperatures with the previous ones, so a caller can judge
 * closure.
 */
#include "physics/process_closures.hpp"

#include <cmath>
#include <stdexcept>

namespace vexa::physiology {

namespace {

// Shared by both public measures, whose result types differ only in their container types here.
// Inactive elements affect neither the maximum nor the convergence flag.
template <class TempVec, class FlagVec>
ClosureMeasure measure_change(int64_t n, const uint8_t* active, float scale, const float* previous,
                              const TempVec& temperature, const FlagVec& converged) {
    // Checked before the loop because both vectors are indexed up to n; the raw pointers carry no
    // length and must cover n elements themselves.
    if (static_cast<int64_t>(temperature.size()) != n || static_cast<int64_t>(converged.size()) != n)
        throw std::runtime_error("native closure result length does not match elements");
    ClosureMeasure m;
    for (int64_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        // With scale 0.5, a move from 300 to 302 counts as a change of 1.
        const float d = std::fabs(temperature[static_cast<size_t>(i)] - previous[i]) * scale;
        if (d > m.max_change) m.max_change = d;
        if (!converged[static_cast<size_t>(i)]) m.all_converged = false;
    }
    return m;
}

}  // namespace

ClosureMeasure measure_energy_closure_change(int64_t n, const uint8_t* active, float scale,
                                             const float* previous_temperature, const EnergyStepResult& step) {
    return measure_change(n, active, scale, previous_temperature, step.temperature, step.converged);
}

ClosureMeasure measure_physiology_closure_change(int64_t n, const uint8_t* active, float scale,
                                                 const float* previous_temperature,
                                                 const PhysiologySolveResult& step) {
    return measure_change(n, active, scale, previous_temperature, step.temperature, step.converged);
}

PhysiologyStepContext make_physiology_step_context(const DynamicPhotosynthesisInputs& in) {
    PhysiologyStepContext c;
    // Only the address is kept, so the inputs must outlive the context and every step built from
    // it.
    c.inputs = &in;
    c.n = in.n_elements;
    // A negative count becomes zero here, since casting it directly would ask for an enormous
    // allocation.
    const size_t n = static_cast<size_t>(in.n_elements > 0 ? in.n_elements : 0);
    c.co2.assign(n, in.co2);
    c.relative_humidity.assign(n, in.relative_humidity);
    c.vpd.assign(n, 0.0f);
    c.pressure.assign(n, in.pressure);
    c.wind.assign(n, in.wind);
    c.air_temperature.assign(n, in.air_temperature);
    c.vapor_pressure.assign(n, in.vapor_pressure);
    // Elements that are inactive or not fluorescent keep a zero yield, and their source entry is
    // not read.
    c.quantum_yield.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i)
        if (in.active[i] && in.fluorescent[i]) c.quantum_yield[i] = in.quantum_yield[i];
    return c;
}

// The result borrows all its arrays, so the context and the caller's buffers must stay alive and
// unresized while it is in use.
PhysiologySolveInputs make_physiology_step_inputs(const PhysiologyStepContext& c, const float* apar,
                                                  const float* absorbed_shortwave, const float* temperature,
                                                  const float* absorbed_longwave, bool dynamic_energy_balance,
                                                  bool solve_leaf_temperature, bool read_back_outputs) {
    const DynamicPhotosynthesisInputs& in = *c.inputs;
    const uint64_t n = static_cast<uint64_t>(c.n);
    const auto own = [n](const std::vector<float>& v) { return FloatView{v.data(), n}; };
    const auto arg = [n](const float* p) { return FloatView{p, n}; };
    // Keeps only the pointer and sets the length to n, whatever length the source view had.
    const auto req = [n](const FloatView& v) { return FloatView{v.data, n}; };
    PhysiologySolveInputs s;
    s.n_elements = in.n_elements;
    s.n_bands = 1;
    s.apar = arg(apar);
    s.temperature = arg(temperature);
    s.co2 = own(c.co2);
    s.relative_humidity = own(c.relative_humidity);
    s.vpd = own(c.vpd);
    s.pressure = own(c.pressure);
    s.wind = own(c.wind);
    s.quantum_yield = own(c.quantum_yield);
    s.vcmax25 = req(in.vcmax25);
    s.jmax25 = req(in.jmax25);
    s.rd25 = req(in.rd25);
    s.ball_berry_slope = req(in.ball_berry_slope);
    s.ball_berry_intercept = req(in.ball_berry_intercept);
    s.dynamic_energy_balance = dynamic_energy_balance;
    s.solve_leaf_temperature = solve_leaf_temperature;
    s.read_back_outputs = read_back_outputs;
    s.max_iterations = in.physiology_max_iterations;
    s.tolerance = in.physiology_tolerance;
    // Without the energy balance these views keep their defaults and the two absorbed-radiation
    // pointers go unused.
    if (dynamic_energy_balance) {
        s.absorbed_shortwave = arg(absorbed_shortwave);
        s.absorbed_longwave = arg(absorbed_longwave);
        s.air_temperature = own(c.air_temperature);
        s.vapor_pressure = own(c.vapor_pressure);
        s.emissivity = req(in.emissivity);
        s.sidedness = req(in.sidedness);
        s.leaf_width = req(in.leaf_width);
        s.stomata_sides = req(in.stomata_sides);
    }
    return s;
}

}  // namespace vexa::physiology
