#pragma once
// The one place where the Embree 4 calls of the CPU back end meet the Embree 3 library of this
// platform. Everything else uses the names below.
#include <embree3/rtcore.h>

#include <cmath>

#include "physics/ray_limits.hpp"

namespace vexa::embree {

using Device = RTCDevice;
using Scene = RTCScene;
using Geometry = RTCGeometry;
using RayHit = RTCRayHit;
using Ray = RTCRay;

constexpr unsigned kInvalidGeometryId = RTC_INVALID_GEOMETRY_ID;

inline Device new_device() { return rtcNewDevice(nullptr); }
inline void release_device(Device d) { if (d) rtcReleaseDevice(d); }
inline Scene new_scene(Device d) { return rtcNewScene(d); }
inline void release_scene(Scene s) { if (s) rtcReleaseScene(s); }
inline void commit_scene(Scene s) { rtcCommitScene(s); }

// Embree refuses (and, built with assertions, aborts on) rays whose origin or direction components are NaN or
// beyond 1.844e18, or that start before 0; the project's ray limits keep world and instance-space rays inside
// that range, and rays outside them are treated as misses before they reach it.
inline bool ray_valid(float ox, float oy, float oz, float dx, float dy, float dz, float tnear, float tfar) {
    return ray_query_valid(Vec3f{ox, oy, oz}, Vec3f{dx, dy, dz}, tnear, tfar);
}

// Embree 4: rtcIntersect1(scene, rayhit, args). Embree 3 needs an intersect context.
inline void intersect1(Scene s, RayHit& rh) {
    const RTCRay& r = rh.ray;
    if (!ray_valid(r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar)) return;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    rtcIntersect1(s, &ctx, &rh);
}

// Embree 4: rtcOccluded1(scene, ray, args).
inline bool occluded1(Scene s, Ray& r) {
    if (!ray_valid(r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar)) return false;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    rtcOccluded1(s, &ctx, &r);
    return r.tfar < 0.0f;  // Embree sets tfar to -inf on an occlusion
}

// Embree 4 takes the instanced scene with rtcSetGeometryInstancedScene; Embree 3 as well.
inline Geometry new_instance_geometry(Device d, Scene instanced) {
    Geometry g = rtcNewGeometry(d, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, instanced);
    rtcSetGeometryTimeStepCount(g, 1);
    return g;
}

// Column-major 4 x 4 (Embree's RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR).
inline void set_instance_transform(Geometry g, const float* col_major_4x4) {
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, col_major_4x4);
}

inline Geometry new_triangle_geometry(Device d) { return rtcNewGeometry(d, RTC_GEOMETRY_TYPE_TRIANGLE); }

inline float* set_vertex_buffer(Geometry g, size_t count) {
    return static_cast<float*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), count));
}

inline unsigned* set_index_buffer(Geometry g, size_t count) {
    return static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), count));
}

inline void commit_geometry(Geometry g) { rtcCommitGeometry(g); }
inline unsigned attach_geometry(Scene s, Geometry g) { return rtcAttachGeometry(s, g); }
inline void release_geometry(Geometry g) { rtcReleaseGeometry(g); }
inline Geometry get_geometry(Scene s, unsigned id) { return rtcGetGeometry(s, id); }

// Instance id of a hit on a one-level instanced scene (Embree 3 and 4 both fill instID[0]).
inline unsigned hit_instance_id(const RayHit& rh) { return rh.hit.instID[0]; }

}  // namespace vexa::embree
