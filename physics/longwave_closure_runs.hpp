/*
 * Iterates element temperatures and absorbed longwave radiation against each other until they
 * agree, then copies the settled state into a result. Both entry points validate the request,
 * match its element count to the scene, set the emissivities and hand the shared loop three
 * callables: a solving step, an evaluating step and a convergence measure. The loop owns the
 * temperature vector and must publish it to the lane before asking for longwave, because the lane
 * takes temperatures from the scene and not as an argument. Afterwards each entry point zeroes
 * inactive elements and withdraws the overall converged flag if an active element has not settled.
 */
#pragma once
// The coupled processes (leaf energy balance, photosynthesis coupled with it) of every back end: one element
// per scene primitive, solved by a damped fixed-point closure around the longwave radiation. The back end
// supplies a lane with the scene and device parts:
//
//   struct Lane {
//       int64_t n_primitives();
//       void set_emissivities(std::vector<float> values);
//       void publish(const std::vector<float>& temperature);             // the scene's primitive temperatures
//       void longwave(int32_t n_samples, float sky_lw_radiance, std::vector<float>& top, std::vector<float>& bot);
//       void shortwave(const EnergyBalanceProcessInputs&, std::vector<float>& top, std::vector<float>& bot);
//       EnergyStepResult energy_step(const std::vector<float>& temperature, const std::vector<float>& shortwave,
//                                    const std::vector<float>& longwave, bool solve);
//       PhysiologySolveResult physiology_step(const PhysiologySolveInputs&);
//   };
//
// Both processes write the request's emissivities into the scene and leave the closure temperatures there
// (also after a failure part-way).
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "physics/constants.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/process_closures.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"

