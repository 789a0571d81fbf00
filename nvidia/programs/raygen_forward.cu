// Forward photons (fPAR grid, per-leaf, terrain, escape, incident, BRF and albedo): one launch thread walks one
// photon of the batch with the shared photon walk, the same photon (same random stream) the CPU run traces.
#include "nvidia/programs/photon_program.hpp"

namespace vexa::optix::dev {

template <bool kTurbid>
VEXA_DEVICE void forward_photon() {
    const LaunchParams& lp = launch_params();
    const int64_t i = batch_photon(lp);
    if (i < 0) return;
    const PhotonModeTail& t = photon_tail(lp);
    PhotonWalker w = photon_walker(lp, i);
    const PhotonWalkSettings cfg = photon_settings(lp, static_cast<float>(t.nx) * t.cell_x,
                                                   static_cast<float>(t.ny) * t.cell_y, kRngSaltForwardPhotons);
    ForwardTallyRun<int32_t> run;
    run.nx = t.nx;
    run.ny = t.ny;
    run.nb = lp.num_bands;
    run.cx = t.cell_x;
    run.cy = t.cell_y;
    run.x0 = t.grid_x0;
    run.y0 = t.grid_y0;
    run.heights = device_ptr<float>(t.layers);
    run.n_heights = static_cast<int64_t>(t.n_layers) + 1;
    run.terrain_instance_id = t.terrain_instance_id;
    if (t.leaf_buf && t.leaf_offsets && t.per_leaf) {
        run.leaf_offsets = device_ptr<int32_t>(t.leaf_offsets);
        // The offsets cover every instance of the scene, and a traced instance is always one of them.
        run.n_leaf_offsets = INT64_MAX;
        run.leaf_triangles = t.leaf_count;
    }
    run.brf_dirs = device_ptr<float>(t.brf_dirs);
    run.num_brf_dirs = t.brf_dirs ? t.num_brf_dirs : 0;
    DeviceTallySink sink;
    sink.values[kTallyGrid] = reinterpret_cast<double*>(t.fpar_grid);
    sink.values[kTallyGridDirect] = reinterpret_cast<double*>(t.fpar_direct);
    sink.values[kTallyGridDiffuse] = reinterpret_cast<double*>(t.fpar_diffuse);
    sink.values[kTallyLeaf] = run.leaf_triangles > 0 ? reinterpret_cast<double*>(t.leaf_buf) : nullptr;
    sink.values[kTallyTerrain] = reinterpret_cast<double*>(t.terrain_buf);
    sink.values[kTallyEscaped] = reinterpret_cast<double*>(t.escape_buf);
    sink.values[kTallyIncident] = reinterpret_cast<double*>(t.incident_buf);
    sink.values[kTallyBrf] = run.num_brf_dirs > 0 ? reinterpret_cast<double*>(t.brf_buf) : nullptr;
    sink.values[kTallyAlbedo] = reinterpret_cast<double*>(t.albedo_buf);
    ForwardTally<PhotonWalker, DeviceTallySink, int32_t> tally{w, sink, run};
    walk_forward_photon<kTurbid>(w, run_photon_index(lp, i), cfg, tally);
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__forward) { vexa::optix::dev::forward_photon<false>(); }

VEXA_PROGRAM(__raygen__forward_turbid) { vexa::optix::dev::forward_photon<true>(); }
