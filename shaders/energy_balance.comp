#version 460
// Energy-balance radiation by reverse Monte Carlo, one work group per primitive: the 64 invocations share
// the primitive's samples and sum them per band and side. The models follow cpu/energy_balance_radiation.cpp
// draw for draw (sample i of primitive p uses the stream pcg32_stream(p, i, salt)):
// - band type 1 (longwave): sky longwave radiance on escape, the hit primitive's emission e sigma T^4 / pi;
// - band type 0, max_depth 1: one bounce, the hit surface lit by the whole sky and, seen from its centroid,
//   by the sun;
// - band type 0, max_depth > 1: Lambertian reflection and transmission paths with direct sun at every
//   vertex and the sky (uniform or by direction) at escape.
// Direct sun on the sampled side and the sunlit fraction come from a shadow ray from the sample point.
// Rays are not wrapped across repeated tiles. A dispatch covers the primitives from first_primitive and
// samples [sample_begin, sample_end) of each (sample_begin a multiple of 64, so lane l always takes the samples
// i = l mod 64 in order); primitives whose samples span several dispatches keep their lanes' running sums in
// `partial` between them, so the sums are the same float operations as in one dispatch.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

const int kMaxBands = 32;
const uint kGroupSize = 64u;

struct PrimitiveRow {
    vec4 a;
    vec4 b;
    vec4 c;
    vec4 n;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer Primitives { PrimitiveRow primitives[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivities { float emissivities[]; };
layout(std430, set = 0, binding = 5) readonly buffer Albedos { float albedos[]; };
layout(std430, set = 0, binding = 6) readonly buffer Sun { float sun_irradiance[]; };
layout(std430, set = 0, binding = 7) readonly buffer Sky { float sky_radiance[]; };
layout(std430, set = 0, binding = 8) writeonly buffer Top { float top_out[]; };
layout(std430, set = 0, binding = 9) writeonly buffer Bot { float bot_out[]; };
layout(std430, set = 0, binding = 10) readonly buffer SkyTable { float sky_table[]; };
layout(std430, set = 0, binding = 11) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = 12) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 13) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 14) writeonly buffer Sunlit { float sunlit_out[]; };
// Per primitive of the dispatch and lane: top[32], bot[32], sunlit.
layout(std430, set = 0, binding = 15) buffer Partial { float partial[]; };

layout(push_constant) uniform Push {
    int P;
    int n_samples;
    int B;
    int band_type;
    uint two_sided;
    int num_repetitions;
    int seed_word;
    int gx;
    float sun_x;
    float sun_y;
    float sun_z;
    float scene_x_size;
    float scene_y_size;
    float has_sun;
    float has_table;
    float max_depth;
    int first_primitive;
    int sample_begin;
    int sample_end;
    uint slice_flags;  // kResumeSums: start from `partial`; kKeepSums: store to `partial`, write no result
} pc;

const uint kResumeSums = 1u;
const uint kKeepSums = 2u;
const int kPartialStride = 2 * kMaxBands + 1;

#define VEXA_SPECTRAL(i) sky_table[(i)]
#include "constants.glsl"
#include "ray_geometry.glsl"
#include "closest_hit_rule.glsl"
// The rectangle table (hit_instance.glsl) follows the instance offsets' rows; their last word names its first.
ivec4 rectangle_row(int k) {
    const int w = instance_primitive_offsets[instance_primitive_offsets.length() - 1] + 4 * k;
    return ivec4(instance_primitive_offsets[w], instance_primitive_offsets[w + 1], instance_primitive_offsets[w + 2],
                 instance_primitive_offsets[w + 3]);
}
#define VEXA_RECT_ROW(k) rectangle_row(k)
#include "hit_instance.glsl"
#include "ray_limits.glsl"
#include "rng.glsl"
#include "sky_models.glsl"
#include "surface_models.glsl"

// A row's corners carry its placement error in w (zero under the identity transform).
vec3 row_point_error(PrimitiveRow g) { return triangle_point_error(g.a.xyz, g.b.xyz, g.c.xyz) + vec3(g.a.w, g.b.w, g.c.w); }

// The size of the committed hit or the candidate of query q for its tie window, from its primitive's world corners;
// the committed hit's slant from its row's normal. The scene's largest size rides in the first row's normal's w.
#define VEXA_TIE_PRIMITIVE(c)                                                                                     \
    int tie_primitive_##c(rayQueryEXT q) {                                                                        \
        const TracedHit th = traced_hit(q, c);                                                                    \
        const int p = traced_global_primitive(instance_primitive_offsets, th.instance, th.primitive);             \
        return p < 0 || p >= pc.P ? -1 : p;                                                                       \
    }
