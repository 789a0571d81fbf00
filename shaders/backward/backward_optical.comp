#version 460
// Backward path tracing of the sensor's multiband radiance image, one invocation per pixel of a row
// chunk, k samples per pixel per pass. The path models follow the CPU backward tracer function for
// function (cpu/backward_tracer.cpp); the Turbid entry adds the optical Turbid media.
//
// Build-time constants: MAX_BANDS (capacity of the per-path band arrays), TURBID (0 plain, 1 Turbid),
// WG_X, WG_Y (work-group shape). The host never dispatches more bands than MAX_BANDS.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = WG_X, local_size_y = WG_Y, local_size_z = 1) in;

#include "scene_rows.glsl"
#include "turbid_records.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer VertexRows { uvec2 vertex_row_chunks[]; };
layout(std430, set = 0, binding = 2) readonly buffer NormalRows { uvec2 normal_row_chunks[]; };
layout(std430, set = 0, binding = 3) readonly buffer TriangleRows { uvec2 triangle_row_chunks[]; };
layout(std430, set = 0, binding = 4) readonly buffer MeshRows { ivec4 mesh_rows[]; };
layout(std430, set = 0, binding = 5) readonly buffer InstanceRows { uvec2 instance_row_chunks[]; };
layout(std430, set = 0, binding = 6) readonly buffer MaterialRows { SceneMaterialRow material_rows[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) buffer Radiance { float radiance_mean[]; };
layout(std430, set = 0, binding = 9) readonly buffer Params {
    int width;
    int height;
    int bands;
    int pass_spp;
    float ortho_width;
    float ortho_height;
    float fov;
    float sensor_reserved;
    int sensor_type;
    int projection_type;
    int terrain_following;
    int directional_offset;
    float camera_to_world[16];
    float emitter_direction[4];
    float hw_sun_direction[4];
    float scene_x_size;
    float scene_y_size;
    float max_height;
    float num_repetitions;
    int emission_mode;
    int thermal_wavelength_index;
    int has_temperatures;
    int reserved172;
    int has_primitive_sif;
    int primitive_count;
    int bands_again;
    uint source_flags;
    int emitter_offset;
    int uniform_offset;
    int max_depth;
    int hw_offset;
    uint done;
    int spp;
    uint first_row;
    uint rows;
    int rr_depth;
    int n_media;
    int n_material_media;
    int reserved236;
    uint output_flags;
    int max_output_order;
    int n_order_planes;
    float min_height;
    float min_x;
    float max_x;
    float min_y;
    float max_y;
    vec3 frame_origin;  // the traced frame's origin in the user's coordinates, where resident fields are kept
    float ground_z;     // the user's z = 0 in the traced frame, where terrain following meets the ground
} P;
layout(std430, set = 0, binding = 10) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer Temperatures { float primitive_temperatures[]; };
layout(std430, set = 0, binding = 12) readonly buffer PrimitiveSif { float primitive_sif[]; };
layout(std430, set = 0, binding = 13) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(std430, set = 0, binding = 14) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 16) buffer SquaredDeviations { float squared_deviations[]; };
layout(std430, set = 0, binding = 17) buffer Events { float event_mean[]; };
layout(std430, set = 0, binding = 18) buffer Orders { float order_mean[]; };
layout(std430, set = 0, binding = 19) readonly buffer TurbidSunlitT { float instance_t_sunlit[]; };
layout(std430, set = 0, binding = 20) readonly buffer TurbidShadedT { float instance_t_shaded[]; };
layout(std430, set = 0, binding = 21) readonly buffer TurbidSunlitFraction { float instance_sunlit_fraction[]; };
layout(std430, set = 0, binding = 22) readonly buffer TurbidEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 23) readonly buffer InstanceSif { float instance_sif[]; };
#if TURBID
// The resident observation set (bit 2 of source_flags; otherwise all six hold the binding-19 buffer).
struct ObservationCellRow {
    uint path_low;
    uint path_high;
    int parent;
    int owner;
    uint depth;
    uint sample_count;
};
layout(std430, set = 0, binding = 24) readonly buffer ObsCells { ObservationCellRow obs_cells[]; };
layout(std430, set = 0, binding = 25) readonly buffer ObsOwners { vec4 obs_owner_rows[]; };
layout(std430, set = 0, binding = 26) readonly buffer ObsData { float obs_data[]; };
layout(std430, set = 0, binding = 27) readonly buffer ObsFront { float obs_front[]; };
layout(std430, set = 0, binding = 28) readonly buffer ObsBack { float obs_back[]; };
layout(std430, set = 0, binding = 29) readonly buffer ObsInstanceOwners { int obs_instance_owner[]; };
// Walks ended where they could not go on (more faces at one point, or more media at once, than a walk holds).
layout(std430, set = 0, binding = 30) buffer StoppedWalks { uint stopped_walk_count[2]; };
// By cause: kStopFacesAtPoint (0), kStopMediaAtOnce (1).
void walk_cannot_go_on(int cause) { atomicAdd(stopped_walk_count[cause], 1u); }
#include "turbid_observation.glsl"
#endif

