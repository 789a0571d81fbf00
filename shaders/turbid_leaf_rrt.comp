#version 460
// Turbid-leaf reverse transport: the irradiance on the two faces of a leaf at each leaf-area sample, by
// cosine-distributed rays traced backwards through the scene's triangles and overlapping optical Turbid media.
// One invocation per (sample s, band b, ray j), j fastest; ray j of band b of sample s draws from
// pcg32_stream(s, b x 2^32 + j, salt ^ mix64(seed)) and follows cpu/turbid_leaf_rrt.cpp draw for draw. The
// rays of a (sample, band) add into its top and bottom sums with a compare-and-swap float add (the order of the
// adds, and so the last bits of a sum, may differ between runs); ray 0 also adds the direct sun and writes the
// direct parts and, for band 0, the sunlit probability.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "scene_rows.glsl"
#include "turbid_records.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer VertexRows { uvec2 vertex_row_chunks[]; };
layout(std430, set = 0, binding = 2) readonly buffer NormalRows { uvec2 normal_row_chunks[]; };
layout(std430, set = 0, binding = 3) readonly buffer TriangleRows { uvec2 triangle_row_chunks[]; };
layout(std430, set = 0, binding = 4) readonly buffer MeshRows { ivec4 mesh_rows[]; };
layout(std430, set = 0, binding = 5) readonly buffer InstanceRows { uvec2 instance_row_chunks[]; };  // mesh.z: first primitive
layout(std430, set = 0, binding = 6) readonly buffer MaterialRows { SceneMaterialRow material_rows[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(std430, set = 0, binding = 9) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 10) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer Normals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 12) readonly buffer MediumIds { int medium_ids[]; };
layout(std430, set = 0, binding = 13) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, set = 0, binding = 14) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 15) readonly buffer ActiveMediumIds { int active_medium_ids[]; };
layout(std430, set = 0, binding = 16) readonly buffer ActiveInstanceIds { int active_instance_ids[]; };
layout(std430, set = 0, binding = 17) readonly buffer Reflectance { float medium_reflectance[]; };
layout(std430, set = 0, binding = 18) readonly buffer BackReflectance { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = 19) readonly buffer Transmittance { float medium_transmittance[]; };
layout(std430, set = 0, binding = 20) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 21) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 22) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 23) buffer Top { uint top_bits[]; };
layout(std430, set = 0, binding = 24) buffer Bottom { uint bottom_bits[]; };
layout(std430, set = 0, binding = 25) writeonly buffer DirectTop { float direct_top[]; };
layout(std430, set = 0, binding = 26) writeonly buffer DirectBottom { float direct_bottom[]; };
layout(std430, set = 0, binding = 27) writeonly buffer Sunlit { float sunlit_probability[]; };
layout(std430, set = 0, binding = 28) readonly buffer InstanceLw { float instance_lw[]; };
layout(std430, set = 0, binding = 29) readonly buffer InstanceEmissivity { float instance_emissivity_values[]; };
layout(std430, set = 0, binding = 30) readonly buffer PrimTemperatures { float prim_temperatures[]; };
layout(std430, set = 0, binding = 31) readonly buffer PrimEmissivities { float prim_emissivities[]; };
// Walks ended where they could not go on (more faces at one point, or more media at once, than a walk holds).
layout(std430, set = 0, binding = 32) buffer StoppedWalks { uint stopped_walk_count[2]; };
// By cause: kStopFacesAtPoint (0), kStopMediaAtOnce (1).
void walk_cannot_go_on(int cause) { atomicAdd(stopped_walk_count[cause], 1u); }

layout(push_constant) uniform Push {
    int n;
    int B;
    int R;
    int max_depth;
    int M;
    int n_materials;
    int n_table_values;
    int has_table;
    float sun_x;
    float sun_y;
    float sun_z;
    int gx;
    uint thermal_mode;
    uint seed;
    uint first_item;  // a run goes as several dispatches of item ranges, this one from first_item
    int num_repetitions;  // the scene's tiling: walks wrap at the tile walls
    float tile_x;
    float tile_y;
    float min_z;  // the scene's height range
    float max_z;
    vec4 frame_origin;  // the traced frame's origin in the user's coordinates (xyz): samples are given in the user's
} pc;

