#pragma once
// The lane-neutral part of a joint thermo-physiology solve: the element step (leaf energy balance of both sides of
// every dynamic element, coupled with photosynthesis for Farquhar elements) and the iteration that alternates a
// lane's longwave step with it until every element converged within the three tolerances. A lane gives the
// longwave step, which fills the result's absorbed_longwave from the current temperatures.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "physics/joint_element.hpp"
#include "physics/joint_records.hpp"

namespace vexa {

struct JointStepSummary {
    float max_temperature_change = 0, max_energy_residual = 0, max_physiology_change = 0;
    bool all_converged = true;
    uint64_t temperature_element = 0, energy_element = 0, physiology_element = 0;
};

// The request's per-element arrays and scalars as the element step reads them.
inline JointElementInputs joint_element_inputs(const JointThermoPhysiologyRequest& r) {
    JointElementInputs in;
    in.emissivity = r.emissivity.data();
    in.sidedness = r.sidedness.data();
    in.sensible_derivative = r.sensible_derivative.data();
    in.latent_coefficient = r.latent_coefficient.data();
    in.ground_heat = r.ground_heat.data();
    in.absorbed_shortwave_sunlit = r.absorbed_shortwave_sunlit.data();
    in.absorbed_shortwave_shaded = r.absorbed_shortwave_shaded.data();
    in.apar_sunlit = r.apar_sunlit.data();
    in.apar_shaded = r.apar_shaded.data();
    in.leaf_width = r.leaf_width.data();
    in.stomata_sides = r.stomata_sides.data();
    in.vcmax25 = r.vcmax25.data();
    in.jmax25 = r.jmax25.data();
    in.rd25 = r.rd25.data();
    in.ball_berry_slope = r.ball_berry_slope.data();
    in.ball_berry_intercept = r.ball_berry_intercept.data();
    in.quantum_yield = r.quantum_yield.data();
    in.air_temperature = r.air_temperature;
    in.co2 = r.co2;
    in.relative_humidity = r.relative_humidity;
    in.vapor_pressure = r.vapor_pressure;
    in.pressure = r.pressure;
    in.wind_speed = r.wind_speed;
    in.damping = r.damping;
    return in;
}

// The result's per-element vectors in slot order.
template <class Result>
inline auto joint_result_slots(Result& r) {
    return std::array<decltype(r.temperature.data()), kJointSlots>{r.temperature.data(),          r.an.data(),                   r.gs.data(),
            r.absorbed_longwave.data(),    r.net_radiation.data(),        r.sensible_heat.data(),
            r.latent_heat.data(),          r.sunlit_fraction.data(),      r.temperature_sunlit.data(),
            r.temperature_shaded.data(),   r.an_sunlit.data(),            r.an_shaded.data(),
            r.gs_sunlit.data(),            r.gs_shaded.data(),            r.net_radiation_sunlit.data(),
            r.net_radiation_shaded.data(), r.sensible_heat_sunlit.data(), r.sensible_heat_shaded.data(),
            r.latent_heat_sunlit.data(),   r.latent_heat_shaded.data()};
}

// The element step on the host: every dynamic element, the largest changes and the elements that hold them.
class JointElementStep {
public:
    JointElementStep(const JointThermoPhysiologyRequest& r, JointThermoPhysiologyResult& out)
        : req_(r), res_(out), in_(joint_element_inputs(r)) {}

