// Media entered and left along a walk, and the crossing rule at a point (scene/turbid_optics.hpp,
// scene/ray_geometry.hpp): no ray queries, so the shader-model tables run them as the transports do.
#ifndef VEXA_MEDIA_CROSSINGS_GLSL
#define VEXA_MEDIA_CROSSINGS_GLSL
#include "faces_ahead.glsl"

const int kMaxActiveMedia = 8;

// ---- media entered and left along a path (scene/turbid_optics.hpp) ----
struct ActiveMediaSet {
    int count;
    int medium_ids[kMaxActiveMedia];
    int instance_ids[kMaxActiveMedia];
    float distances[kMaxActiveMedia];  // path length in each medium so far (the backward paths' hotspot)
};

ActiveMediaSet empty_media_set() {
    ActiveMediaSet s;
    s.count = 0;
    for (int i = 0; i < kMaxActiveMedia; ++i) {
        s.medium_ids[i] = 0;
        s.instance_ids[i] = 0;
        s.distances[i] = 0.0;
    }
    return s;
}

// Why a walk ended where it could not go on: the index of its count (scene/turbid_optics.hpp).
const int kStopFacesAtPoint = 0;
const int kStopMediaAtOnce = 1;

// The count of a set whose media could not be told (more than a set holds, more faces at one point than a walk
// tells apart): a walk given it cannot go on.
const int kMediaUntold = -1;
const int kFacesUntold = -2;

bool media_told(ActiveMediaSet s) { return s.count >= 0; }

int untold_cause(ActiveMediaSet s) { return s.count == kFacesUntold ? kStopFacesAtPoint : kStopMediaAtOnce; }

int find_active_medium(ActiveMediaSet s, int medium, int instance) {
    for (int i = 0; i < s.count; ++i)
        if (s.medium_ids[i] == medium && s.instance_ids[i] == instance) return i;
    return -1;
}

bool append_active_medium(inout ActiveMediaSet s, int medium, int instance) {
    if (s.count >= kMaxActiveMedia) return false;
    s.medium_ids[s.count] = medium;
    s.instance_ids[s.count] = instance;
    s.distances[s.count] = 0.0;
    ++s.count;
    return true;
}

bool toggle_active_medium(inout ActiveMediaSet s, int medium, int instance) {
    const int i = find_active_medium(s, medium, instance);
    if (i >= 0) {
        for (int j = i; j + 1 < s.count; ++j) {
            s.medium_ids[j] = s.medium_ids[j + 1];
            s.instance_ids[j] = s.instance_ids[j + 1];
            s.distances[j] = s.distances[j + 1];
        }
        --s.count;
        return true;
    }
    return append_active_medium(s, medium, instance);
}

// ---- the crossing rule (scene/ray_geometry.hpp, scene/turbid_optics.hpp) ----
// Records face h (medium k, -1 for a surface passed) at its point, moving `origin` when the point is new. False:
// more faces at one point than a walk tells apart.
bool cross_face(inout FacesAtPoint f, SurfaceHit h, int k, vec3 d, inout vec3 origin) {
    if (!at_crossing_point(f, h)) {
        f.count = 0;
        f.reach = point_reach(h.position_error);
        origin = crossing_point(h, origin, d) - d * f.reach;
    }
    if (f.count >= kMaxFacesAtPoint) return false;
    f.instance_ids[f.count] = h.instance_id;
    f.primitive_ids[f.count] = h.primitive_id;
    f.medium_ids[f.count] = k;
    f.back_faces = h.is_back_face ? f.back_faces | (1 << f.count) : f.back_faces & ~(1 << f.count);
    ++f.count;
    return true;
}

// False: the walk cannot go on, and the set is untold (untold_cause says why).
bool cross_medium_face(inout FacesAtPoint f, inout ActiveMediaSet set, SurfaceHit h, int k, vec3 d,
                       inout vec3 origin) {
    if (!cross_face(f, h, k, d, origin)) {
        set.count = kFacesUntold;
        return false;
    }
    if (last_face_met_again(f)) {  // a surface crossed at the point already: passed
        f.medium_ids[f.count - 1] = -1;
        return true;
    }
    if (toggle_active_medium(set, k, h.instance_id)) return true;
    set.count = kMediaUntold;
    return false;
}

