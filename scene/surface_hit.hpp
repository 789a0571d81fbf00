#pragma once
// The closest hit of one ray as every back end reports it: the CPU queries return it, the Vulkan trace program's
// rows are decoded into it, and the NVIDIA closest-hit program fills it on the device (hence plain fields with
// default values only, no functions).
#include <cstddef>
#include <cstdint>

#include "physics/vec3.hpp"

namespace vexa {

// Ray extents of the closest-hit and shadow queries of the transports. Rays leaving a surface start at an
// origin off the surface (spawn_ray_origin, scene/ray_geometry.hpp), so the queries skip nothing ahead of it.
constexpr float kClosestHitTMin = 0.0f;
constexpr float kClosestHitTMax = 1e30f;
constexpr float kShadowTMax = 1e16f;

struct SurfaceHit {
    float t = 0.0f;
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};            // shading normal, on the side of the incoming ray
    Vec3f geometric_normal{0.0f, 0.0f, 1.0f};  // facing the incoming ray
    int32_t material_id = -1;
    int32_t primitive_id = -1;
    int32_t global_primitive_id = -1;  // index in the scene's per-primitive tables
    int32_t instance_id = -1;
    uint8_t hit = 0;
    uint8_t is_back_face = 0;
    Vec3f position_error{0.0f, 0.0f, 0.0f};  // bound on the rounding of each coordinate of position
};
// The NVIDIA programs extend this record in place on the device and the host provider alike.
static_assert(sizeof(SurfaceHit) == 72, "a surface hit is 72 bytes");
static_assert(offsetof(SurfaceHit, position) == 4 && offsetof(SurfaceHit, material_id) == 40 &&
                  offsetof(SurfaceHit, instance_id) == 52 && offsetof(SurfaceHit, hit) == 56 &&
                  offsetof(SurfaceHit, is_back_face) == 57 && offsetof(SurfaceHit, position_error) == 60,
              "surface hit layout");

}  // namespace vexa