#define VEXA_SPECTRAL(i) spectral[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#include "camera.glsl"
#include "planck.glsl"
#include "scene_entry.glsl"
#include "ray_limits.glsl"
#include "rng.glsl"
#include "sky_models.glsl"
#include "surface_models.glsl"
#include "turbid_optics.glsl"
#define VEXA_PRIMITIVE_OFFSET(inst) instance_primitive_offsets[(inst)]
#define VEXA_TILE_X P.scene_x_size
#define VEXA_TILE_Y P.scene_y_size
#define VEXA_NUM_REPETITIONS int(P.num_repetitions)
#define VEXA_SCENE_MIN_Z P.min_height
#define VEXA_SCENE_MAX_Z P.max_height
#define VEXA_N_MEDIA P.n_media
#define VEXA_N_MATERIAL_MEDIA P.n_material_media
#include "scene_trace.glsl"

const float kSunSolidAngle = 6.794e-5;
const float kSunConeCos = 0.999989;
const float kWallTolerance = 5e-4;
const int kEmissionNone = 0;
const int kEmissionThermal = 1;
const int kEmissionSifOnly = 2;
const int kPlaneSurface = 0;
const int kPlaneMedium = 1;
const int kPlaneEnvironment = 2;
const int kPlaneEmission = 3;

// ---- path state (one path at a time per invocation) ----
// Per-band throughput and path radiance live in work-group memory, MAX_BANDS words per invocation: the
// work-group shapes of the variants keep this within 32 KiB, and private arrays indexed by a run-time
// band make the device compiler's work grow steeply with the band count.
shared float s_thr[WG_X * WG_Y * MAX_BANDS];
shared float s_rad[WG_X * WG_Y * MAX_BANDS];
uint lane_base;
#define thr(b) s_thr[lane_base + uint(b)]
#define path_radiance(b) s_rad[lane_base + uint(b)]
Pcg32 rng;
vec3 origin, direction, sun;
int depth, wraps, nb, mode;
FacesAtPoint faces;  // the medium faces crossed at the path's point
uint pixel_base;   // first radiance element of the pixel
uint plane_size;   // width x height x bands
float inv_spp;

float draw() { return next_float(rng); }

int slot_of(int order) { return min(order, P.max_output_order + 1); }

void add(int plane, int s, int b, float c) {
    path_radiance(b) += c;
    if ((P.output_flags & 2u) != 0u) event_mean[uint(plane) * plane_size + pixel_base + uint(b)] += c * inv_spp;
    if ((P.output_flags & 4u) != 0u) order_mean[uint(s) * plane_size + pixel_base + uint(b)] += c * inv_spp;
}

// ---- shadow rays (the CPU scene manager's occluded and occluded_periodic) ----
bool occluded(vec3 o, vec3 d, float t_max) {
    if (!ray_query_valid(o, d, kClosestHitTMin, t_max)) return false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, o,
                          kClosestHitTMin, d, t_max);
    while (rayQueryProceedEXT(q)) {
    }
    return rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// The ray in its own tile, then in each tile it wraps into; one query for all (the driver inlines a whole traversal
// at each query in the program).
bool occluded_periodic(vec3 o, vec3 d, float t_max) {
    vec3 p = o;
    float remaining = t_max;
    const int n = int(P.num_repetitions);
    for (int i = 0;; ++i) {
        if (occluded(p, d, remaining)) return true;
        if (!tiling_active() || i >= n) return false;
        // Above the scene's top heading up, or below its bottom heading down, no tile has anything left to hit (as
        // on the CPU): without this stop a ray walked every repetition, and 2^31 - 1 of them held one dispatch for
        // minutes.
        if (beyond_height_range(p, d)) return false;
        int axis;
        const float dist = tile_wall_distance(p, d, axis);
        if (axis < 0) return false;
        p = p + d * dist;
        if (axis == 0) p.x += d.x > 0.0 ? -P.scene_x_size : P.scene_x_size;
        else p.y += d.y > 0.0 ? -P.scene_y_size : P.scene_y_size;
        remaining -= dist;
        if (!(remaining > 0.0)) return false;
    }
    return false;
}

SensorConfig sensor_config() {
    SensorConfig s;
    s.type = P.sensor_type;
    s.width = P.width;
    s.height = P.height;
    for (int i = 0; i < 16; ++i) s.camera_to_world[i] = P.camera_to_world[i];
    s.fov = P.fov;
    s.ortho_width = P.ortho_width;
    s.ortho_height = P.ortho_height;
    s.projection_type = P.projection_type;
    return s;
}

