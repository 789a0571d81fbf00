// Coincident opaque surfaces: hits within the tie window of the nearest hit tie, and of those the lower instance
// index wins, then the lower primitive index, whatever order the traversal meets them in
// (scene/closest_hit_rule.hpp; the CPU's intersection filter and the NVIDIA programs keep the same rule). The
// query runs with gl_RayFlagsNoOpaqueEXT so that each candidate no farther than the hit held comes back here: the
// loop finds the nearest hit (candidates at one distance weighed by the rule). A confirmed hit closes the query
// at its own distance, so a second query over the window weighs every candidate in it and confirms none; where its
// winner is not the nearest hit, the query runs a third time over the window and confirms the winner alone. A
// candidate for which SKIP (an expression in its instance ci and primitive cp) holds is never committed nor held,
// so it takes no tie from another. TMAX: the end of the query's span, which the window does not pass. Only scenes
// in which triangles may coincide weigh ties over the window: their instances carry bit 0 of the record offset. The window
// pass spans the nearest hit's window for the scene's largest size and weighs each candidate by its own. The
// including shader defines VEXA_TIE_SIZE(q, committed): the size (placed_triangle_size) of the committed hit or the
// candidate of query q; VEXA_TIE_SLANT(q): the committed hit's slant (tie_slant); VEXA_TIE_REACH_SIZE: the scene's
// largest size.
#ifndef VEXA_CLOSEST_HIT_RULE_GLSL
#define VEXA_CLOSEST_HIT_RULE_GLSL

#include "ray_geometry.glsl"
#include "hit_instance.glsl"

// Whether a candidate (ci, cp) tied with the held hit (hi, hp) loses to it (scene/closest_hit_rule.hpp).
bool loses_tie(int ci, int cp, int hi, int hp) { return ci > hi || (ci == hi && cp > hp); }

// The size of a hit's coordinates: the largest coordinate of its triangle's corners a, b, c placed by m (the
// query's object-to-world matrix: m[column][row]), bounded row by row as |m| max(|a|, |b|, |c|) + |translation|.
float placed_triangle_size(vec3 a, vec3 b, vec3 c, mat4x3 m) {
    const vec3 s = max(abs(a), max(abs(b), abs(c)));
    float size = 0.0;
    for (int i = 0; i < 3; ++i)
        size = max(size, abs(m[0][i]) * s.x + abs(m[1][i]) * s.y + abs(m[2][i]) * s.z + abs(m[3][i]));
    return size;
}

const int kTieRoundings = 2;          // of each hit's size
const int kTieDistanceRoundings = 8;  // of the distance
const float kTieMaxSlant = 64.0;

// 1 / |cos| of the angle between d and a hit's geometric normal ng, at most kTieMaxSlant.
float tie_slant(vec3 d, vec3 ng) {
    const float c = abs(dot(d, ng)), m = sqrt(dot(d, d)) * sqrt(dot(ng, ng));
    return c * kTieMaxSlant > m ? m / c : kTieMaxSlant;
}

// How far past the nearest hit (size `size`, slant `slant`), at distance t along the ray o + s d, a hit of size
// `other_size` still ties with it.
float tie_window(float size, float other_size, float slant, vec3 d, float t) {
    return rounding_gamma(kTieDistanceRoundings) * t +
           rounding_gamma(kTieRoundings) * (size + other_size) * slant / sqrt(dot(d, d));
}

// How far across a hit's plane (unit geometric normal ng) a surface tied with it may lie, for a hit of size `size`
// at distance t along d (scene/closest_hit_rule.hpp tie_depth).
float tie_depth(float size, float reach_size, float t, vec3 d, vec3 ng) {
    return rounding_gamma(2 * kTieRoundings) * (size + reach_size) +
           rounding_gamma(kTieDistanceRoundings) * t * abs(dot(d, ng));
}

// A hit's error bound widened across its plane by its tie depth (tied_point_error).
vec3 tied_point_error(vec3 error, float depth, vec3 ng) { return error + depth * abs(ng); }

