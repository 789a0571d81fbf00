/*
 * Runs the three Turbid processes (radiation, static physiology, energy balance) on the CPU scene
 * and returns their result as a new state input. Each driver checks its contract and the scene
 * before doing any work. Radiation traces the leaf samples once and converts the result; static
 * physiology is assembled from an earlier state without tracing. The energy balance couples two
 * steps through one shared run record: radiation_step turns leaf temperatures into absorbed
 * longwave, and solve_step turns that into new temperatures. Arrays in that record follow the
 * order of the domain's sample pool.
 */
#include "cpu/turbid_process_drivers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cpu/turbid_leaf_rrt.hpp"
#include "physics/leaf_models.hpp"
#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_energy_sample.hpp"
#include "turbid/turbid_media_optics.hpp"

namespace vexa::embree {

using namespace vexa::turbid;

namespace {

// The text is the caller's, so the error names the process that was refused. The run guard is
// asked first, before the scene's build state is read.
void require_optical_scene(const EmbreeSceneManager& scene, const char* text) {
    scene.run_guard().require_placed();
    if (!scene.is_built() || scene.num_optical_turbid_media() < 1) throw std::runtime_error(text);
}

// Sample energy-balance record of one iteration.
struct SampleBalance {
    // In the two-element arrays index 0 is the sunlit part and 1 the shaded part of the sample.
    float t_sunlit = 0, t_shaded = 0, absorbed_lw = 0;
    float sensible_side[2] = {0, 0}, latent_side[2] = {0, 0}, emitted_side[2] = {0, 0};
    uint8_t converged = 0;
};

// Scene, record and contract are borrowed and must outlive the run. The vectors own what the
// tracer reads through raw pointers, so they must not be resized while it runs.
struct EnergyBalanceRun {
    const EmbreeSceneManager* scene;
    const TurbidDomainRecord* record;
    const TurbidEnergyBalanceContract* c;
    uint64_t n = 0;
    std::vector<float> positions, normals;
    // offsets has one entry more than there are samples and delimits each sample's slice of the
    // two active arrays.
    std::vector<int32_t> medium_ids, instance_ids, offsets, active_media, active_instances;
    std::vector<float> reflectance, back_reflectance, transmittance;
    // Indexed by scene instance, unlike the optics above, which are indexed by medium.
    std::vector<float> instance_emissivity, instance_lw;
    // Temperatures and absorbed longwave change from pass to pass; the sunlit fraction and the
    // shortwave terms stay as the source state gave them.
    std::vector<float> t_sun, t_shade, p_sun, sw_sun, sw_shade, absorbed_lw;
    // Index into the contract's owners for each sample.
    std::vector<uint32_t> owner;
    std::vector<SampleBalance> balance;
};

// First refreshes what the leaves emit from the current temperatures, then traces the longwave
// field, then stores what each sample absorbs. The order matters: tracing before the refresh would
// use the emission of the previous temperatures.
void radiation_step(EnergyBalanceRun& run) {
    const TurbidEnergyBalanceContract& c = *run.c;
    const std::vector<uint64_t>& off = run.record->pool.owner_offsets;
    const std::vector<TurbidLeafAreaSample>& samples = run.record->pool.samples;
    const int32_t n_inst = run.scene->num_instances();
    for (size_t i = 0; i < c.owners.size(); ++i) {
        const TurbidEnergyBalanceOwnerParameters& o = c.owners[i];
        // An owner without a valid scene instance has no slot to write to.
        if (o.transport_instance_id < 0 || o.transport_instance_id >= n_inst) continue;
        double W = 0.0, sum = 0.0;
        for (uint64_t s = off[i]; s < off[i + 1]; ++s) {
            // The weights are summed beside the weighted exitance because the owner's radiance is
            // derived from both.
            W += samples[s].weight;
            sum += turbid_sample_exitance(samples[s].weight, o.emissivity, run.p_sun[s], run.t_sun[s], run.t_shade[s]);
        }
        run.instance_lw[static_cast<size_t>(o.transport_instance_id)] = turbid_owner_radiance(W, sum);
    }
    // The seed is left at its default 0, so repeated passes use the same random streams and the
    // temperatures are not moved by fresh sampling noise.
    TurbidLeafRrtCpuView v;
    v.positions = run.positions.data();
    v.normals = run.normals.data();
    v.medium_ids = run.medium_ids.data();
    v.instance_ids = run.instance_ids.data();
    v.active_medium_offsets = run.offsets.data();
    v.active_medium_ids = run.active_media.data();
    v.active_instance_ids = run.active_instances.data();
    // The driver has already passed n through check_native_index, and each sample contributes one
    // active entry, so the two counts are equal.
    v.n_samples = static_cast<int32_t>(run.n);
    v.n_active = static_cast<int32_t>(run.active_media.size());
    v.n_bands = 1;
    // The contract's count is unsigned; clamping first keeps a value such as 3,000,000,000 from
    // turning negative in the cast.
    v.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(c.rays_per_sample, 2147483647u));
    v.max_depth = static_cast<int32_t>(std::min<uint32_t>(c.max_depth, 2147483647u));
    // A single zero for the single band: there is no direct sun in the longwave. The local
    // outlives its use because the trace finishes before this function returns.
    const float zero = 0.0f;
    v.sun_irradiance = &zero;
    v.sky_diffuse_radiance = &c.sky_lw_radiance;
    v.medium_reflectance = run.reflectance.data();
    v.medium_back_reflectance = run.back_reflectance.data();
    v.medium_transmittance = run.transmittance.data();
    v.thermal_mode = true;
    v.instance_lw_radiance = run.instance_lw.data();
    v.instance_emissivity = run.instance_emissivity.data();
    // The tracer checks the sun direction even with zero irradiance, so a valid one is given.
    v.sun_direction = Vec3f{0.0f, 0.0f, 1.0f};
    const TurbidLeafRrtResult r = turbid_leaf_rrt_cpu(*run.scene, v);
    // Absorption is emissivity times the light on both faces: 0.98 x (300 + 400) = 686.
    for (uint64_t s = 0; s < run.n; ++s)
        run.absorbed_lw[s] = c.owners[run.owner[s]].emissivity * (r.top[s] + r.bottom[s]);
}

// One Newton solve per side (the shared sample solve); with `update` the damped temperatures move, else only
// flags and fluxes. Returns the largest move; `all` whether every sample converged.
double solve_step(EnergyBalanceRun& run, bool update, bool& all) {
    // Samples are solved independently of each other; they interact only through the radiation of
    // the next pass.
    const TurbidEnergyBalanceContract& c = *run.c;
    double largest = 0.0;
    // With no samples this stays true and the largest move stays 0.
    all = true;
    for (uint64_t s = 0; s < run.n; ++s) {
        const TurbidEnergyBalanceOwnerParameters& o = c.owners[run.owner[s]];
        SampleBalance& b = run.balance[s];
        // An inactive owner's samples keep their temperatures and zero fluxes, and count as
        // converged so that they do not hold up the others.
        if (!o.active) {
            b.converged = 1;
            continue;
        }
        TurbidEnergySample e;
        // The current temperatures are the starting point of the solve, and the same fields carry
        // the result back.
        e.temperature[0] = run.t_sun[s];
        e.temperature[1] = run.t_shade[s];
        const float sw[2] = {run.sw_sun[s], run.sw_shade[s]};
        solve_turbid_energy_sample(turbid_energy_sample_params(o, c.air_temperature, c.vapor_pressure,
                                                               c.newton_max_iterations, c.newton_tolerance, c.damping),
                                   sw, run.absorbed_lw[s], update, e);
        run.t_sun[s] = e.temperature[0];
        run.t_shade[s] = e.temperature[1];
        b.t_sunlit = e.temperature[0];
        b.t_shaded = e.temperature[1];
        // Recorded next to the temperatures solved from it.
        b.absorbed_lw = run.absorbed_lw[s];
        for (int side = 0; side < 2; ++side) {
            b.sensible_side[side] = e.sensible[side];
            b.latent_side[side] = e.latent[side];
            b.emitted_side[side] = e.emitted[side];
        }
        // The test is told whether this was an updating solve, since the temperatures move only
        // then.
        b.converged = turbid_energy_sample_converged(e, update, c.convergence_tolerance) ? 1 : 0;
        all = all && b.converged;
        largest = std::max(largest, static_cast<double>(e.change));
    }
    return largest;
}

}  // namespace