VEXA_TIE_PRIMITIVE(true)
VEXA_TIE_PRIMITIVE(false)
float row_tie_size(int p) {
    if (p < 0) return 0.0;
    const PrimitiveRow g = primitives[p];
    return placed_triangle_size(g.a.xyz, g.b.xyz, g.c.xyz, mat4x3(1.0));
}
float committed_tie_slant(rayQueryEXT q) {
    const int p = tie_primitive_true(q);
    return p < 0 ? 1.0 : tie_slant(rayQueryGetWorldRayDirectionEXT(q), primitives[p].n.xyz);
}
#define VEXA_TIE_SIZE(q, committed) row_tie_size(tie_primitive_##committed(q))
#define VEXA_TIE_SLANT(q) committed_tie_slant(q)
#define VEXA_TIE_REACH_SIZE primitives[0].n.w

const float kClosestHitTMin = 0.0;  // rays start off the surface they leave (spawn_ray_origin)
const float kClosestHitTMax = 1e30;
const float kStefanBoltzmann = 5.6703744e-8;
const int kMaxPathDepth = 1024;

shared float reduction[kGroupSize];

struct Hit {
    bool hit;
    int primitive;
    vec3 position;
    vec3 position_error;
};

Hit trace_closest(vec3 o, vec3 d) {
    Hit h;
    h.hit = false;
    h.primitive = -1;
    h.position = o;
    h.position_error = vec3(0.0);
    if (!ray_query_valid(o, d, kClosestHitTMin, kClosestHitTMax)) return h;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, o, kClosestHitTMin, d, kClosestHitTMax);
    VEXA_PROCEED_CLOSEST(q, kClosestHitTMax)
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    const TracedHit th = traced_hit(q, true);
    h.hit = true;
    h.primitive = traced_global_primitive(instance_primitive_offsets, th.instance, th.primitive);
    h.position = o + d * rayQueryGetIntersectionTEXT(q, true);
    if (h.primitive < 0 || h.primitive >= pc.P) return h;
    // From the barycentrics on the primitive's world corners; the bound covers their rounding and placement.
    const PrimitiveRow g = primitives[h.primitive];
    const vec2 uv = th.uv;
    const SurfacePoint sp = row_surface_point(g.a.xyz, g.b.xyz, g.c.xyz, vec3(g.a.w, g.b.w, g.c.w), uv.x, uv.y);
    h.position = sp.position;
    h.position_error = sp.error;
    // A surface tied with the hit lies within its bound (scene_trace.glsl decoded_hit).
    const float nl = length(g.n.xyz);
    if ((rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, true) & 1u) != 0u && nl > 0.0) {
        const vec3 ng = g.n.xyz / nl;
        h.position_error = tied_point_error(
            sp.error, tie_depth(row_tie_size(h.primitive), VEXA_TIE_REACH_SIZE, rayQueryGetIntersectionTEXT(q, true), d, ng),
            ng);
    }
    return h;
}

bool occluded(vec3 o, vec3 d) {
    if (!ray_query_valid(o, d, kClosestHitTMin, kClosestHitTMax)) return false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, o,
                          kClosestHitTMin, d, kClosestHitTMax);
    while (rayQueryProceedEXT(q)) {
    }
    return rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

bool valid_primitive(int q) { return q >= 0 && q < pc.P; }

// Cosine-distributed direction about n: phi first, then the radius.
vec3 cosine_direction(vec3 n, inout Pcg32 rng) {
    const TangentFrame f = make_tangent_frame(n);
    const float phi = 2.0 * kPi * next_float(rng);
    const float r = sqrt(next_float(rng));
    const float x = r * cos(phi), y = r * sin(phi);
    const float z = sqrt(max(0.0, 1.0 - x * x - y * y));
    return to_world(f, vec3(x, y, z));
}

vec3 triangle_point(PrimitiveRow g, inout Pcg32 rng) {
    float u1 = next_float(rng), u2 = next_float(rng);
    if (u1 + u2 > 1.0) {
        u1 = 1.0 - u1;
        u2 = 1.0 - u2;
    }
    return triangle_sample_point(g.a.xyz, g.b.xyz, g.c.xyz, row_point_error(g), u1, u2);
}

float escape_sky(vec3 d, int b) {
    if (pc.has_table > 0.5) return directional_sky_radiance(0, d, b);
    return sky_radiance[b];
}

