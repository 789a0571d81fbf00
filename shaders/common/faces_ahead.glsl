// The faces at a hit's point (scene/ray_geometry.hpp FacesAhead, scene/closest_hit_rule.hpp): the pass of a query
// over its tie window meets every candidate there; those the walk does not skip, decoded, are kept in tie order,
// and the walk's next query takes the next of them without a traversal while the face last handed to it is the
// last it crossed, along the same direction, and the face lies at the point by the crossing rule.
#ifndef VEXA_FACES_AHEAD_GLSL
#define VEXA_FACES_AHEAD_GLSL

#include "closest_hit_rule.glsl"
#include "ray_geometry.glsl"

struct SurfaceHit {
    bool hit;
    bool is_back_face;
    float t;
    vec3 position;
    vec3 position_error;  // bound on the rounding of each coordinate of position
    vec3 normal;
    vec3 geometric_normal;
    int material_id;
    int primitive_id;
    int global_primitive_id;
    int instance_id;
};

// ---- the crossing rule (scene/ray_geometry.hpp, scene/turbid_optics.hpp) ----
bool at_crossing_point(FacesAtPoint f, SurfaceHit h) {
    return f.count > 0 && h.hit && h.t <= f.reach + point_reach(h.position_error);
}

// Where a walk along o + t d crosses face h: on its own ray, at the face's plane as the hit's point places it, moved
// kCrossingEdgeShare of the way to that point (kept off its triangle's edges), so the walk meets the faces at the
// point on the side of every edge it crossed on.
const float kCrossingEdgeShare = 2.0 / kEdgeReachPerError;

vec3 crossing_point(SurfaceHit h, vec3 o, vec3 d) {
    const vec3 r = o + d * h.t;
    const vec3 p = r + h.geometric_normal * dot(h.position - r, h.geometric_normal);
    return p + (h.position - p) * kCrossingEdgeShare;
}

const int kMaxFacesAhead = 4;

struct FacesAhead {
    int count;  // -1 while a query gathers them: more than the record holds
    int key_instance;
    int key_primitive;
    vec3 origin;
    vec3 direction;
    SurfaceHit hits[kMaxFacesAhead];
};

void gather_face_ahead(inout FacesAhead a, SurfaceHit c) {
    if (a.count < 0) return;
    for (int i = 0; i < a.count; ++i)
        if (a.hits[i].instance_id == c.instance_id && a.hits[i].primitive_id == c.primitive_id) return;
    if (a.count >= kMaxFacesAhead) {
        a.count = -1;
        return;
    }
    int i = a.count++;
    for (; i > 0 && loses_tie(a.hits[i - 1].instance_id, a.hits[i - 1].primitive_id, c.instance_id, c.primitive_id);
         --i)
        a.hits[i] = a.hits[i - 1];
    a.hits[i] = c;
}

void settle_faces_ahead(inout FacesAhead a, SurfaceHit h, vec3 o, vec3 d) {
    if (a.count < 0 || !h.hit) {
        a.count = 0;
        return;
    }
    int n = 0;
    for (int i = 0; i < a.count; ++i)
        if (a.hits[i].instance_id != h.instance_id || a.hits[i].primitive_id != h.primitive_id) a.hits[n++] = a.hits[i];
    a.count = n;
    a.key_instance = h.instance_id;
    a.key_primitive = h.primitive_id;
    a.origin = o;
    a.direction = d;
}

bool take_face_ahead(FacesAtPoint f, inout FacesAhead a, vec3 o, vec3 d, out SurfaceHit h) {
    h.hit = false;
    if (a.count <= 0) return false;
    const bool key = f.count > 0 && f.instance_ids[f.count - 1] == a.key_instance &&
                     f.primitive_ids[f.count - 1] == a.key_primitive && d == a.direction;
    for (int i = 0; key && i < a.count; ++i) {
        const SurfaceHit c = a.hits[i];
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

#endif