bool start_path(int x, int y, uint pass) {
    const uint pixel = uint(y) * uint(P.width) + uint(x);
    rng = pcg32_stream(uvec2(pixel, 0u), uvec2(pass, 0u), kRngSaltBackwardImage);
    const float u1 = draw(), u2 = draw();
    const SensorConfig sc = sensor_config();
    if (!generate_camera_ray(sc, x, y, u1, u2, origin, direction)) return false;
    if (P.terrain_following != 0 && sc.type == kSensorOrthographic && abs(direction.z) > 0.0) {
        const float t0 = (P.ground_z - origin.z) / direction.z;
        const vec3 g = origin + direction * t0;
        const SurfaceHit h = trace_closest_hit(vec3(g.x, g.y, origin.z), vec3(0.0, 0.0, -1.0), kClosestHitTMin,
                                               kClosestHitTMax);
        if (h.hit) origin = vec3(g.x, g.y, origin.z - h.t) - direction * 100000.0;
    }
    origin = origin + direction * scene_entry_distance(vec3(P.min_x, P.min_y, P.min_height),
                                                       vec3(P.max_x, P.max_y, P.max_height), tiling_active(),
                                                       origin, direction);
    if (tiling_active()) {
        const float X = P.scene_x_size, Y = P.scene_y_size;
        vec3 ref = origin;
        if (origin.z > P.max_height && direction.z < -1e-8)
            ref = origin + direction * ((P.max_height - origin.z) / direction.z);
        if (ref.x > X) origin.x -= trunc(ref.x / X) * X;
        else if (ref.x < 0.0) origin.x += trunc((X - ref.x) / X) * X;
        if (ref.y > Y) origin.y -= trunc(ref.y / Y) * Y;
        else if (ref.y < 0.0) origin.y += trunc((Y - ref.y) / Y) * Y;
        const vec3 o = origin, d = direction;
        if (o.x < 0.0 || o.x > X || o.y < 0.0 || o.y > Y) {
            float t = 0.0;
            if (abs(d.x) > 1e-8) {
                const float tx = ((d.x > 0.0 ? 0.0 : X) - o.x) / d.x;
                if (tx > 0.0) t = max(t, tx);
            }
            if (abs(d.y) > 1e-8) {
                const float ty = ((d.y > 0.0 ? 0.0 : Y) - o.y) / d.y;
                if (ty > 0.0) t = max(t, ty);
            }
            origin = o + d * t;
            origin.x = min(max(origin.x, 0.001), X - 0.001);
            origin.y = min(max(origin.y, 0.001), Y - 0.001);
        }
    }
    return true;
}

// Through the nearest tile wall to the opposite wall, from the wall point itself.
bool wrap_tile(bool in_medium) {
    if (!tiling_active() || wraps >= int(P.num_repetitions)) return false;
    // A path beyond the scene's heights escapes here (as on the CPU) instead of walking every repetition.
    if (!in_medium && beyond_height_range(origin, direction)) return false;
    int axis;
    const float dist = tile_wall_distance(origin, direction, axis);
    if (axis < 0) return false;
    vec3 o = origin + direction * dist;
    if (axis == 0) o.x += direction.x > 0.0 ? -P.scene_x_size : P.scene_x_size;
    else o.y += direction.y > 0.0 ? -P.scene_y_size : P.scene_y_size;
    origin = o;
    ++wraps;
    return true;
}

// The sun's disc or the sky; one add for all of them (the driver inlines each call).
void escape() {
    const bool sun_disc = depth == 0 && mode == kEmissionNone && dot(direction, sun) >= kSunConeCos;
    if (!sun_disc && (mode == kEmissionSifOnly ||
                      (P.directional_offset < 0 && P.hw_offset < 0 && P.uniform_offset < 0)))
        return;
    const int s = sun_disc ? 0 : slot_of(depth);
    const vec3 hs = vec3(P.hw_sun_direction[0], P.hw_sun_direction[1], P.hw_sun_direction[2]);
    for (int b = 0; b < nb; ++b) {
        float l;
        if (sun_disc) l = spectral[P.emitter_offset + b] / kSunSolidAngle;
        else if (P.directional_offset >= 0) l = directional_sky_radiance(P.directional_offset, direction, b);
        else if (P.hw_offset >= 0) l = hosek_wilkie_sky_radiance(P.hw_offset, hs, direction, b);
        else l = spectral[P.uniform_offset + b];
        add(kPlaneEnvironment, s, b, l * thr(b));
    }
}

// Samples the next local direction, updates the throughput and applies Russian roulette. In thermal mode
// `emissivity` (when `own_emissivity`: a Turbid instance's) stands for the material's block 0.
bool scatter(MaterialRecord m, vec3 wo, bool back, float wr, float wt, bool use_weights, bool own_emissivity,
             float emissivity, out vec3 wi) {
    const float u0 = draw(), u1 = draw(), u2 = draw();
    float pdf = 0.0;
    const bool complement = mode == kEmissionThermal;
    sample_scatter_direction(m, complement, use_weights, wr, wt, u0, u1, u2, wi, pdf);
    if (pdf < 1e-8 || wi.z == 0.0) return false;
    bool alive = false;
    float largest = 0.0;
    for (int b = 0; b < nb; ++b) {
        const float f = complement && own_emissivity ? thermal_bsdf(emissivity, wo.z, wi.z)
                                                     : evaluate_bsdf(m, b, wo, wi, nb, back, complement);
        thr(b) *= f * abs(wi.z) / pdf;
        alive = alive || thr(b) > 1e-6;
        largest = max(largest, thr(b));
    }
    if (!alive) return false;
    if (depth >= P.rr_depth) {
        const float q = min(0.95, largest);
        const float u = draw();
        if (q <= u) return false;
        for (int b = 0; b < nb; ++b) thr(b) /= q;
    }
    return true;
}

