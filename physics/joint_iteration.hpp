#pragma once
// The lane-neutral part of a joint thermo-physiology solve: the element step (leaf energy balance of both sides of
// every dynamic element, coupled with photosynthesis for Farquhar elements) and the iteration that alternates a
// lane's longwave step with it until every element converged within the three tolerances. A lane gives the
// longwave step, which fills the result's absorbed_longwave from the current temperatures.
#include <algorithm>
#include <cmath>
#include <vector>

#include "physics/joint_records.hpp"
#include "physics/leaf_models.hpp"

namespace vexa {

struct JointStepSummary {
    float max_temperature_change = 0, max_energy_residual = 0, max_physiology_change = 0;
    bool all_converged = true;
    uint64_t temperature_element = 0, energy_element = 0, physiology_element = 0;
};

// A NaN change is the largest: it never passes a tolerance, so a NaN never converges.
inline float joint_max(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }

class JointElementStep {
public:
    JointElementStep(const JointThermoPhysiologyRequest& r, JointThermoPhysiologyResult& out)
        : req_(r), res_(out), n_(r.elements.size()), prev_(4, std::vector<float>(n_, 0.0f)) {}

    JointStepSummary operator()() {
        JointStepSummary S;
        for (size_t i = 0; i < n_; ++i) {
            const JointElement& e = req_.elements[i];
            if (!e.dynamic) continue;
            const Side a = update_side(i, res_.temperature_sunlit[i], req_.absorbed_shortwave_sunlit[i],
                                       req_.apar_sunlit[i], prev_[0][i], prev_[1][i]);
            const Side b = update_side(i, res_.temperature_shaded[i], req_.absorbed_shortwave_shaded[i],
                                       req_.apar_shaded[i], prev_[2][i], prev_[3][i]);
            res_.temperature_sunlit[i] = a.temperature;
            res_.temperature_shaded[i] = b.temperature;
            res_.an_sunlit[i] = a.an;
            res_.an_shaded[i] = b.an;
            res_.gs_sunlit[i] = a.gs;
            res_.gs_shaded[i] = b.gs;
            res_.net_radiation_sunlit[i] = a.net_radiation;
            res_.net_radiation_shaded[i] = b.net_radiation;
            res_.sensible_heat_sunlit[i] = a.sensible_heat;
            res_.sensible_heat_shaded[i] = b.sensible_heat;
            res_.latent_heat_sunlit[i] = a.latent_heat;
            res_.latent_heat_shaded[i] = b.latent_heat;
            const float f = res_.sunlit_fraction[i];
            res_.temperature[i] = f * a.temperature + (1 - f) * b.temperature;
            res_.an[i] = f * a.an + (1 - f) * b.an;
            res_.gs[i] = f * a.gs + (1 - f) * b.gs;
            res_.net_radiation[i] = f * a.net_radiation + (1 - f) * b.net_radiation;
            res_.sensible_heat[i] = f * a.sensible_heat + (1 - f) * b.sensible_heat;
            res_.latent_heat[i] = f * a.latent_heat + (1 - f) * b.latent_heat;
            const float dT = joint_max(a.temperature_change, b.temperature_change);
            const float R = joint_max(a.energy_residual, b.energy_residual);
            const float Pc = joint_max(a.physiology_change, b.physiology_change);
            S.max_temperature_change = joint_max(S.max_temperature_change, dT);
            S.max_energy_residual = joint_max(S.max_energy_residual, R);
            S.max_physiology_change = joint_max(S.max_physiology_change, Pc);
            S.all_converged = S.all_converged && a.converged && b.converged;
            if (S.max_temperature_change == dT) S.temperature_element = e.stable_id;
            if (S.max_energy_residual == R) S.energy_element = e.stable_id;
            if (S.max_physiology_change == Pc) S.physiology_element = e.stable_id;
        }
        return S;
    }

private:
    struct Side {
        float temperature = 0, an = 0, gs = 0, net_radiation = 0, sensible_heat = 0, latent_heat = 0,
              temperature_change = 0, energy_residual = 0, physiology_change = 0;
        bool converged = false;
    };

    static float relative_difference(float a, float b) {
        return std::fabs(a - b) / std::max({1e-6f, std::fabs(a), std::fabs(b)});
    }

    Side update_side(size_t i, float T, float sw, float q, float& prev_an, float& prev_gs) {
        Side u;
        float Ts;
        if (req_.elements[i].mode == kJointFarquhar) {
            physiology::LeafPhotosynthesisInput p;
            p.apar = q;
            p.temperature = T;
            p.co2 = req_.co2;
            p.relative_humidity = req_.relative_humidity;
            p.vcmax25 = req_.vcmax25[i];
            p.jmax25 = req_.jmax25[i];
            p.rd25 = req_.rd25[i];
            p.ball_berry_slope = req_.ball_berry_slope[i];
            p.ball_berry_intercept = req_.ball_berry_intercept[i];
            p.quantum_yield = req_.quantum_yield[i];
            p.max_iterations = 20;
            p.tolerance = 0.01f;
            physiology::LeafMicroclimate m;
            m.absorbed_shortwave = sw;
            m.absorbed_longwave = res_.absorbed_longwave[i];
            m.air_temperature = req_.air_temperature;
            m.vapor_pressure = req_.vapor_pressure;
            m.pressure = req_.pressure;
            m.wind = req_.wind_speed;
            m.emissivity = req_.emissivity[i];
            m.sidedness = req_.sidedness[i];
            m.leaf_width = req_.leaf_width[i];
            m.stomata_sides = req_.stomata_sides[i];
            const physiology::CoupledLeafState c = physiology::solve_coupled_leaf(p, m);
            u.an = c.an;
            u.gs = c.gs;
            u.net_radiation = c.net_radiation;
            u.sensible_heat = c.sensible_heat;
            u.latent_heat = c.latent_heat;
            u.converged = c.converged != 0;
            Ts = c.temperature;
            u.physiology_change = joint_max(relative_difference(u.gs, prev_gs), relative_difference(u.an, prev_an));
            prev_an = u.an;
            prev_gs = u.gs;
        } else {
            const physiology::LeafEnergyBalanceOutput o =
                physiology::solve_fixed_energy_element(req_, static_cast<int64_t>(i), T, sw, res_.absorbed_longwave[i],
                                                       20, 0.01f);
            u.net_radiation = o.net_radiation;
            u.sensible_heat = o.sensible_heat;
            u.latent_heat = o.latent_heat;
            u.converged = o.converged;
            Ts = o.temperature;
        }
        u.temperature = T + req_.damping * (Ts - T);
        u.temperature_change = std::fabs(u.temperature - T);
        u.energy_residual = std::fabs(u.net_radiation - u.sensible_heat - u.latent_heat - req_.ground_heat[i]);
        return u;
    }

    const JointThermoPhysiologyRequest& req_;
    JointThermoPhysiologyResult& res_;
    size_t n_;
    std::vector<std::vector<float>> prev_;  // an and gs of the last step, sunlit then shaded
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
