#pragma once
// Closures of the coupled processes (energy balance, dynamic photosynthesis): a damped fixed-point
// iteration around a radiation step and a relax step, then a finalize step. The measures and the view of
// one physiology step are shared by the closures of every back end.
#include <cstdint>
#include <limits>
#include <vector>

#include "physics/cpu_process_runners.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"

namespace vexa::physiology {

// Outcome of one convergence measurement. The CPU measures fill max_change and all_converged only.
struct ClosureMeasure {
    float max_change = 0.0f;
    bool all_converged = true;
    float second_change = 0.0f;
    float third_change = 0.0f;
    uint64_t diagnostics[3] = {0, 0, 0};
};

struct ClosureOutcome {
    std::vector<float> max_change_history, second_change_history, third_change_history;
    int32_t iterations = 0;
    float max_change = 0.0f, second_change = 0.0f, third_change = 0.0f;
    uint64_t diagnostics[3] = {0, 0, 0};
    bool converged = false;
};

constexpr float kNoClosureTolerance = std::numeric_limits<float>::infinity();

// Runs radiation(); m = relax() up to max_iterations times, stopping at the first m that has converged
// within all three tolerances; then finalize() (also when the iterations ran out).
template <class Radiation, class Relax, class Finalize>
ClosureOutcome iterate_closure(int32_t max_iterations, float tolerance, float second_tolerance,
                               float third_tolerance, Radiation&& radiation, Relax&& relax, Finalize&& finalize) {
    ClosureOutcome out;
    const size_t reserve = max_iterations > 0 ? static_cast<size_t>(max_iterations) : 0u;
    out.max_change_history.reserve(reserve);
    out.second_change_history.reserve(reserve);
    out.third_change_history.reserve(reserve);
    for (int32_t i = 1; i <= max_iterations; ++i) {
        radiation();
        const ClosureMeasure m = relax();
        out.iterations = i;
        out.max_change_history.push_back(m.max_change);
        out.second_change_history.push_back(m.second_change);
        out.third_change_history.push_back(m.third_change);
        out.max_change = m.max_change;
        out.second_change = m.second_change;
        out.third_change = m.third_change;
        for (int k = 0; k < 3; ++k) out.diagnostics[k] = m.diagnostics[k];
        if (m.all_converged && tolerance >= m.max_change && second_tolerance >= m.second_change &&
            third_tolerance >= m.third_change) {
            out.converged = true;
            break;
        }
    }
    finalize();
    return out;
}

// Largest |step temperature - previous| x scale over active elements, and whether every active element
// converged. Throws std::runtime_error when the step does not hold n elements.
ClosureMeasure measure_energy_closure_change(int64_t n, const uint8_t* active, float scale,
                                             const float* previous_temperature, const EnergyStepResult& step);
ClosureMeasure measure_physiology_closure_change(int64_t n, const uint8_t* active, float scale,
                                                 const float* previous_temperature,
                                                 const PhysiologySolveResult& step);

// What a dynamic closure holds for its physiology steps: the request and per-element copies of its
// microclimate scalars (vpd 0) and of its quantum yield (0 where the element is inactive or not fluorescent).
struct PhysiologyStepContext {
    const DynamicPhotosynthesisInputs* inputs = nullptr;
    int64_t n = 0;
    std::vector<float> co2, relative_humidity, vpd, pressure, wind, air_temperature, quantum_yield, vapor_pressure;
};

PhysiologyStepContext make_physiology_step_context(const DynamicPhotosynthesisInputs& inputs);

// A view of one physiology step over the arguments (n floats each), the context and the request;
// allocates nothing and is valid while they live.
PhysiologySolveInputs make_physiology_step_inputs(const PhysiologyStepContext& context, const float* apar,
                                                  const float* absorbed_shortwave, const float* temperature,
                                                  const float* absorbed_longwave, bool dynamic_energy_balance,
                                                  bool solve_leaf_temperature, bool read_back_outputs);

}  // namespace vexa::physiology
