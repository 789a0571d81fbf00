// Where a primary ray from a sensor outside the scene starts (scene/scene_entry.hpp): the distance along the unit
// direction d from o to the scene's bounds lo .. hi (the height range alone when heights_only), widened by the
// margin that holds the rounding of o + d t; 0 when o lies inside or the ray misses.
float scene_entry_distance(vec3 lo, vec3 hi, bool heights_only, vec3 o, vec3 d) {
    float size = 0.0;
    for (int k = 0; k < 3; ++k) size = max(size, max(abs(o[k]), max(abs(lo[k]), abs(hi[k]))));
    const float margin = size * 3.8146973e-6;  // 2^-18
    float t_in = 0.0, t_out = 3.0e38;
    for (int k = heights_only ? 2 : 0; k < 3; ++k) {
        const float a = lo[k] - margin, b = hi[k] + margin;
        if (d[k] == 0.0) {
            if (o[k] < a || o[k] > b) return 0.0;
            continue;
        }
        const float ta = (a - o[k]) / d[k], tb = (b - o[k]) / d[k];
        t_in = max(t_in, min(ta, tb));
        t_out = min(t_out, max(ta, tb));
    }
    return t_in <= t_out ? t_in : 0.0;
}
