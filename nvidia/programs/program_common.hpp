#pragma once
// What the main pipeline's programs share: the launch block, the surface hit record the closest-hit program
// fills for the ray-generation program (its address travels in the first two payload words), and the two queries.
#include "nvidia/launch_records.hpp"
#include "nvidia/programs/closest_hits.hpp"
#include "nvidia/programs/device_api.hpp"
#include "physics/vec3.hpp"
#include "scene/merged_media.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/surface_hit.hpp"
#include "scene/turbid_optics.hpp"

namespace vexa::optix::dev {

// The shared surface hit record, with the ray it answers: the closest-hit program reads the ray from here and
// fills the rest; the any-hit program reads the faces the ray skips and gathers those at the hit's point.
struct SurfaceHit : vexa::SurfaceHit {
    Vec3f origin, direction;             // the ray, set by the caller
    const FacesAtPoint* skip = nullptr;  // faces a walk through media has crossed at its point, or null
    FacesAhead* ahead = nullptr;         // where the tie window's pass gathers the faces at the hit's point, or null
    float tie_size = 0.0f;               // the hit's size for its tie window (placed_triangle_size)
};
static_assert(offsetof(SurfaceHit, skip) >= sizeof(vexa::SurfaceHit) + 2 * sizeof(Vec3f),
              "the ray follows the shared hit record");

// The slant of the hit a record holds, for its tie window (tie_slant).
VEXA_DEVICE float tie_slant_of(const SurfaceHit& h) { return tie_slant(h.direction, h.geometric_normal); }

template <class T>
VEXA_DEVICE const T* device_ptr(uint64_t address) {
    return reinterpret_cast<const T*>(address);
}

// The scene's merged cells (scene/merged_media.hpp): an empty view when none are.
VEXA_DEVICE MergedMediaView merged_view(const LaunchSceneView& v) {
    return MergedMediaView{device_ptr<int32_t>(v.merged_media_ints), device_ptr<float>(v.merged_media_floats)};
}

// Counts a walk that ended where it could not go on, under its cause (the scene's counters, when the view has them).
VEXA_DEVICE void count_stopped_walk(const LaunchSceneView& v, int32_t cause) {
    if (v.stopped_walks)
        atomic_add(reinterpret_cast<uint64_t*>(v.stopped_walks) + (cause == kStopFacesAtPoint ? 0 : 1), uint64_t{1});
}

// The view's sky, with the sun of the Hosek-Wilkie model.
VEXA_DEVICE SkyConfig view_sky(const LaunchSceneView& v) {
    SkyConfig s;
    s.uniform_offset = v.sky_uniform_offset;
    s.directional_offset = v.sky_directional_offset;
    s.hw_offset = v.sky_hw_offset;
    for (int i = 0; i < 3; ++i) s.hw_sun_direction[i] = v.sun_direction[i];
    return s;
}

// Closest hit of the radiance ray type (SBT offset 0, miss 0).
VEXA_DEVICE SurfaceHit trace_closest(const LaunchSceneView& v, Vec3f o, Vec3f d, float tmin, float tmax) {
    SurfaceHit h;
    h.origin = o;
    h.direction = d;
    h.t = tmax;
    trace_closest_tied(v.ias_handle, h, o, d, tmin, tmax, kRayTypeRadiance, kRayTypeCount, kRayTypeRadiance,
                       v.weighs_ties != 0, v.tie_reach_size);
    return h;
}

// The closest hit of a walk through media, skipping the faces it has crossed at its point (the radiance hit
// groups' any-hit program ignores them). In a scene whose triangles may coincide, the tie window's pass gathers
// the other faces at the hit's point into `faces.ahead`, and the walk's next call takes the next of them without a
// trace (scene/closest_hit_rule.hpp).
VEXA_DEVICE SurfaceHit trace_closest_skipping(const LaunchSceneView& v, Vec3f o, Vec3f d, FacesAtPoint& faces) {
    SurfaceHit h;
    if (take_face_ahead(faces, faces.ahead, o, d, h)) return h;
    h.origin = o;
    h.direction = d;
    h.t = kClosestHitTMax;
    h.skip = faces.count > 0 ? &faces : nullptr;
    // Only walks in a scene with media cross faces at a point.
    h.ahead = v.weighs_ties != 0 && v.num_optical_turbid_media > 0 ? &faces.ahead : nullptr;
    faces.ahead.count = 0;
    trace_closest_tied(v.ias_handle, h, o, d, kClosestHitTMin, kClosestHitTMax, kRayTypeRadiance, kRayTypeCount,
                       kRayTypeRadiance, v.weighs_ties != 0, v.tie_reach_size);
    settle_faces_ahead(faces.ahead, h, o, d);
    return h;
}

// Any hit of the shadow ray type (SBT offset 1, miss 1): the shadow miss program clears payload 0.
VEXA_DEVICE bool occluded(const LaunchSceneView& v, Vec3f o, Vec3f d, float tmax) {
    unsigned p[kTracePayloadValues] = {1u};
    const float of[3] = {o.x, o.y, o.z}, df[3] = {d.x, d.y, d.z};
    trace(v.ias_handle, of, df, kClosestHitTMin, tmax,
          kRayFlagDisableAnyHit | kRayFlagTerminateOnFirstHit | kRayFlagDisableClosestHit, kRayTypeShadow, kRayTypeCount,
          kRayTypeShadow, p);
    return p[0] != 0u;
}

}  // namespace vexa::optix::dev

VEXA_LAUNCH_PARAMS(vexa::optix::LaunchParams)
