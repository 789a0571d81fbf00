#pragma once
// Ray set-up on a scene, shared by the CPU tracers and the device programs: the self-intersection offset of a
// new ray's origin and the distance to the next wall of a periodic tile.
#include <cstdint>
#include <cstring>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

// Wächter and Keller, "A Fast and Robust Method for Avoiding Self-Intersection": the origin moved off the
// surface along the normal on the side the ray leaves to.
VEXA_HD inline float offset_ray_coordinate(float p, float n) {
    constexpr float origin = 1.0f / 32.0f;
    constexpr float float_scale = 1.0f / 65536.0f;
    constexpr float int_scale = 256.0f;
    const int of_i = static_cast<int>(int_scale * n);
    // Unsigned, so the step wraps where a signed sum would overflow (tiny negative coordinates, whose bits lie
    // just above INT32_MIN); such coordinates take the other branch below.
    uint32_t bits;
    memcpy(&bits, &p, 4);
    bits += static_cast<uint32_t>(p < 0.0f ? -of_i : of_i);
    float pi;
    memcpy(&pi, &bits, 4);
    return fabsf(p) < origin ? p + float_scale * n : pi;
}

VEXA_HD inline Vec3f offset_ray_origin(Vec3f p, Vec3f n, Vec3f dir) {
    if (dot(n, dir) < 0.0f) n = -n;
    return {offset_ray_coordinate(p.x, n.x), offset_ray_coordinate(p.y, n.y), offset_ray_coordinate(p.z, n.z)};
}

// Rounding of a hit point o + t d along the surface normal that grows with the distance t the hit ray travelled
// (the error of t and of the product): eight units of rounding of t.
constexpr float kHitTravelRounding = 1.0f / 2097152.0f;

// Self-intersection rule of every ray that leaves a surface hit at p, found at distance t: its origin is the
// offset above, which covers the rounding of p's own coordinates, pushed further along the normal when the
// rounding of the hit ray's travel is larger (rays from far away: cameras, sources); its query then starts at
// t = 0 (kClosestHitTMin), so a neighbour meeting the surface at an edge is found however close the ray leaves
// to it. Offsetting along the normal only jumps what lies within the hit point's own uncertainty.
VEXA_HD inline Vec3f offset_ray_origin(Vec3f p, Vec3f n, Vec3f dir, float t) {
    if (dot(n, dir) < 0.0f) n = -n;
    const Vec3f o = offset_ray_origin(p, n, dir);
    const float travel = kHitTravelRounding * t;
    const float off = dot(o - p, n);
    return travel > off ? o + n * (travel - off) : o;
}

struct TileWall {
    float distance = 1e16f;
    int axis = -1;  // 0: an x wall, 1: a y wall, -1: none ahead (or no tiling)
};

// Nearest wall of the tile [0, X] x [0, Y] ahead of the ray, farther than 1e-4.
VEXA_HD inline TileWall tile_wall_distance(const RepetitiveConfig& r, Vec3f o, Vec3f d) {
    TileWall w;
    if (!tiling_active(r)) return w;
    const float dists[4] = {fabsf(d.x) > 1e-8f ? (0.0f - o.x) / d.x : -1.0f,
                            fabsf(d.x) > 1e-8f ? (r.scene_x_size - o.x) / d.x : -1.0f,
                            fabsf(d.y) > 1e-8f ? (0.0f - o.y) / d.y : -1.0f,
                            fabsf(d.y) > 1e-8f ? (r.scene_y_size - o.y) / d.y : -1.0f};
    for (int i = 0; i < 4; ++i)
        if (dists[i] > 1e-4f && dists[i] < w.distance) {
            w.distance = dists[i];
            w.axis = i / 2;
        }
    return w;
}

// Above the scene's top heading up, or below its bottom heading down: no tile has anything left to hit, so a walk
// through the periodic tiles can stop there.
VEXA_HD inline bool beyond_height_range(float min_z, float max_z, Vec3f p, Vec3f d) {
    return (p.z > max_z && d.z >= 0.0f) || (p.z < min_z && d.z <= 0.0f);
}

}  // namespace vexa