#define VEXA_SPECTRAL(i) sky_table[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#define VEXA_PRIMITIVE_OFFSET(inst) instance_row(inst).mesh.z
#define VEXA_TILE_X pc.tile_x
#define VEXA_TILE_Y pc.tile_y
#define VEXA_NUM_REPETITIONS pc.num_repetitions
#define VEXA_SCENE_MIN_Z pc.min_z
#define VEXA_SCENE_MAX_Z pc.max_z
#define VEXA_N_MEDIA int(media.length())
#define VEXA_N_MATERIAL_MEDIA int(material_medium_ids.length())
#include "constants.glsl"
#include "camera.glsl"
#include "rng.glsl"
#include "sky_models.glsl"
#include "surface_models.glsl"
#include "turbid_optics.glsl"
#include "scene_trace.glsl"

const float kNoHitDistance = 1e16;
const float kStefanBoltzmann = 5.6703744e-8;
// Events beyond kMaxPathEvents end a path: the program runs inside the calling process and must end
// whatever max_depth asks.
const int kMaxPathEvents = 1024;
const uvec2 kRngSaltTurbidLeafRrt = uvec2(0u, 10u);  // 10 << 32

struct SunPath {
    float turbid;
    float surface;
    bool crossed;
};

vec3 sun_dir() { return vec3(pc.sun_x, pc.sun_y, pc.sun_z); }

const float kWallTolerance = 5e-4;  // a hit this close to a tile wall is at the wall

// The wall a walk goes through before (or at, for a medium's face) its hit, as every walk's rule
// (scene/turbid_leaf_events.hpp); -1 when the hit comes first, tiling is off or the wraps are spent.
float leaf_walk_wall(vec3 o, vec3 d, SurfaceHit hit, int wraps, out int axis) {
    axis = -1;
    if (!tiling_active() || wraps >= pc.num_repetitions) return -1.0;
    int a;
    const float w = tile_wall_distance(o, d, a);
    if (a < 0 || !(!hit.hit || w < hit.t - kWallTolerance ||
                   (abs(hit.t - w) <= kWallTolerance && material_medium(hit.material_id) >= 0)))
        return -1.0;
    axis = a;
    return w;
}

// Through the wall: the walk goes on from the opposite one, in the media there, which it counts first through its
// own query (the driver inlines a whole traversal at each query).
void leaf_walk_wrap(inout vec3 o, vec3 d, float w, int axis, inout FacesAtPoint faces, inout int wraps,
                    out MediaCount count) {
    o = o + d * w;
    if (axis == 0) o.x += d.x > 0.0 ? -pc.tile_x : pc.tile_x;
    else o.y += d.y > 0.0 ? -pc.tile_y : pc.tile_y;
    faces.count = 0;
    ++wraps;
    count = begin_media_count(o);
}

// The hit of a running media count: true while the count goes on. Media that cannot be told end the walk: the set
// is emptied and the walk counted.
bool leaf_walk_counting(inout MediaCount count, SurfaceHit h, vec3 d, inout ActiveMediaSet set, out bool told) {
    told = true;
    if (!media_count_step(count, h, d, set)) return true;
    if (media_told(set)) return false;
    walk_cannot_go_on(untold_cause(set));
    set.count = 0;
    told = false;
    return false;
}
bool in_range(int i, int n) { return i >= 0 && i < n; }

float atomic_add_float(uint which, uint k, float v) {
    uint old = which == 0u ? top_bits[k] : bottom_bits[k];
    for (int i = 0; i < 1000000; ++i) {
        const uint assumed = old;
        const uint fresh = floatBitsToUint(uintBitsToFloat(assumed) + v);
        old = which == 0u ? atomicCompSwap(top_bits[k], assumed, fresh) : atomicCompSwap(bottom_bits[k], assumed, fresh);
        if (old == assumed) break;
    }
    return 0.0;
}

