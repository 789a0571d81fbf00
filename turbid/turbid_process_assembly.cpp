/*
 * Turns per-sample host results into the state inputs of two successive stages. The radiation
 * function folds a band-major transport result into per-sample spectra and sunlit and shaded
 * totals, reaching the samples owner by owner through the pool's offsets. The static-physiology
 * function takes a finished radiation state, carries its light values forward and adds temperature
 * and photosynthesis for both sides. Both start from initialised arrays, so a slot the loops skip
 * keeps its starting value, and both check what they filled before returning it.
 */
#include "turbid/turbid_process_assembly.hpp"

#include <algorithm>
#include <stdexcept>

#include "physics/leaf_models.hpp"
#include "physics/process_inputs.hpp"
#include "turbid/turbid_physiology_sample.hpp"
#include "turbid/turbid_radiation_sample.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace vexa::turbid {

// The starting values matter: an inactive owner's samples are never solved, so they keep zero gas
// exchange and a set convergence flag.
TurbidStateSoA init_turbid_state_arrays(uint64_t n) {
    TurbidStateSoA s;
    for (auto& f : s.fields) f.assign(n, 0.0f);
    s.converged.assign(n, 1);
    return s;
}

TurbidStateInput rrt_result_to_turbid_radiation_state(const TurbidDomainRecord& record,
                                                      const TurbidRadiationContract& c,
                                                      const TurbidLeafRrtResultView& r) {
    // Must come first: it ties the owner count to the domain and the optics lengths to owners x
    // bands, which the loops below index without further checks.
    validate_turbid_radiation_contract(c, record.description.view);
    const uint64_t n = record.pool.samples.size(), B = c.wavelengths.size();
    checked_shape_product({n, B}, "Turbid radiation state");
    // The view holds bare pointers, so its two counts are the sole statement of their lengths and
    // must match the pool and the contract exactly.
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
    for (uint64_t s = 0; s < n; ++s) in.p_sun[s] = clamp_sunlit_probability(r.sunlit_probability[s]);
    const std::vector<uint64_t>& offsets = record.pool.owner_offsets;
    const int32_t terms = turbid_radiation_tally_terms(c.rays_per_sample);
    // Owner i holds samples offsets[i] up to but excluding offsets[i + 1]: offsets {0, 3, 5} give
    // owner 0 samples 0-2 and owner 1 samples 3-4.
    for (uint64_t i = 0; i < c.owners.size() && i + 1 < offsets.size(); ++i) {
        for (uint64_t s = offsets[i]; s < offsets[i + 1]; ++s) {
            const double p = in.p_sun[s];
            TurbidRadiationSampleSums sums;
            for (uint64_t k = 0; k < B; ++k) {
                // The input is band-major but the spectra are sample-major. With n = 5, B = 3, s =
                // 4 and k = 1, this reads element 9 while the results go to element 13.
                const uint64_t a = k * n + s;
                double direct = 0, diffuse = 0;
                accumulate_turbid_radiation_band(p, c.reflectance[i * B + k], c.back_reflectance[i * B + k],
                                                 c.transmittance[i * B + k], r.top[a], r.bottom[a], r.direct_top[a],
                                                 r.direct_bottom[a], c.wavelengths[k], terms, sums, direct,
                                                 diffuse);
                in.spectrum.absorbed_sw_direct_spectrum[s * B + k] = static_cast<float>(direct);
                in.spectrum.absorbed_sw_diffuse_spectrum[s * B + k] = static_cast<float>(diffuse);
            }
            // The band sums stay in double and are narrowed once on storing, so the two faces are
            // added before any rounding to float.
            const double top_sun = sums.top_sun, bottom_sun = sums.bottom_sun, top_shade = sums.top_shade,
                         bottom_shade = sums.bottom_shade, par_direct = sums.par_direct,
                         par_diffuse = sums.par_diffuse;
            in.sunlit.fields[kTurbidAbsorbedSwTop][s] = static_cast<float>(top_sun);
            in.sunlit.fields[kTurbidAbsorbedSwBottom][s] = static_cast<float>(bottom_sun);
            in.sunlit.fields[kTurbidAbsorbedSwDirect][s] = static_cast<float>(top_sun + bottom_sun);
            in.sunlit.fields[kTurbidApar][s] = static_cast<float>(par_direct);
            in.shaded.fields[kTurbidAbsorbedSwTop][s] = static_cast<float>(top_shade);
            in.shaded.fields[kTurbidAbsorbedSwBottom][s] = static_cast<float>(bottom_shade);
            // On either side this field holds the sum of that side's two faces; the split into
            // direct and diffuse light lives in the spectrum arrays.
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
    // The fields copied below are those the radiation stage fills, so a state of another stage is
    // refused.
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
                // Copies a contiguous range of field indices, so it depends on their order: a
                // field inserted between these two would be carried over as well.
                for (int f = kTurbidAbsorbedSwTop; f <= kTurbidApar; ++f) to.fields[f][s] = from.fields[f][s];
                const float temperature = side == 0 ? o.temperature_sunlit : o.temperature_shaded;
                // Written before the inactive test, so inactive owners still report a temperature
                // next to their copied light values.
                to.fields[kTurbidTemperature][s] = temperature;
                if (!o.active) continue;
                const physiology::LeafPhotosynthesisOutput out = solve_turbid_leaf_photosynthesis(
                    o, from.fields[kTurbidApar][s], temperature, c.co2[i], c.relative_humidity[i], c.max_iterations,
                    c.tolerance);
                to.fields[kTurbidAn][s] = out.an;
                to.fields[kTurbidGs][s] = out.gs;
                to.fields[kTurbidCi][s] = out.ci;
                to.fields[kTurbidPhiF][s] = out.phi_f;
                // A leaf that fails to converge does not stop the run; its values are kept and the
                // flag is cleared for later readers.
                to.converged[s] = out.converged ? 1 : 0;
            }
        }
    }
    validate_turbid_state_soa(in.sunlit, n);
    validate_turbid_state_soa(in.shaded, n);
    return in;
}

}  // namespace vexa::turbid
