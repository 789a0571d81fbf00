// LiDAR survey of the Simulator: the main pipeline extended by the LiDAR ray-generation program, launches of whole
// pulses (sub-rays x pulses) into raw waveforms or direct points, then the post-processing kernels on the default
// stream (smoothing around each pulse's active bins, peaks into fixed return slots).
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/kernel_hosting.hpp"
#include "nvidia/lidar_postprocess.hpp"
#include "nvidia/simulator.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::optix {

namespace {

// Sub-rays of one launch at most (at least one whole pulse): the run goes as several launches, between which Ctrl-C
// ends it, and the per-ray buffers hold one launch.
constexpr int64_t kLidarRaysPerLaunch = kPhotonBatchCap;

void upload(CUdeviceptr p, const void* data, size_t bytes, const char* label) {
    if (bytes) cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(p), data, bytes, cudaMemcpyHostToDevice), label);
}

void zero(CUdeviceptr p, size_t bytes, const char* label) {
    if (bytes) cuda_check(api().cudaMemset(reinterpret_cast<void*>(p), 0, bytes), label);
}

template <class T>
std::vector<T> download(CUdeviceptr p, size_t n, const char* label) {
    std::vector<T> v(n);
    if (n)
        cuda_check(api().cudaMemcpy(v.data(), reinterpret_cast<const void*>(p), n * sizeof(T), cudaMemcpyDeviceToHost),
                   label);
    return v;
}

template <class T>
T* device(CUdeviceptr p) {
    return reinterpret_cast<T*>(p);
}

}  // namespace

void Simulator::create_lidar_pipeline() {
    if (lidar_built) return;
    // What an earlier attempt that failed part-way created goes before this one replaces it (with the raygen
    // record packed for that group).
    release(rg_lidar_record);
    destroy_handles({}, {&pg_raygen_lidar}, {&module_raygen_lidar});
    try {
        module_raygen_lidar = create_module(read_ptx("raygen_lidar"), "raygen_lidar");
        pg_raygen_lidar =
            create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_lidar, "__raygen__lidar", "pg_lidar");
        destroy_handles({&pipeline}, {}, {});
        const OptixProgramGroup groups[10] = {pg_raygen_backward, pg_raygen_backward_turbid, pg_raygen_forward,
                                              pg_raygen_forward_turbid, pg_raygen_flux,     pg_raygen_lidar,
                                              pg_miss_radiance,   pg_miss_shadow,           pg_hit_radiance,
                                              pg_hit_shadow};
        pipeline = create_pipeline(groups, 10, 2, 3, "pipeline+lidar", "stack");
    } catch (...) {
        // Without a main pipeline every main transport builds it again from the start.
        if (!pipeline) main_built = false;
        destroy_handles({}, {&pg_raygen_lidar}, {&module_raygen_lidar});
        throw;
    }
    lidar_built = true;
}

void Simulator::release_lidar_resources() {
    for (CUdeviceptr* p : {&rg_lidar_record, &lidar_origins, &lidar_directions, &lidar_beam_xy, &lidar_beam_weights,
                           &lidar_raw_waveform, &lidar_convolved_waveform, &lidar_kernel, &lidar_active_ranges,
                           &lidar_return_slots, &lidar_peak_counts, &lidar_direct_points, &lidar_direct_count})
        release(*p);
    destroy_handles({}, {&pg_raygen_lidar}, {&module_raygen_lidar});
    lidar_built = false;
}