vec3 sample_cosine_direction(vec3 axis, inout Pcg32 rng) {
    const float u1 = next_float(rng);
    const float u2 = next_float(rng);
    const float r = sqrt(u2), phi = 2.0 * kPi * u1;
    const float x = r * cos(phi), y = r * sin(phi);
    const float z = sqrt(max(0.0, 1.0 - x * x - y * y));
    return to_world(make_tangent_frame(axis), vec3(x, y, z));
}

float set_extinction(ActiveMediaSet set, vec3 d) {
    float sigma = 0.0;
    for (int i = 0; i < set.count; ++i) sigma += turbid_slot_extinction(VEXA_N_MEDIA, set.medium_ids[i], d);
    return sigma;
}

float spectral_value(int i) { return in_range(i, int(spectral.length())) ? spectral[i] : 0.0; }

// rho, tau, alpha of a surface material for band b (the front or back face).
vec3 surface_optics(int material, int b, bool back) {
    if (!in_range(material, pc.n_materials)) return vec3(0.0, 0.0, 1.0);
    const SceneMaterialRow m = material_rows[material];
    const bool spectral_given = m.offset >= 0;
    float rho = 0.0, tau = 0.0;
    if (m.type == kMaterialLambertian) {
        rho = spectral_given ? spectral_value(m.offset + b) : m.p0.x;
    } else if (m.type == kMaterialTwoSided) {
        if (spectral_given) {
            rho = spectral_value(m.offset + (back ? pc.B : 0) + b);
            tau = spectral_value(m.offset + 2 * pc.B + b);
        } else {
            rho = m.p0.x;
            tau = m.p0.y;
        }
    }
    // min/max of a NaN return the other operand: a NaN optical value counts as 0.
    rho = min(max(rho, 0.0), 1.0);
    tau = min(max(tau, 0.0), 1.0 - rho);
    return vec3(rho, tau, max(0.0, 1.0 - rho - tau));
}

// Crosses face h of medium k, by the start point's rule while the walk is still at its start point. False: the
// walk cannot go on.
bool leaf_walk_cross(inout FacesAtPoint faces, inout ActiveMediaSet set, SurfaceHit hit, int k, vec3 d,
                     inout vec3 origin, vec3 start_error, inout bool at_start, inout StartPoint sp) {
    at_start = at_start && at_start_point(faces, hit, start_error);
    if (!at_start) return cross_medium_face(faces, set, hit, k, d, origin);
    return cross_medium_face_at_start(faces, set, sp, hit, k, media[k].orientation, d, origin);
}

SunPath trace_sun_transmittance(vec3 origin, vec3 start_error, ActiveMediaSet set, int b) {
    SunPath p;
    p.turbid = 1.0;
    p.surface = 1.0;
    p.crossed = false;
    const vec3 s = sun_dir();
    FacesAtPoint faces = no_faces();
    int wraps = 0;
    MediaCount count;
    bool counting = false;
    bool at_start = true;  // the walk has not left its start point
    StartPoint sp = start_point(set);
    for (;;) {
        if (!counting && set.count == 0 && tiling_active() && beyond_height_range(origin, s)) return p;
        const SurfaceHit hit = walk_hit(origin, s, faces, counting, count);
        if (counting) {
            bool told;
            counting = leaf_walk_counting(count, hit, s, set, told);
            if (told) continue;
            p.turbid = 0.0;
            p.surface = 0.0;
            return p;
        }
        int axis;
        const float wall = leaf_walk_wall(origin, s, hit, wraps, axis);
        if (!hit.hit && axis < 0) return p;
        if (set.count > 0) {
            const float end = axis >= 0 ? wall : hit.t;
            p.turbid *= exp(-set_extinction(set, s) * max(end - crossing_start(faces), 0.0));
            if (p.turbid < 1e-6) {
                p.turbid = 0.0;
                return p;
            }
        }
        if (axis >= 0) {
            at_start = false;
            leaf_walk_wrap(origin, s, wall, axis, faces, wraps, count);
            counting = true;
            continue;
        }
        const int m2 = material_medium(hit.material_id);
        if (m2 >= 0) {
            if (!leaf_walk_cross(faces, set, hit, m2, s, origin, start_error, at_start, sp)) {
                walk_cannot_go_on(untold_cause(set));
                p.turbid = 0.0;
                p.surface = 0.0;
                return p;
            }
            continue;
        } else {
            p.crossed = true;
            const float tau = surface_optics(hit.material_id, b, hit.is_back_face).y;
            if (!(tau > 0.0)) {
                p.surface = 0.0;
                return p;
            }
            p.surface *= tau;
            if (p.surface < 1e-6) {
                p.surface = 0.0;
                return p;
            }
        }
        origin = spawn_ray_origin(hit, s);
        faces.count = 0;
        at_start = false;
    }
    return p;
}

