#pragma once
// The random walk shared by the CPU forward and flux runs: surface hits, leaf collisions inside
// Turbid media, medium boundary crossings, periodic wraps, scattering, roulette and escape. The runs
// differ only in what they tally; they pass a tally object with four hooks:
//   start(photon)                                     photon started (Turbid walks only)
//   surface(photon, hit, frame, wi, material, A)      surface interaction, A = absorbed power per band
//   collision(photon, position, medium, A)            leaf collision inside medium
//   escape(photon, bounce)                            photon leaves the scene
// A holds absorptance x weight x power_scale per band (callers add only values > 0).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/photon_source.hpp"
#include "cpu/photon_threads.hpp"
#include "physics/surface_models.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa::embree {

struct PathEvent {
    int32_t kind = 0;  // 0 leaves the scene, 1 surface, 2 medium boundary, 3 tile wall, 4 leaf collision
    SurfaceHit hit;
    float wall_distance = 1e16f;
    int32_t wall_axis = -1;
    float distance = 1e16f;
    Vec3f position{0.0f, 0.0f, 0.0f};
    int32_t medium = -1;
    int32_t instance = -1;
};

// Inputs of one walk that stay fixed during a run.
struct PhotonWalkSettings {
    float extent_x = 0.0f, extent_y = 0.0f;
    double power_per_photon = 0.0;
    float prob_sun = 1.0f;
    int32_t num_bands = 1;
    int32_t max_depth = 16;
    int32_t rr_depth = 3;
    uint64_t rng_salt = 0;  // the transport's salt of the photon streams
};

// Per-thread scratch reused by every photon of the thread; a cache line apart from its neighbours'.
struct alignas(64) PhotonWalkScratch {
    ForwardPhoton photon;
    std::vector<double> absorbed;
};

// The medium that the hit material bounds, or -1.
inline int32_t material_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const auto& ids = scene.material_medium_ids();
    if (material_id < 0 || static_cast<size_t>(material_id) >= ids.size()) return -1;
    return ids[static_cast<size_t>(material_id)];
}

PathEvent next_path_event(const EmbreeSceneManager& scene, Vec3f origin, Vec3f direction, const ActiveMediaSet& active,
                          int32_t wraps, int32_t num_repetitions, Pcg32& rng);

// Reflectance that leaves the interaction (absorptance is 1 minus it): block 0 for types 0 and 1,
// transmittance plus the reflectance of the hit side for type 13, nothing for other types.
inline float interaction_reflectance(const MaterialRecord& m, const float* spectral, int32_t num_bands, int32_t band,
                                     bool back) {
    const float* blk = spectral + m.offset + band;
    switch (m.type) {
        case kMaterialLambertian:
        case kMaterialRpv: return blk[0];
        case kMaterialTwoSided: return blk[2 * num_bands] + (back ? blk[num_bands] : blk[0]);
        default: return 0.0f;
    }
}

// Tally helpers of the forward and flux runs: positive amounts only, per band.
inline void add_positive(double* dst, const double* amounts, int32_t nb) {
    for (int32_t b = 0; b < nb; ++b)
        if (amounts[b] > 0.0) dst[b] += amounts[b];
}

inline void add_photon_power(double* dst, const ForwardPhoton& ph, int32_t nb) {
    for (int32_t b = 0; b < nb; ++b) {
        const double v = ph.power_scale * ph.weights[static_cast<size_t>(b)];
        if (v > 0.0) dst[b] += v;
    }
}

namespace detail {

// Scales the weights by f |wo.z| / pdf and plays roulette; false when the walk ends.
inline bool scatter_weights(ForwardPhoton& ph, const MaterialRecord& m, Vec3f wi, Vec3f wo, float pdf,
                            const float* spectral, int32_t num_bands, bool back, bool roulette, bool refuse_zero_q,
                            Pcg32& rng) {
    const double cos_o = std::fabs(wo.z);
    double largest = 0.0;
    for (int32_t b = 0; b < num_bands; ++b) {
        const float f = evaluate_bsdf(m, b, wi, wo, spectral, num_bands, back, false);
        double& w = ph.weights[static_cast<size_t>(b)];
        w *= static_cast<double>(f) * cos_o / static_cast<double>(pdf);
        largest = std::max(largest, w);
    }
    if (!(largest > 1e-8)) return false;
    if (roulette) {
        const float q = std::min(0.95f, static_cast<float>(largest));
        if (refuse_zero_q && q <= 0.0f) return false;
        const float u = rng.next_float();
        if (u >= q) return false;
        for (double& w : ph.weights) w /= static_cast<double>(q);
    }
    return true;
}


}  // namespace detail

