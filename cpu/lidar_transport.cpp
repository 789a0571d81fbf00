/*
 * Traces a batch of LiDAR pulses through an Embree scene on worker threads and fills a result with
 * waveforms and points. Once arguments are checked and directions normalised, workers draw pulse
 * numbers from one atomic counter and write only to that pulse's own block or slot, so the output
 * needs no lock. LidarScene answers the shared sub-ray code's scene queries, and WaveformSink
 * collects what it returns. Smoothing, peak search and point assembly follow on the calling
 * thread, after the workers are done.
 */
#include "cpu/lidar_transport.hpp"
#include "physics/process_inputs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "cpu/photon_threads.hpp"
#include "physics/constants.hpp"
#include "physics/surface_models.hpp"
#include "scene/lidar_events.hpp"
#include "scene/turbid_optics.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::embree {

namespace {

// The Embree scene as the shared LiDAR sub-ray reads it.
struct LidarScene {
    const EmbreeSceneManager* scene;

    SurfaceHit closest(Vec3f o, Vec3f d) const { return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax); }
    Vec3f bounds_lo() const { return scene->bounds_lo(); }
    Vec3f bounds_hi() const { return scene->bounds_hi(); }
    bool periodic() const { return tiling_active(scene->repetitive_config()); }
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return scene->trace_closest_skipping(o, d, faces);
    }
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return scene->find_enclosing_turbid_media(o, d); }
    void walk_cannot_go_on(int32_t cause) const { scene->run_guard().count_stopped_walks(cause); }
    // Gives -1 both for a material id outside the table and for a medium number outside the
    // optical media, so a result of 0 or more can index media() directly.
    int32_t material_medium(int32_t material_id) const {
        const auto& ids = scene->material_medium_ids();
        if (material_id < 0 || static_cast<size_t>(material_id) >= ids.size()) return -1;
        const int32_t m = ids[static_cast<size_t>(material_id)];
        return m >= 0 && m < scene->num_optical_turbid_media() ? m : -1;
    }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    int32_t n_media() const { return scene->num_optical_turbid_media(); }
    CrownTable crowns() const { return scene->crown_table(); }
    MergedMediaView merged() const { return scene->merged(); }
    const MaterialRecord* material(int32_t id) const {
        const auto& m = scene->materials();
        return id >= 0 && static_cast<size_t>(id) < m.size() ? &m[static_cast<size_t>(id)] : nullptr;
    }
    // 0 for a block that the material does not own inside the buffer.
    float spectral(int64_t index) const {
        const std::vector<float>& v = scene->spectral_params();
        return index >= 0 && static_cast<uint64_t>(index) < v.size() ? v[static_cast<size_t>(index)] : 0.0f;
    }
};

// Adds into one pulse's waveform [bins][wavelengths].
struct WaveformSink {
    float* waveform;
    int32_t num_wavelengths;
    // Bins are the outer index: with 3 wavelengths, bin 5 and wavelength 2 land in element 5 * 3 +
    // 2 = 17. Nothing is checked here, so k and w must already lie inside the pulse's block. A
    // plain addition is enough because one thread owns the whole pulse.
    void add(int64_t k, int32_t w, float v) { waveform[static_cast<size_t>(k) * num_wavelengths + w] += v; }
};

}  // namespace

void check_lidar_arguments(const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
                           int32_t num_pulses, const LidarSettings& s) {
    check_lidar_settings(NativeBackend::embree, origins.data, origins.size, directions.data, directions.size,
                         num_pulses, s, scene.num_bands());
    // The scene's state is examined only after the settings pass; an unbuilt scene raises
    // std::runtime_error, before its references are validated.
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    scene.validate_references(false, false);
}

