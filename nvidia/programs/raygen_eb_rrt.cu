// Energy-balance radiation, single band and multiband, with the eb pipeline's miss and closest-hit programs. Grid
// index (x, y, z) takes sample z of triangle x of instance y: the sample's point and side rays, the rays' radiance and
// the sides' sun rays come from the shared energy-balance functions, with the same random stream (primitive, sample)
// as on the CPU; the sums go into the per-primitive results by atomic adds. The grid may be split into several
// launches: the launch origin in the block places a launch's indices in it.
#include "nvidia/programs/surface_hit_program.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/energy_balance_events.hpp"
#include "scene/photon_walk_events.hpp"
#include "scene/turbid_leaf_events.hpp"

namespace vexa::optix::dev {

// Any hit along the ray: the eb table has one miss record, which clears the record's hit flag.
VEXA_DEVICE bool eb_occluded(const LaunchSceneView& v, Vec3f o, Vec3f d, float t_max) {
    SurfaceHit h;
    h.hit = 1;
    unsigned p[kTracePayloadValues] = {};
    split_pointer(&h, p[0], p[1]);
    const float of[3] = {o.x, o.y, o.z}, df[3] = {d.x, d.y, d.z};
    trace(v.ias_handle, of, df, kClosestHitTMin, t_max,
          kRayFlagDisableAnyHit | kRayFlagTerminateOnFirstHit | kRayFlagDisableClosestHit, kRayTypeRadiance,
          kRayTypeCount, 0, p);
    return h.hit != 0;
}

// The placed triangle `tri` of instance `inst`, from the view's instance and mesh tables.
VEXA_DEVICE PrimitiveGeometryRow placed_triangle(const LaunchSceneView& v, int32_t inst, int32_t tri) {
    const int32_t mesh = device_ptr<int32_t>(v.instance_mesh_ids)[inst];
    const float* verts = device_ptr<float>(device_ptr<uint64_t>(v.mesh_vertex_ptrs)[mesh]);
    const int32_t* idx = device_ptr<int32_t>(device_ptr<uint64_t>(v.mesh_index_ptrs)[mesh]) + 3 * tri;
    const float* xf = device_ptr<float>(v.instance_transforms) + 12 * inst;
    const int32_t material = v.mesh_material_ids ? device_ptr<int32_t>(v.mesh_material_ids)[mesh] : 0;
    return primitive_geometry_row(xf, load_vec3(verts, idx[0]), load_vec3(verts, idx[1]), load_vec3(verts, idx[2]),
                                  material, inst, tri);
}

// The instance whose triangle a hit is: a merged cell's hit names its group's key, its global primitive id the
// cell's own (found among the instances' primitive offsets, which cover every instance the packed cells do).
VEXA_DEVICE int32_t hit_instance(const LaunchSceneView& v, const vexa::SurfaceHit& h) {
    const MergedMediaView m = merged_view(v);
    if (!m.ints || m.ints[0] == 0 || !v.instance_primitive_offsets) return h.instance_id;
    const int32_t* offsets = device_ptr<int32_t>(v.instance_primitive_offsets);
    int32_t lo = 0, hi = m.ints[0];  // the last instance whose first primitive is at or before the hit's
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (offsets[mid] <= h.global_primitive_id) lo = mid;
        else hi = mid;
    }
    return lo;
}

// The shared energy-balance rays' questions, answered by the launch's scene view.
struct EnergyBalanceScene {
    const LaunchSceneView* v;

