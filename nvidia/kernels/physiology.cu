// Leaf physiology kernels: the physiology solver, static photosynthesis of sunlit and shaded leaves, and the
// leaf energy balance with prescribed exchange coefficients. One thread per element, on the shared leaf models.
#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/process_records.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::optix {

namespace {

using namespace vexa::physiology;

VEXA_DEVICE void solve_physiology_item(const PhysiologyKernelParams& p, uint32_t i) {
    const DevicePhysiologyRequest& r = p.request;
    const CoupledLeafState s = solve_physiology_element(r, i, r.energy_balance != 0, r.solve_leaf_temperature != 0);
    p.an[i] = s.an;
    p.gs[i] = s.gs;
    p.ci[i] = s.ci;
    p.phi_f[i] = s.phi_f;
    p.converged[i] = s.converged ? 1 : 0;
    p.temperature[i] = s.temperature;
    p.net_radiation[i] = s.net_radiation;
    p.sensible_heat[i] = s.sensible_heat;
    p.latent_heat[i] = s.latent_heat;
}

VEXA_DEVICE void execute_photosynthesis_process_static_item(const StaticPhotosynthesisKernelParams& p, uint32_t e) {
    const DevicePhotosynthesisProcessRequest& r = p.request;
    const int32_t m = r.material_ids[e];
    const bool active = m >= 0 && r.material_active[m] != 0;
    const bool fluorescent = active && r.material_fluorescent[m] != 0;
    const int32_t k = active ? m : 0;
    const auto param = [&](const float* table) { return active ? table[k] : 0.0f; };
    const uint64_t row = static_cast<uint64_t>(e) * static_cast<uint64_t>(r.n_bands);
    const TwoLeafPhotosynthesisOutput o = solve_two_leaf_photosynthesis(
        r.n_bands, r.absorbed_top + row, r.absorbed_bottom + row, r.absorbed_direct + row, r.wavelengths,
        r.sunlit_fraction[e], r.temperature_sunlit[e], r.temperature_shaded[e], active, fluorescent, param(r.vcmax25),
        param(r.jmax25), param(r.rd25), param(r.ball_berry_slope), param(r.ball_berry_intercept),
        param(r.quantum_yield), r.co2, r.relative_humidity, r.max_iterations, r.tolerance);
    PhotosynthesisElementOutputs out;
    out.temperature = o.temperature;
    out.an = o.an;
    out.gs = o.gs;
    out.phi_f = o.phi_f;
    out.apar = o.apar;
    out.temperature_sunlit = o.temperature_sunlit;
    out.temperature_shaded = o.temperature_shaded;
    out.sunlit_fraction = o.sunlit_fraction;
    out.apar_sunlit = o.apar_sunlit;
    out.apar_shaded = o.apar_shaded;
    out.an_sunlit = o.an_sunlit;
    out.an_shaded = o.an_shaded;
    out.active = o.active;
    out.converged = o.converged;
    out.zero[0] = out.zero[1] = 0;
    p.outputs[e] = out;
}

VEXA_DEVICE void solve_fixed_energy_item(const FixedEnergyKernelParams& p, uint32_t i) {
    const DeviceFixedEnergyRequest& r = p.request;
    if (!r.active[i]) {
        p.temperature[i] = r.temperature[i];
        p.net_radiation[i] = p.sensible_heat[i] = p.latent_heat[i] = p.emitted_longwave[i] = 0.0f;
        p.converged[i] = 0;
        return;
    }
    const LeafEnergyBalanceOutput o = solve_fixed_energy_element(r, i, r.temperature[i], r.absorbed_shortwave[i],
                                                                 r.absorbed_longwave[i], r.max_iterations, r.tolerance);
    p.temperature[i] = o.temperature;
    p.net_radiation[i] = o.net_radiation;
    p.sensible_heat[i] = o.sensible_heat;
    p.latent_heat[i] = o.latent_heat;
    p.emitted_longwave[i] = o.emitted_longwave;
    p.converged[i] = o.converged ? 1 : 0;
}

}  // namespace

VEXA_KERNEL(solve_physiology_kernel, PhysiologyKernelParams, solve_physiology_item)
VEXA_KERNEL(execute_photosynthesis_process_static_kernel, StaticPhotosynthesisKernelParams,
            execute_photosynthesis_process_static_item)
VEXA_KERNEL(solve_fixed_energy_kernel, FixedEnergyKernelParams, solve_fixed_energy_item)

}  // namespace vexa::optix
