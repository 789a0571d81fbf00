#pragma once
// What the forward and flux photon programs share: the shared photon walk's walker on the launch's scene view
// (one launch thread, one photon; its band storage in the throughput and radiance buffers) and the sink that adds
// into the run's float64 device accumulators.
#include "nvidia/programs/program_common.hpp"
#include "physics/rng.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/photon_walk_events.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa::optix::dev {

struct PhotonWalker {
    using Real = float;
    const LaunchSceneView* v = nullptr;
    int32_t nb = 0;
    float* weights = nullptr;
    float* absorbed = nullptr;
    const float* spectral = nullptr;
    const MaterialRecord* materials = nullptr;
    const OpticalTurbidMedium* turbid_media = nullptr;
    int32_t num_media = 0;
    RepetitiveConfig tiles;

    VEXA_DEVICE const MaterialRecord* material(int32_t id) const {
        return id >= 0 && id < v->num_materials ? &materials[id] : nullptr;
    }
    VEXA_DEVICE Vec3f sun() const {
        const EmitterConfig& em = *device_ptr<EmitterConfig>(v->emitter);
        return Vec3f{em.direction[0], em.direction[1], em.direction[2]};
    }
    VEXA_DEVICE int32_t sun_spectral_offset() const { return device_ptr<EmitterConfig>(v->emitter)->spectral_offset; }
    VEXA_DEVICE SkyConfig sky() const { return view_sky(*v); }
    VEXA_DEVICE const RepetitiveConfig& rep() const { return tiles; }
    VEXA_DEVICE Vec3f bounds_lo() const { return Vec3f{v->bounds_min[0], v->bounds_min[1], v->bounds_min[2]}; }
    VEXA_DEVICE Vec3f bounds_hi() const { return Vec3f{v->bounds_max[0], v->bounds_max[1], v->bounds_max[2]}; }
    VEXA_DEVICE float measurement_plane() const { return v->measurement_plane_height; }
    VEXA_DEVICE bool beyond_heights(Vec3f q, Vec3f d) const {
        return beyond_height_range(v->bounds_min[2], v->bounds_max[2], q, d);
    }
    VEXA_DEVICE vexa::SurfaceHit closest(Vec3f o, Vec3f d) const {
        return trace_closest(*v, o, d, kClosestHitTMin, kClosestHitTMax);
    }
    VEXA_DEVICE vexa::SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return trace_closest_skipping(*v, o, d, faces);
    }
    VEXA_DEVICE bool occluded(Vec3f o, Vec3f d, float t_max) const { return dev::occluded(*v, o, d, t_max); }
    VEXA_DEVICE bool occluded_periodic(Vec3f o, Vec3f d, float t_max) const {
        return occluded(o, d, t_max) || occluded_in_next_tiles(*this, o, d, t_max);
    }
    VEXA_DEVICE const OpticalTurbidMedium* media() const { return turbid_media; }
    VEXA_DEVICE int32_t n_media() const { return num_media; }
    VEXA_DEVICE CrownTable crowns() const {
        return CrownTable{device_ptr<int32_t>(v->instance_crowns), v->instance_crowns ? v->num_instance_crowns : 0};
    }
    // The scene's merged cells: their key names them in media sets, the point names the cell (scene/merged_media.hpp).
    VEXA_DEVICE MergedMediaView merged() const { return merged_view(*v); }
    VEXA_DEVICE int32_t material_medium(int32_t material_id) const {
        if (material_id < 0 || material_id >= v->num_materials || !v->material_medium_ids) return -1;
        const int32_t k = device_ptr<int32_t>(v->material_medium_ids)[material_id];
        return (k >= 0 && k < num_media) ? k : -1;
    }
    VEXA_DEVICE ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return enclosing_turbid_media(*this, o, d); }
    VEXA_DEVICE void walk_cannot_go_on(int32_t cause) const { count_stopped_walk(*v, cause); }
};

// Adds into the accumulators the run gave (null: not tallied).
struct DeviceTallySink {
    double* values[kTallyKinds] = {};
    VEXA_DEVICE bool has(int kind) const { return values[kind] != nullptr; }
    VEXA_DEVICE void add(int kind, uint64_t i, double v) {
        if (values[kind]) atomic_add(values[kind] + i, v);
    }
};

VEXA_DEVICE const PhotonModeTail& photon_tail(const LaunchParams& lp) {
    return *reinterpret_cast<const PhotonModeTail*>(&lp.sequence);
}

// The launch thread's photon within its batch, or -1 beyond the batch.
VEXA_DEVICE int64_t batch_photon(const LaunchParams& lp) {
    const uint64_t i = static_cast<uint64_t>(launch_index(1)) * static_cast<uint64_t>(lp.width) + launch_index(0);
    return i < static_cast<uint64_t>(photon_tail(lp).batch_photons) ? static_cast<int64_t>(i) : -1;
}

// The walker of the launch thread's photon `i` of the batch.
VEXA_DEVICE PhotonWalker photon_walker(const LaunchParams& lp, int64_t i) {
    PhotonWalker w;
    w.v = &lp.scene;
    w.nb = lp.num_bands;
    w.weights = reinterpret_cast<float*>(lp.tp) + static_cast<uint64_t>(i) * static_cast<uint64_t>(w.nb);
    w.absorbed = reinterpret_cast<float*>(lp.rad) + static_cast<uint64_t>(i) * static_cast<uint64_t>(w.nb);
    w.spectral = device_ptr<float>(lp.scene.spectral_params);
    w.materials = device_ptr<MaterialRecord>(lp.scene.materials);
    w.turbid_media = device_ptr<OpticalTurbidMedium>(lp.scene.optical_turbid_media);
    w.num_media = lp.scene.optical_turbid_media ? lp.scene.num_optical_turbid_media : 0;
    w.tiles = RepetitiveConfig{lp.scene.num_repetitions, lp.scene.scene_x_size, lp.scene.scene_y_size};
    return w;
}

// The walk settings of the launch; the photon of batch b, thread i is photon b x the batch cap + i of the run.
VEXA_DEVICE PhotonWalkSettings photon_settings(const LaunchParams& lp, float extent_x, float extent_y, uint64_t salt) {
    const PhotonModeTail& t = photon_tail(lp);
    PhotonWalkSettings cfg;
    cfg.extent_x = extent_x;
    cfg.extent_y = extent_y;
    cfg.power_per_photon = t.photon_weight;
    cfg.prob_sun = t.prob_sun;
    cfg.num_bands = lp.num_bands;
    cfg.max_depth = lp.max_depth;
    cfg.rr_depth = lp.rr_depth;
    cfg.rng_salt = salt;
    return cfg;
}

VEXA_DEVICE uint64_t run_photon_index(const LaunchParams& lp, int64_t i) {
    return static_cast<uint64_t>(lp.pass_index) * static_cast<uint64_t>(kPhotonBatchCap) + static_cast<uint64_t>(i);
}

}  // namespace vexa::optix::dev
