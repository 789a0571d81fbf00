#include "cpu/energy_balance_closures.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/energy_balance_radiation.hpp"
#include "physics/constants.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/process_closures.hpp"

namespace vexa::embree {

using physiology::ClosureMeasure;
using physiology::ClosureOutcome;
using physiology::EnergyStepResult;
using physiology::iterate_closure;
using physiology::kNoClosureTolerance;

namespace {

constexpr int32_t kClosureMaxDepth = 8;

// The per-element steps alternate with the radiation's worker threads. Waking an OpenMP team for a few
// elements costs more than the work, and its threads keep spinning while the radiation workers start, so
// small element counts run their steps on the calling thread.
int element_step_threads(int64_t n) { return n < 256 ? 1 : 0; }


template <class Out, class In>
void copy_into(Out& out, const In* data, int64_t n) {
    out.assign(data, data + n);
}

template <class Out, class In>
void copy_vector(Out& out, const In& v) {
    out.assign(v.begin(), v.end());
}

// Longwave absorbed at the current temperatures: the temperatures go into the scene, the single-band
// longwave run gives the incident irradiance of both sides, the emissivity makes it absorbed.
struct LongwaveState {
    std::vector<float> top, bottom, total;
};

void longwave_step(EmbreeSceneManager& scene, int64_t n, int32_t n_samples, float sky_lw_radiance,
                   const FloatView& emissivity, const FloatView& sidedness, const std::vector<float>& temperature,
                   LongwaveState& lw) {
    scene.set_primitive_temperatures(temperature);
    EnergyBalanceRadiationResult r;
    const SceneRunScope run(scene.run_guard());
    energy_balance_radiation_cpu(r, scene, n_samples, kClosureMaxDepth, kLongwaveBand, FloatSpan{}, FloatSpan{},
                                 sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, FloatSpan{}, FloatSpan{}, FloatSpan{},
                                 FloatSpan{}, 0);
    if (static_cast<int64_t>(r.top.size()) != n || static_cast<int64_t>(r.bot.size()) != n)
        throw std::runtime_error("native longwave result length does not match elements");
    lw.top.assign(static_cast<size_t>(n), 0.0f);
    lw.bottom.assign(static_cast<size_t>(n), 0.0f);
    lw.total.assign(static_cast<size_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        lw.top[k] = r.top[k] * emissivity[i];
        lw.bottom[k] = sidedness[i] > 1.0f ? r.bot[k] * emissivity[i] : 0.0f;
        lw.total[k] = lw.top[k] + lw.bottom[k];
    }
}

// Damped update of the active elements towards the solved temperatures; the largest change.
template <class Solved>
float damped_update(int64_t n, const uint8_t* active, float damping, const Solved& solved,
                    std::vector<float>& temperature) {
    float largest = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        const size_t k = static_cast<size_t>(i);
        const float old = temperature[k];
        const float updated = damping * solved[k] + (1.0f - damping) * old;
        temperature[k] = updated;
        const float d = std::fabs(updated - old);
        if (d > largest) largest = d;
    }
    return largest;
}

// The damped fixed-point closure around the longwave radiation shared by both processes. Step is the
// per-element result (temperature and converged vectors); solve(temperature, longwave) runs a solving step,
// evaluate(...) an evaluating one, measure(step, temperature) gives the closure measure of a solving step.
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
    LongwaveState lw;
    std::vector<uint8_t> element_converged;
    Step stored;  // after the run: the evaluation at the final temperatures
    ClosureOutcome outcome;
    ClosureMeasure final_measure;
    bool converged = false;  // the final change below the tolerance and every active element converged
};

