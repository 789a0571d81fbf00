#pragma once
// Exact-within-tolerance tests of one pair of boundary triangles: do they touch or cross anywhere beyond the
// vertex or edge they share? Tolerances scale with the pair's own size, so the tests behave alike at any scale.
#include <cmath>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"

namespace vexa::turbid {

struct TrianglePairTolerances {
    double distance = 0.0;     // coincidence of points, box growth, distance to a plane or line
    double area = 0.0;         // 2D orientation tests
    double determinant = 0.0;  // lower bound of the segment test's determinant
    double parametric = 0.0;   // slack of barycentric coordinates and segment parameters
    double parallel = 0.0;     // sine below which two directions count as parallel
};

struct BoundaryTriangleCorners {
    Vec3f c[3];
};

struct Point2d {
    double u = 0.0, v = 0.0;
};

VEXA_HD inline double dot_d(Vec3f a, Vec3f b) {
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
}

VEXA_HD inline double squared_length_d(Vec3f a) { return dot_d(a, a); }

VEXA_HD inline TrianglePairTolerances make_pair_tolerances(const BoundaryTriangleCorners& a,
                                                           const BoundaryTriangleCorners& b) {
    double l = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double ea = squared_length_d(a.c[(k + 1) % 3] - a.c[k]);
        const double eb = squared_length_d(b.c[(k + 1) % 3] - b.c[k]);
        l = ea > l ? ea : l;
        l = eb > l ? eb : l;
    }
    const double s = sqrt(l);
    TrianglePairTolerances t;
    t.distance = 2e-6 * s;
    t.area = 2e-6 * l;
    t.determinant = 1.4210854715202004e-14 * l * s;  // 2^-46 L^1.5
    t.parametric = 2e-6;
    t.parallel = 2e-6;
    return t;
}

