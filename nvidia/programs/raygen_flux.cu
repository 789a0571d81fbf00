// Flux photons (downward and upward maps, the downward one optionally split by source): one launch thread walks one
// photon of the batch with the shared photon walk, the same photon (same random stream) the CPU run traces.
#include "nvidia/programs/photon_program.hpp"

namespace vexa::optix::dev {

VEXA_DEVICE void flux_photon() {
    const LaunchParams& lp = launch_params();
    const int64_t i = batch_photon(lp);
    if (i < 0) return;
    const PhotonModeTail& t = photon_tail(lp);
    PhotonWalker w = photon_walker(lp, i);
    const float cx = t.flux_ex / static_cast<float>(t.flux_nx), cy = t.flux_ey / static_cast<float>(t.flux_ny);
    FluxTallyRun<int32_t> run;
    run.nx = t.flux_nx;
    run.ny = t.flux_ny;
    run.nb = lp.num_bands;
    run.ex = static_cast<float>(t.flux_nx) * cx;
    run.ey = static_cast<float>(t.flux_ny) * cy;
    run.x0 = t.grid_x0;
    run.y0 = t.grid_y0;
    run.max_bounces = t.max_bounces;
    const PhotonWalkSettings cfg = photon_settings(lp, run.ex, run.ey, kRngSaltFluxPhotons);
    DeviceTallySink sink;
    sink.values[kTallyDown] = reinterpret_cast<double*>(t.flux_down);
    sink.values[kTallyUp] = reinterpret_cast<double*>(t.flux_up);
    sink.values[kTallyDownDirect] = reinterpret_cast<double*>(t.flux_direct);
    sink.values[kTallyDownDiffuse] = reinterpret_cast<double*>(t.flux_diffuse);
    FluxTally<DeviceTallySink, int32_t, float> tally{sink, run};
    const uint64_t photon = run_photon_index(lp, i);
    if (w.num_media > 0) walk_forward_photon<true>(w, photon, cfg, tally);
    else walk_forward_photon<false>(w, photon, cfg, tally);
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__flux) { vexa::optix::dev::flux_photon(); }