// Band type 1, and band type 0 at depth 1: the radiance arriving along one ray, per band.
void trace_one_bounce(vec3 origin, vec3 direction, vec3 sun_dir, inout float L[kMaxBands]) {
    const Hit hit = trace_closest(origin, direction);
    if (!hit.hit) {
        for (int b = 0; b < pc.B; ++b) L[b] = sky_radiance[b];
        return;
    }
    const int q = hit.primitive;
    const bool valid = valid_primitive(q);
    if (pc.band_type == 1) {
        const float tk = valid ? temperatures[q] : 0.0;
        const float e = valid ? emissivities[q] : 0.97;
        const float m = tk > 0.0 ? e * kStefanBoltzmann * tk * tk * tk * tk * kInvPi : 0.0;
        for (int b = 0; b < pc.B; ++b) L[b] = m;
        return;
    }
    for (int b = 0; b < pc.B; ++b) L[b] = 0.0;
    if (!valid) return;
    // The sun reaches the hit surface when its centroid sees the sun (one shadow ray for all bands).
    bool lit = false;
    float cg = 0.0;
    if (pc.has_sun > 0.5) {
        const PrimitiveRow g = primitives[q];
        cg = dot(g.n.xyz, sun_dir);
        if (abs(cg) > 0.0) {
            const vec3 mid = (g.a.xyz + g.b.xyz + g.c.xyz) / 3.0;
            lit = !occluded(spawn_ray_origin(mid, row_point_error(g), g.n.xyz, sun_dir),
                            sun_dir);
        }
    }
    for (int b = 0; b < pc.B; ++b) {
        const float alpha = albedos[b * pc.P + q];
        if (!(alpha > 0.0)) continue;
        L[b] = sky_radiance[b] * alpha;
        if (lit && sun_irradiance[b] > 0.0) L[b] += alpha * kInvPi * sun_irradiance[b] * abs(cg);
    }
}

// Band type 0, max_depth > 1: one Lambertian path; L receives the radiance per band.
void trace_path(vec3 origin, vec3 direction, vec3 sun_dir, inout Pcg32 rng, inout float L[kMaxBands]) {
    const int nb = pc.B;
    // Bounces beyond kMaxPathDepth end the path (a lossless enclosure would otherwise never end it; the
    // program runs inside the calling process).
    const int max_depth = pc.max_depth >= float(kMaxPathDepth) ? kMaxPathDepth : int(pc.max_depth);
    float tp[kMaxBands];
    float rho[kMaxBands];
    float tau[kMaxBands];
    for (int b = 0; b < nb; ++b) {
        L[b] = 0.0;
        tp[b] = 1.0;
    }
    int depth = 0;
    for (;;) {
        const Hit hit = trace_closest(origin, direction);
        if (!hit.hit) {
            for (int b = 0; b < nb; ++b) L[b] += escape_sky(direction, b) * tp[b];
            return;
        }
        const int q = hit.primitive;
        if (depth == max_depth || !valid_primitive(q)) return;
        vec3 m = primitives[q].n.xyz;
        const bool back = dot(direction, m) > 0.0;
        if (back) m = -m;
        const float cs = abs(dot(m, sun_dir));
        bool visible = false;
        if (pc.has_sun > 0.5 && cs > 0.0) visible = !occluded(spawn_ray_origin(hit.position, hit.position_error, m, sun_dir), sun_dir);
        const bool same_side = dot(m, sun_dir) >= 0.0;
        float R = 0.0, Tm = 0.0;
        for (int b = 0; b < nb; ++b) {
            const int k = b * pc.P + q;
            const float r = back ? back_reflectance[k] : reflectance[k];
            const float t = transmittance[k];
            // min/max of a NaN return the other operand: a NaN optical value counts as 0.
            const float rc = min(max(r, 0.0), 1.0);
            const float tc = min(max(t, 0.0), 1.0 - rc);
            rho[b] = rc;
            tau[b] = tc;
            R = max(R, rc);
            Tm = max(Tm, tc);
            if (visible) L[b] += (same_side ? rc : tc) * tp[b] * kInvPi * sun_irradiance[b] * cs;
        }
        if (R + Tm <= 1e-8) return;
        const float pr = R / (R + Tm);
        bool reflect;
        if (Tm <= 1e-8) {
            reflect = true;
        } else if (R <= 1e-8) {
            reflect = false;
        } else {
            reflect = next_float(rng) < pr;
        }
        const float prc = reflect ? pr : 1.0 - pr;
        if (prc <= 1e-8) return;
        float largest = 0.0;
        for (int b = 0; b < nb; ++b) {
            tp[b] = (reflect ? rho[b] : tau[b]) / prc * tp[b];
            largest = max(largest, tp[b]);
        }
        if (largest <= 1e-6) return;
        direction = cosine_direction(reflect ? m : -m, rng);
        origin = spawn_ray_origin(hit.position, hit.position_error, m, direction);
        depth += 1;
        if (depth > max_depth) return;
    }
}