// Traces photon `photon_index`; kTurbid selects the walk of scenes with optical Turbid media.
template <bool kTurbid, class Tally>
void walk_forward_photon(const EmbreeSceneManager& scene, uint64_t photon_index, const PhotonWalkSettings& cfg,
                         PhotonWalkScratch& scratch, Tally& tally) {
    ForwardPhoton& ph = scratch.photon;
    Pcg32 rng;
    if (!start_forward_photon(scene, photon_index, cfg.rng_salt, cfg.extent_x, cfg.extent_y, cfg.power_per_photon,
                              cfg.prob_sun, cfg.num_bands, rng, ph))
        return;
    const int32_t nb = cfg.num_bands;
    scratch.absorbed.assign(static_cast<size_t>(nb), 0.0);
    double* absorbed = scratch.absorbed.data();
    const float* spectral = scene.spectral_params().data();
    const auto& materials = scene.materials();
    const auto& media = scene.optical_turbid_media();
    const RepetitiveConfig& rep = scene.repetitive_config();

    int32_t bounce = 0, wraps = 0, crossings = 0;
    ActiveMediaSet active;
    if constexpr (kTurbid) {
        active = scene.find_enclosing_turbid_media(ph.position, ph.direction);
        tally.start(ph);
    }

    auto surface_interaction = [&](const SurfaceHit& h) -> bool {
        const MaterialRecord& m = materials[static_cast<size_t>(h.material_id)];
        const Vec3f d = ph.direction;
        const TangentFrame frame = make_tangent_frame(h.normal);
        const Vec3f wi = to_local(frame, -d);
        const bool back = h.is_back_face != 0;
        for (int32_t b = 0; b < nb; ++b)
            absorbed[b] = (1.0 - static_cast<double>(interaction_reflectance(m, spectral, nb, b, back))) *
                          ph.weights[static_cast<size_t>(b)] * ph.power_scale;
        tally.surface(ph, h, frame, wi, m, static_cast<const double*>(absorbed));
        const float d1 = rng.next_float(), d2 = rng.next_float(), d3 = rng.next_float();
        Vec3f wo;
        float pdf = 0.0f;
        sample_bsdf_direction(m, d3, d2, d1, &wo, &pdf);
        if (pdf < 1e-8f) return false;
        if (!detail::scatter_weights(ph, m, wi, wo, pdf, spectral, nb, back, bounce >= cfg.rr_depth, false, rng))
            return false;
        const Vec3f dn = normalize(to_world(frame, wo));
        ph.position = EmbreeSceneManager::offset_ray_origin(h.position, h.geometric_normal, dn);
        ph.direction = dn;
        ++bounce;
        return true;
    };

    while (bounce < cfg.max_depth) {
        if constexpr (!kTurbid) {
            const SurfaceHit h = scene.trace_closest_hit(ph.position, ph.direction, kClosestHitTMin, kClosestHitTMax);
            if (h.hit) {
                if (!surface_interaction(h)) return;
                continue;
            }
            if (!ph.periodic || wraps >= ph.num_repetitions || scene.beyond_height_range(ph.position, ph.direction)) {
                tally.escape(ph, bounce);
                return;
            }
            const auto [t, axis] = scene.tile_wall_distance(ph.position, ph.direction);
            if (axis < 0) {
                tally.escape(ph, bounce);
                return;
            }
            Vec3f p = ph.position + ph.direction * t;
            if (axis == 0) p.x += ph.direction.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
            else p.y += ph.direction.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
            ph.position = p;
            ++wraps;
        } else {
            const Vec3f d = ph.direction;
            const PathEvent e = next_path_event(scene, ph.position, d, active, wraps, ph.num_repetitions, rng);
            switch (e.kind) {
                case 0:
                    tally.escape(ph, bounce);
                    return;
                case 3: {
                    Vec3f p = ph.position + d * e.distance;
                    if (e.wall_axis == 0) p.x += d.x > 0.0f ? -rep.scene_x_size : rep.scene_x_size;
                    else p.y += d.y > 0.0f ? -rep.scene_y_size : rep.scene_y_size;
                    ph.position = p + d * 2e-4f;
                    ++wraps;
                    active = scene.find_enclosing_turbid_media(ph.position, d);
                    break;
                }
                case 2: {
                    if (++crossings > 128) return;
                    if (!toggle_active_medium(active, e.medium, e.instance)) return;
                    ph.position = e.hit.position + d * 2e-4f;
                    break;
                }
                case 1:
                    if (!surface_interaction(e.hit)) return;
                    break;
                case 4: {
                    const int32_t mi = e.medium;
                    if (mi < 0 || static_cast<size_t>(mi) >= media.size()) return;
                    const OpticalTurbidMedium& med = media[static_cast<size_t>(mi)];
                    if (med.material_id < 0 || static_cast<size_t>(med.material_id) >= materials.size()) return;
                    const MaterialRecord& m = materials[static_cast<size_t>(med.material_id)];
                    Vec3f n = sample_visible_leaf_normal(med, d, rng);
                    const bool back = dot(n, -d) < 0.0f;
                    if (back) n = -n;
                    const TangentFrame frame = make_tangent_frame(n);
                    const Vec3f wi = to_local(frame, -d);
                    for (int32_t b = 0; b < nb; ++b)
                        absorbed[b] =
                            std::max(0.0, 1.0 - static_cast<double>(interaction_reflectance(m, spectral, nb, b, back))) *
                            ph.weights[static_cast<size_t>(b)] * ph.power_scale;
                    tally.collision(ph, e.position, mi, static_cast<const double*>(absorbed));
                    const float d1 = rng.next_float(), d2 = rng.next_float(), d3 = rng.next_float();
                    Vec3f wo;
                    float pdf = 0.0f;
                    if (m.type == kMaterialTwoSided) {
                        double wr = 0.0, wt = 0.0;
                        for (int32_t b = 0; b < nb; ++b) {
                            wr += spectral[m.offset + (back ? nb : 0) + b];
                            wt += spectral[m.offset + 2 * nb + b];
                        }
                        sample_diffuse_scatter_direction(static_cast<float>(wr / nb), static_cast<float>(wt / nb), d3,
                                                         d2, d1, &wo, &pdf);
                    } else {
                        sample_bsdf_direction(m, d3, d2, d1, &wo, &pdf);
                    }
                    if (pdf < 1e-8f || !(std::fabs(wo.z) > 0.0f)) return;
                    if (!detail::scatter_weights(ph, m, wi, wo, pdf, spectral, nb, back, bounce >= cfg.rr_depth, true,
                                                 rng))
                        return;
                    const Vec3f dn = normalize(to_world(frame, wo));
                    ph.position = e.position + dn * 2e-4f;
                    ph.direction = dn;
                    ++bounce;
                    break;
                }
                default:
                    return;
            }
        }
    }
}

// Traces photons 0 .. num_photons - 1 in batches on `threads` workers; each worker adds into the tally
// that make_tally(t) builds for it.
template <class MakeTally>
void walk_forward_photons(const EmbreeSceneManager& scene, const PhotonWalkSettings& cfg, bool turbid,
                          int64_t num_photons, int threads, const ProgressCallback& progress,
                          std::chrono::steady_clock::time_point start, MakeTally make_tally) {
    std::vector<PhotonWalkScratch> scratch(static_cast<size_t>(threads));
    run_photon_batches(num_photons, threads, progress, start, [&](int t, uint64_t index) {
        auto tally = make_tally(t);
        if (turbid) walk_forward_photon<true>(scene, index, cfg, scratch[static_cast<size_t>(t)], tally);
        else walk_forward_photon<false>(scene, index, cfg, scratch[static_cast<size_t>(t)], tally);
    });
}

}  // namespace vexa::embree
