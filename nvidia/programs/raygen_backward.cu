// Backward (camera) paths of the radiance image. One launch thread owns one pixel of the tile for the samples of
// the pass: it traces each sample's path as the CPU tracer does (same physics functions, same random stream of
// (pixel, sample)), keeps the running mean in the film and adds the moment, event and order sums.
#include "nvidia/kernels/turbid_field_search.hpp"
#include "nvidia/programs/program_common.hpp"
#include "physics/rng.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"


namespace vexa::optix::dev {

// The instance SIF source fields of the view; the host gives them only when they cover `instances`.
VEXA_DEVICE SifFieldsView sif_fields_view(const LaunchSceneView& v, uint64_t instances) {
    SifFieldsView f;
    if (!v.sif_spatial_spectra || !v.sif_orientation_spectra || !v.sif_bounds_min || !v.sif_bounds_max ||
        !v.sif_grid_dims)
        return f;
    const uint64_t b = static_cast<uint64_t>(v.n_sif_bands), c = static_cast<uint64_t>(v.spatial_cell_stride),
                   o = static_cast<uint64_t>(v.orientation_theta_bins) * static_cast<uint64_t>(v.orientation_phi_bins);
    f.spatial = device_ptr<float>(v.sif_spatial_spectra);
    f.spatial_len = b * c * instances;
    f.orientation = device_ptr<float>(v.sif_orientation_spectra);
    f.orientation_len = o * b * instances;
    if (v.sif_joint_spectra) {
        f.joint = device_ptr<float>(v.sif_joint_spectra);
        f.joint_len = o * b * c * instances;
    }
    if (v.sif_direct_joint_spectra) {
        f.direct_joint = device_ptr<float>(v.sif_direct_joint_spectra);
        f.direct_joint_len = o * b * c * instances;
    }
    f.bounds_min = device_ptr<float>(v.sif_bounds_min);
    f.bounds_max = device_ptr<float>(v.sif_bounds_max);
    f.grid_dims = device_ptr<int32_t>(v.sif_grid_dims);
    f.bounds_len = 3 * instances;
    f.stride = v.spatial_cell_stride;
    f.theta_bins = v.orientation_theta_bins;
    f.phi_bins = v.orientation_phi_bins;
    return f;
}

struct Path {
    using Real = float;
    const LaunchParams* lp;
    const LaunchSceneView* v;
    const float* spectral;
    const MaterialRecord* materials;
    int32_t nb;
    float* thr;  // this ray's slice of the throughput buffer
    float* rad;  // this ray's slice of the radiance buffer
    uint64_t pixel_base;  // first pixel-band value of the pixel
    uint64_t plane;       // pixel-band values of one plane
    Pcg32 rng;
    Vec3f origin, direction, sun;
    int32_t depth = 0;
    int32_t wraps = 0;
    FacesAtPoint faces;  // the medium faces crossed at the path's point
    int32_t mode = 0;
    RepetitiveConfig tiles;
    const OpticalTurbidMedium* turbid_media = nullptr;
    int32_t num_media = 0;
    uint64_t instances = 0;  // of the view's instance tables, 0 after a build without per-primitive work

    VEXA_DEVICE float draw() { return rng.next_float(); }

    VEXA_DEVICE int32_t slot(int32_t order) const {
        const int32_t last = lp->max_output_order + 1;
        return order < last ? order : last;
    }

    // Adds c to the path radiance, event plane `p` and order slot `s`.
    VEXA_DEVICE void add(int p, int32_t s, int32_t b, double c) {
        rad[b] += static_cast<float>(c);
        if (lp->event_planes)
            reinterpret_cast<double*>(lp->event_planes)[static_cast<uint64_t>(p) * plane + pixel_base + b] += c;
        if (lp->order_planes)
            reinterpret_cast<double*>(lp->order_planes)[static_cast<uint64_t>(s) * plane + pixel_base + b] += c;
    }