// Sum of `value` over the work group, valid in invocation 0.
float group_sum(float value) {
    const uint lid = gl_LocalInvocationID.x;
    reduction[lid] = value;
    barrier();
    for (uint s = kGroupSize / 2u; s > 0u; s >>= 1u) {
        if (lid < s) reduction[lid] += reduction[lid + s];
        barrier();
    }
    const float total = reduction[0];
    barrier();
    return total;
}

void main() {
    const uint p = uint(pc.first_primitive) + gl_WorkGroupID.y * uint(pc.gx) + gl_WorkGroupID.x;
    if (p >= uint(pc.P)) return;  // uniform over the work group
    const uint lid = gl_LocalInvocationID.x;
    const PrimitiveRow g = primitives[p];
    const vec3 sun_dir = vec3(pc.sun_x, pc.sun_y, pc.sun_z);
    const bool shortwave = pc.band_type == 0;
    const bool path = shortwave && int(pc.max_depth) > 1;
    // Salts of the CPU runs: 8 << 32 single band, 9 << 32 the multiband paths.
    const uvec2 salt = uvec2(0u, path ? 9u : 8u);
    const float w = kPi / float(pc.n_samples);
    const float w1 = 1.0 / float(pc.n_samples);
    const int sides = pc.two_sided != 0u ? 2 : 1;

    float top[kMaxBands];
    float bot[kMaxBands];
    float L[kMaxBands];
    for (int b = 0; b < kMaxBands; ++b) {
        top[b] = 0.0;
        bot[b] = 0.0;
    }
    float sunlit = 0.0;
    const uint lane_sums = ((p - uint(pc.first_primitive)) * kGroupSize + lid) * uint(kPartialStride);
    // The host never splits more primitives than `partial` holds; the program runs inside the calling process.
    if (pc.slice_flags != 0u && lane_sums + uint(kPartialStride) > uint(partial.length())) return;
    if ((pc.slice_flags & kResumeSums) != 0u) {
        for (int b = 0; b < pc.B; ++b) {
            top[b] = partial[lane_sums + uint(b)];
            bot[b] = partial[lane_sums + uint(kMaxBands + b)];
        }
        sunlit = partial[lane_sums + uint(2 * kMaxBands)];
    }
    for (uint i = uint(pc.sample_begin) + lid; i < uint(pc.sample_end); i += kGroupSize) {
        Pcg32 rng = pcg32_stream(uvec2(p, 0u), uvec2(i, 0u), salt);
        const vec3 point = triangle_point(g, rng);
        for (int side = 0; side < sides; ++side) {
            const vec3 n = side == 0 ? g.n.xyz : -g.n.xyz;
            const vec3 dir = cosine_direction(n, rng);
            const vec3 from = spawn_ray_origin(point, row_point_error(g), n, dir);
            if (path) {
                trace_path(from, dir, sun_dir, rng, L);
            } else {
                trace_one_bounce(from, dir, sun_dir, L);
            }
            float direct = 0.0;
            if (shortwave && pc.has_sun > 0.5) {
                const float c = dot(n, sun_dir);
                if (c > 0.0 && !occluded(from, sun_dir)) direct = c * w1;
                if (direct > 0.0) sunlit += w1;
            }
            for (int b = 0; b < pc.B; ++b) {
                const float v = w * L[b] + sun_irradiance[b] * direct;
                if (side == 0) {
                    top[b] += v;
                } else {
                    bot[b] += v;
                }
            }
        }
    }
    if ((pc.slice_flags & kKeepSums) != 0u) {
        for (int b = 0; b < pc.B; ++b) {
            partial[lane_sums + uint(b)] = top[b];
            partial[lane_sums + uint(kMaxBands + b)] = bot[b];
        }
        partial[lane_sums + uint(2 * kMaxBands)] = sunlit;
        return;
    }
    for (int b = 0; b < pc.B; ++b) {
        const float t = group_sum(top[b]);
        if (lid == 0u) top_out[b * pc.P + int(p)] = t;
        if (sides == 2) {
            const float s = group_sum(bot[b]);
            if (lid == 0u) bot_out[b * pc.P + int(p)] = s;
        }
    }
    const float f = group_sum(sunlit);
    if (lid == 0u) sunlit_out[p] = f;
}
