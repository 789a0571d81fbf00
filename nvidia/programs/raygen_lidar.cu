// LiDAR pulses: launch thread (x, y) traces beam sub-ray x of pulse first + y through the shared LiDAR sub-ray (the
// CPU run's walk and radiometry) and adds its returns into the pulse's raw waveform; in direct mode the one thread
// of a pulse stores its first-hit point in the next free slot of the point buffer.
#include <cmath>

#include "nvidia/programs/program_common.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/lidar_events.hpp"

namespace vexa::optix::dev {

// The launch's scene view as the shared LiDAR sub-ray reads it.
struct LidarScene {
    const LaunchSceneView* v;
    const OpticalTurbidMedium* turbid_media;
    int32_t num_media;
    const MaterialRecord* materials;
    const float* spectral_values;
    uint64_t spectral_count;

    VEXA_DEVICE vexa::SurfaceHit closest(Vec3f o, Vec3f d) const {
        return trace_closest(*v, o, d, kClosestHitTMin, kClosestHitTMax);
    }
    VEXA_DEVICE vexa::SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return trace_closest_skipping(*v, o, d, faces);
    }
    VEXA_DEVICE ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return enclosing_turbid_media(*this, o, d); }
    VEXA_DEVICE void walk_cannot_go_on(int32_t cause) const { count_stopped_walk(*v, cause); }
    VEXA_DEVICE Vec3f bounds_lo() const { return Vec3f{v->bounds_min[0], v->bounds_min[1], v->bounds_min[2]}; }
    VEXA_DEVICE Vec3f bounds_hi() const { return Vec3f{v->bounds_max[0], v->bounds_max[1], v->bounds_max[2]}; }
    // The view's box spans the tile across a tiled scene: its heights alone bound it.
    VEXA_DEVICE bool periodic() const { return v->num_repetitions >= 1; }
    VEXA_DEVICE int32_t material_medium(int32_t material_id) const {
        if (material_id < 0 || material_id >= v->num_materials || !v->material_medium_ids) return -1;
        const int32_t k = device_ptr<int32_t>(v->material_medium_ids)[material_id];
        return (k >= 0 && k < num_media) ? k : -1;
    }
    VEXA_DEVICE const OpticalTurbidMedium* media() const { return turbid_media; }
    VEXA_DEVICE int32_t n_media() const { return num_media; }
    VEXA_DEVICE CrownTable crowns() const {
        return CrownTable{device_ptr<int32_t>(v->instance_crowns), v->instance_crowns ? v->num_instance_crowns : 0};
    }
    // The scene's merged cells: their key names them in media sets, the point names the cell (scene/merged_media.hpp).
    VEXA_DEVICE MergedMediaView merged() const { return merged_view(*v); }
    VEXA_DEVICE const MaterialRecord* material(int32_t id) const {
        return materials && id >= 0 && id < v->num_materials ? &materials[id] : nullptr;
    }
    // 0 for a block that the material does not own inside the buffer.
    VEXA_DEVICE float spectral(int64_t i) const {
        return spectral_values && i >= 0 && static_cast<uint64_t>(i) < spectral_count ? spectral_values[i] : 0.0f;
    }
};

// Adds into one pulse's raw waveform [bins][wavelengths] with device atomics.
struct LidarWaveformSink {
    float* waveform;
    int32_t num_wavelengths;
    VEXA_DEVICE void add(int64_t k, int32_t w, float value) {
        atomic_add(waveform + static_cast<uint64_t>(k) * static_cast<uint64_t>(num_wavelengths) + w, value);
    }
};

VEXA_DEVICE void lidar_pulse() {
    const LaunchParams& lp = launch_params();
    const LidarModeTail& t = *reinterpret_cast<const LidarModeTail*>(&lp.sequence);
    const LaunchSceneView& v = lp.scene;
    const int32_t x = static_cast<int32_t>(launch_index(0));
    const int64_t p = static_cast<int64_t>(t.first_pulse) + launch_index(1);
    if (x >= t.sub_rays || p >= t.num_pulses) return;
    LidarScene scene;
    scene.v = &v;
    scene.turbid_media = device_ptr<OpticalTurbidMedium>(v.optical_turbid_media);
    scene.num_media = v.optical_turbid_media ? v.num_optical_turbid_media : 0;
    scene.materials = device_ptr<MaterialRecord>(v.materials);
    scene.spectral_values = device_ptr<float>(v.spectral_params);
    scene.spectral_count = t.spectral_count;
    LidarWindow win;
    win.min_range = t.min_range;
    win.max_range = t.max_range;
    win.dr = t.range_resolution;
    win.num_bins = t.num_bins;
    win.num_wavelengths = t.num_wavelengths;
    win.num_bands = v.num_bands;
    win.pulse_energy = t.pulse_energy;
    win.sensor_area = t.sensor_area;
    win.frame_origin = Vec3f{t.frame_origin[0], t.frame_origin[1], t.frame_origin[2]};
    const float* o = device_ptr<float>(t.origins) + 3 * p;
    const float* d = device_ptr<float>(t.directions) + 3 * p;
    const Vec3f origin{o[0], o[1], o[2]}, direction{d[0], d[1], d[2]};
    if (t.direct_mode) {
        LidarDirectPoint q;
        if (!lidar_direct_return(scene, win, origin, direction, q)) return;
        uint32_t* count = reinterpret_cast<uint32_t*>(t.direct_count);
#if defined(__CUDACC__)
        const uint32_t slot = atomicAdd(reinterpret_cast<unsigned*>(count), 1u);
#else
        const uint32_t slot = std::atomic_ref<uint32_t>(*count).fetch_add(1u, std::memory_order_relaxed);
#endif
        if (slot >= static_cast<uint32_t>(t.direct_capacity)) return;
        float* row = reinterpret_cast<float*>(t.direct_points) + 6 * static_cast<uint64_t>(slot);
        row[0] = q.position.x;
        row[1] = q.position.y;
        row[2] = q.position.z;
        row[3] = q.intensity;
        row[4] = static_cast<float>(p);
        row[5] = q.range;
        return;
    }
    const float* xy = device_ptr<float>(t.beam_xy) + 2 * static_cast<int64_t>(x);
    const float weight = device_ptr<float>(t.beam_weights)[x];
    const uint64_t per_pulse = static_cast<uint64_t>(t.num_bins) * static_cast<uint64_t>(t.num_wavelengths);
    LidarWaveformSink sink{reinterpret_cast<float*>(t.raw_waveform) + static_cast<uint64_t>(p) * per_pulse,
                           t.num_wavelengths};
    const Vec3f dir = lidar_beam_direction(direction, tanf(t.beam_half_angle), xy[0], xy[1]);
    lidar_sub_ray(scene, win, origin, dir, weight, sink);
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__lidar) { vexa::optix::dev::lidar_pulse(); }