float escape_sky(vec3 d, int b) {
    if (pc.has_table != 0) return directional_sky_radiance(b * 512, d, 0);
    return sky_radiance[b];
}

float instance_emissivity(int i) {
    const bool given = i >= 0 && i < int(instance_emissivity_values.length()) && pc.thermal_mode != 0u;
    const float v = given ? instance_emissivity_values[i] : 0.98;
    return min(max(v, 0.0), 1.0);
}

bool instance_lw_given(int i) { return i >= 0 && i < int(instance_lw.length()); }

// The sun ray starts at `from`.
float vertex_sun(vec3 from, vec3 n, vec3 ng, ActiveMediaSet set, float rho, float tau, int b) {
    if (!(sun_irradiance[b] > 0.0)) return 0.0;
    const float c = light_cosine(n, ng, sun_dir());
    if (c == 0.0) return 0.0;
    const float f = c >= 0.0 ? rho : tau;
    if (!(f > 0.0)) return 0.0;
    const SunPath p = trace_sun_transmittance(from, coordinate_error(from), set, b);
    return f * kInvPi * sun_irradiance[b] * abs(c) * p.turbid * p.surface;
}

float trace_leaf_sample_ray(vec3 point, vec3 start_error, vec3 direction, ActiveMediaSet set, int b, inout Pcg32 rng) {
    float L = 0.0;
    const int max_depth = min(pc.max_depth, kMaxPathEvents);
    const bool thermal = pc.thermal_mode != 0u;
    int depth = 0;
    FacesAtPoint faces = no_faces();  // the medium faces crossed at the walk's point
    FacesAtPoint at = no_faces();     // those an opaque surface lies on
    int wraps = 0;
    bool at_start = true;  // the walk has not left its start point
    StartPoint sp = start_point(set);
    MediaCount count;
    bool counting = false;
    for (;;) {
        const SurfaceHit hit = walk_hit(point, direction, faces, counting, count);
        if (counting) {
            bool told;
            counting = leaf_walk_counting(count, hit, direction, set, told);
            if (told) continue;
            return L;
        }
        int axis = -1;
        float wall = -1.0;
        if (!(set.count == 0 && tiling_active() && beyond_height_range(point, direction)))
            wall = leaf_walk_wall(point, direction, hit, wraps, axis);
        const float h = axis >= 0 ? wall : hit.hit ? hit.t : kNoHitDistance;
        float d = kTurbidNoDistance;
        if (set.count > 0) {
            const float u = next_float(rng);
            const float sigma = set_extinction(set, direction);
            if (sigma > 0.0) d = crossing_start(faces) - log(max(1.0 - u, 1e-7)) / sigma;
        }
        vec3 n, ng;  // the scatter normal and the side the scattered direction keeps
        float rho, tau, alpha;
        vec3 next = point;
        vec3 sun_from;  // where the vertex's sun ray starts
        ActiveMediaSet sun_set;  // and the media around it
        bool on_surface = false;
        if (h > d) {
            // Leaf collision inside the media.
            const float u = next_float(rng);
            const float sigma = set_extinction(set, direction);
            const int slot = select_turbid_slot(VEXA_N_MEDIA, set.medium_ids, set.count, direction, u, sigma);
            if (slot < 0 || slot >= set.count) return L;
            const vec3 q = point + direction * d;
            // The cell the leaf lies in: a merged group's key names all its cells.
            const int m = set.medium_ids[slot], inst = locate_merged_instance(set.instance_ids[slot], q);
            if (!in_range(m, VEXA_N_MEDIA)) return L;
            n = sample_visible_leaf_normal(media[m].leaf_angle_type, direction, rng);
            bool back = false;
            if (dot(direction, n) > 0.0) {
                n = -n;
                back = true;
            }
            ng = n;
            rho = 0.0;
            tau = 0.0;
            alpha = 1.0;
            if (m < pc.M) {
                const int k = m * pc.B + b;
                rho = min(max(back ? medium_back_reflectance[k] : medium_reflectance[k], 0.0), 1.0);
                tau = min(max(medium_transmittance[k], 0.0), 1.0 - rho);
                alpha = max(0.0, 1.0 - rho - tau);
            }
            if (thermal) {
                alpha = instance_emissivity(inst);
                if (instance_lw_given(inst)) L += instance_lw[inst];
                rho = 1.0 - alpha;
                tau = 0.0;
            }
            // The sun ray and the path go on from the collision point itself (no surface to step off there): a
            // step could cross the medium's face unseen and leave the wrong media around them.
            sun_from = q;
            sun_set = set;
            next = q;
        } else if (axis >= 0) {
            at_start = false;
            leaf_walk_wrap(point, direction, wall, axis, faces, wraps, count);
            counting = true;
            continue;
        } else if (!hit.hit) {
            return L + escape_sky(direction, b);
        } else {
            const int m2 = material_medium(hit.material_id);
            if (m2 >= 0) {
                // A Turbid face: enter or leave the medium and go straight on. No event: cells of one medium read
                // as the medium.
                if (!leaf_walk_cross(faces, set, hit, m2, direction, point, start_error, at_start, sp)) {
                    walk_cannot_go_on(untold_cause(set));
                    return L;
                }
                continue;
            }
            at = before_surface_event(faces, hit, set);
            n = scatter_normal(hit.normal, hit.geometric_normal, -direction);
            ng = hit.geometric_normal;
            const vec3 o = surface_optics(hit.material_id, b, hit.is_back_face);
            rho = o.x;
            tau = o.y;
            alpha = o.z;
            if (thermal) {
                const int inst = hit.instance_id;
                float e = instance_emissivity(inst);
                float emission = 0.0;
                const int q = hit.global_primitive_id;
                const bool temperature = q >= 0 && q < int(prim_temperatures.length()) && prim_temperatures[q] > 0.0;
                if (instance_lw_given(inst) && instance_lw[inst] > 0.0) {
                    emission = instance_lw[inst];
                } else if (temperature) {
                    if (q < int(prim_emissivities.length())) e = min(max(prim_emissivities[q], 0.0), 1.0);
                    const float T = prim_temperatures[q];
                    emission = e * kStefanBoltzmann * T * T * T * T * kInvPi;
                } else if (instance_lw_given(inst)) {
                    emission = instance_lw[inst];
                }
                L += emission;
                alpha = e;
                rho = 1.0 - e;
                tau = 0.0;
            }
            const vec3 s_dir = sun_dir();
            sun_from = spawn_ray_origin(hit, s_dir);
            sun_set = media_towards(at, hit, s_dir, set);  // the media on the sun's side of the surface
            on_surface = true;
        }
        // One sun ray for both kinds of vertex: the driver inlines a whole walk at each call.
        L += vertex_sun(sun_from, n, ng, sun_set, rho, tau, b);
        // Absorbed, reflected about n or transmitted about -n.
        const float u = next_float(rng);
        if (alpha > u) return L;
        const bool reflect = u < alpha + rho;
        direction = keep_geometric_side(sample_cosine_direction(reflect ? n : -n, rng), ng, reflect ? 1.0 : -1.0);
        point = on_surface ? spawn_ray_origin(hit, direction) : next;
        faces.count = 0;
        at_start = false;
        if (on_surface) after_surface_event(at, hit, direction, set);
        if (++depth >= max_depth) return L;
    }
    return L;
}