    VEXA_DEVICE vexa::SurfaceHit closest(Vec3f o, Vec3f d) const {
        return trace_closest(*v, o, d, kClosestHitTMin, kClosestHitTMax);
    }
    VEXA_DEVICE vexa::SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& faces) const {
        return trace_closest_skipping(*v, o, d, faces);
    }
    VEXA_DEVICE void walk_cannot_go_on(int32_t cause) const { count_stopped_walk(*v, cause); }
    VEXA_DEVICE bool beyond_heights(Vec3f o, Vec3f d) const {
        return beyond_height_range(v->bounds_min[2], v->bounds_max[2], o, d);
    }
    VEXA_DEVICE ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) const { return enclosing_turbid_media(*this, o, d); }
    // The scene's merged cells: their key names them in media sets, the point names the cell (scene/merged_media.hpp).
    VEXA_DEVICE MergedMediaView merged() const { return merged_view(*v); }
    VEXA_DEVICE const OpticalTurbidMedium* media() const {
        return device_ptr<OpticalTurbidMedium>(v->optical_turbid_media);
    }
    VEXA_DEVICE int32_t material_medium(int32_t id) const {
        if (!v->material_medium_ids || !v->optical_turbid_media || id < 0 || id >= v->num_materials) return -1;
        const int32_t k = device_ptr<int32_t>(v->material_medium_ids)[id];
        return k >= 0 && k < v->num_optical_turbid_media ? k : -1;
    }
    VEXA_DEVICE bool occluded(Vec3f o, Vec3f d, float t_max) const { return eb_occluded(*v, o, d, t_max); }
    VEXA_DEVICE bool hit_row(const vexa::SurfaceHit& h, PrimitiveGeometryRow* row) const {
        if (h.global_primitive_id < 0 || h.global_primitive_id >= v->n_primitives || h.instance_id < 0) return false;
        *row = placed_triangle(*v, hit_instance(*v, h), h.primitive_id);
        return true;
    }
    VEXA_DEVICE bool primitive_temperature(int32_t q, float* t) const {
        if (!v->primitive_temperatures || q < 0 || q >= v->n_primitives) return false;
        *t = device_ptr<float>(v->primitive_temperatures)[q];
        return true;
    }
    VEXA_DEVICE bool primitive_emissivity(int32_t q, float* e) const {
        if (!v->primitive_emissivities || q < 0 || q >= v->n_primitives) return false;
        *e = device_ptr<float>(v->primitive_emissivities)[q];
        return true;
    }
    VEXA_DEVICE bool material_temperature(int32_t id, float* t) const {
        if (!v->materials || id < 0 || id >= v->num_materials) return false;
        *t = device_ptr<MaterialRecord>(v->materials)[id].scalar_params[2];
        return true;
    }
    VEXA_DEVICE float scene_sky(Vec3f d, int32_t b) const {
        return static_cast<float>(forward_sky_radiance(device_ptr<float>(v->spectral_params), view_sky(*v), b, d));
    }
};

VEXA_DEVICE const EnergyBalanceModeTail& eb_tail(const LaunchParams& lp) {
    return *reinterpret_cast<const EnergyBalanceModeTail*>(&lp.sequence);
}

// Index k of the whole grid: a grid goes as several launches, each from its origin in the block.
VEXA_DEVICE uint32_t grid_index(const uint32_t origin[3], unsigned k) { return origin[k] + launch_index(k); }

// The launch thread's triangle: its global primitive id and placed row; false beyond the instance's mesh.
VEXA_DEVICE bool launch_triangle(const LaunchSceneView& v, const uint32_t origin[3], int32_t* p,
                                 PrimitiveGeometryRow* row) {
    const int32_t tri = static_cast<int32_t>(grid_index(origin, 0)), inst = static_cast<int32_t>(grid_index(origin, 1));
    if (inst >= v.instance_table_count || !v.instance_primitive_offsets) return false;
    const int32_t mesh = device_ptr<int32_t>(v.instance_mesh_ids)[inst];
    if (tri >= device_ptr<int32_t>(v.mesh_tri_counts)[mesh]) return false;
    *p = device_ptr<int32_t>(v.instance_primitive_offsets)[inst] + tri;
    if (*p < 0 || *p >= v.n_primitives) return false;
    *row = placed_triangle(v, inst, tri);
    return true;
}

