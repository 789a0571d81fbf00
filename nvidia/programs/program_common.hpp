#pragma once
// What the main pipeline's programs share: the launch block, the surface hit record the closest-hit program
// fills for the ray-generation program (its address travels in the two payload words), and the two queries.
#include "nvidia/launch_records.hpp"
#include "nvidia/programs/device_api.hpp"
#include "physics/vec3.hpp"

namespace vexa::optix::dev {

constexpr float kClosestHitTMin = 1e-4f;
constexpr float kClosestHitTMax = 1e30f;
constexpr float kShadowTMax = 1e16f;

struct SurfaceHit {
    Vec3f origin, direction;  // the ray, set by the caller
    float t = 0.0f;
    Vec3f position;
    Vec3f normal{0.0f, 0.0f, 1.0f};
    Vec3f geometric_normal{0.0f, 0.0f, 1.0f};
    int32_t material_id = -1;
    int32_t primitive_id = -1;
    int32_t global_primitive_id = -1;
    int32_t instance_id = -1;
    uint8_t hit = 0;
    uint8_t is_back_face = 0;
};

template <class T>
VEXA_DEVICE const T* device_ptr(uint64_t address) {
    return reinterpret_cast<const T*>(address);
}

// Closest hit of the radiance ray type (SBT offset 0, miss 0).
VEXA_DEVICE SurfaceHit trace_closest(const LaunchSceneView& v, Vec3f o, Vec3f d, float tmin, float tmax) {
    SurfaceHit h;
    h.origin = o;
    h.direction = d;
    h.t = tmax;
    unsigned p0, p1;
    split_pointer(&h, p0, p1);
    const float of[3] = {o.x, o.y, o.z}, df[3] = {d.x, d.y, d.z};
    trace(v.ias_handle, of, df, tmin, tmax, kRayFlagDisableAnyHit, kRayTypeRadiance, kRayTypeCount, kRayTypeRadiance,
          p0, p1);
    return h;
}

// Any hit of the shadow ray type (SBT offset 1, miss 1): the shadow miss program clears payload 0.
VEXA_DEVICE bool occluded(const LaunchSceneView& v, Vec3f o, Vec3f d, float tmax) {
    unsigned p0 = 1u, p1 = 0u;
    const float of[3] = {o.x, o.y, o.z}, df[3] = {d.x, d.y, d.z};
    trace(v.ias_handle, of, df, kClosestHitTMin, tmax,
          kRayFlagDisableAnyHit | kRayFlagTerminateOnFirstHit | kRayFlagDisableClosestHit, kRayTypeShadow, kRayTypeCount,
          kRayTypeShadow, p0, p1);
    return p0 != 0u;
}

}  // namespace vexa::optix::dev

VEXA_LAUNCH_PARAMS(vexa::optix::LaunchParams)