namespace vexa::physiology {

namespace closure_detail {

// The pointer must cover n values; assign replaces whatever size and contents out had before.
template <class Out, class In>
void copy_into(Out& out, const In* data, int64_t n) {
    out.assign(data, data + n);
}

// The output takes the size of v, so loops that later index it up to n rely on v holding n
// elements.
template <class Out, class In>
void copy_vector(Out& out, const In& v) {
    out.assign(v.begin(), v.end());
}

// Longwave absorbed at the current temperatures, per side and in total.
struct LongwaveState {
    // For an element with sidedness of 1 or less, bottom is zero and total equals top.
    std::vector<float> top, bottom, total;
};

// Turns the flux arriving on each side into absorbed flux by multiplying with the emissivity. With
// emissivity 0.95, 400 on top and 300 below, a two-sided element absorbs 380 + 285 = 665, while a
// one-sided element absorbs 380.
template <class Lane>
void longwave_step(Lane& lane, int64_t n, int32_t n_samples, float sky_lw_radiance, const FloatView& emissivity,
                   const FloatView& sidedness, const std::vector<float>& temperature, LongwaveState& lw) {
    // Must come before lane.longwave, which would otherwise work from the temperatures published
    // last time.
    lane.publish(temperature);
    std::vector<float> top, bot;
    lane.longwave(n_samples, sky_lw_radiance, top, bot);
    // Both vectors are indexed up to n below, so a wrong length has to stop the run here.
    if (static_cast<int64_t>(top.size()) != n || static_cast<int64_t>(bot.size()) != n)
        throw std::runtime_error("native longwave result length does not match elements");
    lw.top.assign(static_cast<size_t>(n), 0.0f);
    lw.bottom.assign(static_cast<size_t>(n), 0.0f);
    lw.total.assign(static_cast<size_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        lw.top[k] = top[k] * emissivity[i];
        lw.bottom[k] = sidedness[i] > 1.0f ? bot[k] * emissivity[i] : 0.0f;
        lw.total[k] = lw.top[k] + lw.bottom[k];
    }
}

// Damped update of the active elements towards the solved temperatures; the largest change.
template <class Solved>
float damped_update(int64_t n, const uint8_t* active, float damping, const Solved& solved,
                    std::vector<float>& temperature) {
    // Stays 0 when no element is active, which the caller sees as no change at all.
    float largest = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        // Inactive elements keep their initial temperature for the whole run, yet remain in the
        // published vector.
        if (!active[i]) continue;
        const size_t k = static_cast<size_t>(i);
        const float old = temperature[k];
        const float updated = damping * solved[k] + (1.0f - damping) * old;
        temperature[k] = updated;
        // Measures the damped step, not the distance to the solved value: old 300, solved 304 and
        // damping 0.5 give 302 and a change of 2, not 4.
        const float d = std::fabs(updated - old);
        if (d > largest) largest = d;
    }
    return largest;
}

// Holds the request's raw pointers for active and initial_temperature and copies no arrays, so the
// request must outlive the run. The two pointers are expected to cover n elements.
struct ClosureControls {
    int64_t n = 0;
    const uint8_t* active = nullptr;
    const float* initial_temperature = nullptr;
    FloatView emissivity, sidedness;
    int32_t n_samples = 0, max_iterations = 0;
    float sky_lw_radiance = 0.0f, tolerance = 0.0f, damping = 0.0f;
};

// Both process inputs name their closure controls alike.
template <class Inputs>
ClosureControls closure_controls(const Inputs& in) {
    ClosureControls c;
    c.n = in.n_elements;
    c.active = in.active.data;
    c.initial_temperature = in.initial_temperature.data;
    c.emissivity = in.emissivity;
    c.sidedness = in.sidedness;
    c.n_samples = in.n_samples;
    c.max_iterations = in.max_iterations;
    c.sky_lw_radiance = in.sky_lw_radiance;
    c.tolerance = in.convergence_tolerance;
    c.damping = in.damping;
    return c;
}

template <class Step>
struct LongwaveClosure {
    std::vector<float> temperature;
    // Belongs to the temperatures of the latest radiation pass, so it lags behind temperature
    // between a damped update and the next pass.
    LongwaveState lw;
    // Flags of the latest solving step whose convergence was measured; they stay 0 until such a
    // step has run.
    std::vector<uint8_t> element_converged;
    Step stored;  // after the run: the evaluation at the final temperatures
    ClosureOutcome outcome;
    // Taken in finalize from a solving step at the final temperatures, not from the evaluating
    // step kept in stored.
    ClosureMeasure final_measure;
    bool converged = false;  // the final change below the tolerance and every active element converged
};

// Step is the per-element result (temperature and converged vectors); solve(temperature, longwave) runs a
// solving step, evaluate(...) an evaluating one, measure(step, temperature) gives the closure measure.
template <class Step, class Lane, class Solve, class Evaluate, class Measure>
LongwaveClosure<Step> run_longwave_closure(Lane& lane, const ClosureControls& c, Solve&& solve, Evaluate&& evaluate,
                                           Measure&& measure) {
    // The three lambdas below work on cl by reference: radiation refreshes cl.lw from
    // cl.temperature, relax moves cl.temperature, and finalize fills the fields that get reported.
    // iterate_closure receives them with the iteration limit and tolerance and drives the calls.
    const int64_t n = c.n;
    LongwaveClosure<Step> cl;
    cl.temperature.assign(c.initial_temperature, c.initial_temperature + n);
    for (auto* v : {&cl.lw.top, &cl.lw.bottom, &cl.lw.total}) v->assign(static_cast<size_t>(n), 0.0f);
    cl.element_converged.assign(static_cast<size_t>(n), 0);
    // The longwave step publishes again before each radiation pass; this early call puts the
    // starting temperatures into the scene even if the run stops before the first pass.
    lane.publish(cl.temperature);

    const auto radiation = [&] {
        longwave_step(lane, n, c.n_samples, c.sky_lw_radiance, c.emissivity, c.sidedness, cl.temperature, cl.lw);
    };
    // One relaxation pass. It solves with the current longwave and takes a damped step; only if
    // that step is small does it refresh the radiation and solve again to judge convergence. With
    // a tolerance of 0.01, a change of 0.5 returns at once as unconverged, while 0.004 goes on to
    // the second solve.
    const auto relax = [&]() -> ClosureMeasure {
        cl.stored = solve(cl.temperature, cl.lw);
        // Checked before damped_update, which indexes the solved temperatures up to n.
        if (static_cast<int64_t>(cl.stored.temperature.size()) != n ||
            static_cast<int64_t>(cl.stored.converged.size()) != n)
            throw std::runtime_error("native closure result length does not match elements");
        const float b = damped_update(n, c.active, c.damping, cl.stored.temperature, cl.temperature);
        lane.publish(cl.temperature);
        // The longwave in cl.lw still belongs to the temperatures before the update, so a large
        // step returns without testing the elements and leaves element_converged as it was.
        if (b >= c.tolerance) {
            ClosureMeasure m;
            m.max_change = b;
            m.all_converged = false;
            return m;
        }
        radiation();
        // This solve does not move the temperatures. It tests them against longwave computed from
        // those same temperatures, so a small damped step alone is not enough to report
        // convergence.
        cl.stored = solve(cl.temperature, cl.lw);
        const ClosureMeasure m = measure(cl.stored, cl.temperature.data());
        cl.element_converged.assign(cl.stored.converged.begin(), cl.stored.converged.end());
        return m;
    };
    // The order matters: radiation is refreshed at the final temperatures, a solving step then
    // supplies the measure and the element flags, and an evaluating step last fills stored with
    // the fluxes at exactly those temperatures. The temperatures themselves are not changed here.
    const auto finalize = [&] {
        radiation();
        const Step solved = solve(cl.temperature, cl.lw);
        cl.final_measure = measure(solved, cl.temperature.data());
        cl.element_converged.assign(solved.converged.begin(), solved.converged.end());
        cl.stored = evaluate(cl.temperature, cl.lw);
        if (static_cast<int64_t>(cl.stored.temperature.size()) != n)
            throw std::runtime_error("native closure diagnostic length does not match elements");
    };
    cl.outcome = iterate_closure(c.max_iterations, c.tolerance, kNoClosureTolerance, kNoClosureTolerance, radiation,
                                 relax, finalize);
    // The comparison is strict: a change equal to the tolerance counts as not converged, a
    // tolerance of 0 fails even at zero change, and a NaN change also gives false.
    cl.converged = c.tolerance > cl.final_measure.max_change && cl.final_measure.all_converged;
    return cl;
}

// Per-element arrays and scene primitives share one index, so the counts must be equal and not
// merely large enough.
template <class Lane>
void require_scene_elements(Lane& lane, int64_t n, const char* message) {
    if (lane.n_primitives() != n) throw std::invalid_argument(message);
}

}  // namespace closure_detail

