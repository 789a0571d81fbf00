// The dynamic photosynthesis and energy-balance closures on the NVIDIA back end: the shared closure over the
// NVIDIA lane, whose longwave and shortwave come from the Simulator's energy-balance radiation and whose
// per-element steps run solve_fixed_energy_kernel (one FixedEnergyWorkspace per call) and the physiology
// solver (one PhysiologyWorkspace per call).
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nvidia/cuda_process_closures.hpp"
#include "nvidia/kernels/process_records.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "physics/longwave_closure_runs.hpp"
#include "scene/scene_run_guard.hpp"

namespace vexa::optix {

// Keeps a reference to the request and not a copy, so the request must outlive the workspace. Each
// device array holds one value per element.
FixedEnergyWorkspace::FixedEnergyWorkspace(const EnergyBalanceProcessInputs& in)
    : inputs(in),
      active(uint64_t(in.n_elements), kPhysiologyArrayLabels),
      converged(uint64_t(in.n_elements), kPhysiologyArrayLabels) {
    const uint64_t n = uint64_t(in.n_elements);
    // kFixedEnergyArrays is 13, the last enum value 12 plus one. Reserving that many first means
    // the vector never has to move device arrays while it fills.
    floats.reserve(kFixedEnergyArrays);
    for (int k = 0; k < kFixedEnergyArrays; ++k) floats.emplace_back(n, kPhysiologyArrayLabels);
    active.upload(in.active.data);
    const FloatView* constants[] = {&in.emissivity, &in.sidedness, &in.sensible_derivative, &in.latent_coefficient,
                                    &in.ground_heat};
    // The list above must stay in the order of the enum from kEmissivity on: k = 0 fills slot 3
    // (kEmissivity) and k = 4 fills slot 7 (kGround). Reordering one without the other would feed
    // the kernel the wrong constants.
    for (int k = 0; k < 5; ++k) floats[size_t(kEmissivity + k)].upload(constants[k]->data);
}

physiology::EnergyStepResult run_fixed_energy_kernel(FixedEnergyWorkspace& ws, const std::vector<float>& temperature,
                                                     const std::vector<float>& absorbed_shortwave,
                                                     const std::vector<float>& absorbed_longwave, bool iterate) {
    const EnergyBalanceProcessInputs& in = ws.inputs;
    if (in.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const size_t n = size_t(in.n_elements);
    // The uploads take bare pointers and read one value per element, so a shorter vector would be
    // read past its end.
    if (temperature.size() != n || absorbed_shortwave.size() != n || absorbed_longwave.size() != n)
        throw std::invalid_argument("energy step buffer length mismatch");
    std::vector<DeviceArray<float>>& f = ws.floats;
    using W = FixedEnergyWorkspace;
    f[W::kTemperature].upload(temperature.data());
    // Later steps still have to pass a shortwave vector of the right length, but its values are
    // not used. A workspace therefore serves one shortwave field; another field needs a new
    // workspace.
    if (!ws.shortwave_uploaded) {
        f[W::kShortwave].upload(absorbed_shortwave.data());
        ws.shortwave_uploaded = true;
    }
    f[W::kLongwave].upload(absorbed_longwave.data());
    FixedEnergyKernelParams p{};
    DeviceFixedEnergyRequest& r = p.request;
    r.n_elements = in.n_elements;
    r.active = ws.active.get();
    r.temperature = f[W::kTemperature].get();
    r.absorbed_shortwave = f[W::kShortwave].get();
    r.absorbed_longwave = f[W::kLongwave].get();
    r.emissivity = f[W::kEmissivity].get();
    r.sidedness = f[W::kSidedness].get();
    r.sensible_derivative = f[W::kSensible].get();
    r.latent_coefficient = f[W::kLatent].get();
    r.ground_heat = f[W::kGround].get();
    r.air_temperature = in.air_temperature;
    r.vapor_pressure = in.vapor_pressure;
    // The same kernel serves both kinds of step: zero iterations ask for an evaluation at the
    // given temperatures, a positive limit for a solve.
    r.max_iterations = iterate ? in.newton_max_iterations : 0;
    r.tolerance = in.newton_tolerance;
    // The new temperatures go to their own array, so the kernel does not overwrite the input
    // temperatures it was given.
    p.temperature = f[W::kTemperatureOut].get();
    p.net_radiation = f[W::kNetRadiation].get();
    p.sensible_heat = f[W::kSensibleHeat].get();
    p.latent_heat = f[W::kLatentHeat].get();
    p.emitted_longwave = f[W::kEmittedLongwave].get();
    p.converged = ws.converged.get();
    begin_kernel_group();
    launch_kernel(solve_fixed_energy_kernel_handle(), p, in.n_elements);
    // The launch is checked before any array is downloaded, so the code below reads results only
    // after this call has returned.
    check_launch_and_execution("fixed energy kernel launch", "fixed energy kernel execution");

    physiology::EnergyStepResult s;
    // Sizes the host vector first, because the download writes through a bare pointer.
    const auto take = [&](int k, std::vector<float>& out) {
        out.resize(n);
        f[size_t(k)].download(out.data());
    };
    take(W::kTemperatureOut, s.temperature);
    s.converged.resize(n);
    ws.converged.download(s.converged.data());
    // After a solve the flux vectors stay empty, so a caller that wants fluxes has to make a
    // further call with iterate false.
    if (!iterate) {
        take(W::kNetRadiation, s.net_radiation);
        take(W::kSensibleHeat, s.sensible_heat);
        take(W::kLatentHeat, s.latent_heat);
        take(W::kEmittedLongwave, s.emitted_longwave);
    }
    return s;
}

namespace {

// Supplies the back-end steps that the shared closures call: radiation through the simulator,
// element steps through the two workspaces. The scene comes from the base class. Both workspaces
// start null and are made on first use, so a closure that never takes one kind of step allocates
// no device memory for it.
struct NvidiaClosureLane : SceneHeldRun<SceneManager> {
    Simulator& simulator;
    const EnergyBalanceProcessInputs* energy_inputs;  // the energy-balance request, or null
    std::unique_ptr<FixedEnergyWorkspace> energy;
    std::unique_ptr<PhysiologyWorkspace> physiology;

    void radiation(const EnergyBalanceRequest& request, std::vector<float>& top, std::vector<float>& bot) {
        simulator.run_energy_balance(scene, request, top, bot);
    }
    // Sets only the longwave fields; whatever else the radiation request holds keeps its default.
    void longwave(int32_t n_samples, float sky_lw_radiance, std::vector<float>& top, std::vector<float>& bot) {
        EnergyBalanceRequest rq;
        rq.band_type = 1;
        rq.n_samples = n_samples;
        rq.sky_lw_radiance = sky_lw_radiance;
        radiation(rq, top, bot);
    }
    void shortwave(const EnergyBalanceProcessInputs& in, std::vector<float>& top, std::vector<float>& bot) {
        EnergyBalanceRequest rq;
        rq.band_type = 0;
        rq.n_samples = in.n_samples;
        rq.sun_irradiance = in.sw_direct;
        rq.sky_diffuse_radiance = in.sw_diffuse_radiance;
        rq.sun_dir_x = in.sun_dir_x;
        rq.sun_dir_y = in.sun_dir_y;
        rq.sun_dir_z = in.sun_dir_z;
        // The request borrows the albedo pointer, one value per element, so the inputs must stay
        // alive until the radiation run returns.
        rq.sw_albedos = in.sw_albedo.data;
        rq.sw_albedo_count = in.n_elements;
        radiation(rq, top, bot);
    }

    physiology::EnergyStepResult energy_step(const std::vector<float>& temperature, const std::vector<float>& shortwave,
                                             const std::vector<float>& longwave, bool solve) {
        // The request pointer is dereferenced here, so this step is only for a lane that was built
        // with energy-balance inputs.
        if (!energy) energy = std::make_unique<FixedEnergyWorkspace>(*energy_inputs);
        return run_fixed_energy_kernel(*energy, temperature, shortwave, longwave, solve);
    }

    PhysiologySolveResult physiology_step(const PhysiologySolveInputs& in) {
        // The second size is the length of the absorbed-light input, here one value per element
        // and not one per band. The first call fixes both sizes, and the workspace throws if a
        // later request has other ones.
        if (!physiology)
            physiology = std::make_unique<PhysiologyWorkspace>(uint64_t(in.n_elements), uint64_t(in.n_elements));
        return physiology->solve(in);
    }
};

}  // namespace

void execute_energy_balance_process_cuda(Simulator& simulator, SceneManager& scene, EnergyBalanceProcessResult& result,
                                         const EnergyBalanceProcessInputs& inputs) {
    // The inner braces initialise the base class with the scene; the rest follow in the order the
    // fields are declared.
    NvidiaClosureLane lane{{scene}, simulator, &inputs, nullptr, nullptr};
    physiology::run_energy_balance_closure(lane, result, inputs, NativeBackend::optix,
                                           "optix.cuda.energy_balance_process");
}

void execute_photosynthesis_process_dynamic_cuda(Simulator& simulator, SceneManager& scene,
                                                 DynamicPhotosynthesisResult& result,
                                                 const DynamicPhotosynthesisInputs& inputs) {
    // There is no energy-balance request here, so the third value is null and this lane must not
    // be asked for a fixed-energy step.
    NvidiaClosureLane lane{{scene}, simulator, nullptr, nullptr, nullptr};
    physiology::run_dynamic_photosynthesis_closure(lane, result, inputs, NativeBackend::optix,
                                                   "optix.cuda.photosynthesis_process_dynamic");
}

}  // namespace vexa::optix