float band_wavelength(int b) { return P.thermal_wavelength_index >= 0 ? spectral[P.thermal_wavelength_index + b] : 0.0; }

#if TURBID
// ---- optical Turbid media ----
struct TurbidSunPath {
    float total_optical_depth;
    bool blocked;
    float path_lengths[kMaxActiveMedia];
    float optical_depths[kMaxActiveMedia];
};

// Optical depth beyond which exp(-depth) is 0 in float.
const float kOpaqueDepth = 128.0;

// The crown of an instance (scene/turbid_optics.hpp, crown_of): packed in its row; an instance past the rows is
// its own crown, no instance one past every instance's.
int crown_of(int instance) {
    if (instance < 0) return 0x7fffffff;
    return instance < VEXA_CHUNKED_ROW_COUNT(instance_row_chunks) ? instance_row(instance).mesh.y : instance;
}

int record_crown(int entry) { return entry >= 0 ? entry : -1 - entry; }

bool crown_present(ActiveMediaSet s, int medium, int crown) {
    for (int i = 0; i < s.count; ++i)
        if (s.medium_ids[i] == medium && crown_of(s.instance_ids[i]) == crown) return true;
    return false;
}

// Whether the optical depth gathered already makes the transmittance 0. Every medium counts, the tracked ones
// too (each tile's copy of a medium is that medium): a tracked medium's hotspot factor gives back at most the
// camera path's own depth there, bounded by LAD x its length (G <= 1).
bool sun_path_opaque(TurbidSunPath r, bool track, ActiveMediaSet tracked) {
    float counted = r.total_optical_depth;
    if (track)
        for (int j = 0; j < tracked.count && j < kMaxActiveMedia; ++j) {
            const int k = tracked.medium_ids[j];
            if (k >= 0 && k < P.n_media)
                counted -= min(r.optical_depths[j], media[k].leaf_area_density * tracked.distances[j]);
        }
    return counted > kOpaqueDepth;
}

// Walk towards the sun through Turbid media and tile walls; with `track`, the shared lengths per slot of
// the camera path's set `tracked` are recorded. Tile wraps are bounded by the repetitions and every surface
// crossing moves the walk on, so it ends without a step count (one that ran out would call the sun blocked while
// the path could still reach it); outside every medium beyond the scene's height range it ends unblocked.
TurbidSunPath trace_turbid_sun_path(vec3 start, vec3 s_dir, ActiveMediaSet set, bool track, ActiveMediaSet tracked) {
    TurbidSunPath r;
    r.total_optical_depth = 0.0;
    r.blocked = false;
    for (int i = 0; i < kMaxActiveMedia; ++i) {
        r.path_lengths[i] = 0.0;
        r.optical_depths[i] = 0.0;
    }
    int w = 0;
    vec3 point = start;
    FacesAtPoint at = no_faces();
    int stretch[kMaxActiveMedia];  // per slot of `tracked` (kStretchBefore)
    for (int i = 0; i < kMaxActiveMedia; ++i) stretch[i] = kStretchBefore;
    MediaCount count;  // after a tile wrap, through the walk's own query
    bool counting = false;
    for (;;) {
        if (!counting && sun_path_opaque(r, track, tracked)) {
            r.blocked = true;
            return r;
        }
        if (!counting && set.count == 0 && beyond_height_range(point, s_dir)) return r;
        const SurfaceHit h = walk_hit(point, s_dir, at, counting, count);
        if (counting) {
            if (!media_count_step(count, h, s_dir, set)) continue;
            counting = false;
            if (!media_told(set)) {
                walk_cannot_go_on(untold_cause(set));
                r.blocked = true;
                return r;
            }
            continue;
        }
        int axis;
        const float wall = tile_wall_distance(point, s_dir, axis);
        const bool wall_counts =
            tiling_active() && w < int(P.num_repetitions) && axis >= 0 && (!h.hit || wall <= h.t + kWallTolerance);
        float seg = h.hit ? h.t : 1e16;
        if (wall_counts) seg = min(seg, wall);
        seg = max(seg - crossing_start(at), 0.0);
        if (set.count > 0) {
            float sigma = 0.0;
            for (int i = 0; i < set.count; ++i) sigma += turbid_slot_extinction(P.n_media, set.medium_ids[i], s_dir);
            if (!h.hit && !wall_counts && sigma > 0.0) {
                r.blocked = true;
                return r;
            }
            r.total_optical_depth += turbid_segment_depth(sigma, seg);
        }
        if (track && !(h.hit && at_crossing_point(at, h))) {
            const float reach = point_reach(coordinate_error(point));
            for (int j = 0; j < tracked.count && j < kMaxActiveMedia; ++j) {
                const int k = tracked.medium_ids[j];
                if (k < 0 || k >= P.n_media) continue;
                const bool in_crown = crown_present(set, k, record_crown(tracked.instance_ids[j]));
                if (!stretch_step(stretch[j], in_crown, seg, reach)) continue;
                r.path_lengths[j] += seg;
                const float sigma_j = media[k].leaf_area_density * turbid_projection_g(k, s_dir);
                r.optical_depths[j] += turbid_segment_depth(sigma_j, seg);
            }
        }
        const bool through_wall =
            wall_counts && (!h.hit || wall < h.t - kWallTolerance ||
                            (abs(h.t - wall) <= kWallTolerance && material_medium(h.material_id) >= 0));
        if (through_wall) {
            vec3 o = point + s_dir * wall;
            if (axis == 0) o.x += s_dir.x > 0.0 ? -P.scene_x_size : P.scene_x_size;
            else o.y += s_dir.y > 0.0 ? -P.scene_y_size : P.scene_y_size;
            point = o;
            at.count = 0;
            ++w;
            count = begin_media_count(point);
            counting = true;
            continue;
        }
        if (!h.hit) return r;
        const int k = material_medium(h.material_id);
        if (k < 0 || !cross_medium_face(at, set, h, k, s_dir, point)) {
            if (k >= 0) walk_cannot_go_on(untold_cause(set));
            r.blocked = true;
            return r;
        }
    }
    return r;
}