template <class Step, class Solve, class Evaluate, class Measure>
LongwaveClosure<Step> run_longwave_closure(EmbreeSceneManager& scene, const ClosureControls& c, Solve&& solve,
                                           Evaluate&& evaluate, Measure&& measure) {
    const int64_t n = c.n;
    LongwaveClosure<Step> cl;
    cl.temperature.assign(c.initial_temperature, c.initial_temperature + n);
    for (auto* v : {&cl.lw.top, &cl.lw.bottom, &cl.lw.total}) v->assign(static_cast<size_t>(n), 0.0f);
    cl.element_converged.assign(static_cast<size_t>(n), 0);
    scene.set_primitive_temperatures(cl.temperature);

    const auto radiation = [&] {
        longwave_step(scene, n, c.n_samples, c.sky_lw_radiance, c.emissivity, c.sidedness, cl.temperature, cl.lw);
    };
    const auto relax = [&]() -> ClosureMeasure {
        cl.stored = solve(cl.temperature, cl.lw);
        if (static_cast<int64_t>(cl.stored.temperature.size()) != n ||
            static_cast<int64_t>(cl.stored.converged.size()) != n)
            throw std::runtime_error("native closure result length does not match elements");
        const float b = damped_update(n, c.active, c.damping, cl.stored.temperature, cl.temperature);
        scene.set_primitive_temperatures(cl.temperature);
        if (b >= c.tolerance) {
            ClosureMeasure m;
            m.max_change = b;
            m.all_converged = false;
            return m;
        }
        radiation();
        cl.stored = solve(cl.temperature, cl.lw);
        const ClosureMeasure m = measure(cl.stored, cl.temperature.data());
        cl.element_converged.assign(cl.stored.converged.begin(), cl.stored.converged.end());
        return m;
    };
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
    cl.converged = c.tolerance > cl.final_measure.max_change && cl.final_measure.all_converged;
    return cl;
}

void require_scene_elements(const EmbreeSceneManager& scene, int64_t n, const char* message) {
    if (scene.n_primitives() != n) throw std::invalid_argument(message);
}

}  // namespace

