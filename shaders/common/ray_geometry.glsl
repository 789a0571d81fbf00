// Hit points with their rounding error and the origin of rays leaving a surface (scene/ray_geometry.hpp),
// statement for statement.
#ifndef VEXA_RAY_GEOMETRY_GLSL
#define VEXA_RAY_GEOMETRY_GLSL
#extension GL_EXT_control_flow_attributes : require

float rounding_gamma(int n) { return float(n) * 5.9604645e-8 / (1.0 - float(n) * 5.9604645e-8); }

struct SurfacePoint {
    vec3 position;
    vec3 error;
};

// The float next to x towards +infinity (up) or -infinity.
float next_float(float x, bool up) {
    if (x == 0.0) return intBitsToFloat(up ? 1 : int(0x80000001u));
    return intBitsToFloat(floatBitsToInt(x) + ((x > 0.0) == up ? 1 : -1));
}

// x moved one float inside the span of a, b, c where it lies on its bound and the span is wider.
float inside_span(float x, float a, float b, float c) {
    const float lo = min(a, min(b, c)), hi = max(a, max(b, c));
    return lo == hi ? x : x >= hi ? next_float(hi, false) : x <= lo ? next_float(lo, true) : x;
}

// Whether (u, v) lies inside the triangle of world-space edges w1, w2 and at least `reach` from each edge.
bool clear_of_edges(vec3 w1, vec3 w2, float reach_sq, vec2 uv) {
    const vec3 w3 = w2 - w1;
    const float area2_sq = dot(cross(w1, w2), cross(w1, w2));
    const float w = 1.0 - uv.x - uv.y;
    const float lw = dot(w3, w3), lu = dot(w2, w2), lv = dot(w1, w1);
    return w >= 0.0 && uv.x >= 0.0 && uv.y >= 0.0 && w * w * area2_sq >= reach_sq * lw &&
           uv.x * uv.x * area2_sq >= reach_sq * lu && uv.y * uv.y * area2_sq >= reach_sq * lv;
}

// How far a point is kept off its triangle's edges, in units of its error bound (scene/ray_geometry.hpp): a face
// meeting it at a ridge then lies well beyond the move off the surface.
const float kEdgeReachPerError = 16.0;

float edge_reach_sq(vec3 error) { return kEdgeReachPerError * kEdgeReachPerError * dot(error, error); }

const float kEdgeMarginsMax = 0.5;  // the most of a triangle's weights the margins take

// Barycentrics (u, v) moved inside the triangle of world-space edges w1, w2 to at least `reach` from each edge,
// as little as needed; margins that do not fit shrink to half the triangle.
vec2 keep_off_edges(vec3 w1, vec3 w2, float reach_sq, vec2 uv) {
    if (clear_of_edges(w1, w2, reach_sq, uv)) return uv;
    const vec3 w3 = w2 - w1;
    const float area2_sq = dot(cross(w1, w2), cross(w1, w2));
    const float w = 1.0 - uv.x - uv.y;
    const float lw = dot(w3, w3), lu = dot(w2, w2), lv = dot(w1, w1);
    float k = sqrt(reach_sq / area2_sq);
    const float sum = k * (sqrt(lw) + sqrt(lu) + sqrt(lv));
    k = sum > kEdgeMarginsMax ? k * (kEdgeMarginsMax / sum) : k;
    const float mw = k * sqrt(lw), mu = k * sqrt(lu), mv = k * sqrt(lv);
    const float margins = mw + mu + mv;
    if (!(margins < 2.0 * kEdgeMarginsMax) || (w >= mw && uv.x >= mu && uv.y >= mv)) return uv;
    const float fw = max(w - mw, 0.0), fu = max(uv.x - mu, 0.0), fv = max(uv.y - mv, 0.0);
    const float scale = (1.0 - margins) / (fw + fu + fv);
    return vec2(mu + fu * scale, mv + fv * scale);
}