// A point or direction in double: the pair tests compute from the float corners without rounding them again, so
// that a hit point of two faces meeting at a shallow angle lands on their shared corner (in float its error grows
// as the angle closes: fine convex meshes read as folded).
struct PairVec {
    double x = 0.0, y = 0.0, z = 0.0;
};
VEXA_HD inline PairVec pair_vec(Vec3f a) { return PairVec{a.x, a.y, a.z}; }
VEXA_HD inline PairVec operator-(PairVec a, PairVec b) { return PairVec{a.x - b.x, a.y - b.y, a.z - b.z}; }
VEXA_HD inline PairVec pair_cross(PairVec a, PairVec b) {
    return PairVec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
VEXA_HD inline double pair_dot(PairVec a, PairVec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Moller-Trumbore restricted to the segment p -> q; `hit_point` receives p + t (q - p) on a hit.
VEXA_HD inline bool segment_triangle_intersection(Vec3f p_in, Vec3f q_in, const BoundaryTriangleCorners& tri,
                                                  const TrianglePairTolerances& tol, PairVec* hit_point) {
    const PairVec p = pair_vec(p_in), c0 = pair_vec(tri.c[0]);
    const PairVec dir = pair_vec(q_in) - p;
    const PairVec e1 = pair_vec(tri.c[1]) - c0;
    const PairVec e2 = pair_vec(tri.c[2]) - c0;
    const PairVec r = p - c0;
    const PairVec h = pair_cross(dir, e2);
    const PairVec g = pair_cross(r, e1);
    const double det = pair_dot(h, e1);
    const double bound = sqrt(pair_dot(h, h)) * sqrt(pair_dot(e1, e1)) * tol.parallel;
    if (fabs(det) <= (bound > tol.determinant ? bound : tol.determinant)) return false;
    const double inv = 1.0 / det;
    const double u = pair_dot(r, h) * inv;
    if (u < -tol.parametric || u > 1.0 + tol.parametric) return false;
    const double v = pair_dot(dir, g) * inv;
    if (v < -tol.parametric || u + v > 1.0 + tol.parametric) return false;
    const double t = pair_dot(e2, g) * inv;
    if (t < -tol.parametric || t > 1.0 + tol.parametric) return false;
    if (hit_point) *hit_point = PairVec{p.x + dir.x * t, p.y + dir.y * t, p.z + dir.z * t};
    return true;
}

VEXA_HD inline bool segment_hits_triangle(Vec3f p, Vec3f q, const BoundaryTriangleCorners& tri,
                                          const TrianglePairTolerances& tol) {
    return segment_triangle_intersection(p, q, tri, tol, nullptr);
}

VEXA_HD inline double orient_2d(Point2d x, Point2d y, Point2d p) {
    return (y.u - x.u) * (p.v - x.v) - (y.v - x.v) * (p.u - x.u);
}

// Inside or within h of the triangle, for either winding.
VEXA_HD inline bool point_in_triangle_2d(Point2d p, Point2d t0, Point2d t1, Point2d t2, double h) {
    const double a = orient_2d(t0, t1, p), b = orient_2d(t1, t2, p), c = orient_2d(t2, t0, p);
    return (a >= -h && b >= -h && c >= -h) || (a <= h && b <= h && c <= h);
}

namespace pair_detail {

// Axis dropped by the projection of a coplanar pair: the largest component of A's normal (x before y before z).
VEXA_HD inline int projection_axis(Vec3f n) {
    const float ax = fabsf(n.x), ay = fabsf(n.y), az = fabsf(n.z);
    if (ax >= ay && ax >= az) return 0;
    if (ay >= az) return 1;
    return 2;
}

VEXA_HD inline Point2d project(Vec3f p, int axis) {
    return Point2d{static_cast<double>(vec_component(p, (axis + 1) % 3)),
                   static_cast<double>(vec_component(p, (axis + 2) % 3))};
}

VEXA_HD inline bool coplanar(const BoundaryTriangleCorners& a, const BoundaryTriangleCorners& b,
                             const TrianglePairTolerances& tol, Vec3f* normal_a) {
    const Vec3f na = cross(a.c[1] - a.c[0], a.c[2] - a.c[0]);
    const Vec3f nb = cross(b.c[1] - b.c[0], b.c[2] - b.c[0]);
    *normal_a = na;
    const double cx = static_cast<double>(na.y) * nb.z - static_cast<double>(na.z) * nb.y;
    const double cy = static_cast<double>(na.z) * nb.x - static_cast<double>(na.x) * nb.z;
    const double cz = static_cast<double>(na.x) * nb.y - static_cast<double>(na.y) * nb.x;
    const double na2 = squared_length_d(na), nb2 = squared_length_d(nb);
    if (cx * cx + cy * cy + cz * cz > na2 * nb2 * tol.parallel * tol.parallel) return false;
    return fabs(dot_d(b.c[0] - a.c[0], na)) <= sqrt(na2) * tol.distance;
}

VEXA_HD inline bool proper_crossing(Point2d a0, Point2d a1, Point2d b0, Point2d b1, double h) {
    const double o1 = orient_2d(a0, a1, b0), o2 = orient_2d(a0, a1, b1);
    const double o3 = orient_2d(b0, b1, a0), o4 = orient_2d(b0, b1, a1);
    const bool split_b = (o1 > h && o2 < -h) || (o1 < -h && o2 > h);
    const bool split_a = (o3 > h && o4 < -h) || (o3 < -h && o4 > h);
    return split_a && split_b;
}

// p on the segment e0-e1: collinear within the area tolerance and inside the segment's box grown by `grow`.
VEXA_HD inline bool point_on_segment_2d(Point2d p, Point2d e0, Point2d e1, double area, double grow) {
    if (fabs(orient_2d(e0, e1, p)) > area) return false;
    const double lo_u = (e0.u < e1.u ? e0.u : e1.u) - grow, hi_u = (e0.u > e1.u ? e0.u : e1.u) + grow;
    const double lo_v = (e0.v < e1.v ? e0.v : e1.v) - grow, hi_v = (e0.v > e1.v ? e0.v : e1.v) + grow;
    return p.u >= lo_u && p.u <= hi_u && p.v >= lo_v && p.v <= hi_v;
}

VEXA_HD inline bool separated_on_axis(const BoundaryTriangleCorners& a, const BoundaryTriangleCorners& b, int axis,
                                      double d) {
    double amin = vec_component(a.c[0], axis), amax = amin, bmin = vec_component(b.c[0], axis), bmax = bmin;
    for (int k = 1; k < 3; ++k) {
        const double x = vec_component(a.c[k], axis), y = vec_component(b.c[k], axis);
        amin = x < amin ? x : amin;
        amax = x > amax ? x : amax;
        bmin = y < bmin ? y : bmin;
        bmax = y > bmax ? y : bmax;
    }
    return amax + d < bmin || bmax + d < amin;
}

}  // namespace pair_detail

// True when two triangles without shared corners touch or cross anywhere.
VEXA_HD inline bool triangles_intersect(const BoundaryTriangleCorners& a, const BoundaryTriangleCorners& b) {
    using namespace pair_detail;
    const TrianglePairTolerances tol = make_pair_tolerances(a, b);
    for (int axis = 0; axis < 3; ++axis)
        if (separated_on_axis(a, b, axis, tol.distance)) return false;
    Vec3f na;
    if (coplanar(a, b, tol, &na)) {
        const int axis = projection_axis(na);
        Point2d pa[3], pb[3];
        for (int k = 0; k < 3; ++k) {
            pa[k] = project(a.c[k], axis);
            pb[k] = project(b.c[k], axis);
        }
        for (int i = 0; i < 3; ++i) {
            const Point2d a0 = pa[i], a1 = pa[(i + 1) % 3];
            for (int j = 0; j < 3; ++j) {
                const Point2d b0 = pb[j], b1 = pb[(j + 1) % 3];
                if (proper_crossing(a0, a1, b0, b1, tol.area)) return true;
                if (point_on_segment_2d(a0, b0, b1, tol.area, tol.distance) ||
                    point_on_segment_2d(a1, b0, b1, tol.area, tol.distance) ||
                    point_on_segment_2d(b0, a0, a1, tol.area, tol.distance) ||
                    point_on_segment_2d(b1, a0, a1, tol.area, tol.distance))
                    return true;
            }
        }
        if (point_in_triangle_2d(pa[0], pb[0], pb[1], pb[2], tol.area)) return true;
        return point_in_triangle_2d(pb[0], pa[0], pa[1], pa[2], tol.area);
    }
    for (int k = 0; k < 3; ++k) {
        if (segment_hits_triangle(a.c[k], a.c[(k + 1) % 3], b, tol)) return true;
        if (segment_hits_triangle(b.c[k], b.c[(k + 1) % 3], a, tol)) return true;
    }
    return false;
}

// True when A and B (A has the lower triangle index) touch or cross outside their n shared corners.
VEXA_HD inline bool triangles_conflict(const BoundaryTriangleCorners& a_in, const BoundaryTriangleCorners& b_in,
                                       const Vec3f* shared_in, int n) {
    using namespace pair_detail;
    const Vec3f o = a_in.c[0];
    BoundaryTriangleCorners a, b;
    Vec3f shared[2];
    for (int k = 0; k < 3; ++k) {
        a.c[k] = a_in.c[k] - o;
        b.c[k] = b_in.c[k] - o;
    }
    for (int k = 0; k < n && k < 2; ++k) shared[k] = shared_in[k] - o;
    if (n == 0) return triangles_intersect(a, b);
    const TrianglePairTolerances tol = make_pair_tolerances(a, b);
    Vec3f na;
    if (coplanar(a, b, tol, &na)) {
        const int axis = projection_axis(na);
        Point2d pa[3], pb[3], ps[2];
        for (int k = 0; k < 3; ++k) {
            pa[k] = project(a.c[k], axis);
            pb[k] = project(b.c[k], axis);
        }
        for (int k = 0; k < n; ++k) ps[k] = project(shared[k], axis);
        auto is_shared = [&](Point2d p) {
            for (int k = 0; k < n; ++k)
                if (fabs(p.u - ps[k].u) <= tol.distance && fabs(p.v - ps[k].v) <= tol.distance) return true;
            return false;
        };
        for (int i = 0; i < 3; ++i) {
            if (!is_shared(pa[i]) && point_in_triangle_2d(pa[i], pb[0], pb[1], pb[2], tol.area)) return true;
            if (!is_shared(pb[i]) && point_in_triangle_2d(pb[i], pa[0], pa[1], pa[2], tol.area)) return true;
        }
        for (int i = 0; i < 3; ++i) {
            const Point2d a0 = pa[i], a1 = pa[(i + 1) % 3];
            for (int j = 0; j < 3; ++j) {
                const Point2d b0 = pb[j], b1 = pb[(j + 1) % 3];
                if (proper_crossing(a0, a1, b0, b1, tol.area)) return true;
                const Point2d ends_a[2] = {a0, a1}, ends_b[2] = {b0, b1};
                for (int e = 0; e < 2; ++e) {
                    if (!is_shared(ends_a[e]) && point_on_segment_2d(ends_a[e], b0, b1, tol.area, tol.distance))
                        return true;
                    if (!is_shared(ends_b[e]) && point_on_segment_2d(ends_b[e], a0, a1, tol.area, tol.distance))
                        return true;
                }
            }
        }
        return false;
    }
    const double d2 = tol.distance * tol.distance;
    const PairVec s0 = pair_vec(shared[0]), s1 = pair_vec(shared[1]);
    for (int k = 0; k < 6; ++k) {
        const BoundaryTriangleCorners& from = (k % 2 == 0) ? a : b;
        const BoundaryTriangleCorners& onto = (k % 2 == 0) ? b : a;
        const int e = k / 2;
        PairVec x;
        if (!segment_triangle_intersection(from.c[e], from.c[(e + 1) % 3], onto, tol, &x)) continue;
        const PairVec rel = x - s0;
        if (pair_dot(rel, rel) <= d2) continue;
        if (n == 1) return true;
        const PairVec rel1 = x - s1;
        if (pair_dot(rel1, rel1) <= d2) continue;
        const PairVec edge = s1 - s0;
        const double l2 = pair_dot(edge, edge);
        const double t = pair_dot(rel, edge);
        if (t < -tol.parametric * l2 || t > (1.0 + tol.parametric) * l2) return true;
        const PairVec off = pair_cross(edge, rel);
        if (pair_dot(off, off) > l2 * d2) return true;
    }
    return false;
}

}  // namespace vexa::turbid