// Transmittance of the sun path given the camera path's travelled lengths in the media they share.
float active_hotspot_transmittance(TurbidSunPath sp, ActiveMediaSet set, vec3 s_dir, vec3 obs) {
    if (sp.blocked) return 0.0;
    float product = 1.0, handled = 0.0;
    for (int i = 0; i < set.count && i < kMaxActiveMedia; ++i) {
        const int id = set.medium_ids[i];
        const float ci = sp.path_lengths[i], di = sp.optical_depths[i], ei = set.distances[i];
        if (id < 0 || id >= P.n_media || !(ci > 0.0) || !(di > 0.0)) continue;
        float factor;
        const float l = media[id].leaf_characteristic_length;
        if (ei > 0.0 && l > 0.0) {
            const float ks = turbid_extinction(id, s_dir);
            const float d = length(s_dir - obs);
            if (d <= 1e-6) {
                factor = exp(-ks * max(0.0, ci - ei));
            } else {
                const float ko = turbid_extinction(id, obs);
                factor = exp(min(0.0, turbid_hotspot_correlation(ks, ko, ci, ei, d, l) - di));
            }
        } else {
            factor = exp(-di);
        }
        product *= factor;
        handled += di;
    }
    return exp(-max(0.0, sp.total_optical_depth - handled)) * product;
}

float turbid_sun_visibility(vec3 start, ActiveMediaSet current, ActiveMediaSet tracked) {
    const bool primary = depth == 0;
    const TurbidSunPath r = trace_turbid_sun_path(start, sun, current, primary, tracked);
    if (r.blocked) return 0.0;
    if (primary && tracked.count > 0) return active_hotspot_transmittance(r, tracked, sun, -direction);
    return exp(-r.total_optical_depth);
}

// The camera ray's hotspot record (scene/turbid_optics.hpp, HotspotRecord): per crown of a medium with a leaf
// size, its last stretch's length; instance_ids holds the crown c while the ray is in that stretch, -1 - c once it
// has left it.
void add_run_length(ActiveMediaSet current, inout ActiveMediaSet r, float len, float reach) {
    for (int j = 0; j < r.count; ++j) {
        const int c = record_crown(r.instance_ids[j]);
        const bool in_crown = crown_present(current, r.medium_ids[j], c);
        if (!in_crown && !run_leaves_crown(len, reach)) continue;
        if (in_crown && r.instance_ids[j] < 0) r.distances[j] = 0.0;
        r.instance_ids[j] = in_crown ? c : -1 - c;
        if (in_crown) r.distances[j] += len;
    }
    for (int i = 0; i < current.count; ++i) {
        const int k = current.medium_ids[i];
        if (k < 0 || k >= P.n_media || !(media[k].leaf_characteristic_length > 0.0)) continue;
        const int c = crown_of(current.instance_ids[i]);
        bool known = false;
        for (int j = 0; j < r.count; ++j)
            known = known || (r.medium_ids[j] == k && record_crown(r.instance_ids[j]) == c);
        if (known) continue;
        int j = -1;
        if (r.count < kMaxActiveMedia) j = r.count++;
        for (int e = 0; j < 0 && e < r.count; ++e)
            if (r.instance_ids[e] < 0) j = e;
        if (j < 0) continue;
        r.medium_ids[j] = k;
        r.instance_ids[j] = c;
        r.distances[j] = len;
    }
}

