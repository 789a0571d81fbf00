#pragma once
// Where a primary ray (camera, BRF observer, LiDAR pulse) from a sensor outside the scene starts: at the scene's
// bounds, so that its hits carry the rounding of a point at the scene, not of the sensor's distance. Shared by the
// CPU tracers and the device programs; shaders/common/scene_entry.glsl is its twin.
#include <cmath>

#include "physics/hd.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

// The distance along the unit direction d from o to where the ray enters the scene's bounds lo .. hi (with
// `heights_only`, the periodic case, the height range alone: rays enter a tiled scene through its tile walls too),
// the bounds widened first by a margin that holds the rounding of o + d t, so the start lies outside every surface.
// 0 when o lies inside or the ray misses: such rays start where they are.
VEXA_HD inline float scene_entry_distance(Vec3f lo, Vec3f hi, bool heights_only, Vec3f o, Vec3f d) {
    // Plain comparisons rather than fmaxf: the library call (NaN rules) costs more than the rest of the ray's start.
    auto larger = [](float a, float b) { return a < b ? b : a; };
    auto smaller = [](float a, float b) { return b < a ? b : a; };
    const float lo_k[3] = {lo.x, lo.y, lo.z}, hi_k[3] = {hi.x, hi.y, hi.z};
    const float o_k[3] = {o.x, o.y, o.z}, d_k[3] = {d.x, d.y, d.z};
    // A start t along d is rounded by a few units in the last place of the largest of |o|, t and the bounds; t
    // itself is at most a few times that size.
    float size = 0.0f;
    for (int k = 0; k < 3; ++k) size = larger(size, larger(fabsf(o_k[k]), larger(fabsf(lo_k[k]), fabsf(hi_k[k]))));
    const float margin = size * 3.8146973e-6f;  // 2^-18
    float t_in = 0.0f, t_out = 3.0e38f;
    for (int k = heights_only ? 2 : 0; k < 3; ++k) {
        const float a = lo_k[k] - margin, b = hi_k[k] + margin;
        if (d_k[k] == 0.0f) {
            if (o_k[k] < a || o_k[k] > b) return 0.0f;
            continue;
        }
        const float ta = (a - o_k[k]) / d_k[k], tb = (b - o_k[k]) / d_k[k];
        t_in = larger(t_in, smaller(ta, tb));
        t_out = smaller(t_out, larger(ta, tb));
    }
    return t_in <= t_out ? t_in : 0.0f;
}

#ifndef __CUDACC__
// The sensor a run forms its rays from: an orthographic sensor outside the scene moved along its view axis to just
// in front of the scene's bounds lo .. hi (with `heights_only`, the periodic case, above or below their height
// range), where its pixels' offsets are added at the scene's float grid. Formed at the sensor, a pixel's origin
// carries the rounding of the sensor's distance (8 mm at 100 km), which no later move takes out. Computed once in
// double and rounded once, so an image from 100 km is the image from 10 m on the same line of sight. Nothing lies
// between the two positions, so the image is the same; other sensors, and one inside the bounds, stay as given.
// `origin`: the frame the scene is traced in (its origin in the user's coordinates, scene/scene_frame.hpp), in which
// lo .. hi are given and the sensor is returned; the user's sensor is taken there in the same double computation.
inline SensorConfig near_scene_sensor(const SensorConfig& s, Vec3f lo, Vec3f hi, bool heights_only,
                                      const double* origin = nullptr) {
    const float* m = s.camera_to_world;
    const double c[3] = {origin ? m[3] - origin[0] : m[3], origin ? m[7] - origin[1] : m[7],
                         origin ? m[11] - origin[2] : m[11]};
    // As given, in the traced frame.
    SensorConfig r = s;
    r.camera_to_world[3] = static_cast<float>(c[0]);
    r.camera_to_world[7] = static_cast<float>(c[1]);
    r.camera_to_world[11] = static_cast<float>(c[2]);
    if (s.type != kSensorOrthographic) return r;
    double d[3] = {-static_cast<double>(m[2]), -static_cast<double>(m[6]), -static_cast<double>(m[10])};
    const double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(len > 0.0) || !std::isfinite(len)) return r;
    for (double& x : d) x /= len;
    const double lo_k[3] = {lo.x, lo.y, lo.z}, hi_k[3] = {hi.x, hi.y, hi.z};
    double size = 1.0;
    for (int k = 0; k < 3; ++k) size = fmax(size, fmax(fabs(lo_k[k]), fabs(hi_k[k])));
    const double margin = 1e-3 * size;  // far beyond the rounding of the bounds and of the moved position
    double t = 0.0;
    if (!heights_only) {
        // The plane through the nearest corner of the bounds, across the view axis: every corner lies beyond it.
        t = 1e300;
        for (int corner = 0; corner < 8; ++corner) {
            double along = 0.0;
            for (int k = 0; k < 3; ++k) along += ((corner >> k & 1) ? hi_k[k] : lo_k[k]) * d[k] - c[k] * d[k];
            t = fmin(t, along);
        }
    } else if (d[2] != 0.0) {
        // Every point of the image plane stays above the top (looking down) or below the bottom (looking up).
        const double wx = 0.5 * s.ortho_width, wy = 0.5 * s.ortho_height;
        const double reach = fabs(m[8]) * wx + fabs(m[9]) * wy;  // the plane's extent in height about its centre
        t = d[2] < 0.0 ? (c[2] - reach - hi.z) / -d[2] : (lo.z - (c[2] + reach)) / d[2];
    }
    t -= margin;
    if (!(t > 0.0) || !std::isfinite(t)) return r;
    r.camera_to_world[3] = static_cast<float>(c[0] + d[0] * t);
    r.camera_to_world[7] = static_cast<float>(c[1] + d[1] * t);
    r.camera_to_world[11] = static_cast<float>(c[2] + d[2] * t);
    return r;
}
#endif

}  // namespace vexa
