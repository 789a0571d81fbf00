#include "turbid/turbid_process_assembly.hpp"

#include <algorithm>
#include <stdexcept>

#include "physics/leaf_models.hpp"
#include "physics/process_inputs.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace vexa::turbid {

TurbidStateSoA init_turbid_state_arrays(uint64_t n) {
    TurbidStateSoA s;
    for (auto& f : s.fields) f.assign(n, 0.0f);
    s.converged.assign(n, 1);
    return s;
}

TurbidStateInput rrt_result_to_turbid_radiation_state(const TurbidDomainRecord& record,
                                                      const TurbidRadiationContract& c,
                                                      const TurbidLeafRrtResultView& r) {
    validate_turbid_radiation_contract(c, record.description.view);
    const uint64_t n = record.pool.samples.size(), B = c.wavelengths.size();
    checked_shape_product({n, B}, "Turbid radiation state");
    if (r.n_samples != n || r.n_bands != B || !r.top || !r.bottom || !r.direct_top || !r.direct_bottom ||
        !r.sunlit_probability)
        throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
    TurbidStateInput in;
    in.stage = kTurbidStageRadiation;
    in.workflow_revision = c.workflow_revision;
    in.spectrum.wavelengths = c.wavelengths;
    in.spectrum.band_widths = c.band_widths;
    in.spectrum.absorbed_sw_direct_spectrum.assign(n * B, 0.0f);
    in.spectrum.absorbed_sw_diffuse_spectrum.assign(n * B, 0.0f);
    in.sunlit = init_turbid_state_arrays(n);
    in.shaded = init_turbid_state_arrays(n);
    in.p_sun.resize(n);
    for (uint64_t s = 0; s < n; ++s) in.p_sun[s] = std::min(std::max(r.sunlit_probability[s], 0.0f), 1.0f);
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    for (uint64_t i = 0; i < c.owners.size() && i + 1 < offsets.size(); ++i) {
        for (uint64_t s = offsets[i]; s < offsets[i + 1]; ++s) {
            const double p = in.p_sun[s];
            double top_sun = 0, bottom_sun = 0, top_shade = 0, bottom_shade = 0, par_direct = 0, par_diffuse = 0;
            for (uint64_t k = 0; k < B; ++k) {
                const double rho = c.reflectance[i * B + k], rho_b = c.back_reflectance[i * B + k],
                             tau = c.transmittance[i * B + k];
                const double q = std::max(0.0, 1.0 - rho - tau), b = std::max(0.0, 1.0 - rho_b - tau);
                const uint64_t a = k * n + s;
                const double R = q * r.direct_top[a], O = b * r.direct_bottom[a];
                const double M = std::max(0.0, q * r.top[a] - p * R), P = std::max(0.0, b * r.bottom[a] - p * O);
                const double direct = (P + O) + (M + R), diffuse = P + M;
                in.spectrum.absorbed_sw_direct_spectrum[s * B + k] = static_cast<float>(direct);
                in.spectrum.absorbed_sw_diffuse_spectrum[s * B + k] = static_cast<float>(diffuse);
                const double w = c.wavelengths[k];
                if (w >= 400.0 && w <= 700.0) {
                    const double f = w * 1e-9 / 0.119626565638697 * 1e6;
                    par_direct += direct * f;
                    par_diffuse += diffuse * f;
                }
                top_sun += M + R;
                bottom_sun += P + O;
                top_shade += M;
                bottom_shade += P;
            }
            in.sunlit.fields[kTurbidAbsorbedSwTop][s] = static_cast<float>(top_sun);
            in.sunlit.fields[kTurbidAbsorbedSwBottom][s] = static_cast<float>(bottom_sun);
            in.sunlit.fields[kTurbidAbsorbedSwDirect][s] = static_cast<float>(top_sun + bottom_sun);
            in.sunlit.fields[kTurbidApar][s] = static_cast<float>(par_direct);
            in.shaded.fields[kTurbidAbsorbedSwTop][s] = static_cast<float>(top_shade);
            in.shaded.fields[kTurbidAbsorbedSwBottom][s] = static_cast<float>(bottom_shade);
            in.shaded.fields[kTurbidAbsorbedSwDirect][s] = static_cast<float>(top_shade + bottom_shade);
            in.shaded.fields[kTurbidApar][s] = static_cast<float>(par_diffuse);
        }
    }
    validate_turbid_radiation_spectrum(in.spectrum, n);
    return in;
}

TurbidStateInput assemble_turbid_static_physiology(const TurbidDomainRecord& record,
                                                   const StaticPhysiologyContract& c, const TurbidState& source) {
    const uint64_t n = record.pool.samples.size();
    if (source.token.stage != kTurbidStageRadiation)
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    if (source.sample_ids.size() != n || source.p_sun.size() != n)
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
    TurbidStateInput in;
    in.stage = kTurbidStageStaticPhysiology;
    in.workflow_revision = c.workflow_revision;
    in.p_sun = source.p_sun;
    in.spectrum = source.spectrum;
    in.sunlit = init_turbid_state_arrays(n);
    in.shaded = init_turbid_state_arrays(n);
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    for (uint64_t i = 0; i < c.owners.size() && i + 1 < offsets.size(); ++i) {
        const StaticPhysiologyOwner& o = c.owners[i];
        for (uint64_t s = offsets[i]; s < offsets[i + 1]; ++s) {
            for (int side = 0; side < 2; ++side) {
                const TurbidStateSoA& from = side == 0 ? source.sunlit : source.shaded;
                TurbidStateSoA& to = side == 0 ? in.sunlit : in.shaded;
                for (int f = kTurbidAbsorbedSwTop; f <= kTurbidApar; ++f) to.fields[f][s] = from.fields[f][s];
                const float temperature = side == 0 ? o.temperature_sunlit : o.temperature_shaded;
                to.fields[kTurbidTemperature][s] = temperature;
                if (!o.active) continue;
                physiology::LeafPhotosynthesisInput p;
                p.apar = from.fields[kTurbidApar][s];
                p.temperature = temperature;
                p.co2 = c.co2[i];
                p.relative_humidity = c.relative_humidity[i];
                p.vcmax25 = o.vcmax25;
                p.jmax25 = o.jmax25;
                p.rd25 = o.rd25;
                p.ball_berry_slope = o.ball_berry_slope;
                p.ball_berry_intercept = o.ball_berry_intercept;
                p.quantum_yield = o.fluorescent ? o.quantum_yield : 0.0f;
                p.max_iterations = static_cast<int32_t>(std::min<uint32_t>(c.max_iterations, 2147483647u));
                p.tolerance = c.tolerance;
                const physiology::LeafPhotosynthesisOutput out = physiology::solve_leaf_photosynthesis(p);
                to.fields[kTurbidAn][s] = out.an;
                to.fields[kTurbidGs][s] = out.gs;
                to.fields[kTurbidCi][s] = out.ci;
                to.fields[kTurbidPhiF][s] = out.phi_f;
                to.converged[s] = out.converged ? 1 : 0;
            }
        }
    }
    validate_turbid_state_soa(in.sunlit, n);
    validate_turbid_state_soa(in.shaded, n);
    return in;
}

}  // namespace vexa::turbid