template <class Lane>
void run_energy_balance_closure(Lane& lane, EnergyBalanceProcessResult& result, const EnergyBalanceProcessInputs& in,
                                NativeBackend backend, const char* executor) {
    using namespace closure_detail;
    // Both checks stand before produce_result, so a request with the wrong element count throws
    // before the result is reset or the scene's emissivities are overwritten.
    validate_energy_balance_process_inputs(in);
    const int64_t n = in.n_elements;
    require_scene_elements(lane, n, "energy balance element count must match the scene");
    produce_result(result, [&] {
        // Clears a reused result, so that no field of an earlier run survives into this one.
        result = EnergyBalanceProcessResult{};
        lane.set_emissivities(std::vector<float>(in.emissivity.data, in.emissivity.data + n));

        // Absorbed shortwave, once.
        std::vector<float> sw_top(static_cast<size_t>(n), 0.0f), sw_bottom(static_cast<size_t>(n), 0.0f),
            sw_total(static_cast<size_t>(n), 0.0f);
        // Precomputed values are taken as already absorbed, so no albedo is applied to them; the
        // other branch gets arriving flux from the lane and has to convert it.
        if (in.precomputed_shortwave) {
            sw_top.assign(in.absorbed_shortwave_top.data, in.absorbed_shortwave_top.data + n);
            sw_bottom.assign(in.absorbed_shortwave_bottom.data, in.absorbed_shortwave_bottom.data + n);
        } else {
            std::vector<float> top, bot;
            lane.shortwave(in, top, bot);
            if (static_cast<int64_t>(top.size()) != n || static_cast<int64_t>(bot.size()) != n)
                throw std::runtime_error("native shortwave result length does not match elements");
            for (int64_t i = 0; i < n; ++i) {
                const size_t k = static_cast<size_t>(i);
                // With an albedo of 0.2, 500 arriving on top becomes 400 absorbed; the same factor
                // serves both sides.
                const float absorbed = 1.0f - in.sw_albedo[i];
                sw_top[k] = absorbed * top[k];
                sw_bottom[k] = in.sidedness[i] > 1.0f ? absorbed * bot[k] : 0.0f;
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            // Needed for the precomputed branch, whose bottom values were copied without looking
            // at sidedness; without it a one-sided element would carry bottom flux into the total.
            if (in.sidedness[i] <= 1.0f) sw_bottom[k] = 0.0f;
            sw_total[k] = sw_top[k] + sw_bottom[k];
        }

        const uint8_t* active = in.active.data;
        const ClosureControls c = closure_controls(in);
        // Builds the solving or the evaluating callable. The flag is captured by value because the
        // outer parameter is gone once the inner lambda is returned; sw_total is captured by
        // reference and stays fixed through the loop.
        const auto energy_step = [&](bool solve) {
            return [&, solve](const std::vector<float>& temperature, const LongwaveState& lw) {
                return lane.energy_step(temperature, sw_total, lw.total, solve);
            };
        };
        const LongwaveClosure<EnergyStepResult> cl = run_longwave_closure<EnergyStepResult>(
            lane, c, energy_step(true), energy_step(false), [&](const EnergyStepResult& s, const float* t) {
                return measure_energy_closure_change(n, active, in.damping, t, s);
            });
        const EnergyStepResult& step = cl.stored;
        const LongwaveState& lw = cl.lw;

        EnergyBalanceProcessResult& r = result;
        copy_vector(r.history, cl.outcome.max_change_history);
        // Makes the last history entry agree with final_max_temperature_change: a history of 1.2,
        // 0.3 with a final measure of 0.28 becomes 1.2, 0.28. The guard is needed because back()
        // on an empty vector is undefined.
        if (!r.history.empty()) r.history.back() = cl.final_measure.max_change;
        r.iterations = cl.outcome.iterations;
        r.final_max_temperature_change = cl.final_measure.max_change;
        bool converged = cl.converged;

        // Reports the closure's damped temperatures, which the longwave and the fluxes were
        // computed from, not the temperature vector of the step.
        copy_vector(r.temperature, cl.temperature);
        copy_vector(r.absorbed_shortwave_top, sw_top);
        copy_vector(r.absorbed_shortwave_bottom, sw_bottom);
        copy_vector(r.absorbed_shortwave, sw_total);
        copy_vector(r.absorbed_longwave_top, lw.top);
        copy_vector(r.absorbed_longwave_bottom, lw.bottom);
        copy_vector(r.absorbed_longwave, lw.total);
        copy_vector(r.emitted_longwave, step.emitted_longwave);
        copy_vector(r.net_radiation, step.net_radiation);
        copy_vector(r.sensible_heat, step.sensible_heat);
        copy_vector(r.latent_heat, step.latent_heat);
        // Ground heat is an input handed through to the result; the loop below zeroes it for
        // inactive elements.
        copy_into(r.ground_heat, in.ground_heat.data, n);
        copy_into(r.active_mask, in.active.data, n);
        copy_vector(r.element_converged, cl.element_converged);
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            // Inactive elements lose their balance terms but keep temperature, absorbed radiation
            // and emitted longwave, and they do not affect the overall flag. A single unconverged
            // active element clears it.
            if (!active[i]) {
                r.net_radiation[k] = 0.0f;
                r.sensible_heat[k] = 0.0f;
                r.latent_heat[k] = 0.0f;
                r.ground_heat[k] = 0.0f;
                r.element_converged[k] = 0;
            } else if (!r.element_converged[k]) {
                converged = false;
            }
        }
        r.converged = converged;
        r.lane = make_lane(backend, NativeWorkflow::energy_balance_process, executor);
    });
}