void run_energy_balance_closure(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& in, NativeBackend backend,
                                const char* executor) {
    validate_energy_balance_process_inputs(in);
    const int64_t n = in.n_elements;
    require_scene_elements(scene, n, "energy balance element count must match the scene");
    produce_result(result, [&] {
        result = EnergyBalanceProcessResult{};
        scene.set_primitive_emissivities(std::vector<float>(in.emissivity.data, in.emissivity.data + n));

        // Absorbed shortwave, once.
        std::vector<float> sw_top(static_cast<size_t>(n), 0.0f), sw_bottom(static_cast<size_t>(n), 0.0f),
            sw_total(static_cast<size_t>(n), 0.0f);
        if (in.precomputed_shortwave) {
            sw_top.assign(in.absorbed_shortwave_top.data, in.absorbed_shortwave_top.data + n);
            sw_bottom.assign(in.absorbed_shortwave_bottom.data, in.absorbed_shortwave_bottom.data + n);
        } else {
            EnergyBalanceRadiationResult r;
            const float sun = in.sw_direct, sky = in.sw_diffuse_radiance;
            const SceneRunScope run(scene.run_guard());
            energy_balance_radiation_cpu(r, scene, in.n_samples, kClosureMaxDepth, kShortwaveBand, FloatSpan{&sun, 1},
                                         FloatSpan{&sky, 1}, 0.0f, in.sun_dir_x, in.sun_dir_y, in.sun_dir_z, true,
                                         FloatSpan{in.sw_albedo.data, static_cast<size_t>(n)}, FloatSpan{},
                                         FloatSpan{}, FloatSpan{}, 0);
            if (static_cast<int64_t>(r.top.size()) != n || static_cast<int64_t>(r.bot.size()) != n)
                throw std::runtime_error("native shortwave result length does not match elements");
            for (int64_t i = 0; i < n; ++i) {
                const size_t k = static_cast<size_t>(i);
                const float absorbed = 1.0f - in.sw_albedo[i];
                sw_top[k] = absorbed * r.top[k];
                sw_bottom[k] = in.sidedness[i] > 1.0f ? absorbed * r.bot[k] : 0.0f;
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (in.sidedness[i] <= 1.0f) sw_bottom[k] = 0.0f;
            sw_total[k] = sw_top[k] + sw_bottom[k];
        }

        const uint8_t* active = in.active.data;
        const ClosureControls c = closure_controls(in);
        const auto energy_step = [&](bool solve) {
            return [&, solve](const std::vector<float>& temperature, const LongwaveState& lw) {
                EnergyStepResult s;
                physiology::solve_energy_step_cpu(in, s, temperature, sw_total, lw.total, solve,
                                                  element_step_threads(n));
                return s;
            };
        };
        const LongwaveClosure<EnergyStepResult> cl = run_longwave_closure<EnergyStepResult>(
            scene, c, energy_step(true), energy_step(false), [&](const EnergyStepResult& s, const float* t) {
                return physiology::measure_energy_closure_change(n, active, in.damping, t, s);
            });
        const EnergyStepResult& step = cl.stored;
        const LongwaveState& lw = cl.lw;

        EnergyBalanceProcessResult& r = result;
        copy_vector(r.history, cl.outcome.max_change_history);
        if (!r.history.empty()) r.history.back() = cl.final_measure.max_change;
        r.iterations = cl.outcome.iterations;
        r.final_max_temperature_change = cl.final_measure.max_change;
        bool converged = cl.converged;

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
        copy_into(r.ground_heat, in.ground_heat.data, n);
        copy_into(r.active_mask, in.active.data, n);
        copy_vector(r.element_converged, cl.element_converged);
        for (int64_t i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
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

void energy_balance_process_cpu(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& inputs) {
    run_energy_balance_closure(scene, result, inputs, NativeBackend::embree, "embree.cpu.energy_balance_process");
}

void run_dynamic_photosynthesis_closure(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& in, NativeBackend backend,
                                        const char* executor) {
    validate_dynamic_photosynthesis_inputs(in);
    const int64_t n = in.n_elements;
    require_scene_elements(scene, n, "dynamic photosynthesis element count must match the scene");
    produce_result(result, [&] {
        result = DynamicPhotosynthesisResult{};
        scene.set_primitive_emissivities(std::vector<float>(in.emissivity.data, in.emissivity.data + n));
        const physiology::PhysiologyStepContext context = physiology::make_physiology_step_context(in);

        const uint8_t* active = in.active.data;
        const ClosureControls c = closure_controls(in);
        // One physiology step with the dynamic energy balance: solving (temperature solved, no read-back) or
        // evaluating (at the given temperatures, outputs read back).
        const auto physiology_step = [&](bool solve, const float* apar, const float* shortwave,
                                         const std::vector<float>& temperature, const LongwaveState& lw) {
            PhysiologySolveResult s;
            const PhysiologySolveInputs step_in = physiology::make_physiology_step_inputs(
                context, apar, shortwave, temperature.data(), lw.total.data(), true, solve, !solve);
            physiology::physiology_solver_cpu(scene, s, step_in, element_step_threads(n));
            return s;
        };
        const auto coupled_step = [&](bool solve) {
            return [&, solve](const std::vector<float>& temperature, const LongwaveState& lw) {
                return physiology_step(solve, in.apar.data, in.absorbed_shortwave.data, temperature, lw);
            };
        };
        const LongwaveClosure<PhysiologySolveResult> cl = run_longwave_closure<PhysiologySolveResult>(
            scene, c, coupled_step(true), coupled_step(false), [&](const PhysiologySolveResult& s, const float* t) {
                return physiology::measure_physiology_closure_change(n, active, in.damping, t, s);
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
                if (active[i] && !(sunlit.converged[k] && shaded.converged[k])) r.element_converged[k] = 0;
            }
            zero_inactive();
        }
        for (int64_t i = 0; i < n; ++i)
            if (active[i] && !r.element_converged[static_cast<size_t>(i)]) converged = false;
        r.converged = converged;
        r.lane = make_lane(backend, NativeWorkflow::photosynthesis_process_dynamic, executor);
    });
}

void photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& inputs) {
    run_dynamic_photosynthesis_closure(scene, result, inputs, NativeBackend::embree,
                                       "embree.cpu.photosynthesis_process_dynamic");
}

}  // namespace vexa::embree