// Checks, builds the per-sample media table, traces once and converts the face values into a
// state. The table t and the vector offsets own the arrays behind the view, so both must live
// until the trace returns.
TurbidStateInput run_turbid_radiation_embree(const EmbreeSceneManager& scene, const TurbidDomainRecord& record,
                                             const TurbidRadiationContract& contract) {
    validate_turbid_radiation_contract(contract, record.description.view);
    require_optical_scene(scene, "Embree Turbid radiation requires a built optical scene. No fallback was performed.");
    const uint64_t n = record.pool.samples.size(), bands = contract.wavelengths.size();
    // Both counts are narrowed to int32_t below, so they are checked before anything is built.
    check_native_index(n, "Turbid radiation sample");
    check_native_index(bands, "Turbid radiation band");
    const TurbidSampleOpticsTable t =
        build_turbid_radiation_media_embree(record, contract, static_cast<uint64_t>(scene.num_optical_turbid_media()),
                                            static_cast<uint64_t>(scene.num_instances()),
                                            static_cast<uint64_t>(scene.num_bands()));
    // The tracer reads 32-bit offsets, so the table's are copied into a vector of that type.
    std::vector<int32_t> offsets(t.active_offsets.begin(), t.active_offsets.end());
    TurbidLeafRrtCpuView v;
    v.positions = t.sample_positions.data();
    v.normals = t.sample_normals.data();
    v.medium_ids = t.sample_transport_medium_ids.data();
    v.instance_ids = t.sample_transport_instance_ids.data();
    v.active_medium_offsets = offsets.data();
    v.active_medium_ids = t.active_medium_ids.data();
    v.active_instance_ids = t.active_instance_ids.data();
    v.n_samples = static_cast<int32_t>(n);
    v.n_active = static_cast<int32_t>(t.active_medium_ids.size());
    v.n_bands = static_cast<int32_t>(bands);
    v.rays_per_sample = static_cast<int32_t>(std::min<uint32_t>(contract.rays_per_sample, 2147483647u));
    v.max_depth = static_cast<int32_t>(std::min<uint32_t>(contract.max_depth, 2147483647u));
    // Unlike the longwave passes, the seed comes from the contract, so the caller controls the
    // random streams.
    v.seed = contract.seed;
    v.sun_irradiance = contract.direct_irradiance.data();
    v.sky_diffuse_radiance = t.sky_radiance.data();
    v.medium_reflectance = t.medium_reflectance.data();
    v.medium_back_reflectance = t.medium_back_reflectance.data();
    v.medium_transmittance = t.medium_transmittance.data();
    v.sun_direction = Vec3f{contract.sun_direction[0], contract.sun_direction[1], contract.sun_direction[2]};
    const TurbidLeafRrtResult r = turbid_leaf_rrt_cpu(scene, v);
    // This view only points into r, which stays alive until the conversion has returned.
    TurbidLeafRrtResultView view;
    view.top = r.top.data();
    view.bottom = r.bottom.data();
    view.direct_top = r.direct_top.data();
    view.direct_bottom = r.direct_bottom.data();
    view.sunlit_probability = r.sunlit_probability.data();
    view.n_samples = r.sunlit_probability.size();
    // The band count is recovered from the result's size: 600 values for 200 samples are 3 bands.
    // With no samples the contract's count is used, which avoids a division by zero.
    view.n_bands = n > 0 ? r.top.size() / n : bands;
    return rrt_result_to_turbid_radiation_state(record, contract, view);
}