    VEXA_DEVICE int32_t sun_spectral_offset() const { return device_ptr<EmitterConfig>(v->emitter)->spectral_offset; }
    VEXA_DEVICE SkyConfig sky() const { return view_sky(*v); }
    VEXA_DEVICE const MaterialRecord* material(int32_t id) const {
        return id >= 0 && id < v->num_materials ? &materials[id] : nullptr;
    }
    VEXA_DEVICE float band_wavelength(int32_t b) const {
        return v->thermal_wavelengths ? device_ptr<float>(v->thermal_wavelengths)[b] : 0.0f;
    }
    VEXA_DEVICE const float* primitive_sif(int32_t prim, uint64_t* n_primitives) const {
        if (!v->primitive_sif_spectra || v->n_sif_bands != nb || prim < 0 || prim >= v->n_primitives) return nullptr;
        *n_primitives = static_cast<uint64_t>(v->n_primitives);
        return device_ptr<float>(v->primitive_sif_spectra);
    }
    VEXA_DEVICE bool primitive_temperature(int32_t prim, float* t) const {
        if (!v->primitive_temperatures || prim < 0 || prim >= v->n_primitives) return false;
        *t = device_ptr<float>(v->primitive_temperatures)[prim];
        return true;
    }
    VEXA_DEVICE const RepetitiveConfig& rep() const { return tiles; }
    VEXA_DEVICE float max_height() const { return v->bounds_max[2]; }
    VEXA_DEVICE Vec3f bounds_lo() const { return Vec3f{v->bounds_min[0], v->bounds_min[1], v->bounds_min[2]}; }
    VEXA_DEVICE Vec3f bounds_hi() const { return Vec3f{v->bounds_max[0], v->bounds_max[1], v->bounds_max[2]}; }
    VEXA_DEVICE bool terrain_following() const { return v->terrain_following; }
    VEXA_DEVICE float ground_z() const { return v->ground_z; }
    VEXA_DEVICE bool beyond_heights(Vec3f q, Vec3f d) const {
        return beyond_height_range(v->bounds_min[2], v->bounds_max[2], q, d);
    }
    VEXA_DEVICE const OpticalTurbidMedium* media() const { return turbid_media; }
    VEXA_DEVICE int32_t n_media() const { return num_media; }
    VEXA_DEVICE CrownTable crowns() const {
        return CrownTable{device_ptr<int32_t>(v->instance_crowns), v->instance_crowns ? v->num_instance_crowns : 0};
    }
    // The scene's merged cells: their key names them in media sets, the point names the cell (scene/merged_media.hpp).
    VEXA_DEVICE MergedMediaView merged() const { return merged_view(*v); }