// Initial media of sample s: its active list, else its own medium; kMediaUntold when the list overflows a set.
ActiveMediaSet initial_media(int s) {
    ActiveMediaSet set = empty_media_set();
    const int k_active = int(active_medium_ids.length());
    const int first = active_offsets[s], last = active_offsets[s + 1];
    for (int e = max(first, 0); e < last && e < k_active; ++e) {
        const int m = active_medium_ids[e], key = merged_key(active_instance_ids[e]);
        // Two cells of one merged group are one entry.
        if (find_active_medium(set, m, key) >= 0) continue;
        if (!append_active_medium(set, m, key)) {
            set.count = kMediaUntold;
            return set;
        }
    }
    // Sets name a merged cell by its group's key.
    if (set.count == 0 && medium_ids[s] >= 0) append_active_medium(set, medium_ids[s], merged_key(instance_ids[s]));
    return set;
}

// Where the rays of a sample (normal nrm) leave towards d. A sample of a medium's leaf area (it names its own
// medium) is a point of the medium's volume, not of a surface: nothing lies at it to clear, and any move could cross
// a face of the media unseen, starting the walk with the wrong ones, so its rays start at the point itself. A sample
// that names no medium of its own may lie on a surface (a primitive's centroid, inside the media of its active list
// or outside every medium): its rays leave it as rays leave a hit.
vec3 sample_origin(vec3 p, vec3 e, vec3 nrm, bool in_volume, vec3 d) {
    return in_volume ? p : spawn_ray_origin(p, e, nrm, d);
}

