#pragma once
// Where a primary ray (camera, BRF observer, LiDAR pulse) from a sensor outside the scene starts: at the scene's
// bounds, so that its hits carry the rounding of a point at the scene, not of the sensor's distance. Shared by the
// CPU tracers and the device programs; shaders/common/scene_entry.glsl is its twin.
#include "physics/hd.hpp"
#include "physics/vec3.hpp"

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

}  // namespace vexa
