// Cells merged across instances (scene/merged_media.hpp): the key a walk's media set and its hits name an instance
// by, and the true cell of a point in a key's group. The packed form is the C++ one as it is, in one block of words
// (vulkan/vulkan_scene_rows.hpp merged_media_block); the including shader defines VEXA_MERGED_BASE, the block's
// first word (-1: nothing merged), and VEXA_MERGED_WORD(w), word w of the buffer that holds it.
#ifndef VEXA_MERGED_MEDIA_GLSL
#define VEXA_MERGED_MEDIA_GLSL

int merged_block_word(int k) {
    const int base = VEXA_MERGED_BASE;
    return base < 0 ? 0 : VEXA_MERGED_WORD(base + k);
}
#define VEXA_MERGED_INT(k) merged_block_word(1 + (k))
#define VEXA_MERGED_FLOAT(k) intBitsToFloat(merged_block_word(merged_block_word(0) + (k)))

const int kMergedHeader = 2;
const int kMergedGroupFloats = 15;

int merged_key(int instance) {
    if (instance < 0 || instance >= VEXA_MERGED_INT(0)) return instance;
    return VEXA_MERGED_INT(kMergedHeader + instance);
}

int locate_merged_instance(int key, vec3 p) {
    const int n = VEXA_MERGED_INT(0);
    if (key < 0 || key >= n) return key;
    const int g = VEXA_MERGED_INT(kMergedHeader + n + key);
    if (g < 0) return key;
    const int h = kMergedHeader + 2 * n + 4 * g;
    const ivec3 dims = ivec3(VEXA_MERGED_INT(h), VEXA_MERGED_INT(h + 1), VEXA_MERGED_INT(h + 2));
    const int slots = VEXA_MERGED_INT(h + 3);
    const int f = kMergedGroupFloats * g;
    const vec3 origin = vec3(VEXA_MERGED_FLOAT(f), VEXA_MERGED_FLOAT(f + 1), VEXA_MERGED_FLOAT(f + 2));
    const vec3 cell = vec3(VEXA_MERGED_FLOAT(f + 3), VEXA_MERGED_FLOAT(f + 4), VEXA_MERGED_FLOAT(f + 5));
    // The point along the lattice's axes, from the group's origin: a grid turned to its plot is a lattice too.
    const vec3 r = p - origin;
    // Terms of a zero coefficient are left out: a NaN or huge coordinate spoils only the axes it reaches.
    vec3 pc = vec3(0.0);
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) {
            const float a = VEXA_MERGED_FLOAT(f + 6 + 3 * k + j);
            if (a != 0.0) pc[k] += a * r[j];
        }
    ivec3 c;
    for (int k = 0; k < 3; ++k) {
        const float u = pc[k] / cell[k];
        // Clamped before the conversion (which truncates): a far or NaN point takes an edge cell.
        c[k] = u > 0.0 ? (u < float(dims[k]) ? int(u) : dims[k] - 1) : 0;
    }
    const int at = VEXA_MERGED_INT(slots + (c.z * dims.y + c.y) * dims.x + c.x);
    if (at >= 0) return at;
    int best = key;
    float best_d = 3.4028235e38;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const ivec3 q = c + ivec3(dx, dy, dz);
                if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, dims))) continue;
                const int s = VEXA_MERGED_INT(slots + (q.z * dims.y + q.y) * dims.x + q.x);
                if (s < 0) continue;
                float d = 0.0;  // squared distance from p to the cell's box, along the lattice's axes
                for (int k = 0; k < 3; ++k) {
                    const float lo = float(q[k]) * cell[k], hi = lo + cell[k];
                    const float e = pc[k] < lo ? lo - pc[k] : (pc[k] > hi ? pc[k] - hi : 0.0);
                    d += e * e;
                }
                if (d < best_d) {
                    best_d = d;
                    best = s;
                }
            }
    return best;
}

#endif
