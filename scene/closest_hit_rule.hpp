#pragma once
// Coincident opaque surfaces: hits that are one point within their error bounds tie, whatever order traversal
// meets them in, and of tied hits the lower instance index wins, then the lower primitive index. A hit ties with
// the nearest hit of the ray when it lies no farther than the tie window of the two past it (tie_window). The CPU's
// intersection filter, the NVIDIA programs and the Vulkan query (shaders/common/closest_hit_rule.glsl) weigh ties
// with these two functions.
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/ray_geometry.hpp"

namespace vexa {

// Whether a candidate (instance, primitive) tied with the held hit (held_instance, held_primitive) loses to it.
VEXA_HD inline bool loses_tie(uint32_t instance, uint32_t primitive, uint32_t held_instance, uint32_t held_primitive) {
    return instance > held_instance || (instance == held_instance && primitive > held_primitive);
}

// The size of a hit's coordinates in the frame its query runs in: the largest coordinate of its triangle's corners
// a, b, c placed by the 3 x 4 transform m (or a Translation; elements `stride` floats apart), bounded row by row
// as |m| max(|a|, |b|, |c|) + |translation|. A query's arithmetic rounds its distances at this size (a triangle
// test rounds the corners relative to the ray, and the ray carried into the triangle's own space rounds at the
// placement), whichever point of the triangle the ray meets.
VEXA_HD inline float affine_row_size(const float* m, int i, int stride, const Vec3f& s) {
    return fabsf(m[(4 * i) * stride]) * s.x + fabsf(m[(4 * i + 1) * stride]) * s.y +
           fabsf(m[(4 * i + 2) * stride]) * s.z + fabsf(m[(4 * i + 3) * stride]);
}
VEXA_HD inline float affine_row_size(const Translation& m, int i, int, const Vec3f& s) {
    return i == 0 ? s.x + fabsf(m.x) : i == 1 ? s.y + fabsf(m.y) : s.z + fabsf(m.z);
}
template <class M>
VEXA_HD inline float placed_triangle_size(Vec3f a, Vec3f b, Vec3f c, const M& m, int stride = 1) {
    const Vec3f s{largest_magnitude(a.x, b.x, c.x), largest_magnitude(a.y, b.y, c.y), largest_magnitude(a.z, b.z, c.z)};
    return larger_magnitude(affine_row_size(m, 0, stride, s),
                            larger_magnitude(affine_row_size(m, 1, stride, s), affine_row_size(m, 2, stride, s)));
}

// The tie window counts this many roundings of each hit's coordinates (its triangle's size), about one float step
// of the largest coordinate that made it, so that surfaces apart by more than the input's coordinates can hold are
// never taken as one. Both hits count: a hit on a small triangle ties with one on a large triangle through the same
// point, whose distance rounds at the large one's coordinates (lavapipe's triangle test rounds a distance by up to
// about one rounding of its corners' size, measured from the ray's origin, even for corners that float holds
// exactly; the CPU by less).
constexpr int kTieRoundings = 2;
// And this many of the distance itself: two triangle tests of one plane from one ray round their distances apart
// by a few roundings of it (up to about 6 for a plane along an axis), however small the corners.
constexpr int kTieDistanceRoundings = 8;
// A rounding across a surface moves its hit along a slanted ray by the rounding over the cosine of the ray's angle
// to the surface's normal; rays closer to grazing than this factor count it no larger.
constexpr float kTieMaxSlant = 64.0f;

// The slant of a hit for its tie window: 1 / |cos| of the angle between the ray's direction d and the hit's
// geometric normal ng (either length, in one frame), at most kTieMaxSlant.
VEXA_HD inline float tie_slant(Vec3f d, Vec3f ng) {
    const float c = fabsf(dot(d, ng)), m = sqrtf(dot(d, d)) * sqrtf(dot(ng, ng));
    return c * kTieMaxSlant > m ? m / c : kTieMaxSlant;
}

// How far past the nearest hit, at distance t along the ray o + s d, a hit of size `other_size` still ties with it,
// for a nearest hit of size `size` (placed_triangle_size) and slant `slant` (tie_slant): the rounding of both hits'
// coordinates along the slanted ray, and a floor of a few roundings of the distance. It does not grow with the
// ray's origin: a ray from afar rounds only its distance. A query's span over the window takes for `other_size` the
// largest size in the scene (the scene's tie reach size), and weighs each candidate in it by its own.
VEXA_HD inline float tie_window(float size, float other_size, float slant, Vec3f d, float t) {
    return rounding_gamma(kTieDistanceRoundings) * t +
           rounding_gamma(kTieRoundings) * (size + other_size) * slant / sqrtf(dot(d, d));
}

// How far across a hit's plane a surface tied with it may lie: its tie window (tie_window, for a nearest hit and a
// partner no larger than the scene's tie reach size) measured along its unit geometric normal ng, for a hit of size
// `size` at distance t along the ray o + s d. The roundings of the hits' sizes count twice: the arriving query's,
// and the leaving query's own as it meets a partner that close.
VEXA_HD inline float tie_depth(float size, float reach_size, float t, Vec3f d, Vec3f ng) {
    return rounding_gamma(2 * kTieRoundings) * (size + reach_size) +
           rounding_gamma(kTieDistanceRoundings) * t * fabsf(dot(d, ng));
}

// The error bound of a hit in a scene that weighs ties: its point's own, widened across its plane (unit geometric
// normal ng) by its tie depth. What the tie took for one surface stays one for every ray leaving the hit: the
// origin of a shadow ray, a bounce, a photon, a return (spawn_ray_origin) moves past any surface tied with it, and
// a walk through media takes such a surface as lying at the hit's point.
VEXA_HD inline Vec3f tied_point_error(Vec3f error, float depth, Vec3f ng) {
    return Vec3f{error.x + depth * fabsf(ng.x), error.y + depth * fabsf(ng.y), error.z + depth * fabsf(ng.z)};
}

// The largest size (placed_triangle_size) of a mesh's triangles placed by m, bounded from `extent`, the largest
// absolute value of its vertices' coordinates by axis: the scene's tie reach size is the largest over its instances.
template <class M>
VEXA_HD inline float placed_mesh_size(Vec3f extent, const M& m, int stride = 1) {
    return placed_triangle_size(extent, extent, extent, m, stride);
}

// The faces at a hit's point (FacesAhead). A query through a scene whose triangles may coincide meets every
// candidate within the tie window of its nearest hit: each the walk does not skip, decoded, joins the record, in
// tie order (the order in which queries from the point, each skipping the faces crossed, would return them).
VEXA_HD inline void gather_face_ahead(FacesAhead& a, const SurfaceHit& c) {
    if (a.count < 0) return;
    for (int i = 0; i < a.count; ++i)
        if (a.hits.at[i].instance_id == c.instance_id && a.hits.at[i].primitive_id == c.primitive_id) return;
    if (a.count >= kMaxFacesAhead) {
        a.count = -1;
        return;
    }
    int i = a.count++;
    for (; i > 0 && loses_tie(static_cast<uint32_t>(a.hits.at[i - 1].instance_id),
                              static_cast<uint32_t>(a.hits.at[i - 1].primitive_id),
                              static_cast<uint32_t>(c.instance_id), static_cast<uint32_t>(c.primitive_id));
         --i)
        a.hits.at[i] = a.hits.at[i - 1];
    a.hits.at[i] = c;
}

// After the query along o + t d returned h: the record keeps the other faces, h becomes its key. A record that
// overflowed, or a miss, keeps none.
VEXA_HD inline void settle_faces_ahead(FacesAhead& a, const SurfaceHit& h, Vec3f o, Vec3f d) {
    if (a.count < 0 || !h.hit) {
        a.count = 0;
        return;
    }
    int n = 0;
    for (int i = 0; i < a.count; ++i)
        if (a.hits.at[i].instance_id != h.instance_id || a.hits.at[i].primitive_id != h.primitive_id)
            a.hits.at[n++] = a.hits.at[i];
    a.count = n;
    a.key_instance = h.instance_id;
    a.key_primitive = h.primitive_id;
    a.origin = o;
    a.direction = d;
}

// The walk's next hit along o + t d without a query, when the last query found it (record `a`, the walk's own on
// the CPU and NVIDIA lanes): the first face ahead the walk has not crossed, while the walk has just crossed the key along the same direction and that face lies at the point
// by the crossing rule (at_crossing_point). Otherwise false, and the record is spent: the walk queries.
VEXA_HD inline bool take_face_ahead(const FacesAtPoint& f, FacesAhead& a, Vec3f o, Vec3f d, SurfaceHit& h) {
    if (a.count <= 0) return false;
    const bool key = f.count > 0 && f.instance_ids[f.count - 1] == a.key_instance &&
                     f.primitive_ids[f.count - 1] == a.key_primitive && d.x == a.direction.x &&
                     d.y == a.direction.y && d.z == a.direction.z;
    for (int i = 0; key && i < a.count; ++i) {
        const SurfaceHit& c = a.hits.at[i];
        if (skips_face(f, c.instance_id, c.primitive_id)) continue;
        h = c;
        h.t = c.t + dot(a.origin - o, d) / dot(d, d);
        if (!at_crossing_point(f, h)) break;
        a.key_instance = c.instance_id;
        a.key_primitive = c.primitive_id;
        return true;
    }
    a.count = 0;
    return false;
}

}  // namespace vexa
