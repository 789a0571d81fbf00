#pragma once
// Ray set-up on a scene, shared by the CPU tracers and the device programs: hit points with their rounding error,
// the origin of a ray leaving a surface, and the distance to the next wall of a periodic tile.
#include <cstdint>
#include <cstring>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"
#include "scene/surface_hit.hpp"

namespace vexa {

// The float next to x towards +infinity (up) or -infinity; written with selects only, so that loops over lanes
// vectorise.
VEXA_HD inline float next_float(float x, bool up) {
    uint32_t bits;
    memcpy(&bits, &x, 4);
    const bool zero = x == 0.0f;  // -0 steps like +0
    bits = zero ? (up ? 1u : 0x80000001u) : bits + ((x > 0.0f) == up ? 1u : 0xFFFFFFFFu);
    float r;
    memcpy(&r, &bits, 4);
    return r;
}

// x moved one float inside the span of a, b, c where it lies on its bound and the span is wider.
VEXA_HD inline float inside_span(float x, float a, float b, float c) {
    const float lo = fminf(a, fminf(b, c)), hi = fmaxf(a, fmaxf(b, c));
    return lo == hi ? x : x >= hi ? next_float(hi, false) : x <= lo ? next_float(lo, true) : x;
}

// A point on a surface and a bound on the rounding error of each of its coordinates.
struct SurfacePoint {
    Vec3f position;
    Vec3f error;
};

// Whether barycentrics (u, v) lie inside the triangle with edges w1, w2 and at least `reach` from each edge,
// tested on squares (weight x twice the area against reach x the edge's length): no root, no division and no
// branch, so lanes side by side can test it together.
VEXA_HD inline bool clear_of_edges(const Vec3f& w1, const Vec3f& w2, float reach_sq, float u, float v) {
    const Vec3f w3 = w2 - w1;
    const float area2_sq = dot(cross(w1, w2), cross(w1, w2));
    const float w = 1.0f - u - v;
    const float lw = dot(w3, w3), lu = dot(w2, w2), lv = dot(w1, w1);
    return (w >= 0.0f) & (u >= 0.0f) & (v >= 0.0f) & (w * w * area2_sq >= reach_sq * lw) &
           (u * u * area2_sq >= reach_sq * lu) & (v * v * area2_sq >= reach_sq * lv);
}

// How far a point is kept off its triangle's edges, in units of its error bound. The move off the surface is at
// most about 1.3 times that bound (the error's extent along the normal and one float), so a face meeting the
// triangle at a ridge that opens by more than about 1.3 / kEdgeReachPerError radians (5 degrees) lies beyond the
// move: a ray leaving into a thin ridge starts inside it, not beyond the face opposite.
constexpr float kEdgeReachPerError = 16.0f;

// The square of the distance a point of error bound `error` keeps off its triangle's edges.
VEXA_HD inline float edge_reach_sq(Vec3f error) {
    return kEdgeReachPerError * kEdgeReachPerError * dot(error, error);
}

// The most of a triangle's weights that the margins of keep_off_edges take.
constexpr float kEdgeMarginsMax = 0.5f;

// Barycentrics (u, v) of a triangle with world-space edges w1 = b - a, w2 = c - a moved inside it, just far enough
// to lie at least `reach` from each edge (weights above each edge's margin reach / height, the excess taken from the
// others in proportion); unchanged where they already do, and where the triangle is too small for the margins (a
// point that cannot be moved is left where it was hit). The move is in the triangle's plane, away from its edges,
// so never towards a neighbour meeting it at an edge.
VEXA_HD inline void keep_off_edges(Vec3f w1, Vec3f w2, float reach_sq, float& u, float& v) {
    if (clear_of_edges(w1, w2, reach_sq, u, v)) return;  // the usual case
    const Vec3f w3 = w2 - w1;
    const float area2_sq = dot(cross(w1, w2), cross(w1, w2));
    const float w = 1.0f - u - v;
    const float lw = dot(w3, w3), lu = dot(w2, w2), lv = dot(w1, w1);
    // Margins that do not fit (a triangle smaller than its reach) shrink to half the triangle: the point
    // then still leaves the edges as far as the triangle allows, towards its middle.
    float k = sqrtf(reach_sq / area2_sq);
    const float sum = k * (sqrtf(lw) + sqrtf(lu) + sqrtf(lv));
    k = sum > kEdgeMarginsMax ? k * (kEdgeMarginsMax / sum) : k;
    const float mw = k * sqrtf(lw), mu = k * sqrtf(lu), mv = k * sqrtf(lv);
    const float margins = mw + mu + mv;
    if (!(margins < 2.0f * kEdgeMarginsMax) || (w >= mw && u >= mu && v >= mv)) return;  // degenerate, or clear
    const float fw = fmaxf(w - mw, 0.0f), fu = fmaxf(u - mu, 0.0f), fv = fmaxf(v - mv, 0.0f);
    const float scale = (1.0f - margins) / (fw + fu + fv);  // the free parts sum to at least 1 - margins
    u = mu + fu * scale;
    v = mv + fv * scale;
}

// A 3 x 4 transform whose linear part is the identity (an instance placed by a translation alone), by its
// translation: its rows below are the general rows with their ones and zeros, which change no rounding, so points
// and bounds come out as under the full matrix, with less work.
struct Translation {
    float x, y, z;
};

// Row i of the 3 x 4 row-major transform m (elements `stride` floats apart) applied to the point q, and the bound
// of its rounding error for a point of magnitudes aq made of steps of magnitudes s (see surface_point_at).
VEXA_HD inline float affine_row(const float* m, int i, int stride, const Vec3f& q) {
    return m[(4 * i) * stride] * q.x + m[(4 * i + 1) * stride] * q.y + m[(4 * i + 2) * stride] * q.z +
           m[(4 * i + 3) * stride];
}
VEXA_HD inline float affine_row_error(const float* m, int i, int stride, const Vec3f& aq, const Vec3f& s) {
    constexpr float g7 = rounding_gamma(7), g10 = rounding_gamma(10);
    const float m0 = fabsf(m[(4 * i) * stride]), m1 = fabsf(m[(4 * i + 1) * stride]);
    const float m2 = fabsf(m[(4 * i + 2) * stride]), m3 = fabsf(m[(4 * i + 3) * stride]);
    return g7 * (m0 * aq.x + m1 * aq.y + m2 * aq.z + m3) + g10 * (m0 * s.x + m1 * s.y + m2 * s.z);
}
VEXA_HD inline float affine_row(const Translation& m, int i, int, const Vec3f& q) {
    return i == 0 ? q.x + m.x : i == 1 ? q.y + m.y : q.z + m.z;
}
VEXA_HD inline float affine_row_error(const Translation& m, int i, int, const Vec3f& aq, const Vec3f& s) {
    constexpr float g7 = rounding_gamma(7), g10 = rounding_gamma(10);
    const float a = i == 0 ? aq.x : i == 1 ? aq.y : aq.z, t = fabsf(i == 0 ? m.x : i == 1 ? m.y : m.z);
    return g7 * (a + t) + g10 * (i == 0 ? s.x : i == 1 ? s.y : s.z);
}
VEXA_HD inline Vec3f transform_vector(const Translation&, const Vec3f& v, int = 1) { return v; }

// The point at barycentrics (u, v) of the triangle a, b, c (object space), carried to world space by the 3 x 4
// row-major transform m. Its error grows with the size of the coordinates involved, not with the distance the
// ray that found it travelled. The corner a plus the barycentric steps along the edges: the large coordinates are
// rounded once, and a point inside the triangle stays within the box of its corners (a wall along an axis is
// never crossed by rounding). The bound: the sum and the transform on the point (7 roundings), the edges and
// their steps (10 more, on the steps' small size).
// The transform's elements lie `stride` floats apart (lanes side by side hold one transform per lane).
// M: a matrix's elements (const float*) or a Translation.
template <class M>
VEXA_HD_INLINE SurfacePoint surface_point_at(Vec3f a, Vec3f e1, Vec3f e2, float u, float v, const M& m,
                                             int stride = 1) {
    const Vec3f q{a.x + (u * e1.x + v * e2.x), a.y + (u * e1.y + v * e2.y), a.z + (u * e1.z + v * e2.z)};
    const Vec3f s{fabsf(u * e1.x) + fabsf(v * e2.x), fabsf(u * e1.y) + fabsf(v * e2.y),
                  fabsf(u * e1.z) + fabsf(v * e2.z)};
    const Vec3f aq{fabsf(q.x), fabsf(q.y), fabsf(q.z)};
    // Row by row, without arrays: lanes side by side then vectorise.
    SurfacePoint r;
    r.position = Vec3f{affine_row(m, 0, stride, q), affine_row(m, 1, stride, q), affine_row(m, 2, stride, q)};
    r.error = Vec3f{affine_row_error(m, 0, stride, aq, s), affine_row_error(m, 1, stride, aq, s),
                    affine_row_error(m, 2, stride, aq, s)};
    return r;
}

// The hit point of a ray: the point at (u, v), first moved off the triangle's edges by the reach of its error
// bound (edge_reach_sq), so that one rounded across the plane of a neighbour meeting it at an edge cannot start
// outside that neighbour (the bound counts more roundings than the point and the move off the surface then make),
// and the move off the surface does not cross a face meeting it at a ridge.
template <class M>
VEXA_HD inline SurfacePoint surface_point(Vec3f a, Vec3f b, Vec3f c, float u, float v, const M& m, int stride = 1) {
    const Vec3f e1 = b - a, e2 = c - a;
    const SurfacePoint r = surface_point_at(a, e1, e2, u, v, m, stride);
    const Vec3f w1 = transform_vector(m, e1, stride), w2 = transform_vector(m, e2, stride);
    const float u0 = u, v0 = v, reach_sq = edge_reach_sq(r.error);
    keep_off_edges(w1, w2, reach_sq, u, v);
    if (u == u0 && v == v0) return r;
    SurfacePoint q = surface_point_at(a, e1, e2, u, v, m, stride);
    if (clear_of_edges(w1, w2, reach_sq, u, v)) return q;
    // A triangle too small for its margins: the point may still round onto a neighbour's plane at an edge, where a
    // ray leaving it would find that neighbour at t = 0 from its far side. A coordinate on the bound of the
    // triangle's corners (placed as its points are) moves one float inside, where the triangle spans more.
    const Vec3f ca = surface_point_at(a, e1, e2, 0.0f, 0.0f, m, stride).position;
    const Vec3f cb = surface_point_at(a, e1, e2, 1.0f, 0.0f, m, stride).position;
    const Vec3f cc = surface_point_at(a, e1, e2, 0.0f, 1.0f, m, stride).position;
    q.position = Vec3f{inside_span(q.position.x, ca.x, cb.x, cc.x), inside_span(q.position.y, ca.y, cb.y, cc.y),
                       inside_span(q.position.z, ca.z, cb.z, cc.z)};
    return q;
}

// The same for a triangle given in world space.
VEXA_HD inline SurfacePoint surface_point(Vec3f a, Vec3f b, Vec3f c, float u, float v) {
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    return surface_point(a, b, c, u, v, identity);
}

// The error bound of any point of the world-space triangle a, b, c computed from weights that sum to one (a
// sample or the centroid): its interpolation's bound, the weighted sum taken at its largest.
VEXA_HD inline Vec3f triangle_point_error(Vec3f a, Vec3f b, Vec3f c) {
    constexpr float g7 = rounding_gamma(7);
    return Vec3f{g7 * largest_magnitude(a.x, b.x, c.x), g7 * largest_magnitude(a.y, b.y, c.y),
                 g7 * largest_magnitude(a.z, b.z, c.z)};
}

// The error bound of any point of a placed triangle's row: its interpolation's and its placement's.
VEXA_HD inline Vec3f row_point_error(const PrimitiveGeometryRow& g) {
    return triangle_point_error(g.a, g.b, g.c) + g.placement_error;
}

// The point at weights (1 - u - v, u, v) of the world-space triangle a, b, c (a sample drawn on it), kept off its
// edges by the reach of its error bound e as hit points are: a sample rounded past the plane of a wall meeting its
// triangle at an edge would start its rays behind that wall.
VEXA_HD inline Vec3f triangle_sample_point(Vec3f a, Vec3f b, Vec3f c, Vec3f e, float u, float v) {
    const Vec3f w1 = b - a, w2 = c - a;
    const float reach_sq = edge_reach_sq(e);
    keep_off_edges(w1, w2, reach_sq, u, v);
    const Vec3f p = a * (1.0f - u - v) + b * u + c * v;
    if (clear_of_edges(w1, w2, reach_sq, u, v)) return p;
    // Too small for its margins: a coordinate on the bound of the corners moves one float inside.
    return Vec3f{inside_span(p.x, a.x, b.x, c.x), inside_span(p.y, a.y, b.y, c.y), inside_span(p.z, a.z, b.z, c.z)};
}

// The hit at barycentrics (u, v) of a triangle traced elsewhere, given by its row's world corners a, b, c (which
// lie within `placement` of it): the bound adds the corners' own rounding and the placement, and the point keeps
// off the edges by the reach of that whole bound, since the traced triangle's neighbours may lie that far across
// them.
VEXA_HD inline SurfacePoint row_surface_point(Vec3f a, Vec3f b, Vec3f c, Vec3f placement, float u, float v) {
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const Vec3f e1 = b - a, e2 = c - a;
    SurfacePoint r = surface_point_at(a, e1, e2, u, v, identity);
    const Vec3f e = r.error + triangle_point_error(a, b, c) + placement;
    const float reach_sq = edge_reach_sq(e);
    keep_off_edges(e1, e2, reach_sq, u, v);
    r.position = surface_point_at(a, e1, e2, u, v, identity).position;
    r.error = e;
    if (clear_of_edges(e1, e2, reach_sq, u, v)) return r;
    // Too small for its margins: a coordinate on the bound of the corners moves one float inside.
    r.position = Vec3f{inside_span(r.position.x, a.x, b.x, c.x), inside_span(r.position.y, a.y, b.y, c.y),
                       inside_span(r.position.z, a.z, b.z, c.z)};
    return r;
}

// The error bound of a point known only by its coordinates (a sample placed by the caller, such as a primitive's
// centroid): a few roundings of each coordinate.
VEXA_HD inline Vec3f coordinate_error(Vec3f p) {
    constexpr float g8 = rounding_gamma(8);
    return Vec3f{g8 * fabsf(p.x), g8 * fabsf(p.y), g8 * fabsf(p.z)};
}

// The error bound of a point the user gave (coordinates u) carried into the traced frame (coordinates p): its own
// rounding in the user's coordinates and the move into the frame. Its traced coordinates alone understate it: a
// sample on a surface of a small scene far out lies off that surface by a rounding of its user coordinates, far
// more than a rounding of its traced ones.
VEXA_HD inline Vec3f given_point_error(Vec3f u, Vec3f p) { return coordinate_error(u) + coordinate_error(p); }

// Least move off a surface: a point exact on a plane through zero (no rounding, no error) still leaves it by a
// distance that the queries' arithmetic does not lose below the smallest normal float, since a query from t = 0
// accepts a surface at t = 0.
constexpr float kSpawnMinOffset = 1e-20f;

// The origin of every ray that leaves a surface at p (error bound `error`, geometric normal n), in direction
// dir: p moved along n, to the side dir leaves to, by the error's extent along n, dot(|n|, error), each
// coordinate then rounded one float further away from the surface. Only along the normal, never sideways, so a
// neighbour meeting the surface at an edge is still found by a query from t = 0 (kClosestHitTMin).
VEXA_HD inline Vec3f spawn_ray_origin(Vec3f p, Vec3f error, Vec3f n, Vec3f dir) {
    // Selects component by component rather than fmaxf and a flipped record, so that loops over lanes vectorise.
    const bool flip = dot(n, dir) < 0.0f;
    n = Vec3f{flip ? -n.x : n.x, flip ? -n.y : n.y, flip ? -n.z : n.z};
    const float e = fabsf(n.x) * error.x + fabsf(n.y) * error.y + fabsf(n.z) * error.z;
    const float d = e > kSpawnMinOffset ? e : kSpawnMinOffset;
    const float ox = p.x + n.x * d, oy = p.y + n.y * d, oz = p.z + n.z * d;
    return Vec3f{n.x != 0.0f ? next_float(ox, n.x > 0.0f) : ox, n.y != 0.0f ? next_float(oy, n.y > 0.0f) : oy,
                 n.z != 0.0f ? next_float(oz, n.z > 0.0f) : oz};
}

// The same from a hit record: its point and error, its geometric normal.
VEXA_HD inline Vec3f spawn_ray_origin(const SurfaceHit& h, Vec3f dir) {
    return spawn_ray_origin(h.position, h.position_error, h.geometric_normal, dir);
}

// Crossing a face of a Turbid medium. The face is not a surface: light crosses it without interacting, so the
// walk neither steps off it nor moves any fixed length. It goes on from the crossing point moved back along its
// ray by the point's error bound, so that every face through the point (a neighbour cell's, several at an edge,
// an opaque surface lying on the face) lies ahead of the new origin, and its next query skips the faces it has
// already crossed there. The faces crossed at one point share that origin, so each is met once and the walk
// always moves on.
constexpr int kMaxFacesAtPoint = 16;

// The faces a walk's last query found at the point of its hit besides the hit itself (the other candidates of the
// hit's tie window, scene/closest_hit_rule.hpp), decoded, in the order further queries from that point would
// return them: the walk crosses them without a query, so a face shared by two cells costs one query, not two.
// They stand while the face last handed to the walk (`key`) is the last it crossed, along the same direction.
constexpr int kMaxFacesAhead = 4;

struct FacesAhead {
    int32_t count = 0;  // -1 while a query gathers them: more than the record holds (the walk queries on)
    int32_t key_instance = -1, key_primitive = -1;
    Vec3f origin, direction;  // the ray of the query that found them: the hits' distances run along it
    // Read below `count` only, so left unset (as FacesAtPoint's arrays).
    union Hits {
        VEXA_HD Hits() {}
        SurfaceHit at[kMaxFacesAhead];
    } hits;
};

struct FacesAtPoint {
    int32_t count = 0;     // faces crossed at the current point, skipped by the next query
    float reach = 0.0f;    // how far the origin lies behind the point: hits this close (plus their own error) are at it
    uint32_t back_faces = 0;  // bit i: face i was met from its back (bits from `count` up are stale)
    // Read below `count` only, so left unset: walks make one of these per query, and zeroing them cost more than
    // the rest of the record's work.
    int32_t instance_ids[kMaxFacesAtPoint];
    int32_t primitive_ids[kMaxFacesAtPoint];
    int32_t medium_ids[kMaxFacesAtPoint];  // the face's medium, -1 for a surface the walk passed
    FacesAhead ahead;  // faces the last query found at its hit's point, not yet crossed
};

// Whether a query skips the face (instance, primitive).
VEXA_HD inline bool skips_face(const FacesAtPoint& f, int32_t instance, int32_t primitive) {
    bool skip = false;
    for (int i = 0; i < f.count; ++i) skip |= f.instance_ids[i] == instance && f.primitive_ids[i] == primitive;
    return skip;
}

// The distance within which two points with this rounding error are one point: the error's extent over all
// coordinates, twice (both points' roundings), and never below the least move off a surface.
VEXA_HD inline float point_reach(Vec3f error) {
    const float r = 2.0f * (error.x + error.y + error.z);
    return r > kSpawnMinOffset ? r : kSpawnMinOffset;
}

// Whether hit h of the walk's last query lies at the point of the faces already crossed there.
VEXA_HD inline bool at_crossing_point(const FacesAtPoint& f, const SurfaceHit& h) {
    return f.count > 0 && h.hit && h.t <= f.reach + point_reach(h.position_error);
}

// Where the walk's path through the media resumes along its ray: at the point, `reach` beyond the origin (the
// stretch behind the point was walked before the crossing).
VEXA_HD inline float crossing_start(const FacesAtPoint& f) { return f.count > 0 ? f.reach : 0.0f; }

// The share of the way from a walk's own crossing of a face to the hit's point (kept off its triangle's edges by
// kEdgeReachPerError times its error bound) that the walk's next origin moves: two error bounds off the edges, far
// more than the new origin rounds, so the walk meets the faces at the point on the side of every edge it crossed
// on (not the face's other triangle, nor a neighbour in its plane), and moves off its ray only that little.
constexpr float kCrossingEdgeShare = 2.0f / kEdgeReachPerError;

// Where a walk along o + t d crosses face h: on its own ray, at the face's plane as the hit's point places it (a
// rounding that does not grow with the ray's length), moved kCrossingEdgeShare of the way to that point. Not the
// hit's point itself, which lies off the ray by a reach that grows with the coordinates (centimetres at a few
// kilometres, more along a thin triangle): a walk going on from there drifted at every face near an edge, and
// could be held inside a layer of thin cells for good.
VEXA_HD inline Vec3f crossing_point(const SurfaceHit& h, Vec3f o, Vec3f d) {
    const Vec3f r = o + d * h.t;
    const Vec3f p = r + h.geometric_normal * dot(h.position - r, h.geometric_normal);
    return p + (h.position - p) * kCrossingEdgeShare;
}

// Crosses face h (found along d from `origin`, which the call moves when h starts a new point): records it among
// the faces at its point. False: more faces meet at one point than a walk can tell apart (the walk cannot go on).
VEXA_HD inline bool cross_face(FacesAtPoint& f, const SurfaceHit& h, Vec3f d, Vec3f& origin) {
    if (!at_crossing_point(f, h)) {
        f.count = 0;
        f.reach = point_reach(h.position_error);
        origin = crossing_point(h, origin, d) - d * f.reach;
    }
    if (f.count >= kMaxFacesAtPoint) return false;
    f.instance_ids[f.count] = h.instance_id;
    f.primitive_ids[f.count] = h.primitive_id;
    f.medium_ids[f.count] = -1;
    const uint32_t bit = 1u << f.count;
    f.back_faces = h.is_back_face ? f.back_faces | bit : f.back_faces & ~bit;
    ++f.count;
    return true;
}

// Whether the face cross_face last recorded is a surface the walk already crossed at its point: a face of the same
// instance met from the same side as an earlier one there. Two triangles of one closed surface meet a ray at one
// point only at an edge or corner they share (a face's diagonal under a sun along an axis over a regular grid),
// where the ray crosses the surface once, or grazes it and meets them from opposite sides. Such a face stays
// recorded, so that no query meets it again at the point, and changes nothing.
VEXA_HD inline bool last_face_met_again(const FacesAtPoint& f) {
    if (f.count < 2) return false;
    const int last = f.count - 1;
    const uint32_t side = (f.back_faces >> last) & 1u;
    bool again = false;
    for (int i = 0; i < last; ++i)
        again |= f.instance_ids[i] == f.instance_ids[last] && ((f.back_faces >> i) & 1u) == side;
    return again;
}

struct TileWall {
    float distance = 1e16f;
    int axis = -1;  // 0: an x wall, 1: a y wall, -1: none ahead (or no tiling)
};

// The wall through which the ray leaves the tile [0, X] x [0, Y]: of each axis the wall the ray heads for (a ray
// just wrapped onto the opposite wall, or moved a little behind it, still leaves through the far one); 0 when
// the origin already lies beyond it.
VEXA_HD inline TileWall tile_wall_distance(const RepetitiveConfig& r, Vec3f o, Vec3f d) {
    TileWall w;
    if (!tiling_active(r)) return w;
    const float dists[2] = {fabsf(d.x) > 1e-8f ? ((d.x > 0.0f ? r.scene_x_size : 0.0f) - o.x) / d.x : 1e16f,
                            fabsf(d.y) > 1e-8f ? ((d.y > 0.0f ? r.scene_y_size : 0.0f) - o.y) / d.y : 1e16f};
    for (int i = 0; i < 2; ++i) {
        const float t = dists[i] > 0.0f ? dists[i] : 0.0f;
        if (t < w.distance) {
            w.distance = t;
            w.axis = i;
        }
    }
    return w;
}

// The point where a ray from o along d, reaching wall w of tile r, enters the tile through the opposite wall.
VEXA_HD inline Vec3f wrapped_point(const RepetitiveConfig& r, Vec3f o, Vec3f d, const TileWall& w) {
    Vec3f p = o + d * w.distance;
    if (w.axis == 0) p.x += d.x > 0.0f ? -r.scene_x_size : r.scene_x_size;
    else p.y += d.y > 0.0f ? -r.scene_y_size : r.scene_y_size;
    return p;
}

// Above the scene's top heading up, or below its bottom heading down: no tile has anything left to hit, so a walk
// through the periodic tiles can stop there.
VEXA_HD inline bool beyond_height_range(float min_z, float max_z, Vec3f p, Vec3f d) {
    return (p.z > max_z && d.z >= 0.0f) || (p.z < min_z && d.z <= 0.0f);
}

}  // namespace vexa
