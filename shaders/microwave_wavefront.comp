#version 460
// Microwave wavefront over caller-given rays, in three passes over the same rays with a per-ray state kept
// on the device between them:
//   pass 0: the ray to its first soil or trunk surface, through up to max_depth vegetation crossings;
//   pass 1: for a trunk in active mode, the ray reflected off the trunk facet down to the ground;
//   pass 2: the four values of the ray.
// Microwave material m of a primitive (material_map[optical material]): soils [0, S), vegetation [S, S + V),
// trunks [S + V, S + V + T); other values are surfaces with no microwave response.
// Response tables hold R nodes over the incidence cosine mu_k = k / (R - 1) (linear between nodes, exact at
// them), per material row-major [material][node][values]:
//   passive soil: soil_emission_row (TB_H, TB_V, r_H, r_V); active soil: oh_soil_backscatter (hh, hv, vh, vv);
//   dihedral ground: the double bounce's ground factor (g R_H, g R_V); trunk response: trunk_emission_row.
// Vegetation rows: optical depth at normal crossing, single-scattering albedo, temperature (K), 5 reserved.
// Trunk rows: radius, length, moisture, temperature, axis x, y, z, frequency (Hz).
// Results, passive: brightness temperatures H and V at the top of the atmosphere and the emissivities
// 1 - r_H, 1 - r_V of the surface (0 for none). Active: sigma0 hh, hv, vh, vv; a soil gives its backscatter,
// a trunk its trunk-ground double bounce (microwave_trunk.glsl, the trunk factor evaluated here), both
// attenuated twice by the vegetation crossed. The smooth-soil table, the trunk dihedral table, the lut rows
// and the three lookup tables are bound and not read; the fourth values of origins and directions neither.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