// The point at barycentrics (u, v) of the triangle a + edges e1, e2 (object space) carried to world space by m (the
// ray query's object-to-world matrix: m[column][row]): the corner a plus the barycentric steps along the edges.
SurfacePoint surface_point_at(vec3 a, vec3 e1, vec3 e2, float u, float v, mat4x3 m) {
    const vec3 q = vec3(a.x + (u * e1.x + v * e2.x), a.y + (u * e1.y + v * e2.y), a.z + (u * e1.z + v * e2.z));
    const vec3 s = vec3(abs(u * e1.x) + abs(v * e2.x), abs(u * e1.y) + abs(v * e2.y), abs(u * e1.z) + abs(v * e2.z));
    const vec3 aq = abs(q);
    SurfacePoint r;
    const float g7 = rounding_gamma(7), g10 = rounding_gamma(10);
    for (int i = 0; i < 3; ++i) {
        r.position[i] = m[0][i] * q.x + m[1][i] * q.y + m[2][i] * q.z + m[3][i];
        r.error[i] = g7 * (abs(m[0][i]) * aq.x + abs(m[1][i]) * aq.y + abs(m[2][i]) * aq.z + abs(m[3][i])) +
                     g10 * (abs(m[0][i]) * s.x + abs(m[1][i]) * s.y + abs(m[2][i]) * s.z);
    }
    return r;
}

// The hit point: the point at (u, v), first moved off the triangle's edges by the reach of its error bound.
SurfacePoint surface_point(vec3 a, vec3 b, vec3 c, float u, float v, mat4x3 m) {
    const vec3 e1 = b - a, e2 = c - a;
    const SurfacePoint r = surface_point_at(a, e1, e2, u, v, m);
    const vec3 w1 = mat3(m) * e1, w2 = mat3(m) * e2;  // world-space edges
    const float reach_sq = edge_reach_sq(r.error);
    const vec2 uv = keep_off_edges(w1, w2, reach_sq, vec2(u, v));
    if (uv == vec2(u, v)) return r;
    SurfacePoint q = surface_point_at(a, e1, e2, uv.x, uv.y, m);
    if (clear_of_edges(w1, w2, reach_sq, uv)) return q;
    // Too small for its margins: a coordinate on the bound of the corners moves one float inside. The corners come
    // from one call (the driver inlines every call, and this one at every ray query).
    vec3 corner[3];
    [[dont_unroll]] for (int k = 0; k < 3; ++k)
        corner[k] = surface_point_at(a, e1, e2, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0, m).position;
    for (int i = 0; i < 3; ++i) q.position[i] = inside_span(q.position[i], corner[0][i], corner[1][i], corner[2][i]);
    return q;
}

// The same for a triangle given in world space.
SurfacePoint surface_point(vec3 a, vec3 b, vec3 c, float u, float v) {
    return surface_point(a, b, c, u, v, mat4x3(1.0));
}

// The error bound of any point of the world-space triangle a, b, c from weights that sum to one.
vec3 triangle_point_error(vec3 a, vec3 b, vec3 c) { return rounding_gamma(7) * max(abs(a), max(abs(b), abs(c))); }

// The point at weights (1 - u - v, u, v) of the world-space triangle a, b, c, kept off its edges by its error
// bound e as hit points are.
vec3 triangle_sample_point(vec3 a, vec3 b, vec3 c, vec3 e, float u, float v) {
    const vec3 w1 = b - a, w2 = c - a;
    const float reach_sq = edge_reach_sq(e);
    const vec2 uv = keep_off_edges(w1, w2, reach_sq, vec2(u, v));
    const vec3 p = a * (1.0 - uv.x - uv.y) + b * uv.x + c * uv.y;
    if (clear_of_edges(w1, w2, reach_sq, uv)) return p;
    return vec3(inside_span(p.x, a.x, b.x, c.x), inside_span(p.y, a.y, b.y, c.y), inside_span(p.z, a.z, b.z, c.z));
}