// Shares the loop with the energy balance, but takes absorbed shortwave from the request and never
// asks the lane for it. If the request is conditional, two further evaluations for sunlit and
// shaded light follow the closure, and their blend replaces the closure's physiology outputs.
template <class Lane>
void run_dynamic_photosynthesis_closure(Lane& lane, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& in, NativeBackend backend,
                                        const char* executor) {
    using namespace closure_detail;
    validate_dynamic_photosynthesis_inputs(in);
    const int64_t n = in.n_elements;
    require_scene_elements(lane, n, "dynamic photosynthesis element count must match the scene");
    produce_result(result, [&] {
        result = DynamicPhotosynthesisResult{};
        lane.set_emissivities(std::vector<float>(in.emissivity.data, in.emissivity.data + n));
        // Built once from the request and reused by each physiology step, where only light,
        // temperature, longwave and the mode flags vary.
        const PhysiologyStepContext context = make_physiology_step_context(in);

        const uint8_t* active = in.active.data;
        const ClosureControls c = closure_controls(in);
        // One physiology step with the dynamic energy balance: solving (temperature solved, no read-back) or
        // evaluating (at the given temperatures, outputs read back).
        const auto physiology_step = [&](bool solve, const float* apar, const float* shortwave,
                                         const std::vector<float>& temperature, const LongwaveState& lw) {
            // Solving and read-back exclude each other here, so the outputs copied below depend on
            // finalize having ended with an evaluating step.
            return lane.physiology_step(make_physiology_step_inputs(context, apar, shortwave, temperature.data(),
                                                                    lw.total.data(), true, solve, !solve));
        };
        // Binds the request's overall light for the closure; the sunlit and shaded evaluations
        // call physiology_step directly with their own arrays.
        const auto coupled_step = [&](bool solve) {
            return [&, solve](const std::vector<float>& temperature, const LongwaveState& lw) {
                return physiology_step(solve, in.apar.data, in.absorbed_shortwave.data, temperature, lw);
            };
        };
        const LongwaveClosure<PhysiologySolveResult> cl = run_longwave_closure<PhysiologySolveResult>(
            lane, c, coupled_step(true), coupled_step(false), [&](const PhysiologySolveResult& s, const float* t) {
                return measure_physiology_closure_change(n, active, in.damping, t, s);
            });
        const PhysiologySolveResult& physiology = cl.stored;
        const std::vector<float>& temperature = cl.temperature;
        const LongwaveState& lw = cl.lw;

        DynamicPhotosynthesisResult& r = result;
        r.iterations = cl.outcome.iterations;
        r.final_max_temperature_change = cl.final_measure.max_change;
        bool converged = cl.converged;

        copy_vector(r.temperature, temperature);
        copy_vector(r.an, physiology.an);
        copy_vector(r.gs, physiology.gs);
        copy_vector(r.ci, physiology.ci);
        copy_vector(r.phi_f, physiology.phi_f);
        copy_into(r.apar, in.apar.data, n);
        copy_into(r.active_mask, in.active.data, n);
        copy_vector(r.element_converged, cl.element_converged);
        copy_vector(r.absorbed_longwave_top, lw.top);
        copy_vector(r.absorbed_longwave_bottom, lw.bottom);
        copy_vector(r.absorbed_longwave, lw.total);
        copy_vector(r.net_radiation, physiology.net_radiation);
        copy_vector(r.sensible_heat, physiology.sensible_heat);
        copy_vector(r.latent_heat, physiology.latent_heat);
        r.emitted_longwave.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            const float t = temperature[k];
            // Stefan-Boltzmann emission at the closure temperature, with sidedness as the number
            // of emitting sides: two sides, emissivity 0.95 and 300 K give about 873 W/m².
            // Inactive elements keep this value, as zero_inactive leaves it alone.
            r.emitted_longwave[k] = in.sidedness[i] * in.emissivity[i] * kStefanBoltzmann * t * t * t * t;
        }
        // Elements that do not photosynthesise report zero outputs, with or without the sunlit/shaded blend.
        const auto zero_inactive = [&] {
            for (int64_t i = 0; i < n; ++i) {
                if (active[i]) continue;
                const size_t k = static_cast<size_t>(i);
                r.an[k] = r.gs[k] = r.ci[k] = r.phi_f[k] = 0.0f;
                r.net_radiation[k] = r.sensible_heat[k] = r.latent_heat[k] = 0.0f;
                r.element_converged[k] = 0;
            }
        };
        zero_inactive();

        // Both evaluations use the temperatures and longwave already settled, so sunlit and shaded
        // parts differ in light only and the closure is not run again.
        if (in.conditional) {
            const PhysiologySolveResult sunlit =
                physiology_step(false, in.apar_sunlit.data, in.shortwave_sunlit.data, temperature, lw);
            const PhysiologySolveResult shaded =
                physiology_step(false, in.apar_shaded.data, in.shortwave_shaded.data, temperature, lw);
            copy_into(r.sunlit_fraction, in.sunlit_fraction.data, n);
            copy_into(r.apar_sunlit, in.apar_sunlit.data, n);
            copy_into(r.apar_shaded, in.apar_shaded.data, n);
            copy_vector(r.temperature_sunlit, sunlit.temperature);
            copy_vector(r.temperature_shaded, shaded.temperature);
            copy_vector(r.an_sunlit, sunlit.an);
            copy_vector(r.an_shaded, shaded.an);
            const auto blend = [&](ResultVector<float>& out, const ResultVector<float>& a,
                                   const ResultVector<float>& b) {
                for (int64_t i = 0; i < n; ++i) {
                    const size_t k = static_cast<size_t>(i);
                    // Weights by sunlit fraction: 0.3 with values 20 and 5 gives 6 + 3.5 = 9.5.
                    const float fs = in.sunlit_fraction[i];
                    out[k] = fs * a[k] + (1.0f - fs) * b[k];
                }
            };
            blend(r.an, sunlit.an, shaded.an);
            blend(r.gs, sunlit.gs, shaded.gs);
            blend(r.ci, sunlit.ci, shaded.ci);
            blend(r.phi_f, sunlit.phi_f, shaded.phi_f);
            blend(r.net_radiation, sunlit.net_radiation, shaded.net_radiation);
            blend(r.sensible_heat, sunlit.sensible_heat, shaded.sensible_heat);
            blend(r.latent_heat, sunlit.latent_heat, shaded.latent_heat);
            for (int64_t i = 0; i < n; ++i) {
                const size_t k = static_cast<size_t>(i);
                // An element keeps its flag only if both evaluations converged as well; this step
                // can clear a flag but never set one.
                if (active[i] && !(sunlit.converged[k] && shaded.converged[k])) r.element_converged[k] = 0;
            }
            // The blend wrote to each element, active or not, so the zeros set earlier have to be
            // restored.
            zero_inactive();
        }
        // Runs after the blend because the sunlit and shaded evaluations may have cleared further
        // flags.
        for (int64_t i = 0; i < n; ++i)
            if (active[i] && !r.element_converged[static_cast<size_t>(i)]) converged = false;
        r.converged = converged;
        r.lane = make_lane(backend, NativeWorkflow::photosynthesis_process_dynamic, executor);
    });
}

}  // namespace vexa::physiology