    JointStepSummary operator()() {
        JointStepSummary S;
        const std::array<float*, kJointSlots> slot = joint_result_slots(res_);
        for (size_t i = 0; i < req_.elements.size(); ++i) {
            const JointElement& e = req_.elements[i];
            if (!e.dynamic) continue;
            const JointElementChange c = joint_element_step(in_, i, e.mode, slot.data(), true);
            S.max_temperature_change = joint_max(S.max_temperature_change, c.temperature_change);
            S.max_energy_residual = joint_max(S.max_energy_residual, c.energy_residual);
            S.max_physiology_change = joint_max(S.max_physiology_change, c.physiology_change);
            S.all_converged = S.all_converged && c.converged;
            if (S.max_temperature_change == c.temperature_change) S.temperature_element = e.stable_id;
            if (S.max_energy_residual == c.energy_residual) S.energy_element = e.stable_id;
            if (S.max_physiology_change == c.physiology_change) S.physiology_element = e.stable_id;
        }
        return S;
    }

private:
    const JointThermoPhysiologyRequest& req_;
    JointThermoPhysiologyResult& res_;
    JointElementInputs in_;
};

// Up to max_iterations of (longwave step, element step), recorded in the result's status; `step` returns the
// element step's summary (a lane may run it on a device), after_iteration(i) runs after each (the lanes count
// their dispatches there). Then one more longwave step for the final state.
template <class Longwave, class Step, class AfterIteration>
void iterate_joint_steps(const JointThermoPhysiologyRequest& req, JointThermoPhysiologyResult& res, Longwave&& longwave,
                         Step&& step, AfterIteration&& after_iteration) {
    JointSolveStatus& st = res.status;
    const int32_t N = req.max_iterations;
    st.temperature_change_history.reserve(static_cast<size_t>(std::max(N, 0)));
    st.energy_residual_history.reserve(static_cast<size_t>(std::max(N, 0)));
    st.physiology_change_history.reserve(static_cast<size_t>(std::max(N, 0)));
    for (int32_t i = 1; i <= N; ++i) {
        longwave();
        const JointStepSummary S = step();
        after_iteration(i);
        st.iterations = i;
        st.temperature_change_history.push_back(S.max_temperature_change);
        st.energy_residual_history.push_back(S.max_energy_residual);
        st.physiology_change_history.push_back(S.max_physiology_change);
        st.max_temperature_change = S.max_temperature_change;
        st.max_energy_residual = S.max_energy_residual;
        st.max_physiology_change = S.max_physiology_change;
        st.max_temperature_change_element = S.temperature_element;
        st.max_energy_residual_element = S.energy_element;
        st.max_physiology_change_element = S.physiology_element;
        // A NaN fails every comparison: it never converges.
        if (S.all_converged && S.max_temperature_change <= req.convergence_tolerance &&
            S.max_energy_residual <= req.energy_tolerance && S.max_physiology_change <= req.physiology_tolerance) {
            st.converged = true;
            break;
        }
    }
    longwave();
}

// The same with the element step on the host.
template <class Longwave, class AfterIteration>
void iterate_joint(const JointThermoPhysiologyRequest& req, JointThermoPhysiologyResult& res, Longwave&& longwave,
                   AfterIteration&& after_iteration) {
    JointElementStep step(req, res);
    iterate_joint_steps(req, res, longwave, [&] { return step(); }, after_iteration);
}

// The result arrays of a solve before its first step: the request's starting temperatures and sunlit fractions,
// every flux zero.
inline void init_joint_solve_arrays(const JointThermoPhysiologyRequest& request, JointThermoPhysiologyResult& res) {
    const size_t n = request.elements.size();
    res.sunlit_fraction = request.sunlit_fraction;
    res.temperature_sunlit = request.initial_temperature_sunlit;
    res.temperature_shaded = request.initial_temperature_shaded;
    res.temperature = request.initial_temperature;
    for (std::vector<float>* v : {&res.an, &res.gs, &res.an_sunlit, &res.an_shaded, &res.gs_sunlit, &res.gs_shaded,
                                  &res.absorbed_longwave, &res.net_radiation, &res.sensible_heat, &res.latent_heat,
                                  &res.net_radiation_sunlit, &res.net_radiation_shaded, &res.sensible_heat_sunlit,
                                  &res.sensible_heat_shaded, &res.latent_heat_sunlit, &res.latent_heat_shaded})
        v->assign(n, 0.0f);
    res.ground_heat = request.ground_heat;
}

}  // namespace vexa