    VEXA_DEVICE SurfaceHit closest(Vec3f o, Vec3f d) const {
        return trace_closest(*v, o, d, kClosestHitTMin, kClosestHitTMax);
    }
    VEXA_DEVICE SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return trace_closest_skipping(*v, o, d, faces);
    }
    VEXA_DEVICE bool occluded(Vec3f o, Vec3f d, float t_max) const { return dev::occluded(*v, o, d, t_max); }
    // The shadow ray towards the sun through the periodic tiles.
    VEXA_DEVICE bool sun_occluded(Vec3f o, Vec3f d) const {
        return occluded(o, d, kShadowTMax) || occluded_in_next_tiles(*this, o, d, kShadowTMax);
    }
    VEXA_DEVICE int32_t material_medium(int32_t material_id) const {
        if (material_id < 0 || material_id >= v->num_materials || !v->material_medium_ids) return -1;
        const int32_t k = device_ptr<int32_t>(v->material_medium_ids)[material_id];
        return (k >= 0 && k < num_media) ? k : -1;
    }
    VEXA_DEVICE ActiveMediaSet enclosing_media(Vec3f origin, Vec3f d) const {
        return enclosing_turbid_media(*this, origin, d);
    }
    VEXA_DEVICE void walk_cannot_go_on(int32_t cause) const { count_stopped_walk(*v, cause); }
    VEXA_DEVICE TurbidSunPath sun_path(Vec3f start, const ActiveMediaSet& set, const ActiveMediaSet* tracked) const {
        return walk_turbid_sun_path(*this, start, sun, set, tracked);
    }
    // Passive Turbid observation sources of the view (thermal or SIF, as the scene emits): the front or back source
    // of the leaf's owner cell and orientation bin, per band. Null when the instance has no observation owner.
    double source[kMaxSceneBands];
    VEXA_DEVICE const double* collision_emission(int kind, int32_t inst, Vec3f q, Vec3f n, bool back) {
        const uint64_t values_at = back ? v->obs_back_source : v->obs_front_source;
        if (kind != v->emission_mode || !values_at || !v->obs_cells || !v->obs_bounds || !v->obs_bins ||
            !v->obs_instance_map || inst < 0 || inst >= v->obs_instance_map_length || nb > v->obs_band_count ||
            nb > kMaxSceneBands || v->obs_cell_count <= 0)
            return nullptr;
        const int32_t o = device_ptr<int32_t>(v->obs_instance_map)[inst];
        if (o < 0 || o >= v->obs_owner_count) return nullptr;
        const float position[3] = {q.x, q.y, q.z}, normal[3] = {n.x, n.y, n.z};
        uint32_t cell = 0, bin = 0;
        if (!observation_source_slot(device_ptr<DeviceTurbidFieldCell>(v->obs_cells),
                                     device_ptr<DeviceTurbidFieldBounds>(v->obs_bounds),
                                     device_ptr<DeviceTurbidFieldBin>(v->obs_bins),
                                     static_cast<uint32_t>(v->obs_cell_count), static_cast<uint32_t>(o), position, normal,
                                     &cell, &bin))
            return nullptr;
        const uint64_t bands = static_cast<uint64_t>(v->obs_band_count);
        const float* values = device_ptr<float>(values_at) + (static_cast<uint64_t>(cell) * turbid::kTurbidFieldBins + bin) * bands;
        for (int32_t b = 0; b < nb; ++b) source[b] = values[b];
        return source;
    }
    // The host gives the instance tables only when they cover every instance of the scene, and a traced instance is
    // always one of those: the instance id alone indexes them, with or without the view's count.
    VEXA_DEVICE bool instance_thermal(int32_t inst, InstanceThermalState* t) const {
        if (!v->instance_turbid_temperature_sunlit || inst < 0) return false;
        t->t_sun = device_ptr<float>(v->instance_turbid_temperature_sunlit)[inst];
        t->t_shade = device_ptr<float>(v->instance_turbid_temperature_shaded)[inst];
        t->sunlit_fraction = device_ptr<float>(v->instance_turbid_sunlit_fraction)[inst];
        t->emissivity = device_ptr<float>(v->instance_turbid_emissivity)[inst];
        return true;
    }
    // The band-major SIF tables take the instance count as their band stride. The view has it only after a build
    // with per-primitive work; without it one SIF band is still read exactly (its stride is never used, and the
    // tables cover inst + 1 instances), while more bands cannot be indexed and add nothing.
    VEXA_DEVICE bool instance_sif(int32_t inst, InstanceSifTable* t) const {
        const uint64_t ni =
            instances != 0 ? instances : (v->n_sif_bands == 1 && inst >= 0 ? static_cast<uint64_t>(inst) + 1 : 0);
        if (!v->instance_sif_spectra || inst < 0 || ni == 0) return false;
        t->values = device_ptr<float>(v->instance_sif_spectra);
        t->len = static_cast<uint64_t>(v->n_sif_bands) * ni;
        t->instances = ni;
        t->fields = sif_fields_view(*v, ni);
        return true;
    }
};

// Clears the path's lists and counters, seeds the stream of (pixel, sample) and starts the camera ray. False: no
// ray.
VEXA_DEVICE bool start_path(Path& p, int32_t x, int32_t y, int32_t sample) {
    for (int32_t b = 0; b < p.nb; ++b) {
        p.thr[b] = 1.0f;
        p.rad[b] = 0.0f;
    }
    p.depth = 0;
    p.wraps = 0;
    p.faces.count = 0;
    const SensorConfig& sc = p.v->sensor;
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(sc.width) + static_cast<uint64_t>(x);
    p.rng = pcg32_stream(pixel, static_cast<uint64_t>(sample), kRngSaltBackwardImage);
    return start_camera_ray(p, sc, x, y);
}

