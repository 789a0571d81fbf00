#version 460
// Pulsed LiDAR: one invocation traces one beam ray of one pulse (waveform mode) or the pulse's own ray
// (direct mode). The radiometry follows the CPU run (cpu/lidar_transport.cpp): surface returns attenuated
// by the Turbid media before them, and volume returns of the media bin by bin; the range bins that the
// CPU fills per ray are walked here in order along the ray, so no per-ray bin array is needed.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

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
layout(std430, set = 0, binding = 8) readonly buffer Origins { vec4 pulse_origins[]; };
layout(std430, set = 0, binding = 9) readonly buffer Directions { vec4 pulse_directions[]; };
layout(std430, set = 0, binding = 10) readonly buffer BeamOffsets { vec4 beam_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer BeamWeights { float beam_weights[]; };
layout(std430, set = 0, binding = 12) buffer Waveform { uint waveform_bits[]; };
layout(std430, set = 0, binding = 13) buffer Returns { float return_rows[]; };
layout(std430, set = 0, binding = 14) buffer Counter { uint return_counter; };
layout(std430, set = 0, binding = 15) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(std430, set = 0, binding = 16) readonly buffer MaterialMedia { int material_medium_ids[]; };
// Sub-rays ended where they could not go on (more faces at one point, or more media at once, than a walk holds).
layout(std430, set = 0, binding = 17) buffer StoppedWalks { uint stopped_walk_count[2]; };
// By cause: kStopFacesAtPoint (0), kStopMediaAtOnce (1).
void walk_cannot_go_on(int cause) { atomicAdd(stopped_walk_count[cause], 1u); }

layout(push_constant) uniform Push {
    int num_pulses;
    int samples;
    int bins;
    int num_wavelengths;
    int bands;
    int materials;
    uint groups_x;
    uint direct_mode;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    int n_media;
    uint first_item;  // a run goes as several dispatches of item ranges, this one from first_item
    float bounds_min_x, bounds_min_y, bounds_min_z, bounds_max_x, bounds_max_y, bounds_max_z;
    float frame_x, frame_y, frame_z;  // the traced frame's origin: pulse origins were given that far out
} C;

#define VEXA_SPECTRAL(i) spectral[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#define VEXA_PRIMITIVE_OFFSET(inst) 0
#define VEXA_TILE_X 0.0
#define VEXA_TILE_Y 0.0
#define VEXA_NUM_REPETITIONS 0
#define VEXA_N_MEDIA C.n_media
#define VEXA_N_MATERIAL_MEDIA material_medium_ids.length()
#include "camera.glsl"
#include "rng.glsl"
#include "scene_entry.glsl"
#include "surface_models.glsl"
#include "turbid_optics.glsl"
#include "scene_trace.glsl"

const float kLidarBlindRange = 1e-4;  // scene/lidar_events.hpp

// The first surface along a pulse ray past the blind range of its origin (scene/lidar_events.hpp).
SurfaceHit first_hit(vec3 origin, vec3 dir, out vec3 start, out float skipped) {
    const float entry = scene_entry_distance(vec3(C.bounds_min_x, C.bounds_min_y, C.bounds_min_z),
                                             vec3(C.bounds_max_x, C.bounds_max_y, C.bounds_max_z), false, origin, dir);
    // The blind range covers the rounding of the origin the user gave, far larger than its traced coordinates'.
    const float blind = kLidarBlindRange + length(given_point_error(origin + vec3(C.frame_x, C.frame_y, C.frame_z), origin));
    start = origin + dir * entry;
    skipped = entry * length(dir);
    SurfaceHit h = trace_closest_hit(start, dir, kClosestHitTMin, kClosestHitTMax);
    if (!h.hit || !(skipped + h.t * length(dir) < blind)) return h;  // the range along the pulse
    start = origin + safe_normalize(dir) * kLidarBlindRange;
    skipped = kLidarBlindRange;
    h = trace_closest_hit(start, dir, kClosestHitTMin, kClosestHitTMax);
    if (h.hit && !(skipped + h.t * length(dir) >= blind)) h.hit = false;
    return h;
}

// Spectral value, or 0 for a block that the material does not own inside the buffer.
float spectral_at(int index) { return index >= 0 && index < spectral.length() ? spectral[index] : 0.0; }

void add_waveform(uint i, float v) {
    uint old = waveform_bits[i];
    for (;;) {
        const uint assumed = old;
        old = atomicCompSwap(waveform_bits[i], assumed, floatBitsToUint(uintBitsToFloat(assumed) + v));
        if (old == assumed) break;
    }
}

float leaf_angle_backscatter_factor(int type, float mu) {
    if (type == 0) return 1.0 / 3.0;
    if (type == 1) return 0.125 + 0.625 * mu * mu;
    if (type == 2) return 0.375 - 0.125 * mu * mu;
    return 0.25 + 0.25 * mu * mu;  // types 3 to 5
}

// Backscatter coefficient of medium j at wavelength w along a ray with |cos| mu.
float medium_backscatter(int j, int w, float mu) {
    const int mat = media[j].material_id;
    if (mat < 0 || mat >= C.materials) return 0.0;
    const SceneMaterialRow m = material_rows[mat];
    const float r1 = spectral_at(m.offset + w);
    const float r2 = m.type == kMaterialTwoSided ? spectral_at(m.offset + C.bands + w) : r1;
    return leaf_angle_backscatter_factor(media[j].leaf_angle_type, mu) * media[j].leaf_area_density * 0.5 *
           (r1 + r2) / kPi;
}

// Running state of the bins walked so far along one ray.
uint wave_base;
float beam_weight;
float sum_extinction;  // sum of the walked bins' extinction
float acc;             // sum of extinction x bin length, as the volume returns accumulate it
int last_bin;          // last walked bin, -1 before any
float last_extinction;

// The bins whose centres lie in [from, to) take the extinction and backscatter of the active media.
void walk_bins(ActiveMediaSet set, float from, float to, vec3 dir) {
    const float dr = C.range_resolution;
    const float a = max(from, C.min_range), z = min(to, C.max_range);
    if (a >= z || set.count <= 0) return;
    const int first = max(int(ceil((a - C.min_range) / dr - 0.5)), 0);
    const int last = min(int(ceil((z - C.min_range) / dr - 0.5)) - 1, C.bins - 1);
    if (last < first) return;
    float e = 0.0;
    for (int s = 0; s < set.count; ++s) {
        const int j = set.medium_ids[s];
        if (j < 0 || j >= C.n_media) continue;
        const float k = turbid_extinction(j, dir);
        if (k > 0.0) e += k;
    }
    const float mu = min(abs(dir.z), 1.0);
    for (int b = first; b <= last; ++b) {
        if (e > 0.0) {
            const float r = max((float(b) + 0.5) * dr + C.min_range, 1e-6);
            const float n = exp(-(0.5 * e * dr + acc)) * (beam_weight * C.pulse_energy * C.sensor_area * dr) / (r * r);
            if (n > 0.0) {
                for (int w = 0; w < C.num_wavelengths; ++w) {
                    float bs = 0.0;
                    for (int s = 0; s < set.count; ++s) {
                        const int j = set.medium_ids[s];
                        if (j < 0 || j >= C.n_media || !(turbid_extinction(j, dir) > 0.0)) continue;
                        bs += medium_backscatter(j, w, mu);
                    }
                    if (bs > 0.0) add_waveform(wave_base + uint(b) * uint(C.num_wavelengths) + uint(w), bs * n);
                }
            }
        }
        sum_extinction += e;
        acc += e * dr;
        last_bin = b;
        last_extinction = e;
    }
}

void surface_return(SurfaceHit h, vec3 dir, float distance) {
    if (!(C.min_range <= distance && distance <= C.max_range)) return;
    const float dr = C.range_resolution;
    const int k = int((distance - C.min_range) / dr);
    if (k < 0 || k >= C.bins) return;
    float o = 1.0;
    if (C.n_media > 0) {
        // Bins beyond k are never walked before the hit; bin k only when its centre lies before it.
        const float ek = last_bin == k ? last_extinction : 0.0;
        const float before = last_bin == k ? sum_extinction - ek : sum_extinction;
        o = exp(-max(0.0, dr * before + 0.5 * dr * ek));
    }
    const float q = abs(dot(dir, scatter_normal(h.normal, h.geometric_normal, -dir)));
    const int mid = h.material_id;
    if (q < 1e-6 || mid < 0 || mid >= C.materials) return;
    const SceneMaterialRow m = material_rows[mid];
    const float g = C.sensor_area / (distance * distance) * (beam_weight * C.pulse_energy) * q / kPi;
    const bool back = m.type == kMaterialTwoSided && h.is_back_face;
    for (int w = 0; w < C.num_wavelengths; ++w) {
        const float v = spectral_at(m.offset + (back ? C.bands : 0) + w) * g * o;
        if (v > 0.0) add_waveform(wave_base + uint(k) * uint(C.num_wavelengths) + uint(w), v);
    }
}

void trace_beam_ray(vec3 origin, vec3 dir) {
    sum_extinction = 0.0;
    acc = 0.0;
    last_bin = -1;
    last_extinction = 0.0;
    vec3 p;
    float travelled;
    SurfaceHit h = first_hit(origin, dir, p, travelled);
    if (C.n_media <= 0) {
        if (h.hit) surface_return(h, dir, length(h.position - origin));
        return;
    }
    ActiveMediaSet set = find_enclosing_turbid_media(p, dir);
    if (!media_told(set)) {
        walk_cannot_go_on(untold_cause(set));
        return;
    }
    FacesAtPoint faces = no_faces();
    for (bool first = true;; first = false) {
        if (!first) h = trace_closest_skipping(p, dir, faces);
        if (!h.hit) return;
        const float end = travelled + h.t;
        const float from = travelled + crossing_start(faces);  // the stretch behind the point was walked before
        if (end > C.max_range) {
            walk_bins(set, from, C.max_range, dir);
            return;
        }
        walk_bins(set, from, end, dir);
        const int m = material_medium(h.material_id);
        if (m < 0) {
            surface_return(h, dir, end);
            return;
        }
        if (!cross_medium_face(faces, set, h, m, dir, p)) {
            walk_cannot_go_on(untold_cause(set));
            return;
        }
        if (faces.count == 1) travelled += h.t - faces.reach;  // a new point: the walk's origin moved to it
    }
}

void main() {
    const uint item = C.first_item + (gl_WorkGroupID.y * C.groups_x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    const uint total = uint(C.num_pulses) * uint(C.samples);
    if (item >= total) return;
    const uint pulse = item / uint(C.samples);
    const uint sample_index = item % uint(C.samples);
    const vec3 o = pulse_origins[pulse].xyz, d = pulse_directions[pulse].xyz;
    if (C.direct_mode != 0u) {
        vec3 start;
        float skipped;
        const SurfaceHit h = first_hit(o, d, start, skipped);
        if (!h.hit) return;
        const vec3 point = start + d * h.t;  // along the pulse, from past the blind range (scene/lidar_events.hpp)
        const float r = length(point - o);
        if (!(C.min_range <= r && r <= C.max_range)) return;
        const int mid = h.material_id;
        float rho = 0.0;
        if (mid >= 0 && mid < C.materials) {
            const SceneMaterialRow m = material_rows[mid];
            rho = spectral_at(m.offset + (m.type == kMaterialTwoSided && h.is_back_face ? C.bands : 0));
        }
        const float q = abs(dot(d, scatter_normal(h.normal, h.geometric_normal, -d)));
        const float intensity = q * (rho * C.pulse_energy) * C.sensor_area / (kPi * r * r);
        const uint row = atomicAdd(return_counter, 1u);
        if (row >= uint(C.num_pulses)) return;
        const uint at = 6u * row;
        return_rows[at] = point.x;
        return_rows[at + 1u] = point.y;
        return_rows[at + 2u] = point.z;
        return_rows[at + 3u] = intensity;
        return_rows[at + 4u] = float(pulse);
        return_rows[at + 5u] = r;
        return;
    }
    wave_base = pulse * uint(C.bins) * uint(C.num_wavelengths);
    beam_weight = beam_weights[sample_index];
    const TangentFrame frame = make_tangent_frame(d);
    const float ta = tan(C.beam_half_angle_rad);
    const vec4 off = beam_offsets[sample_index];
    const vec3 local = safe_normalize(vec3(ta * off.x, ta * off.y, 1.0));
    const vec3 dir = safe_normalize(frame.tangent * local.x + frame.bitangent * local.y + frame.normal * local.z);
    trace_beam_ray(o, dir);
}