// The largest size of a mesh's triangles placed by m, bounded from its largest absolute coordinates by axis.
float placed_mesh_size(vec3 extent, mat4x3 m) { return placed_triangle_size(extent, extent, extent, m); }

#define VEXA_PROCEED_CLOSEST(q, TMAX) VEXA_PROCEED_CLOSEST_SKIPPING(q, false, TMAX)
#define VEXA_PROCEED_CLOSEST_SKIPPING(q, SKIP, TMAX) VEXA_PROCEED_CLOSEST_GATHERING(q, SKIP, TMAX, {})
// GATHER: a statement run on each candidate of the window's pass (query tq) that SKIP lets through, the winner too.
#define VEXA_PROCEED_CLOSEST_GATHERING(q, SKIP, TMAX, GATHER)                                                     \
    {                                                                                                             \
        float held_t = -1.0;                                                                                      \
        int held_instance = 0, held_primitive = 0;                                                                \
        while (rayQueryProceedEXT(q)) {                                                                           \
            const float ct = rayQueryGetIntersectionTEXT(q, false);                                               \
            if (held_t >= 0.0 && ct > held_t) continue;  /* named only when it may be held */                    \
            const TracedHit ch = traced_hit(q, false);                                                            \
            const int ci = ch.instance, cp = ch.primitive;                                                        \
            if ((SKIP) || (held_t >= 0.0 && ct == held_t && loses_tie(ci, cp, held_instance, held_primitive)))    \
                continue;                                                                                         \
            rayQueryConfirmIntersectionEXT(q);                                                                    \
            held_t = ct;                                                                                          \
            held_instance = ci;                                                                                   \
            held_primitive = cp;                                                                                  \
        }                                                                                                         \
        if (held_t >= 0.0 && (rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, true) & 1u) != 0u) { \
            const vec3 tie_o = rayQueryGetWorldRayOriginEXT(q), tie_d = rayQueryGetWorldRayDirectionEXT(q);      \
            const float tie_size = VEXA_TIE_SIZE(q, true), tie_slope = VEXA_TIE_SLANT(q);                         \
            const float tie_w = tie_window(tie_size, max(tie_size, VEXA_TIE_REACH_SIZE), tie_slope, tie_d, held_t); \
            const float tie_lo = max(rayQueryGetRayTMinEXT(q), next_float(held_t - tie_w, false));               \
            const float tie_hi = min(held_t + tie_w, float(TMAX));                                                \
            int win_instance = held_instance, win_primitive = held_primitive;                                     \
            rayQueryEXT tq;                                                                                       \
            rayQueryInitializeEXT(tq, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, tie_o, tie_lo, tie_d, tie_hi);   \
            while (rayQueryProceedEXT(tq)) {                                                                      \
                const TracedHit ch = traced_hit(tq, false);                                                       \
                const int ci = ch.instance, cp = ch.primitive;                                                    \
                if (SKIP) continue;                                                                               \
                if (rayQueryGetIntersectionTEXT(tq, false) > held_t + tie_window(tie_size, VEXA_TIE_SIZE(tq, false),  \
                                                                                 tie_slope, tie_d, held_t))       \
                    continue;                                                                                     \
                GATHER;                                                                                           \
                if (loses_tie(win_instance, win_primitive, ci, cp)) {                                             \
                    win_instance = ci;                                                                            \
                    win_primitive = cp;                                                                           \
                }                                                                                                 \
            }                                                                                                     \
            if (win_instance != held_instance || win_primitive != held_primitive) {                               \
                rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, tie_o, tie_lo, tie_d, tie_hi); \
                while (rayQueryProceedEXT(q)) {                                                                   \
                    const TracedHit ch = traced_hit(q, false);                                                    \
                    const int ci = ch.instance, cp = ch.primitive;                                                \
                    if (!(SKIP) && ci == win_instance && cp == win_primitive) rayQueryConfirmIntersectionEXT(q);  \
                }                                                                                                 \
            }                                                                                                     \
        }                                                                                                         \
    }

#endif
