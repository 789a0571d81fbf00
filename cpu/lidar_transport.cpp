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
#include "scene/turbid_optics.hpp"

namespace vexa::embree {

namespace {

constexpr int kMaxLidarCrossings = 128;


// Spectral value, or 0 for a block that the material does not own inside the buffer.
float spectral_at(const std::vector<float>& spectral, int64_t index) {
    return index >= 0 && static_cast<uint64_t>(index) < spectral.size() ? spectral[static_cast<size_t>(index)] : 0.0f;
}

float leaf_angle_backscatter_factor(int32_t type, float mu) {
    switch (type) {
        case 0: return 1.0f / 3.0f;
        case 1: return 0.125f + 0.625f * mu * mu;
        case 2: return 0.375f - 0.125f * mu * mu;
        default: return 0.25f + 0.25f * mu * mu;  // types 3 to 5
    }
}

// The medium that a hit material bounds, or -1.
int32_t hit_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const auto& ids = scene.material_medium_ids();
    if (material_id < 0 || static_cast<size_t>(material_id) >= ids.size()) return -1;
    const int32_t m = ids[static_cast<size_t>(material_id)];
    return m >= 0 && m < scene.num_optical_turbid_media() ? m : -1;
}

struct BinWindow {
    float min_range, max_range, dr;
    int32_t num_bins, num_wavelengths;
};

void accumulate_lidar_bins(const ActiveMediaSet& set, float from, float to, const BinWindow& w,
                           const std::vector<float>& extinction, const std::vector<float>& coef,
                           LidarPulseTrace& trace) {
    const float a = std::max(from, w.min_range), z = std::min(to, w.max_range);
    if (a >= z || set.count <= 0) return;
    const int64_t first = std::max<int64_t>(static_cast<int64_t>(std::ceil((a - w.min_range) / w.dr - 0.5f)), 0);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(std::ceil((z - w.min_range) / w.dr - 0.5f)) - 1,
                                           w.num_bins - 1);
    if (last < first) return;
    for (int s = 0; s < set.count; ++s) {
        const int32_t j = set.medium_ids[s];
        if (j < 0 || static_cast<size_t>(j) >= extinction.size()) continue;
        const float k = extinction[static_cast<size_t>(j)];
        if (!(k > 0.0f)) continue;
        const float* c = coef.data() + static_cast<size_t>(j) * w.num_wavelengths;
        for (int64_t b = first; b <= last; ++b) {
            trace.bin_extinction[static_cast<size_t>(b)] += k;
            float* out = trace.bin_backscatter.data() + static_cast<size_t>(b) * w.num_wavelengths;
            for (int32_t q = 0; q < w.num_wavelengths; ++q) out[q] += c[q];
        }
    }
}


}  // namespace

void trace_lidar_pulse(const EmbreeSceneManager& scene, Vec3f origin, Vec3f direction, float min_range,
                       float max_range, float dr, int32_t num_bins, int32_t num_wavelengths,
                       const std::vector<float>& spectral, int32_t num_bands, LidarPulseTrace& trace) {
    trace.hit = false;
    trace.surface = SurfaceHit{};
    trace.distance = 0.0f;
    const int32_t n_media = scene.num_optical_turbid_media();
    if (n_media <= 0) {
        trace.bin_extinction.clear();
        trace.bin_backscatter.clear();
        trace.surface = scene.trace_closest_hit(origin, direction, kClosestHitTMin, kClosestHitTMax);
        if (trace.surface.hit) {
            trace.hit = true;
            trace.distance = length(trace.surface.position - origin);
        }
        return;
    }
    trace.bin_extinction.assign(static_cast<size_t>(num_bins), 0.0f);
    trace.bin_backscatter.assign(static_cast<size_t>(num_bins) * static_cast<size_t>(num_wavelengths), 0.0f);

    // Per-medium optics along this ray.
    const auto& media = scene.optical_turbid_media();
    const auto& materials = scene.materials();
    std::vector<float> extinction(static_cast<size_t>(n_media), 0.0f);
    std::vector<float> coef(static_cast<size_t>(n_media) * static_cast<size_t>(num_wavelengths), 0.0f);
    const float mu = std::min(std::fabs(direction.z), 1.0f);
    for (int32_t j = 0; j < n_media; ++j) {
        const OpticalTurbidMedium& med = media[static_cast<size_t>(j)];
        const float k = turbid_extinction(med, direction);
        extinction[static_cast<size_t>(j)] = k;
        if (!(k > 0.0f) || med.material_id < 0 || static_cast<size_t>(med.material_id) >= materials.size()) continue;
        const MaterialRecord& mat = materials[static_cast<size_t>(med.material_id)];
        const float f = leaf_angle_backscatter_factor(med.leaf_angle_type, mu);
        for (int32_t w = 0; w < num_wavelengths; ++w) {
            const float r1 = spectral_at(spectral, static_cast<int64_t>(mat.offset) + w);
            const float r2 = mat.type == kMaterialTwoSided
                                 ? spectral_at(spectral, static_cast<int64_t>(mat.offset) + num_bands + w)
                                 : r1;
            coef[static_cast<size_t>(j) * num_wavelengths + w] =
                f * med.leaf_area_density * 0.5f * (r1 + r2) / kPi;
        }
    }

    const BinWindow win{min_range, max_range, dr, num_bins, num_wavelengths};
    ActiveMediaSet set = scene.find_enclosing_turbid_media(origin, direction);
    Vec3f p = origin;
    float travelled = 0.0f;
    for (int crossing = 0; crossing < kMaxLidarCrossings; ++crossing) {
        const SurfaceHit h = scene.trace_closest_hit(p, direction, kClosestHitTMin, kClosestHitTMax);
        if (!h.hit) return;
        const float end = travelled + h.t;
        if (end > max_range) {
            accumulate_lidar_bins(set, travelled, max_range, win, extinction, coef, trace);
            return;
        }
        accumulate_lidar_bins(set, travelled, end, win, extinction, coef, trace);
        const int32_t m = hit_medium(scene, h.material_id);
        if (m < 0) {
            trace.hit = true;
            trace.surface = h;
            trace.distance = end;
            return;
        }
        if (!toggle_active_medium(set, m, h.instance_id)) return;
        p = h.position + direction * 2e-4f;
        travelled += h.t + 2e-4f;
    }
}