struct RayState {
    vec4 surface;         // xyz hit position of the surface, w mu of the ray on it
    vec4 surface_normal;  // xyz unit normal facing the ray
    vec4 reflected;       // xyz the ray reflected off a trunk facet
    vec4 ground_normal;   // xyz normal of the ground under a trunk, w its cosine with the reflected ray
    ivec4 ids;            // x kind (0 none, 1 soil, 2 trunk), y row of its kind, z ground soil row or -1
    vec4 path;            // x vegetation transmissivity to the surface, y vegetation emission seen (K),
                          // z vegetation transmissivity trunk -> ground
    vec4 reserved[4];     // [0].xyz the error bound of the surface's hit point
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
// The scene's rows, held in chunks (row_chunks.glsl, vulkan/vulkan_microwave.hpp): each mesh's vertices and
// triangles once in binding 3; by instance in binding 4, its first vertex row, its mesh's first triangle row and
// optical material. A hit is placed by its instance's transform here, so no table grows with placed triangles.
layout(std430, set = 0, binding = 3) readonly buffer SceneRows { uvec2 scene_row_chunks[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceRows { uvec2 instance_row_chunks[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer LutRows { int lut_rows[]; };
layout(std430, set = 0, binding = 11) readonly buffer MuellerLut { float mueller_lut[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer Trunks { float trunks[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
layout(std430, set = 0, binding = 18) buffer States { RayState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Results { vec4 results[]; };

layout(push_constant) uniform Push {
    uint n;
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int table_size;
    uint pass_value;
    int num_repetitions;
    uint gx;
    int trunk_count;
    uint first_ray;  // a run goes as several ray ranges (three passes each), this one from first_ray
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
} pc;

#include "camera.glsl"
#include "microwave_trunk.glsl"
#include "ray_geometry.glsl"
#include "ray_limits.glsl"
#include "hit_instance.glsl"
#include "row_chunks.glsl"

vec4 vertex_row(int i) { return VEXA_CHUNKED_ROW(Vec4RowChunk, scene_row_chunks, i); }
ivec4 triangle_row(int i) { return VEXA_CHUNKED_ROW(IVec4RowChunk, scene_row_chunks, i); }
ivec4 instance_row(int i) { return VEXA_CHUNKED_ROW(IVec4RowChunk, instance_row_chunks, i); }
// The rectangle table (hit_instance.glsl) follows the scene rows; every instance row names its first in w.
#define VEXA_RECT_ROW(k) triangle_row(instance_row(0).w + (k))
#include "hit_instance.glsl"

// A normal carried by the linear part of m (its cofactor matrix: the image of an edge cross product is the cross
// product of the images of the edges, under any scaling).
vec3 cofactor_normal(mat4x3 m, vec3 n) {
    return cross(m[1], m[2]) * n.x + cross(m[2], m[0]) * n.y + cross(m[0], m[1]) * n.z;
}

const float kTMin = 0.0;  // rays past a surface start off it (spawn_ray_origin)
const float kTMax = 1e30;
const int kMaxCrossings = 1024;
const int kKindNone = 0;
const int kKindSoil = 1;
const int kKindTrunk = 2;

struct Hit {
    bool hit;
    vec3 position;
    vec3 position_error;
    vec3 normal;  // facing the ray
    int m;        // microwave material index, or -1
};

Hit trace_microwave(vec3 o, vec3 d) {
    Hit h;
    h.hit = false;
    h.position = o;
    h.position_error = vec3(0.0);
    h.normal = vec3(0.0, 0.0, 1.0);
    h.m = -1;
    if (!ray_query_valid(o, d, kTMin, kTMax)) return h;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsOpaqueEXT, 0xFF, o, kTMin, d, kTMax);
    while (rayQueryProceedEXT(q)) {
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    const TracedHit th = traced_hit(q, true);
    const ivec4 ir = instance_row(th.instance);
    const ivec4 tri = triangle_row(ir.y + th.primitive);
    const vec3 a = vertex_row(ir.x + tri.x).xyz, b = vertex_row(ir.x + tri.y).xyz, c = vertex_row(ir.x + tri.z).xyz;
    // From the barycentrics on the corners carried by the instance's transform, with their rounding bound.
    const mat4x3 m = rayQueryGetIntersectionObjectToWorldEXT(q, true);
    const vec2 uv = th.uv;
    const SurfacePoint sp = surface_point(a, b, c, uv.x, uv.y, m);
    h.hit = true;
    h.position = sp.position;
    h.position_error = sp.error;
    vec3 nrm = safe_normalize(cofactor_normal(m, cross(b - a, c - a)));
    if (dot(nrm, d) > 0.0) nrm = -nrm;
    h.normal = nrm;
    const int material = ir.z;
    if (material >= 0 && material < material_map.length()) h.m = material_map[material];
    return h;
}

// Value j of `values` per node of row `row` at cosine mu, linear between nodes.
float table_value(int which, int row, int values, int j, float mu) {
    const int R = pc.table_size;
    const float u = clamp(mu, 0.0, 1.0) * float(R - 1);
    const int k = min(int(floor(u)), R - 2);
    const float w = u - float(k);
    const int a = (row * R + k) * values + j;
    const int b = a + values;
    float ta, tb;
    if (which == 0) {
        ta = passive_soil[a];
        tb = passive_soil[b];
    } else if (which == 1) {
        ta = active_soil[a];
        tb = active_soil[b];
    } else if (which == 2) {
        ta = dihedral_ground[a];
        tb = dihedral_ground[b];
    } else {
        ta = trunk_response[a];
        tb = trunk_response[b];
    }
    return ta * (1.0 - w) + tb * w;
}

// Follows the ray through vegetation to its first soil or trunk surface (or none); transmissivity and the
// vegetation emission seen along the way.
Hit walk_to_surface(vec3 o, vec3 d, out float gamma, out float emission) {
    gamma = 1.0;
    emission = 0.0;
    const int S = pc.soil_count, V = pc.vegetation_count;
    // Crossings beyond kMaxCrossings end the walk: the program runs inside the calling process and must
    // end whatever max_depth asks.
    const int crossings = min(pc.max_depth, kMaxCrossings);
    for (int crossing = 0; crossing <= crossings; ++crossing) {
        Hit h = trace_microwave(o, d);
        if (!h.hit) return h;
        if (h.m >= S && h.m < S + V) {
            if (crossing == crossings) break;
            const int v = h.m - S;
            const float mu = max(abs(dot(d, h.normal)), 0.01);
            const float g = exp(-max(vegetation[8 * v], 0.0) / mu);
            const float omega = clamp(vegetation[8 * v + 1], 0.0, 1.0);
            emission += gamma * (1.0 - omega) * (1.0 - g) * vegetation[8 * v + 2];
            gamma *= g;
            o = spawn_ray_origin(h.position, h.position_error, h.normal, d);
            continue;
        }
        return h;
    }
    Hit none;
    none.hit = false;
    none.position = o;
    none.position_error = vec3(0.0);
    none.normal = vec3(0.0, 0.0, 1.0);
    none.m = -1;
    return none;
}

int kind_of(int m, out int row) {
    const int S = pc.soil_count, V = pc.vegetation_count, T = pc.trunk_count;
    row = -1;
    if (m >= 0 && m < S) {
        row = m;
        return kKindSoil;
    }
    if (m >= S + V && m < S + V + T) {
        row = m - S - V;
        return kKindTrunk;
    }
    return kKindNone;
}

void main() {
    const uint ray = pc.first_ray + ((gl_WorkGroupID.y * pc.gx) + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (ray >= pc.n) return;
    const vec3 o = origins[ray].xyz;
    const float len = length(directions[ray].xyz);
    const vec3 d = len > 0.0 ? directions[ray].xyz / len : vec3(0.0, 0.0, -1.0);

    if (pc.pass_index == 0u) {
        RayState st;
        st.reserved[0] = vec4(0.0);
        st.reserved[1] = vec4(0.0);
        st.reserved[2] = vec4(0.0);
        st.reserved[3] = vec4(0.0);
        float gamma, emission;
        const Hit h = walk_to_surface(o, d, gamma, emission);
        int row;
        const int kind = h.hit ? kind_of(h.m, row) : kKindNone;
        st.surface = vec4(h.position, abs(dot(d, h.normal)));
        st.surface_normal = vec4(h.normal, 0.0);
        st.reserved[0] = vec4(h.position_error, 0.0);
        st.reflected = vec4(d - 2.0 * dot(d, h.normal) * h.normal, 0.0);
        st.ground_normal = vec4(0.0, 0.0, 1.0, 0.0);
        st.ids = ivec4(kind, row, -1, h.hit ? 1 : 0);
        st.path = vec4(gamma, emission, 1.0, 0.0);
        states[ray] = st;
        return;
    }
    if (pc.pass_index == 1u) {
        RayState st = states[ray];
        if (pc.active_mode == 0u || st.ids.x != kKindTrunk) return;
        const vec3 r = st.reflected.xyz;
        float gamma, emission;
        const Hit g = walk_to_surface(spawn_ray_origin(st.surface.xyz, st.reserved[0].xyz, st.surface_normal.xyz, r), r,
                                     gamma, emission);
        int row;
        if (g.hit && kind_of(g.m, row) == kKindSoil) {
            st.ids.z = row;
            st.ground_normal = vec4(g.normal, abs(dot(r, g.normal)));
            st.path.z = gamma;
        }
        states[ray] = st;
        return;
    }

    const RayState st = states[ray];
    const int kind = st.ids.x, row = st.ids.y;
    const float mu = st.surface.w;
    const float gamma = st.path.x;
    vec4 result = vec4(0.0);
    if (pc.active_mode != 0u) {
        if (kind == kKindSoil) {
            for (int j = 0; j < 4; ++j) result[j] = table_value(1, row, 4, j, mu);
            result *= gamma * gamma;
        } else if (kind == kKindTrunk && st.ids.z >= 0) {
            const int t = row;
            const vec3 axis = vec3(trunks[8 * t + kTrunkAxisX], trunks[8 * t + kTrunkAxisY], trunks[8 * t + kTrunkAxisZ]);
            const vec3 ng = st.ground_normal.xyz;
            // The ground factor at the ground cosine of the reflected ray, from the table of the soil under it.
            const float cg = max(st.ground_normal.w, 0.001);
            const vec2 ground = vec2(table_value(2, st.ids.z, 2, 0, cg), table_value(2, st.ids.z, 2, 1, cg));
            const vec2 factor = trunk_double_bounce_factor(trunks[8 * t + 7], trunks[8 * t + kTrunkRadius],
                                                           trunks[8 * t + kTrunkLength], trunks[8 * t + kTrunkMoisture],
                                                           trunks[8 * t + kTrunkTemperature], axis, d, st.reflected.xyz, ng);
            const float att = gamma * gamma * st.path.z * st.path.z;
            result = vec4(ground.x * factor.x, 0.0, 0.0, ground.y * factor.y) * att;
        }
    } else {
        const float mu_ray = max(abs(d.z), 0.01);
        const float g_atm = exp(-max(pc.atmosphere_tau, 0.0) / mu_ray);
        const float down = pc.air_temperature * (1.0 - g_atm);
        if (kind == kKindSoil || kind == kKindTrunk) {
            const int which = kind == kKindSoil ? 0 : 3;
            const vec4 surf = vec4(table_value(which, row, 4, 0, mu), table_value(which, row, 4, 1, mu),
                                   table_value(which, row, 4, 2, mu), table_value(which, row, 4, 3, mu));
            // Surface emission plus the reflected downwelling atmosphere, through the vegetation, then up
            // through the atmosphere.
            const vec2 tb = (surf.xy + surf.zw * down) * gamma + st.path.y;
            result = vec4(tb * g_atm + pc.air_temperature * (1.0 - g_atm), vec2(1.0) - surf.zw);
        } else if (st.ids.w != 0) {
            // A surface without microwave response: the vegetation in front of it only.
            result = vec4(vec2(st.path.y), 0.0, 0.0);
        } else {
            // Nothing met: the vegetation crossed and the atmosphere along the ray.
            result = vec4(vec2(st.path.y + gamma * down), 0.0, 0.0);
        }
    }
    results[ray] = result;
}