VEXA_DEVICE void energy_balance_sample() {
    const LaunchParams& lp = launch_params();
    const EnergyBalanceModeTail& t = eb_tail(lp);
    const LaunchSceneView& v = lp.scene;
    int32_t p;
    PrimitiveGeometryRow g;
    if (!launch_triangle(v, t.launch_origin, &p, &g) || t.n_samples < 1) return;
    const EnergyBalanceScene scene{&v};
    SingleBandInputs run;
    run.band_type = t.band_type;
    run.sun = &t.sun_irradiance;
    run.sky = &t.sky_diffuse_radiance;
    run.sky_lw = t.sky_lw_radiance;
    run.sun_dir = normalize(Vec3f{t.sun_dir[0], t.sun_dir[1], t.sun_dir[2]});
    run.albedos = device_ptr<float>(t.sw_albedos);
    const bool direct_sun = single_band_direct_sun(run);
    const float w = kPi / static_cast<float>(t.n_samples);
    Pcg32 rng;
    const Vec3f point = energy_balance_sample_point(g, static_cast<uint64_t>(p), grid_index(t.launch_origin, 2),
                                                    kRngSaltEnergyBalance, rng);
    int64_t traced = 0;
    const int sides = t.bottom ? 2 : 1;
    for (int side = 0; side < sides; ++side) {
        const EnergyBalanceSideRay ray = energy_balance_side_ray(g, point, side, rng);
        float value = w * trace_energy_balance_ray(scene, run, ray.origin, ray.direction, traced);
        const float c = direct_sun ? dot(ray.normal, run.sun_dir) : 0.0f;
        if (c > 0.0f && !scene.occluded(ray.origin, run.sun_dir, kClosestHitTMax))
            value += c * run.sun[0] / static_cast<float>(t.n_samples);
        atomic_add(reinterpret_cast<float*>(side == 0 ? t.top : t.bottom) + p, value);
    }
}

VEXA_DEVICE void radiation_field_sample() {
    const LaunchParams& lp = launch_params();
    const EnergyBalanceModeTail& t = eb_tail(lp);
    const LaunchSceneView& v = lp.scene;
    int32_t p;
    PrimitiveGeometryRow g;
    if (!launch_triangle(v, t.launch_origin, &p, &g) || t.n_samples < 1 || t.n_bands < 1 ||
        t.n_bands > kMaxEnergyBalanceBands)
        return;
    const EnergyBalanceScene scene{&v};
    MultibandInputs run;
    run.n_bands = t.n_bands;
    run.n_primitives = v.n_primitives;
    run.max_depth = t.max_depth;
    run.sun = device_ptr<float>(t.mb_sun_irradiance);
    run.sky = device_ptr<float>(t.mb_sky_diffuse);
    run.sky_table = device_ptr<float>(t.mb_directional_sky);
    run.band_offset = t.mb_band_offset;
    run.sun_dir = normalize(Vec3f{t.sun_dir[0], t.sun_dir[1], t.sun_dir[2]});
    run.albedos = device_ptr<float>(t.mb_sw_albedos);
    if (t.mb_sw_reflectance && t.mb_sw_back_reflectance && t.mb_sw_transmittance) {
        run.reflectance = device_ptr<float>(t.mb_sw_reflectance);
        run.back_reflectance = device_ptr<float>(t.mb_sw_back_reflectance);
        run.transmittance = device_ptr<float>(t.mb_sw_transmittance);
    }
    const float w = kPi / static_cast<float>(t.n_samples), w1 = 1.0f / static_cast<float>(t.n_samples);
    const uint64_t P = static_cast<uint64_t>(v.n_primitives);
    Pcg32 rng;
    const Vec3f point = energy_balance_sample_point(g, static_cast<uint64_t>(p), grid_index(t.launch_origin, 2),
                                                    kRngSaltRadiationField, rng);
    int64_t traced = 0;
    float L[kMaxEnergyBalanceBands];
    float scratch[3 * kMaxEnergyBalanceBands];
    const int sides = t.mb_bottom ? 2 : 1;
    for (int side = 0; side < sides; ++side) {
        const EnergyBalanceSideRay ray = energy_balance_side_ray(g, point, side, rng);
        trace_radiation_field_path(scene, run, ray.origin, ray.direction, L, scratch, rng, traced);
        float* acc = reinterpret_cast<float*>(side == 0 ? t.mb_top : t.mb_bottom) + p;
        for (int32_t b = 0; b < run.n_bands; ++b) atomic_add(acc + b * P, w * L[b]);
        const float c = run.sun ? dot(ray.normal, run.sun_dir) : 0.0f;
        if (c > 0.0f && !scene.occluded(ray.origin, run.sun_dir, kClosestHitTMax)) {
            atomic_add(reinterpret_cast<float*>(t.mb_sunlit_fraction) + p, w1);
            for (int32_t b = 0; b < run.n_bands; ++b) atomic_add(acc + b * P, run.sun[b] * w1 * c);
        }
    }
}