#endif

#if TURBID
// Emission of the leaf from the resident observation field that serves instance `inst`, added to the path; false
// when no bound field serves it (the leaf's own sources apply).
bool observation_emission(int inst, vec3 q, vec3 n, bool back, int slot) {
    if ((P.source_flags & 4u) == 0u) return false;
    uint cell, bin;
    const int found = observation_slot(inst, q + P.frame_origin.xyz, n, cell, bin);
    if (found < 0) return false;
    if (found == 0) return true;
    const uint base = (cell * 32u + bin) * uint(P.bands);
    if (base + uint(nb) > uint(back ? obs_back.length() : obs_front.length())) return true;
    for (int b = 0; b < nb; ++b) {
        const float v = back ? obs_back[base + uint(b)] : obs_front[base + uint(b)];
        if (!isnan(v) && !isinf(v)) add(kPlaneEmission, slot, b, v * thr(b));
    }
    return true;
}
#endif

// A scattering event: at the surface hit h, or (Turbid) at a leaf of the media at point q, s_len from the path's
// last event, under total extinction sigma. With Turbid media the sun is seen through them. False: the path ends.
// Both kinds share one sun ray and one scattering step: the driver inlines a whole walk at each call.
#if TURBID
bool scatter_event(bool leaf, SurfaceHit h, vec3 q, float s_len, float sigma, inout ActiveMediaSet current,
                   inout ActiveMediaSet tracked) {
#else
bool scatter_event(SurfaceHit h) {
    const bool leaf = false;
#endif
    const int s = slot_of(depth + 1);
    MaterialRecord m;
    TangentFrame f;
    vec3 wo;
    bool back = h.is_back_face;
    vec3 so;                // where the sun ray starts
    bool sees_sun = false;  // whether the event asks for the sun
    bool sunlit_chance = false;  // asked for a leaf's chance of being sunlit, not for its sunlight
    float c = 0.0;          // the cosine the sunlight meets the event with
#if TURBID
    int inst = -1;
    bool table = false, own_thermal = false, observed = false;
    float t_sun = 0.0, t_shade = 0.0, prob = 0.0;
    if (leaf) {
        if (depth == 0) add_run_length(current, tracked, s_len, point_reach(coordinate_error(origin)));
        const float u = draw();
        float rest = u * sigma;
        int chosen = current.count - 1;
        for (int i = 0; i < current.count; ++i) {
            rest -= turbid_slot_extinction(P.n_media, current.medium_ids[i], direction);
            if (rest <= 0.0) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0) return false;
        const int k = current.medium_ids[chosen];
        inst = locate_merged_instance(current.instance_ids[chosen], q);  // the cell the leaf lies in
        if (k < 0 || k >= P.n_media) return false;
        const int mat = media[k].material_id;
        if (mat < 0 || mat >= material_rows.length()) return false;
        m = material_record(mat);
        const vec3 wo_world = -direction;
        vec3 n = sample_visible_leaf_normal(media[k].leaf_angle_type, direction, rng);
        back = false;
        if (dot(n, wo_world) < 0.0) {
            n = -n;
            back = true;
        }
        f = make_tangent_frame(n);
        wo = to_local(f, wo_world);
        // The instance's thermal state: its emissivity is the leaf's, emitting and scattering (thermal_bsdf).
        table = mode == kEmissionThermal && (P.source_flags & 1u) != 0u && inst >= 0 &&
                inst < instance_t_sunlit.length() && inst < instance_t_shaded.length() &&
                inst < instance_sunlit_fraction.length() && inst < instance_emissivity.length();
        // One look-up of the observation field for both modes that read it (the driver inlines each call).
        observed = (mode == kEmissionThermal || mode == kEmissionSifOnly) && observation_emission(inst, q, n, back, s);
        own_thermal = mode == kEmissionThermal && !observed;
        if (own_thermal) {
            if (m.scalar_params[3] > 0.0 && m.scalar_params[4] > 0.0) {
                t_sun = m.scalar_params[3];
                t_shade = m.scalar_params[4];
                prob = 0.5;
            } else {
                t_sun = t_shade = m.scalar_params[2];
                prob = 0.0;
            }
            if (table) {
                t_sun = instance_t_sunlit[inst];
                t_shade = instance_t_shaded[inst];
                prob = instance_sunlit_fraction[inst];
            }
            prob = min(max(prob, 0.0), 1.0);
        }
        // The optical term, or the sunlit chance of an instance whose temperatures differ.
        c = abs(dot(n, sun));
        sunlit_chance = own_thermal && abs(t_sun - t_shade) > 1e-6;
        sees_sun = (mode == kEmissionNone && c > 0.0) || sunlit_chance;
        so = q;
    } else
#endif
    {
        m = material_record(h.material_id);
        f = make_tangent_frame(scatter_normal(h.normal, h.geometric_normal, -direction));
        wo = to_local(f, -direction);
        const int prim = h.global_primitive_id;
        if (mode == kEmissionSifOnly) {
            if (P.has_primitive_sif != 0 && prim >= 0) {
                const uint np = uint(primitive_sif.length()) / uint(nb);
                if (uint(prim) < np)
                    for (int b = 0; b < nb; ++b) add(kPlaneEmission, s, b, primitive_sif[uint(b) * np + uint(prim)] * thr(b));
            }
        } else if (mode == kEmissionThermal) {
            float t = m.scalar_params[2];
            if (P.has_temperatures != 0 && prim >= 0 && prim < primitive_temperatures.length()) {
                t = primitive_temperatures[prim];
            } else if (m.scalar_params[3] > 0.0 && m.scalar_params[4] > 0.0) {
                const vec3 so = spawn_ray_origin(h.position, h.position_error, h.geometric_normal, sun);
                t = occluded_periodic(so, sun, kShadowTMax) ? m.scalar_params[4] : m.scalar_params[3];
            }
            if (t > 0.0)
                for (int b = 0; b < nb; ++b)
                    add(kPlaneEmission, s, b, planck_spectral_radiance(band_wavelength(b), t) * spectral[m.offset + b] * thr(b));
        } else {
            c = light_cosine(f.normal, h.geometric_normal, sun);
            sees_sun = c > 0.0 || m.type == kMaterialTwoSided;
            so = spawn_ray_origin(h.position, h.position_error, h.geometric_normal, sun);
        }
    }
#if TURBID
    const float v = sees_sun ? turbid_sun_visibility(so, current, tracked) : 0.0;
#else
    const float v = sees_sun ? (occluded_periodic(so, sun, kShadowTMax) ? 0.0 : 1.0) : 0.0;
#endif
    const float ac = abs(c);
    if (sees_sun && !sunlit_chance && v > 1e-8 && ac > 0.0) {
        vec3 ls = to_local(f, sun);
        if (!leaf) ls.z = c;  // the lobe and cosine of the side rule
        for (int b = 0; b < nb; ++b) {
            const float e = spectral[P.emitter_offset + b], bsdf = evaluate_bsdf(m, b, wo, ls, nb, back, false);
            add(leaf ? kPlaneMedium : kPlaneSurface, s, b, (leaf ? bsdf * e : e * bsdf) * ac * v * thr(b));
        }
    }
    float wr = 0.0, wt = 0.0;
    bool weights = false;
#if TURBID
    if (own_thermal) {
        if (sunlit_chance) prob = v;
        if (t_sun > 0.0 && t_shade > 0.0) {
            for (int b = 0; b < nb; ++b) {
                const float wl = band_wavelength(b);
                const float e = table ? instance_emissivity[inst] : spectral[m.offset + b];
                const float l = (1.0 - prob) * planck_spectral_radiance(wl, t_shade) + prob * planck_spectral_radiance(wl, t_sun);
                add(kPlaneEmission, s, b, l * e * thr(b));
            }
        }
    }
    if (leaf) {
        if (mode == kEmissionSifOnly && observed) {
        } else if ((P.source_flags & 2u) != 0u && inst >= 0) {
            const uint ni = uint(VEXA_CHUNKED_ROW_COUNT(instance_row_chunks));
            for (int b = 0; b < nb; ++b) {
                const uint j = uint(inst) + uint(b) * ni;
                if (j >= uint(instance_sif.length())) continue;
                add(kPlaneEmission, s, b, instance_sif[j] * thr(b));
            }
        }
        weights = m.type == kMaterialTwoSided && nb > 0;
        if (weights) {
            for (int b = 0; b < nb; ++b) {
                wr += spectral[m.offset + (back ? nb : 0) + b];
                wt += spectral[m.offset + 2 * nb + b];
            }
            wr /= float(nb);
            wt /= float(nb);
        }
    }
    const float emissivity = table ? instance_emissivity[inst] : 0.0;
#else
    const bool table = false;
    const float emissivity = 0.0;
#endif
    vec3 wi;
    if (!scatter(m, wo, back, wr, wt, weights, table, emissivity, wi)) return false;
#if TURBID
    if (leaf) {
        // On from the collision point itself (no surface to step off there): a step could cross the medium's
        // boundary unseen and leave the wrong media around the path.
        direction = safe_normalize(to_world(f, wi));
        origin = q;
        faces.count = 0;
        return true;
    }
#endif
    direction = keep_geometric_side(safe_normalize(to_world(f, wi)), h.geometric_normal, wi.z);
    origin = spawn_ray_origin(h.position, h.position_error, h.geometric_normal, direction);
    return true;
}

void reset_path() {
    for (int b = 0; b < nb; ++b) {
        thr(b) = 1.0;
        path_radiance(b) = 0.0;
    }
    depth = 0;
    wraps = 0;
    faces = no_faces();
}

void trace_backward_path(int x, int y, uint pass) {
    reset_path();
    if (!start_path(x, y, pass)) return;
#if TURBID
    ActiveMediaSet current = empty_media_set();
    ActiveMediaSet tracked = empty_media_set();
    // The media around the path are counted at its start and after each tile wrap through the path's own query
    // (the driver inlines a whole traversal at each query).
    MediaCount count = begin_media_count(origin);
    bool counting = true, started = false;
    for (;;) {
        if (!counting && depth >= P.max_depth) break;
        const SurfaceHit h = walk_hit(origin, direction, faces, counting, count);
        if (counting) {
            if (!media_count_step(count, h, direction, current)) continue;
            counting = false;
            if (!media_told(current)) {
                walk_cannot_go_on(untold_cause(current));
                break;
            }
            if (!started) add_run_length(current, tracked, 0.0, 0.0);
            started = true;
            continue;
        }
        int axis;
        const float wall = tile_wall_distance(origin, direction, axis);
        const bool wall_counts = tiling_active() && wraps < int(P.num_repetitions) && axis >= 0 &&
                                 (!h.hit || wall <= h.t + kWallTolerance);
        float limit = h.hit ? h.t : 1e16;
        if (wall_counts) limit = min(limit, wall);
        const float start = crossing_start(faces);
        float sigma = 0.0;
        float s = 3.4028235e38;
        if (current.count > 0) {
            for (int i = 0; i < current.count; ++i) sigma += turbid_slot_extinction(P.n_media, current.medium_ids[i], direction);
            if (sigma > 0.0) s = -log(max(1.0 - draw(), 1e-7)) / sigma;
        }
        const bool leaf = sigma > 0.0 && start + s < limit;  // a collision with a leaf of the media first
        if (!leaf && depth == 0 && (h.hit || wall_counts) && !at_crossing_point(faces, h))
            add_run_length(current, tracked, max(limit - start, 0.0), point_reach(coordinate_error(origin)));
        const int k = !leaf && h.hit ? material_medium(h.material_id) : -1;
        if (!leaf && !(h.hit && k < 0)) {
            if (h.hit && !(wall_counts && abs(h.t - wall) <= kWallTolerance)) {
                if (!cross_medium_face(faces, current, h, k, direction, origin)) {
                    walk_cannot_go_on(untold_cause(current));
                    break;
                }
                continue;
            }
            if (wrap_tile(current.count > 0)) {
                faces.count = 0;
                count = begin_media_count(origin);
                counting = true;
                continue;
            }
            escape();
            break;
        }
        // One call for both kinds of event (the driver inlines a whole event at each call).
        FacesAtPoint at = no_faces();
        ActiveMediaSet sun_side = current;  // a surface's sun ray starts in the media on the sun's side
        if (!leaf) {
            at = before_surface_event(faces, h, current);
            sun_side = media_towards(at, h, sun, current);
        }
        const bool go_on = scatter_event(leaf, h, origin + direction * (start + s), s, sigma, sun_side, tracked);
        if (go_on && !leaf) after_surface_event(at, h, direction, current);
        ++depth;
        if (!go_on) break;
    }
#else
    while (depth < P.max_depth) {
        const SurfaceHit h = trace_closest_hit(origin, direction, kClosestHitTMin, kClosestHitTMax);
        if (h.hit) {
            const bool go_on = scatter_event(h);
            ++depth;
            if (!go_on) break;
            continue;
        }
        if (wrap_tile(false)) continue;
        escape();
        break;
    }
#endif
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const uint local_row = gl_GlobalInvocationID.y;
    if (x >= P.width || local_row >= P.rows) return;
    const int y = int(P.first_row + local_row);
    if (y >= P.height) return;
    nb = min(P.bands, MAX_BANDS);
    mode = P.emission_mode;
    sun = vec3(P.emitter_direction[0], P.emitter_direction[1], P.emitter_direction[2]);
    plane_size = uint(P.width) * uint(P.height) * uint(P.bands);
    pixel_base = (uint(y) * uint(P.width) + uint(x)) * uint(P.bands);
    inv_spp = 1.0 / float(P.spp);
    const bool se = (P.output_flags & 1u) != 0u;

    lane_base = gl_LocalInvocationIndex * uint(MAX_BANDS);
    // Running mean (binding 8) and sum of squared deviations (binding 16) per band, merged sample by
    // sample (Welford), so that the mean never holds a sum that loses precision. The invocation owns its
    // pixel's elements, so the updates need no atomics.
    for (int k = 0; k < P.pass_spp; ++k) {
        const uint pass = P.done + uint(k);
        trace_backward_path(x, y, pass);
        const float n = float(pass + 1u);
        for (int b = 0; b < nb; ++b) {
            const uint i = pixel_base + uint(b);
            const float v = path_radiance(b);
            const float mean = radiance_mean[i];
            const float delta = v - mean;
            const float updated = mean + delta / n;
            radiance_mean[i] = updated;
            if (se) squared_deviations[i] += delta * (v - updated);
        }
    }
}