void main() {
    const uint item = pc.first_item + ((gl_WorkGroupID.y * uint(pc.gx)) + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    const uint per_sample = uint(pc.B) * uint(pc.R);
    if (item >= uint(pc.n) * per_sample) return;
    const int s = int(item / per_sample);
    const int b = int((item / uint(pc.R)) % uint(pc.B));
    const int j = int(item % uint(pc.R));
    const vec3 p = positions[s].xyz - pc.frame_origin.xyz;
    // The sample keeps the rounding of the coordinates the user gave it, far larger than its traced ones'.
    const vec3 e = given_point_error(positions[s].xyz, p);
    const vec3 given_normal = sample_normals[s].xyz;
    const float normal_length = length(given_normal);
    const vec3 nrm = normal_length > 0.0 ? given_normal / normal_length : given_normal;
    const ActiveMediaSet start = initial_media(s);
    if (!media_told(start)) {
        walk_cannot_go_on(untold_cause(start));
        return;
    }
    const uvec2 salt = kRngSaltTurbidLeafRrt ^ mix64(uvec2(pc.seed, 0u));
    const float w = kPi / float(pc.R);
    const uint k = uint(b) * uint(pc.n) + uint(s);

    Pcg32 rng = pcg32_stream(uvec2(uint(s), 0u), uvec2(uint(j), uint(b)), salt);
    const bool in_volume = medium_ids[s] >= 0;
    float top = 0.0, bottom = 0.0;
    // The top face's ray, then the bottom's, from one call: the driver inlines a whole path at each call.
    [[dont_unroll]] for (int face = 0; face < 2; ++face) {
        const vec3 d = sample_cosine_direction(face == 0 ? nrm : -nrm, rng);
        const float e = w * trace_leaf_sample_ray(sample_origin(p, e, nrm, in_volume, d), e, d, start, b, rng);
        if (face == 0) top = e;
        else bottom = e;
    }
    if (j == 0 && sun_irradiance[b] > 0.0) {
        const SunPath sp = trace_sun_transmittance(sample_origin(p, e, nrm, in_volume, sun_dir()), e, start, b);
        const float c = dot(sun_dir(), nrm);
        const float D = abs(c) * sun_irradiance[b] * sp.surface;
        if (c >= 0.0) {
            top += D * sp.turbid;
            if (!sp.crossed) direct_top[k] = D;
        } else {
            bottom += D * sp.turbid;
            if (!sp.crossed) direct_bottom[k] = D;
        }
        if (b == 0) sunlit_probability[s] = sp.crossed ? 0.0 : sp.turbid;
    }
    atomic_add_float(0u, k, top);
    atomic_add_float(1u, k, bottom);
}