// The media enclosing sample x's point, found along its normal by the crossing rule.
VEXA_DEVICE void enclosing_media_sample(const TurbidLeafModeTail& t, const LaunchSceneView& v) {
    const int32_t s = static_cast<int32_t>(grid_index(t.launch_origin, 0));
    if (s >= t.n_samples) return;
    const float* pos = device_ptr<float>(t.positions) + 3 * static_cast<int64_t>(s);
    const float* dir = device_ptr<float>(t.normals) + 3 * static_cast<int64_t>(s);
    const ActiveMediaSet set =
        enclosing_turbid_media(EnergyBalanceScene{&v}, Vec3f{pos[0], pos[1], pos[2]}, Vec3f{dir[0], dir[1], dir[2]});
    const int64_t first = static_cast<int64_t>(s) * kMaxActiveMedia;
    for (int32_t e = 0; e < set.count; ++e) {
        reinterpret_cast<int32_t*>(t.enclosing_media)[first + e] = set.medium_ids[e];
        // A merged group's key names the cell the point lies in.
        reinterpret_cast<int32_t*>(t.enclosing_instances)[first + e] =
            locate_merged_instance(merged_view(v), set.instance_ids[e], Vec3f{pos[0], pos[1], pos[2]});
    }
    reinterpret_cast<int32_t*>(t.enclosing_counts)[s] = set.count;
}