VEXA_DEVICE void trace_path(Path& p, int32_t x, int32_t y, int32_t sample) {
    if (!start_path(p, x, y, sample)) return;
    while (p.depth < p.lp->max_depth) {
        const SurfaceHit h = p.closest(p.origin, p.direction);
        if (h.hit) {
            const bool go_on = surface_event(p, h, p.lp->rr_depth);
            ++p.depth;
            if (!go_on) break;
            continue;
        }
        if (wrap_path_tile(p)) continue;
        escape_to_sky(p);
        break;
    }
}


VEXA_DEVICE void trace_path_turbid(Path& p, int32_t x, int32_t y, int32_t sample) {
    if (!start_path(p, x, y, sample)) return;
    ActiveMediaSet current, tracked;
    if (!start_path_media(p, current, tracked)) return;
    while (p.depth < p.lp->max_depth) {
        const SurfaceHit h = p.closest_skipping(p.origin, p.direction, p.faces);
        if (!turbid_path_step(p, h, p.lp->rr_depth, current, tracked)) break;
    }
}

// One pixel of the tile, every sample of the pass.
VEXA_DEVICE void render_pixel(bool turbid) {
    const LaunchParams& lp = launch_params();
    const int32_t x = static_cast<int32_t>(launch_index(0));
    const int32_t row = static_cast<int32_t>(launch_index(1));
    const int32_t y = lp.tile_row0 + row;
    if (x >= lp.width || row >= lp.tile_rows || y >= lp.height) return;
    Path p;
    p.lp = &lp;
    p.v = &lp.scene;
    p.spectral = device_ptr<float>(lp.scene.spectral_params);
    p.materials = device_ptr<MaterialRecord>(lp.scene.materials);
    p.turbid_media = device_ptr<OpticalTurbidMedium>(lp.scene.optical_turbid_media);
    p.num_media = lp.scene.optical_turbid_media ? lp.scene.num_optical_turbid_media : 0;
    p.nb = lp.num_bands;
    const uint64_t ray = static_cast<uint64_t>(row) * static_cast<uint64_t>(lp.width) + static_cast<uint64_t>(x);
    p.thr = reinterpret_cast<float*>(lp.tp) + ray * static_cast<uint64_t>(p.nb);
    p.rad = reinterpret_cast<float*>(lp.rad) + ray * static_cast<uint64_t>(p.nb);
    const uint64_t pixel = static_cast<uint64_t>(y) * static_cast<uint64_t>(lp.width) + static_cast<uint64_t>(x);
    p.pixel_base = pixel * static_cast<uint64_t>(p.nb);
    p.plane = static_cast<uint64_t>(lp.width) * static_cast<uint64_t>(lp.height) * static_cast<uint64_t>(p.nb);
    const EmitterConfig& em = *device_ptr<EmitterConfig>(lp.scene.emitter);
    p.sun = Vec3f{em.direction[0], em.direction[1], em.direction[2]};
    p.mode = lp.scene.emission_mode;
    p.tiles = RepetitiveConfig{lp.scene.num_repetitions, lp.scene.scene_x_size, lp.scene.scene_y_size};
    p.instances = static_cast<uint64_t>(lp.scene.instance_table_count);
    float* film = reinterpret_cast<float*>(lp.film) + p.pixel_base;
    double* sum = lp.sum ? reinterpret_cast<double*>(lp.sum) + p.pixel_base : nullptr;
    double* sum_sq = lp.sum_sq ? reinterpret_cast<double*>(lp.sum_sq) + p.pixel_base : nullptr;
    for (int32_t k = 0; k < lp.pass_samples; ++k) {
        const int32_t sample = lp.pass_index + k;
        if (turbid) trace_path_turbid(p, x, y, sample);
        else trace_path(p, x, y, sample);
        for (int32_t b = 0; b < p.nb; ++b) {
            const double r = p.rad[b];
            film[b] = static_cast<float>(film[b] + (r - film[b]) / static_cast<double>(sample + 1));
            if (sum) sum[b] += r;
            if (sum_sq) sum_sq[b] += r * r;
        }
    }
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__backward) { vexa::optix::dev::render_pixel(false); }

VEXA_PROGRAM(__raygen__backward_turbid) { vexa::optix::dev::render_pixel(true); }