void Simulator::simulate_lidar(LidarResult& result, const SceneManager& scene, const LidarRequest& rq) {
    const Api& a = api();
    const LidarSettings& st = rq.settings;
    const SimulatorRunScope run_flag(running);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const int32_t P = rq.num_pulses;
    // The settings checks of every back end: at least one pulse, pulse arrays of 3 x num_pulses finite values, a
    // beam grid of at least one sample per side, a positive pulse width, the range window, wavelengths and sizes.
    check_lidar_settings(NativeBackend::optix, rq.pulse_origins.data(), rq.pulse_origins.size(),
                         rq.pulse_directions.data(), rq.pulse_directions.size(), P, st, scene.num_bands());
    // The transport reads unit directions: a pulse given as (0, 0, -1e20) or (0, 0, -1e-30) is the nadir pulse.
    const std::vector<float> unit_directions = unit_pulse_directions(rq.pulse_directions.data(), P);
    validate_description_references(scene.description(), NativeBackend::optix, false, false);
    const int32_t N = lidar_bin_count(st.min_range, st.max_range, st.range_resolution);
    const int32_t W = st.num_wavelengths;
    if (static_cast<uint64_t>(P) * static_cast<uint64_t>(N) > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("num_pulses x range bins exceed native device indexing");
    init();
    create_lidar_pipeline();

    const bool direct = st.direct_mode;
    const LidarBeamGrid beam = direct ? LidarBeamGrid{{0.0f, 0.0f}, {1.0f}} : build_lidar_beam_grid(st.beam_samples_per_dim);
    const int32_t I = direct ? 1 : static_cast<int32_t>(beam.weights.size());
    const LidarPulseKernel kernel = build_lidar_pulse_kernel(st.pulse_fwhm_ns, st.range_resolution);
    const int32_t h = kernel.half_width, T = static_cast<int32_t>(kernel.taps.size());
    // A pulse has fewer peaks than bins: more return slots than bins would only be memory (and P x R bytes could
    // wrap), so the slots per pulse are capped there; the returns are the same.
    const int32_t R = std::min(st.max_returns_per_pulse, N);
    const int64_t per_launch = std::max<int64_t>(1, kLidarRaysPerLaunch / I);
    const int32_t launch_pulses = static_cast<int32_t>(std::min<int64_t>(P, per_launch));
    const LaunchSceneView view = scene.launch_scene_view();

    const uint64_t f = sizeof(float), i32 = sizeof(int32_t), uP = static_cast<uint64_t>(P);
    const uint64_t wave = uP * static_cast<uint64_t>(N) * static_cast<uint64_t>(W) * f;
    const uint64_t slots = R > 0 ? uP * static_cast<uint64_t>(R) : 0;
    grow_device_buffer(lidar_origins, lidar_origins_cap, 3 * uP * f, "lidar pulse origins");
    grow_device_buffer(lidar_directions, lidar_directions_cap, 3 * uP * f, "lidar pulse directions");
    // The pulses start in the traced frame; the waveform's points are placed from the user's origins (put back
    // after the launches).
    std::vector<float> traced_origins(rq.pulse_origins.begin(), rq.pulse_origins.begin() + 3 * static_cast<size_t>(P));
    for (size_t k = 0; k < traced_origins.size(); ++k)
        traced_origins[k] = static_cast<float>(traced_origins[k] - scene.frame().origin[k % 3]);
    upload(lidar_origins, traced_origins.data(), 3 * uP * f, "up_ori");
    upload(lidar_directions, unit_directions.data(), 3 * uP * f, "up_dir");
    const int32_t launch_rays = static_cast<int32_t>(static_cast<int64_t>(launch_pulses) * I);
    if (ray_count < launch_rays) ensure_ray_buffers(launch_rays, view.num_bands);
    grow_device_buffer(lidar_beam_xy, lidar_beam_xy_cap, 8 * static_cast<uint64_t>(I), "lidar beam xy");
    grow_device_buffer(lidar_beam_weights, lidar_beam_weights_cap, 4 * static_cast<uint64_t>(I), "lidar beam weights");
    upload(lidar_beam_xy, beam.offsets.data(), 8 * static_cast<uint64_t>(I), "up_beam");
    upload(lidar_beam_weights, beam.weights.data(), 4 * static_cast<uint64_t>(I), "up_bw");
    if (direct) {
        grow_device_buffer(lidar_direct_points, lidar_direct_points_cap, 24 * uP, "lidar direct points");
        grow_device_buffer(lidar_direct_count, lidar_direct_count_cap, 4, "lidar direct count");
        zero(lidar_direct_count, 4, "zero_dcnt");
    } else {
        grow_device_buffer(lidar_raw_waveform, lidar_raw_waveform_cap, wave, "lidar raw waveform");
        grow_device_buffer(lidar_convolved_waveform, lidar_convolved_waveform_cap, wave, "lidar convolved waveform");
        grow_device_buffer(lidar_kernel, lidar_kernel_cap, static_cast<uint64_t>(T) * f, "lidar convolution kernel");
        grow_device_buffer(lidar_active_ranges, lidar_active_ranges_cap, 2 * uP * i32, "lidar active ranges");
        grow_device_buffer(lidar_return_slots, lidar_return_slots_cap, 32 * slots, "lidar return slots");
        grow_device_buffer(lidar_peak_counts, lidar_peak_counts_cap, uP * i32, "lidar peak counts");
        upload(lidar_kernel, kernel.taps.data(), static_cast<uint64_t>(T) * f, "up_conv_kernel");
        zero(lidar_raw_waveform, wave, "zero_wf");
        zero(lidar_convolved_waveform, wave, "zero_convolved_wf");
    }

    // The main records of this scene: another transport may have built them for another scene since, and a rebuilt
    // scene can reuse the old top-level handle's address, so they are rebuilt for every run.
    build_sbt(scene);
    if (!rg_lidar_record) {
        SbtRecord r;
        std::memset(static_cast<void*>(&r), 0, sizeof(r));
        a.optixSbtRecordPackHeader(pg_raygen_lidar, r.header);
        rg_lidar_record = allocate(sizeof(r), "sbt_lidar");
        const cudaError_t e = a.cudaMemcpy(reinterpret_cast<void*>(rg_lidar_record), &r, sizeof(r), cudaMemcpyHostToDevice);
        if (e) release(rg_lidar_record);
        cuda_check(e, "sbt_lidar_up");
    }
    sbt_lidar = sbt;
    sbt_lidar.raygenRecord = rg_lidar_record;

    LaunchParams lp;
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.scene = view;
    lp.hits = hits;
    lp.num_bands = view.num_bands;
    lp.max_depth = 1;
    lp.rr_depth = 999;
    LidarModeTail& t = mode_tail<LidarModeTail>(lp);
    t.sequence = 1;
    for (int k = 0; k < 3; ++k) t.frame_origin[k] = static_cast<float>(scene.frame().origin[k]);
    t.origins = lidar_origins;
    t.directions = lidar_directions;
    t.num_pulses = P;
    t.beam_xy = lidar_beam_xy;
    t.beam_weights = lidar_beam_weights;
    t.sub_rays = I;
    t.beam_half_angle = st.beam_half_angle_rad;
    t.pulse_energy = st.pulse_energy;
    t.sensor_area = st.sensor_area;
    t.range_resolution = st.range_resolution;
    t.min_range = st.min_range;
    t.max_range = st.max_range;
    t.num_bins = N;
    t.num_wavelengths = W;
    t.one = 1;
    t.direct_mode = direct ? 1 : 0;
    if (direct) {
        t.direct_points = lidar_direct_points;
        t.direct_count = lidar_direct_count;
        t.direct_capacity = P;
    } else {
        t.raw_waveform = lidar_raw_waveform;
        t.convolved_waveform = lidar_convolved_waveform;
        t.return_slots = lidar_return_slots;
        t.num_slots = static_cast<int32_t>(std::min<uint64_t>(slots, std::numeric_limits<int32_t>::max()));
        t.kernel = lidar_kernel;
        t.taps = T;
        t.half_width = h;
        t.peak_threshold = st.peak_threshold;
        t.max_returns = R;
    }
    t.spectral_count = scene.description().spectral_params.size();
    for (int32_t first = 0; first < P; first += launch_pulses) {
        const int32_t count = std::min(launch_pulses, P - first);
        lp.ray_count = count * I;
        t.first_pulse = first;
        cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice), "params_up");
        optix_check(a.optixLaunch(pipeline, nullptr, params, sizeof(LaunchParams), &sbt_lidar, static_cast<unsigned>(I),
                                  static_cast<unsigned>(count), 1),
                    "lidar_launch");
        if (first + count < P) {
            // Between launches Ctrl-C ends the run.
            cuda_check(a.cudaDeviceSynchronize(), "lidar_sync");
            poll_interrupt();
        }
    }

    LidarResult r;
    r.n_bins = N;
    if (direct) {
        const std::vector<uint32_t> count = download<uint32_t>(lidar_direct_count, 1, "dl_dcnt");
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(P), count[0]);
        const std::vector<float> rows = download<float>(lidar_direct_points, 6 * static_cast<size_t>(n), "dl_dpts");
        r.points.reserve(8 * static_cast<size_t>(n));
        // Rows arrive in completion order; points are listed by pulse (column 4 holds it).
        std::vector<uint32_t> order(n);
        for (uint32_t k = 0; k < n; ++k) order[k] = k;
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return rows[6 * size_t{a} + 4] < rows[6 * size_t{b} + 4]; });
        for (const uint32_t k : order) {
            const float* v = rows.data() + 6 * static_cast<size_t>(k);
            const Vec3f at = to_user_f(scene.frame(), Vec3f{v[0], v[1], v[2]});
            r.points.insert(r.points.end(), {at.x, at.y, at.z, v[3], 1.0f, 1.0f, v[5], v[4]});
        }
        r.n_returns = static_cast<int32_t>(n);
    } else {
        cuda_check(a.cudaDeviceSynchronize(), "lidar_sync");
        upload(lidar_origins, rq.pulse_origins.data(), 3 * uP * f, "up_ori");
        begin_kernel_group();
        cuda_check(run_lidar_postprocess(device<float>(lidar_raw_waveform), device<float>(lidar_convolved_waveform),
                                         device<float>(lidar_kernel), device<int32_t>(lidar_active_ranges),
                                         device<float>(lidar_origins), device<float>(lidar_directions),
                                         device<float>(lidar_return_slots), device<int32_t>(lidar_peak_counts), P, N, W,
                                         h, st.min_range, st.range_resolution, st.peak_threshold, R, nullptr),
                   "lidar postprocess launch");
        r.waveform = download<float>(lidar_convolved_waveform, wave / f, "dl_convolved_wf");
        const std::vector<int32_t> counts = download<int32_t>(lidar_peak_counts, P, "dl_peak_counts");
        int64_t total = 0;
        for (int32_t c : counts) total += std::max(0, std::min(c, R));
        if (total >= 1) {
            std::vector<float> all(8 * slots);
            inline_check(a.cudaMemcpy(all.data(), reinterpret_cast<const void*>(lidar_return_slots), 32 * slots,
                                      cudaMemcpyDeviceToHost),
                         "dl_return_slots");
            r.points.reserve(8 * static_cast<size_t>(total));
            for (int32_t p = 0; p < P; ++p) {
                const float* first = all.data() + 8 * static_cast<size_t>(p) * static_cast<size_t>(R);
                r.points.insert(r.points.end(), first,
                                first + 8 * std::max(0, std::min(counts[static_cast<size_t>(p)], R)));
            }
        }
        r.n_returns = static_cast<int32_t>(total);
    }
    result = std::move(r);
}

}  // namespace vexa::optix