// Turbid-leaf reverse transport: grid index (x, y, z) traces ray z of band y of sample x through the shared
// transport with the CPU run's random stream; the ray sums go in by atomic adds, ray 0 writes the direct parts.
VEXA_DEVICE void turbid_leaf_sample() {
    const LaunchParams& lp = launch_params();
    const TurbidLeafModeTail& t = *reinterpret_cast<const TurbidLeafModeTail*>(&lp.sequence);
    const LaunchSceneView& v = lp.scene;
    if (t.enclosing_counts) return enclosing_media_sample(t, v);
    const int32_t s = static_cast<int32_t>(grid_index(t.launch_origin, 0)),
                  b = static_cast<int32_t>(grid_index(t.launch_origin, 1)),
                  j = static_cast<int32_t>(grid_index(t.launch_origin, 2));
    if (s >= t.n_samples || b >= t.n_bands || j >= t.rays_per_sample) return;
    TurbidLeafRun run;
    run.medium_ids = device_ptr<int32_t>(t.medium_ids);
    run.instance_ids = device_ptr<int32_t>(t.instance_ids);
    run.active_medium_offsets = device_ptr<int32_t>(t.active_offsets);
    run.active_medium_ids = device_ptr<int32_t>(t.active_medium_ids);
    run.active_instance_ids = device_ptr<int32_t>(t.active_instance_ids);
    run.n_bands = t.n_bands;
    run.rays_per_sample = t.rays_per_sample;
    run.max_depth = t.max_depth;
    run.sun_irradiance = device_ptr<float>(t.sun);
    run.sky_diffuse_radiance = device_ptr<float>(t.sky);
    run.sky_directional_table = device_ptr<float>(t.directional_sky);
    run.medium_reflectance = device_ptr<float>(t.medium_reflectance);
    run.medium_back_reflectance = device_ptr<float>(t.medium_back_reflectance);
    run.medium_transmittance = device_ptr<float>(t.medium_transmittance);
    run.thermal_mode = t.thermal_mode != 0;
    run.instance_lw_radiance = device_ptr<float>(t.instance_lw_radiance);
    run.instance_emissivity = device_ptr<float>(t.instance_emissivity);
    run.sun = normalize(Vec3f{t.sun_dir[0], t.sun_dir[1], t.sun_dir[2]});
    run.media = device_ptr<OpticalTurbidMedium>(v.optical_turbid_media);
    run.n_media = v.optical_turbid_media ? v.num_optical_turbid_media : 0;
    run.n_instances = v.instance_table_count;
    run.materials = device_ptr<MaterialRecord>(v.materials);
    run.n_materials = v.materials ? v.num_materials : 0;
    run.spectral = device_ptr<float>(v.spectral_params);
    run.sky = view_sky(v);
    run.material_media = device_ptr<int32_t>(v.material_medium_ids);
    run.n_material_media = v.material_medium_ids ? v.num_materials : 0;
    run.prim_temperatures = device_ptr<float>(v.primitive_temperatures);
    run.n_prim_temperatures = v.primitive_temperatures ? v.n_primitives : 0;
    run.prim_emissivities = device_ptr<float>(v.primitive_emissivities);
    run.n_prim_emissivities = v.primitive_emissivities ? v.n_primitives : 0;
    run.rep = RepetitiveConfig{v.num_repetitions, v.scene_x_size, v.scene_y_size};
    const EnergyBalanceScene scene{&v};
    const float* pos = device_ptr<float>(t.positions) + 3 * static_cast<int64_t>(s);
    const float* nrm = device_ptr<float>(t.normals) + 3 * static_cast<int64_t>(s);
    const Vec3f u{pos[0], pos[1], pos[2]};
    const Vec3f p{static_cast<float>(pos[0] - t.frame_origin[0]), static_cast<float>(pos[1] - t.frame_origin[1]),
                  static_cast<float>(pos[2] - t.frame_origin[2])};
    const Vec3f n = normalize(Vec3f{nrm[0], nrm[1], nrm[2]});
    const ActiveMediaSet start = turbid_leaf_initial_media(run, s, scene.merged());
    if (!media_told(start)) {
        scene.walk_cannot_go_on(untold_cause(start));
        return;
    }
    const uint64_t salt = kRngSaltTurbidLeafRrt ^ mix64(static_cast<uint64_t>(static_cast<uint32_t>(t.seed)));
    const TurbidLeafRayValues e =
        turbid_leaf_ray(scene, run, p, given_point_error(u, p), n, start, static_cast<uint64_t>(s), b, j, salt);
    const int64_t k = static_cast<int64_t>(b) * t.n_samples + s;
    float* top = reinterpret_cast<float*>(t.top) + k;
    float* bot = reinterpret_cast<float*>(t.bot) + k;
    atomic_add(top, e.top);
    atomic_add(bot, e.bottom);
    if (!e.direct_set) return;
    atomic_add(e.direct_top_face ? top : bot, e.sun);
    reinterpret_cast<float*>(e.direct_top_face ? t.direct_top : t.direct_bot)[k] = e.direct;
    if (b == 0) reinterpret_cast<float*>(t.sunlit_probability)[s] = e.sunlit;
}

}  // namespace vexa::optix::dev

VEXA_PROGRAM(__raygen__eb_rrt) { vexa::optix::dev::energy_balance_sample(); }

VEXA_PROGRAM(__raygen__eb_rrt_multiband) { vexa::optix::dev::radiation_field_sample(); }

VEXA_PROGRAM(__raygen__turbid_leaf_rrt) { vexa::optix::dev::turbid_leaf_sample(); }

VEXA_PROGRAM(__miss__eb_rrt) { vexa::optix::dev::payload_pointer<vexa::optix::dev::SurfaceHit>()->hit = 0; }

VEXA_PROGRAM(__closesthit__eb_rrt) { vexa::optix::dev::fill_surface_hit(); }
VEXA_PROGRAM(__anyhit__eb_rrt) { vexa::optix::dev::radiance_any_hit(); }