// Traces no rays: the scene is needed only for the check, and the result comes from the record,
// the contract and the source state.
TurbidStateInput run_turbid_static_physiology_embree(const EmbreeSceneManager& scene, const TurbidDomainRecord& record,
                                                     const StaticPhysiologyContract& contract,
                                                     const TurbidState& source) {
    validate_static_physiology_contract(contract, record.description.view);
    require_optical_scene(scene, "Embree StaticPhysiology requires a built optical scene. No fallback was performed.");
    return assemble_turbid_static_physiology(record, contract, source);
}

// Lays out the samples and optics once, starts from the source state's temperatures, lets the two
// steps run until the pass driver stops, and then packs the last solution into a new state. The
// source itself is not modified.
TurbidStateInput run_turbid_energy_balance_embree(const EmbreeSceneManager& scene, const TurbidDomainRecord& record,
                                                  const TurbidEnergyBalanceContract& c, const TurbidState& source) {
    validate_turbid_energy_balance_contract(c, record.description.view);
    require_optical_scene(scene,
                          "Embree Turbid energy balance requires a built optical scene. No fallback was performed.");
    const uint64_t n = record.pool.samples.size();
    check_native_index(n, "Turbid energy-balance sample");
    check_native_index(c.owners.size(), "Turbid energy-balance owner");
    check_turbid_energy_balance_transport(c, static_cast<uint64_t>(scene.num_optical_turbid_media()),
                                          static_cast<uint64_t>(scene.num_instances()));
    // The loops below read the sample values from host memory, so a state whose valid copy is on a
    // device is refused.
    if (source.device_authoritative)
        throw std::runtime_error(
            "Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host sample "
            "download or fallback was performed.");
    // The sample count must match the pool, since both are indexed with the same s below.
    if (source.sample_ids.size() != n || source.p_sun.size() != n)
        throw std::invalid_argument("Turbid energy-balance state shape mismatch");

    EnergyBalanceRun run;
    run.scene = &scene;
    run.record = &record;
    run.c = &c;
    run.n = n;
    const int32_t media = scene.num_optical_turbid_media(), n_inst = scene.num_instances();
    run.reflectance.assign(static_cast<size_t>(media), 0.0f);
    run.back_reflectance.assign(static_cast<size_t>(media), 0.0f);
    run.transmittance.assign(static_cast<size_t>(media), 0.0f);
    std::vector<bool> filled(static_cast<size_t>(media), false);
    // Instances that no owner names keep this emissivity and the radiance derived from the air
    // temperature below.
    run.instance_emissivity.assign(static_cast<size_t>(n_inst), 0.98f);
    const float air = c.air_temperature;
    // Also the starting value for owned instances, until the first radiation step replaces it.
    run.instance_lw.assign(static_cast<size_t>(n_inst), turbid_air_instance_radiance(air));
    for (const TurbidEnergyBalanceOwnerParameters& o : c.owners) {
        const int32_t m = o.transport_medium_id;
        // When several owners share a medium the first one sets its optics; filled makes later
        // ones skip it.
        if (m >= 0 && m < media && !filled[static_cast<size_t>(m)]) {
            filled[static_cast<size_t>(m)] = true;
            // Leaves are opaque in this band: transmittance stays 0, so what is not absorbed is
            // reflected. An emissivity of 0.95 gives a reflectance of 0.05 on both faces.
            run.reflectance[static_cast<size_t>(m)] = run.back_reflectance[static_cast<size_t>(m)] = 1.0f - o.emissivity;
        }
        // Here the last owner naming an instance wins, in contrast to the medium optics above.
        if (o.transport_instance_id >= 0 && o.transport_instance_id < n_inst)
            run.instance_emissivity[static_cast<size_t>(o.transport_instance_id)] = o.emissivity;
    }
    // The leading 0 lets sample s use offsets[s] to offsets[s + 1]. With one active medium per
    // sample, three samples give 0, 1, 2, 3.
    run.offsets.push_back(0);
    const std::vector<uint64_t>& off = record.pool.owner_offsets;
    run.owner.assign(n, 0);
    for (uint32_t i = 0; i < c.owners.size() && i + 1 < off.size(); ++i) {
        // Most arrays are appended while owner is written at s, so the owner ranges must follow
        // the pool's order without gaps for the entries to line up.
        for (uint64_t s = off[i]; s < off[i + 1]; ++s) {
            const TurbidLeafAreaSample& q = record.pool.samples[s];
            run.positions.insert(run.positions.end(), q.position, q.position + 3);
            run.normals.insert(run.normals.end(), q.normal, q.normal + 3);
            run.medium_ids.push_back(c.owners[i].transport_medium_id);
            run.instance_ids.push_back(c.owners[i].transport_instance_id);
            run.active_media.push_back(c.owners[i].transport_medium_id);
            run.active_instances.push_back(c.owners[i].transport_instance_id);
            run.offsets.push_back(static_cast<int32_t>(run.active_media.size()));
            run.owner[s] = i;
        }
    }
    // Catches owner ranges that together cover fewer or more samples than the pool holds.
    if (run.medium_ids.size() != n) throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    // Copies, so the passes can move the temperatures without touching the source state.
    run.t_sun = source.sunlit.fields[kTurbidTemperature];
    run.t_shade = source.shaded.fields[kTurbidTemperature];
    run.p_sun = source.p_sun;
    run.sw_sun = source.sunlit.fields[kTurbidAbsorbedSwDirect];
    run.sw_shade = source.shaded.fields[kTurbidAbsorbedSwDirect];
    // A radiation-stage source carries no temperatures yet: start from the air.
    for (uint64_t s = 0; s < n; ++s) {
        // The negated test replaces zero, negative and NaN temperatures alike.
        if (!(run.t_sun[s] > 0.0f)) run.t_sun[s] = air;
        if (!(run.t_shade[s] > 0.0f)) run.t_shade[s] = air;
    }
    run.absorbed_lw.assign(n, 0.0f);
    run.balance.assign(n, SampleBalance{});

    // The pass driver gets the two steps as callbacks: it decides when they run and whether a
    // solve may move temperatures, while the data between them travels through run.
    run_turbid_energy_passes(
        c.max_iterations, c.convergence_tolerance, false, [&] { radiation_step(run); },
        [&](bool update, double& largest, bool& all) { largest = solve_step(run, update, all); });

    // The contract is held by reference during the passes, so it is checked again before its
    // revision goes into the result.
    validate_turbid_energy_balance_contract(c, record.description.view);
    TurbidStateInput in;
    in.stage = kTurbidStageEnergyBalance;
    in.workflow_revision = c.workflow_revision;
    // The sunlit fractions are not changed by the energy balance and are carried over.
    in.p_sun = source.p_sun;
    in.sunlit = init_turbid_state_arrays(n);
    in.shaded = init_turbid_state_arrays(n);
    for (uint64_t s = 0; s < n; ++s) {
        const SampleBalance& b = run.balance[s];
        for (int side = 0; side < 2; ++side) {
            const TurbidStateSoA& from = side == 0 ? source.sunlit : source.shaded;
            TurbidStateSoA& to = side == 0 ? in.sunlit : in.shaded;
            // Copies a contiguous run of field numbers, from kTurbidAbsorbedSwTop to kTurbidApar
            // inclusive. A field inserted between them is copied too, and reordering them changes
            // what is carried over.
            for (int f = kTurbidAbsorbedSwTop; f <= kTurbidApar; ++f) to.fields[f][s] = from.fields[f][s];
            to.fields[kTurbidTemperature][s] = side == 0 ? run.t_sun[s] : run.t_shade[s];
            // The radiation step yields one longwave value per sample, so the sunlit and shaded
            // parts receive the same one.
            to.fields[kTurbidAbsorbedLwTop][s] = run.absorbed_lw[s];
            to.fields[kTurbidSensibleHeat][s] = b.sensible_side[side];
            to.fields[kTurbidLatentHeat][s] = b.latent_side[side];
            to.fields[kTurbidEmittedLongwave][s] = b.emitted_side[side];
            // The flag covers the sample's joint solve, so both parts share it.
            to.converged[s] = b.converged;
        }
    }
    // Both parts are checked against the sample count before the state is handed out.
    validate_turbid_state_soa(in.sunlit, n);
    validate_turbid_state_soa(in.shaded, n);
    return in;
}

}  // namespace vexa::embree
