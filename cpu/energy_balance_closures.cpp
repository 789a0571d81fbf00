/*
 * Runs the two coupled leaf processes on the CPU by giving the shared physiology closures a lane
 * object to call back into. The closure drives the iteration; the lane answers with radiation
 * traced in the scene and with per-element solves. The public process functions add the back-end
 * tag and executor label, and the run functions build the lane on the stack around the caller's
 * scene and request. Radiation comes back as separate top and bottom arrays, one value per
 * primitive on each side.
 */
#include "cpu/energy_balance_closures.hpp"

#include <utility>
#include <vector>

#include "cpu/energy_balance_radiation.hpp"
#include "physics/cpu_process_runners.hpp"
#include "physics/longwave_closure_runs.hpp"
#include "scene/scene_run_guard.hpp"

namespace vexa::embree {

namespace {

// The single-band radiation run only checks that this is positive, so another positive value would
// not change the closures' results.
constexpr int32_t kClosureMaxDepth = 8;

// The per-element steps alternate with the radiation's worker threads. Waking an OpenMP team for a few
// elements costs more than the work, and its threads keep spinning while the radiation workers start, so
// small element counts run their steps on the calling thread.
int element_step_threads(int64_t n) { return n < 256 ? 1 : 0; }

// The CPU lane of the closures: the scene's attributes, the CPU energy-balance radiation and the CPU runners.
struct CpuClosureLane : SceneHeldRun<EmbreeSceneManager> {
    // Borrowed from the caller and dereferenced by energy_step without a test, so a lane built
    // with null must never have that step called.
    const EnergyBalanceProcessInputs* energy_inputs;  // the energy-balance request, or null

    void longwave(int32_t n_samples, float sky_lw_radiance, std::vector<float>& top, std::vector<float>& bot) {
        EnergyBalanceRadiationResult r;
        // The sun direction is checked in longwave runs too, so a unit vector is passed although
        // no sun is given. The final 0 asks for one worker per hardware thread.
        energy_balance_radiation_cpu(r, scene, n_samples, kClosureMaxDepth, kLongwaveBand, FloatSpan{}, FloatSpan{},
                                     sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, FloatSpan{}, FloatSpan{}, FloatSpan{},
                                     FloatSpan{}, 0);
        top.assign(r.top.begin(), r.top.end());
        bot.assign(r.bot.begin(), r.bot.end());
    }
    void shortwave(const EnergyBalanceProcessInputs& in, std::vector<float>& top, std::vector<float>& bot) {
        EnergyBalanceRadiationResult r;
        // These locals back the one-element spans below and have to live until the radiation call
        // returns.
        const float sun = in.sw_direct, sky = in.sw_diffuse_radiance;
        // The albedo span is declared with n_elements values. The radiation run throws if that
        // differs from the scene's primitive count, and reads a null pointer as no albedos.
        energy_balance_radiation_cpu(r, scene, in.n_samples, kClosureMaxDepth, kShortwaveBand, FloatSpan{&sun, 1},
                                     FloatSpan{&sky, 1}, 0.0f, in.sun_dir_x, in.sun_dir_y, in.sun_dir_z, true,
                                     FloatSpan{in.sw_albedo.data, static_cast<size_t>(in.n_elements)}, FloatSpan{},
                                     FloatSpan{}, FloatSpan{}, 0);
        top.assign(r.top.begin(), r.top.end());
        bot.assign(r.bot.begin(), r.bot.end());
    }
    physiology::EnergyStepResult energy_step(const std::vector<float>& temperature, const std::vector<float>& shortwave,
                                             const std::vector<float>& longwave, bool solve) {
        physiology::EnergyStepResult s;
        // The thread choice follows the temperature count: 255 elements pass 1, 256 pass 0.
        physiology::solve_energy_step_cpu(*energy_inputs, s, temperature, shortwave, longwave, solve,
                                          element_step_threads(static_cast<int64_t>(temperature.size())));
        return s;
    }
    PhysiologySolveResult physiology_step(const PhysiologySolveInputs& in) {
        PhysiologySolveResult s;
        physiology::physiology_solver_cpu(scene, s, in, element_step_threads(in.n_elements));
        return s;
    }
};

}  // namespace

void run_energy_balance_closure(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& in, NativeBackend backend,
                                const char* executor) {
    // The inner braces initialise the base class with the scene, the second value the request
    // pointer. The lane must stay an aggregate for this form to compile.
    CpuClosureLane lane{{scene}, &in};
    physiology::run_energy_balance_closure(lane, result, in, backend, executor);
}

void energy_balance_process_cpu(EmbreeSceneManager& scene, EnergyBalanceProcessResult& result,
                                const EnergyBalanceProcessInputs& inputs) {
    run_energy_balance_closure(scene, result, inputs, NativeBackend::embree, "embree.cpu.energy_balance_process");
}

void run_dynamic_photosynthesis_closure(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& in, NativeBackend backend,
                                        const char* executor) {
    // This closure has no energy-balance request, hence the null pointer; its element solves go
    // through physiology_step.
    CpuClosureLane lane{{scene}, nullptr};
    physiology::run_dynamic_photosynthesis_closure(lane, result, in, backend, executor);
}

void photosynthesis_process_dynamic_cpu(EmbreeSceneManager& scene, DynamicPhotosynthesisResult& result,
                                        const DynamicPhotosynthesisInputs& inputs) {
    run_dynamic_photosynthesis_closure(scene, result, inputs, NativeBackend::embree,
                                       "embree.cpu.photosynthesis_process_dynamic");
}

}  // namespace vexa::embree