void check_lidar_arguments(const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
                           int32_t num_pulses, const LidarSettings& s) {
    check_lidar_settings(origins.data, origins.size, directions.data, directions.size, num_pulses, s,
                         scene.num_bands());
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    scene.validate_references(false, false);
}

void lidar_cpu(LidarResult& result, const EmbreeSceneManager& scene, FloatSpan origins, FloatSpan directions,
               int32_t num_pulses, const LidarSettings& s, int32_t threads_requested,
               const ProgressCallback& progress) {
    check_lidar_arguments(scene, origins, directions, num_pulses, s);
    const LidarBeamGrid grid = build_lidar_beam_grid(s.beam_samples_per_dim);
    const LidarPulseKernel kernel = build_lidar_pulse_kernel(s.pulse_fwhm_ns, s.range_resolution);
    const int32_t num_bins = lidar_bin_count(s.min_range, s.max_range, s.range_resolution);
    const int threads = resolve_thread_count(threads_requested);
    const int32_t nw = s.num_wavelengths;
    const float dr = s.range_resolution;
    const int32_t num_bands = scene.num_bands();
    const std::vector<float>& spectral = scene.spectral_params();
    const auto& materials = scene.materials();
    const bool has_media = scene.num_optical_turbid_media() > 0;

    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                s.direct_mode ? 1 : static_cast<int>(grid.weights.size()), s.direct_mode ? "direct" : "waveform",
                threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();

    result.waveform.clear();
    result.points.clear();
    result.n_bins = num_bins;
    result.n_returns = 0;

    auto origin_of = [&](int32_t p) {
        return Vec3f{origins.data[3 * p], origins.data[3 * p + 1], origins.data[3 * p + 2]};
    };
    auto direction_of = [&](int32_t p) {
        return Vec3f{directions.data[3 * p], directions.data[3 * p + 1], directions.data[3 * p + 2]};
    };

    std::atomic<int32_t> counter{0};
    WorkerGroup group;
    if (!s.direct_mode) {
        const size_t per_pulse = static_cast<size_t>(num_bins) * static_cast<size_t>(nw);
        std::vector<float> waveform(per_pulse * static_cast<size_t>(num_pulses), 0.0f);
        const float ta = std::tan(s.beam_half_angle_rad);
        run_worker_threads(threads, group, [&](int) {
            LidarPulseTrace trace;
            for (;;) {
                if (group.cancelled.load(std::memory_order_relaxed)) return;
                const int32_t p = counter.fetch_add(1);
                if (p >= num_pulses) return;
                const Vec3f o = origin_of(p), d = direction_of(p);
                const TangentFrame frame = make_tangent_frame(d);
                float* H = waveform.data() + per_pulse * static_cast<size_t>(p);
                for (size_t sIdx = 0; sIdx < grid.weights.size(); ++sIdx) {
                    // A pulse of a fine beam grid stops inside once the run stops (an error or Ctrl-C).
                    if ((sIdx & 1023) == 1023 && group.cancelled.load(std::memory_order_relaxed)) return;
                    const float u = grid.weights[sIdx];
                    const Vec3f local = normalize(Vec3f{ta * grid.offsets[2 * sIdx], ta * grid.offsets[2 * sIdx + 1], 1.0f});
                    const Vec3f dir =
                        normalize(frame.tangent * local.x + frame.bitangent * local.y + frame.normal * local.z);
                    trace_lidar_pulse(scene, o, dir, s.min_range, s.max_range, dr, num_bins, nw, spectral, num_bands,
                                      trace);
                    if (trace.hit && s.min_range <= trace.distance && trace.distance <= s.max_range) {
                        const int64_t k = static_cast<int64_t>((trace.distance - s.min_range) / dr);
                        if (k >= 0 && k < num_bins) {
                            float O = 1.0f;
                            if (has_media) {
                                float sum = 0.0f;
                                for (int64_t i = 0; i < k; ++i) sum += trace.bin_extinction[static_cast<size_t>(i)];
                                const float tau = dr * sum + 0.5f * dr * trace.bin_extinction[static_cast<size_t>(k)];
                                O = std::exp(-std::max(0.0f, tau));
                            }
                            const float q = std::fabs(dot(dir, trace.surface.normal));
                            const int32_t mid = trace.surface.material_id;
                            if (q >= 1e-6f && mid >= 0 && static_cast<size_t>(mid) < materials.size()) {
                                const MaterialRecord& mat = materials[static_cast<size_t>(mid)];
                                const float g = s.sensor_area / (trace.distance * trace.distance) *
                                                (u * s.pulse_energy) * q / kPi;
                                const bool back = mat.type == kMaterialTwoSided && trace.surface.is_back_face;
                                for (int32_t w = 0; w < nw; ++w) {
                                    const float rho = spectral_at(
                                        spectral, static_cast<int64_t>(mat.offset) + (back ? num_bands : 0) + w);
                                    const float v = rho * g * O;
                                    if (v > 0.0f) H[static_cast<size_t>(k) * nw + w] += v;
                                }
                            }
                        }
                    }
                    if (has_media) {
                        float acc = 0.0f;
                        for (int32_t i = 0; i < num_bins; ++i) {
                            const float e = trace.bin_extinction[static_cast<size_t>(i)];
                            if (e > 0.0f) {
                                const float r = std::max((static_cast<float>(i) + 0.5f) * dr + s.min_range, 1e-6f);
                                const float N = std::exp(-(0.5f * e * dr + acc)) *
                                                (u * s.pulse_energy * s.sensor_area * dr) / (r * r);
                                if (N > 0.0f) {
                                    const float* bs = trace.bin_backscatter.data() + static_cast<size_t>(i) * nw;
                                    for (int32_t w = 0; w < nw; ++w)
                                        if (bs[w] > 0.0f) H[static_cast<size_t>(i) * nw + w] += bs[w] * N;
                                }
                            }
                            acc += e * dr;
                        }
                    }
                }
            }
        });

        result.waveform = smooth_lidar_waveform(waveform, num_pulses, num_bins, nw, kernel);
        append_lidar_peak_points(result.points, result.waveform, num_pulses, num_bins, s, origins.data,
                                 directions.data);
    } else {
        std::vector<std::vector<float>> lists(static_cast<size_t>(threads));
        run_worker_threads(threads, group, [&](int t) {
            std::vector<float>& out = lists[static_cast<size_t>(t)];
            for (;;) {
                if (group.cancelled.load(std::memory_order_relaxed)) return;
                const int32_t p = counter.fetch_add(1);
                if (p >= num_pulses) return;
                const Vec3f o = origin_of(p), d = direction_of(p);
                const SurfaceHit h = scene.trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
                if (!h.hit) continue;
                const float R = length(h.position - o);
                if (!(s.min_range <= R && R <= s.max_range)) continue;
                const int32_t mid = h.material_id;
                const float rho = mid >= 0 && static_cast<size_t>(mid) < materials.size()
                                      ? spectral_at(spectral, materials[static_cast<size_t>(mid)].offset)
                                      : 0.0f;
                const float intensity =
                    std::fabs(dot(d, h.normal)) * (rho * s.pulse_energy) * s.sensor_area / (kPi * R * R);
                out.insert(out.end(), {h.position.x, h.position.y, h.position.z, intensity, 1.0f, 1.0f, R,
                                       static_cast<float>(p)});
            }
        });
        for (const auto& l : lists) result.points.insert(result.points.end(), l.begin(), l.end());
    }
    result.n_returns = static_cast<int32_t>(result.points.size() / 8);
    if (progress) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        progress(num_pulses, num_pulses, static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e6)));
    }
}

}  // namespace vexa::embree