void lidar_cpu(LidarResult& result, const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
               int32_t num_pulses, const LidarSettings& s, int32_t threads_requested,
               const ProgressCallback& progress) {
    check_lidar_arguments(scene, origins, directions, num_pulses, s);
    // The transport reads unit directions: a pulse given as (0, 0, -1e20) or (0, 0, -1e-30) is the nadir pulse.
    const std::vector<float> unit = unit_pulse_directions(directions.data, num_pulses);
    // From here on the span views the local vector, which has to outlive the workers and the peak
    // search, as both read directions through it.
    directions = FloatSpan{unit.data(), unit.size()};
    const LidarBeamGrid grid = build_lidar_beam_grid(s.beam_samples_per_dim);
    const LidarPulseKernel kernel = build_lidar_pulse_kernel(s.pulse_fwhm_ns, s.range_resolution);
    const int32_t num_bins = lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    const int threads = resolve_thread_count(threads_requested);
    const int32_t nw = s.num_wavelengths;
    const LidarScene lane{&scene};
    LidarWindow win = lidar_window(s, num_bins, scene.num_bands());
    const SceneFrame& frame = scene.frame();
    win.frame_origin = Vec3f{static_cast<float>(frame.origin[0]), static_cast<float>(frame.origin[1]),
                             static_cast<float>(frame.origin[2])};

    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                s.direct_mode ? 1 : static_cast<int>(grid.weights.size()), s.direct_mode ? "direct" : "waveform",
                threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    // The result may be reused, so old data goes first. Direct mode leaves the waveform empty,
    // though n_bins is set in both modes.
    result.waveform.clear();
    result.points.clear();
    result.n_bins = num_bins;
    result.n_returns = 0;

    // The pulses start in the traced frame; the waveform's points are placed from the user's origins.
    auto origin_of = [&](int32_t p) {
        return to_traced(scene.frame(), Vec3f{origins.data[3 * p], origins.data[3 * p + 1], origins.data[3 * p + 2]});
    };
    auto direction_of = [&](int32_t p) {
        return Vec3f{directions.data[3 * p], directions.data[3 * p + 1], directions.data[3 * p + 2]};
    };

    // fetch_add gives each pulse to exactly one thread. A thread stops on its first number past
    // the end, so 10 pulses on 4 threads leave the counter at 14 when nothing is cancelled.
    std::atomic<int32_t> counter{0};
    WorkerGroup group;
    if (!s.direct_mode) {
        const size_t per_pulse = static_cast<size_t>(num_bins) * static_cast<size_t>(nw);
        // Zeros matter because the sink only adds, and a pulse that hits nothing must read as
        // empty. With 100 bins and 3 wavelengths a pulse takes 300 floats, so pulse 2 starts at
        // element 600.
        std::vector<float> waveform(per_pulse * static_cast<size_t>(num_pulses), 0.0f);
        const float ta = std::tan(s.beam_half_angle_rad);
        run_worker_threads(threads, group, [&](int) {
            for (;;) {
                if (group.cancelled.load(std::memory_order_relaxed)) return;
                const int32_t p = counter.fetch_add(1);
                if (p >= num_pulses) return;
                const Vec3f o = origin_of(p), d = direction_of(p);
                WaveformSink sink{waveform.data() + per_pulse * static_cast<size_t>(p), nw};
                for (size_t i = 0; i < grid.weights.size(); ++i) {
                    // A pulse of a fine beam grid stops inside once the run stops (an error or Ctrl-C).
                    if ((i & 1023) == 1023 && group.cancelled.load(std::memory_order_relaxed)) return;
                    const Vec3f dir = lidar_beam_direction(d, ta, grid.offsets[2 * i], grid.offsets[2 * i + 1]);
                    lidar_sub_ray(lane, win, o, dir, grid.weights[i], sink);
                }
            }
        });

        // Peaks are searched in the smoothed waveform, so this has to come before the points are
        // appended.
        result.waveform = smooth_lidar_waveform(waveform, num_pulses, num_bins, nw, kernel);
        append_lidar_peak_points(result.points, result.waveform, num_pulses, num_bins, s, origins.data,
                                 directions.data);
    } else {
        // One slot per pulse, so that the points come in pulse order whichever thread took a pulse.
        std::vector<LidarDirectPoint> slots(static_cast<size_t>(num_pulses));
        // Bytes rather than std::vector<bool>, whose packed bits would make threads writing
        // neighbouring pulses race on the same word.
        std::vector<char> returned(static_cast<size_t>(num_pulses), 0);
        run_worker_threads(threads, group, [&](int) {
            for (;;) {
                if (group.cancelled.load(std::memory_order_relaxed)) return;
                const int32_t p = counter.fetch_add(1);
                if (p >= num_pulses) return;
                const size_t k = static_cast<size_t>(p);
                returned[k] = lidar_direct_return(lane, win, origin_of(p), direction_of(p), slots[k]) ? 1 : 0;
            }
        });
        for (int32_t p = 0; p < num_pulses; ++p) {
            if (!returned[static_cast<size_t>(p)]) continue;
            const LidarDirectPoint& q = slots[static_cast<size_t>(p)];
            // The ray started in the traced frame, so its hit point is moved back to the user's
            // frame before it is stored.
            const Vec3f at = to_user_f(scene.frame(), q.position);
            result.points.insert(result.points.end(), {at.x, at.y, at.z, q.intensity, 1.0f,
                                                       1.0f, q.range, static_cast<float>(p)});
        }
    }
    // Holds for both modes as long as each point appended is exactly eight floats: direct returns
    // from pulses 0 and 2 alone give 16 floats and 2 returns.
    result.n_returns = static_cast<int32_t>(result.points.size() / 8);
    // Called once, after all the work, with the elapsed time in milliseconds: 2,500,000 ns is
    // reported as 2.5.
    if (progress) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        progress(num_pulses, num_pulses, static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e6)));
    }
}

}  // namespace vexa::embree
