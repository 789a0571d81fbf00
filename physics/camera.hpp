#pragma once
// Primary rays of the four camera models (orthographic, perspective, pushbroom, fisheye).
#include <cmath>
#include <cstdint>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

VEXA_HD inline Vec3f camera_rotate(const SensorConfig& s, Vec3f v) {
    const float* m = s.camera_to_world;
    return Vec3f{m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
                 m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

VEXA_HD inline Vec3f camera_point(const SensorConfig& s, Vec3f p) {
    const float* m = s.camera_to_world;
    return Vec3f{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                 m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

VEXA_HD inline Vec3f camera_position(const SensorConfig& s) {
    return Vec3f{s.camera_to_world[3], s.camera_to_world[7], s.camera_to_world[11]};
}

VEXA_HD inline bool generate_fisheye_ray(const SensorConfig& s, int32_t col, int32_t row, float jx, float jy,
                                         Vec3f* origin, Vec3f* direction) {
    *origin = Vec3f{};
    *direction = Vec3f{};
    const float xn = (static_cast<float>(col) + jx) / static_cast<float>(s.width) - 0.5f;
    const float yn = (static_cast<float>(row) + jy) / static_cast<float>(s.height) - 0.5f;
    const float r = sqrtf(xn * xn + yn * yn);
    const float h = s.fov * 0.5f;
    float theta;
    switch (s.projection_type) {
        case 0: {
            const float q = 2.0f * r * sinf(h * 0.5f);
            if (q > 1.0f) return false;
            theta = 2.0f * asinf(q);
            break;
        }
        case 1:
            theta = 2.0f * h * r;
            break;
        case 2: {
            const float q = 2.0f * r * sinf(h);
            if (q > 1.0f) return false;
            theta = asinf(q);
            break;
        }
        default:
            theta = 2.0f * atanf(2.0f * r * tanf(h * 0.5f));
            break;
    }
    if (!(theta <= h)) return false;
    const float phi = atan2f(yn, xn);
    const float st = sinf(theta);
    const Vec3f d = normalize(camera_rotate(s, Vec3f{st * cosf(phi), st * sinf(phi), -cosf(theta)}));
    if (!(dot(d, d) > 0.5f)) return false;
    *origin = camera_position(s);
    *direction = d;
    return true;
}

// A camera ray; `ok` false when the sensor makes none.
struct CameraRay {
    Vec3f origin, direction;
    bool ok = false;
};

// The ray (o, d) with d made unit; not ok when d has no length.
VEXA_HD inline CameraRay finish_camera_ray(Vec3f o, Vec3f d) {
    CameraRay r;
    r.origin = o;
    r.direction = normalize(d);
    r.ok = dot(r.direction, r.direction) > 0.5f;
    return r;
}

// The orthographic sensor's ray through pixel (col, row) at sub-pixel offset (jx, jy): no branches and no
// results through pointers, so that many pixels' rays can be made side by side.
VEXA_HD inline CameraRay orthographic_camera_ray(const SensorConfig& s, int32_t col, int32_t row, float jx, float jy) {
    const float xn = (static_cast<float>(col) + jx) / static_cast<float>(s.width) - 0.5f;
    const float yn = (static_cast<float>(row) + jy) / static_cast<float>(s.height) - 0.5f;
    return finish_camera_ray(camera_point(s, Vec3f{xn * s.ortho_width, yn * s.ortho_height, 0.0f}),
                             camera_rotate(s, Vec3f{0.0f, 0.0f, -1.0f}));
}

// Ray through pixel (col, row) at sub-pixel offset (jx, jy); false (origin and direction zero) when the
// sensor makes no ray there.
VEXA_HD inline bool generate_camera_ray(const SensorConfig& s, int32_t col, int32_t row, float jx, float jy,
                                        Vec3f* origin, Vec3f* direction) {
    *origin = Vec3f{};
    *direction = Vec3f{};
    if (s.width <= 0 || s.height <= 0) return false;
    const float xn = (static_cast<float>(col) + jx) / static_cast<float>(s.width) - 0.5f;
    const float yn = (static_cast<float>(row) + jy) / static_cast<float>(s.height) - 0.5f;
    Vec3f o, d;
    switch (s.type) {
        case kSensorOrthographic: {
            const CameraRay r = orthographic_camera_ray(s, col, row, jx, jy);
            if (!r.ok) return false;
            *origin = r.origin;
            *direction = r.direction;
            return true;
        }
        case kSensorPerspective: {
            const float t = tanf(s.fov * 0.5f);
            const float x = 2.0f * xn * t * static_cast<float>(s.width) / static_cast<float>(s.height);
            const float y = 2.0f * yn * t;
            o = camera_position(s);
            d = camera_rotate(s, normalize(Vec3f{x, y, -1.0f}));
            break;
        }
        case kSensorPushbroom:
            o = camera_point(s, Vec3f{0.0f, yn * s.ortho_height, 0.0f});
            d = camera_rotate(s, normalize(Vec3f{tanf(xn * s.fov), 0.0f, -1.0f}));
            break;
        case kSensorFisheye:
            return generate_fisheye_ray(s, col, row, jx, jy, origin, direction);
        default:
            return false;
    }
    const CameraRay r = finish_camera_ray(o, d);
    if (!r.ok) return false;
    *origin = r.origin;
    *direction = r.direction;
    return true;
}

}  // namespace vexa