// Whether a walk along hit h's ray leaves the medium (of `orientation`) through the face it hit.
bool face_exits_medium(SurfaceHit h, int orientation) {
    return (h.is_back_face && orientation == 1) || (!h.is_back_face && orientation == -1);
}

// Whether hit h lies at a walk's start point (error bound `start_error`), the faces crossed there so far being f.
bool at_start_point(FacesAtPoint f, SurfaceHit h, vec3 start_error) {
    if (f.count > 0) return at_crossing_point(f, h);
    return h.hit && h.t <= point_reach(start_error) + point_reach(h.position_error);
}

// A walk's start point (scene/turbid_optics.hpp, StartPoint): the media the start names, and per pair met at the
// point its exits less entries there. The walk leaves a named pair its faces there leave on balance and enters an
// unnamed one they enter on balance; nothing else changes.
struct StartPoint {
    ActiveMediaSet named;
    ActiveMediaSet net;
};

StartPoint start_point(ActiveMediaSet named) {
    StartPoint s;
    s.named = named;
    s.net.count = 0;
    return s;
}

bool cross_medium_face_at_start(inout FacesAtPoint f, inout ActiveMediaSet set, inout StartPoint sp, SurfaceHit h,
                                int k, int orientation, vec3 d, inout vec3 origin) {
    if (!cross_face(f, h, -1, d, origin)) {
        set.count = kFacesUntold;
        return false;
    }
    if (last_face_met_again(f)) return true;
    int i = find_active_medium(sp.net, k, h.instance_id);
    if (i < 0) {
        if (!append_active_medium(sp.net, k, h.instance_id)) {
            set.count = kMediaUntold;
            return false;
        }
        i = sp.net.count - 1;
    }
    sp.net.distances[i] += face_exits_medium(h, orientation) ? 1.0 : -1.0;
    set = sp.named;
    for (int j = 0; j < sp.net.count; ++j) {
        const int m = sp.net.medium_ids[j], inst = sp.net.instance_ids[j];
        const int held = find_active_medium(set, m, inst);
        if (held >= 0 && sp.net.distances[j] > 0.0) toggle_active_medium(set, m, inst);
        if (held < 0 && sp.net.distances[j] < 0.0 && !append_active_medium(set, m, inst)) {
            set.count = kMediaUntold;
            return false;
        }
    }
    return true;
}

// An undo in the crossings' order that meets a full set is done again in reverse (scene/turbid_optics.hpp).
void toggle_media_at_point(FacesAtPoint f, inout ActiveMediaSet set) {
    const ActiveMediaSet before = set;
    for (int i = 0; i < f.count; ++i)
        if (f.medium_ids[i] >= 0 && !toggle_active_medium(set, f.medium_ids[i], f.instance_ids[i])) {
            set = before;
            for (int j = f.count - 1; j >= 0; --j)
                if (f.medium_ids[j] >= 0) toggle_active_medium(set, f.medium_ids[j], f.instance_ids[j]);
            return;
        }
}

// A surface lying on the medium faces just crossed is met in the media before them; returns those faces.
FacesAtPoint before_surface_event(inout FacesAtPoint f, SurfaceHit h, inout ActiveMediaSet set) {
    FacesAtPoint at = no_faces();
    if (at_crossing_point(f, h)) {
        at = f;
        toggle_media_at_point(at, set);
    }
    f.count = 0;
    return at;
}

// What the surface transmits goes on in the media beyond those faces.
void after_surface_event(FacesAtPoint at, SurfaceHit h, vec3 dir, inout ActiveMediaSet set) {
    if (at.count > 0 && dot(dir, h.geometric_normal) < 0.0) toggle_media_at_point(at, set);
}

// The media a ray leaving the event towards dir starts in: through the surface, those beyond the faces.
ActiveMediaSet media_towards(FacesAtPoint at, SurfaceHit h, vec3 dir, ActiveMediaSet set) {
    after_surface_event(at, h, dir, set);
    return set;
}

#endif