// The hit at barycentrics (u, v) of a triangle traced elsewhere, given by its row's world corners a, b, c (within
// `placement` of it): the bound adds the corners' rounding and the placement, and the point keeps off the edges by
// the reach of that whole bound.
SurfacePoint row_surface_point(vec3 a, vec3 b, vec3 c, vec3 placement, float u, float v) {
    const mat4x3 identity = mat4x3(1.0);
    const vec3 e1 = b - a, e2 = c - a;
    SurfacePoint r = surface_point_at(a, e1, e2, u, v, identity);
    const vec3 e = r.error + triangle_point_error(a, b, c) + placement;
    const float reach_sq = edge_reach_sq(e);
    const vec2 uv = keep_off_edges(e1, e2, reach_sq, vec2(u, v));
    r.position = surface_point_at(a, e1, e2, uv.x, uv.y, identity).position;
    r.error = e;
    if (clear_of_edges(e1, e2, reach_sq, uv)) return r;
    r.position = vec3(inside_span(r.position.x, a.x, b.x, c.x), inside_span(r.position.y, a.y, b.y, c.y),
                      inside_span(r.position.z, a.z, b.z, c.z));
    return r;
}

// The error bound of a point known only by its coordinates.
vec3 coordinate_error(vec3 p) { return rounding_gamma(8) * abs(p); }

// The error bound of a point the user gave (coordinates u) carried into the traced frame (coordinates p).
vec3 given_point_error(vec3 u, vec3 p) { return coordinate_error(u) + coordinate_error(p); }

// The origin of a ray leaving a surface at p (error bound `error`, geometric normal n) in direction dir: moved
// along n to the side dir leaves to by dot(|n|, error), each coordinate rounded one float further away.
const float kSpawnMinOffset = 1e-20;  // least move off a surface (scene/ray_geometry.hpp)

vec3 spawn_ray_origin(vec3 p, vec3 error, vec3 n, vec3 dir) {
    if (dot(n, dir) < 0.0) n = -n;
    const float d = max(abs(n.x) * error.x + abs(n.y) * error.y + abs(n.z) * error.z, kSpawnMinOffset);
    vec3 o = vec3(p.x + n.x * d, p.y + n.y * d, p.z + n.z * d);
    for (int i = 0; i < 3; ++i)
        if (n[i] != 0.0) o[i] = next_float(o[i], n[i] > 0.0);
    return o;
}

// ---- crossing a face of a Turbid medium (scene/ray_geometry.hpp) ----
// The walk goes on from the crossing point moved back along its ray by the point's error bound; its next query
// skips the faces crossed there.
const int kMaxFacesAtPoint = 16;

struct FacesAtPoint {
    int count;
    float reach;
    int back_faces;  // bit i: face i was met from its back
    int instance_ids[kMaxFacesAtPoint];
    int primitive_ids[kMaxFacesAtPoint];
    int medium_ids[kMaxFacesAtPoint];
};

FacesAtPoint no_faces() {
    FacesAtPoint f;
    f.count = 0;
    f.reach = 0.0;
    f.back_faces = 0;
    for (int i = 0; i < kMaxFacesAtPoint; ++i) {
        f.instance_ids[i] = 0;
        f.primitive_ids[i] = 0;
        f.medium_ids[i] = -1;
    }
    return f;
}

bool skips_face(FacesAtPoint f, int instance, int primitive) {
    bool skip = false;
    for (int i = 0; i < f.count; ++i) skip = skip || (f.instance_ids[i] == instance && f.primitive_ids[i] == primitive);
    return skip;
}

// Whether the face last recorded at the walk's point is a surface already crossed there: a face of the same instance
// met from the same side as an earlier one (two triangles of one surface at an edge or corner they share).
bool last_face_met_again(FacesAtPoint f) {
    if (f.count < 2) return false;
    const int last = f.count - 1;
    const int side = (f.back_faces >> last) & 1;
    bool again = false;
    for (int i = 0; i < last; ++i)
        again = again || (f.instance_ids[i] == f.instance_ids[last] && ((f.back_faces >> i) & 1) == side);
    return again;
}

float point_reach(vec3 error) { return max(2.0 * (error.x + error.y + error.z), kSpawnMinOffset); }

float crossing_start(FacesAtPoint f) { return f.count > 0 ? f.reach : 0.0; }

#endif
