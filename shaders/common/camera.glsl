// Primary rays of the four camera models (physics/camera.hpp).
#ifndef VEXA_CAMERA_GLSL
#define VEXA_CAMERA_GLSL
#include "constants.glsl"

const int kSensorOrthographic = 0;
const int kSensorPerspective = 1;
const int kSensorPushbroom = 3;
const int kSensorFisheye = 4;

// The fields of SensorConfig that the ray models read.
struct SensorConfig {
    int type;
    int width;
    int height;
    float camera_to_world[16];
    float fov;
    float ortho_width;
    float ortho_height;
    int projection_type;
};

vec3 camera_rotate(SensorConfig s, vec3 v) {
    return vec3(s.camera_to_world[0] * v.x + s.camera_to_world[1] * v.y + s.camera_to_world[2] * v.z,
                s.camera_to_world[4] * v.x + s.camera_to_world[5] * v.y + s.camera_to_world[6] * v.z,
                s.camera_to_world[8] * v.x + s.camera_to_world[9] * v.y + s.camera_to_world[10] * v.z);
}

vec3 camera_point(SensorConfig s, vec3 p) {
    return camera_rotate(s, p) + vec3(s.camera_to_world[3], s.camera_to_world[7], s.camera_to_world[11]);
}

vec3 camera_position(SensorConfig s) { return vec3(s.camera_to_world[3], s.camera_to_world[7], s.camera_to_world[11]); }

// Plain normalize that leaves a zero vector alone (as the C++ normalize does).
vec3 safe_normalize(vec3 a) {
    const float l = length(a);
    if (l > 1e-15 && l < 1e15) return a / l;
    // Squares that underflow (components below about 1e-19) or overflow: scaled by the largest magnitude first
    // (physics/vec3.hpp normalize).
    const float m = max(abs(a.x), max(abs(a.y), abs(a.z)));
    if (!(m > 0.0)) return a;
    const vec3 s = a / m;
    return s / sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
}

bool generate_fisheye_ray(SensorConfig s, int col, int row, float jx, float jy, out vec3 origin, out vec3 direction) {
    origin = vec3(0.0);
    direction = vec3(0.0);
    const float xn = (float(col) + jx) / float(s.width) - 0.5;
    const float yn = (float(row) + jy) / float(s.height) - 0.5;
    const float r = sqrt(xn * xn + yn * yn);
    const float h = s.fov * 0.5;
    float theta;
    if (s.projection_type == 0) {
        const float q = 2.0 * r * sin(h * 0.5);
        if (q > 1.0) return false;
        theta = 2.0 * asin(q);
    } else if (s.projection_type == 1) {
        theta = 2.0 * h * r;
    } else if (s.projection_type == 2) {
        const float q = 2.0 * r * sin(h);
        if (q > 1.0) return false;
        theta = asin(q);
    } else {
        theta = 2.0 * atan(2.0 * r * tan(h * 0.5));
    }
    if (!(theta <= h)) return false;
    const float phi = atan2_c(yn, xn);
    const float st = sin(theta);
    const vec3 d = safe_normalize(camera_rotate(s, vec3(st * cos(phi), st * sin(phi), -cos(theta))));
    if (!(dot(d, d) > 0.5)) return false;
    origin = camera_position(s);
    direction = d;
    return true;
}

// Ray through pixel (col, row) at sub-pixel offset (jx, jy); false when the sensor makes no ray there.
bool generate_camera_ray(SensorConfig s, int col, int row, float jx, float jy, out vec3 origin, out vec3 direction) {
    origin = vec3(0.0);
    direction = vec3(0.0);
    if (s.width <= 0 || s.height <= 0) return false;
    const float xn = (float(col) + jx) / float(s.width) - 0.5;
    const float yn = (float(row) + jy) / float(s.height) - 0.5;
    vec3 o, d;
    if (s.type == kSensorOrthographic) {
        o = camera_point(s, vec3(xn * s.ortho_width, yn * s.ortho_height, 0.0));
        d = camera_rotate(s, vec3(0.0, 0.0, -1.0));
    } else if (s.type == kSensorPerspective) {
        const float t = tan(s.fov * 0.5);
        const float x = 2.0 * xn * t * float(s.width) / float(s.height);
        const float y = 2.0 * yn * t;
        o = camera_position(s);
        d = camera_rotate(s, safe_normalize(vec3(x, y, -1.0)));
    } else if (s.type == kSensorPushbroom) {
        o = camera_point(s, vec3(0.0, yn * s.ortho_height, 0.0));
        d = camera_rotate(s, safe_normalize(vec3(tan(xn * s.fov), 0.0, -1.0)));
    } else if (s.type == kSensorFisheye) {
        return generate_fisheye_ray(s, col, row, jx, jy, origin, direction);
    } else {
        return false;
    }
    d = safe_normalize(d);
    if (!(dot(d, d) > 0.5)) return false;
    origin = o;
    direction = d;
    return true;
}

#endif
