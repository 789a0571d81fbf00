// The instance, structure primitive and barycentrics a ray query's intersection names. Every structure holds one
// geometry but two kinds that hold a merged group (vulkan/vulkan_scene_manager.hpp, WorldSpaceStructures): a
// geometry per cell in id order under the first cell's row (its instance: the row's custom index plus the geometry's
// index), or the group's outer faces merged into rectangles, its row flagged in bit 1 of its record offset (bit 0:
// the scene weighs ties) and naming its block of the rectangle table by its custom index
// (vulkan/vulkan_merged_rectangles.hpp). A hit on a rectangle is read back to the cell it falls in, that cell's
// triangle and the barycentrics there, so every program reads it as the hit on the cell it stands for. A point on a
// cell's edge goes to the cell its rounding puts it in, the same on every query.
//
// Included once for the struct and helpers; a program then defines VEXA_RECT_ROW(k) (row k of the table, four
// words, as it holds it) and includes this file again after its buffers for traced_hit(q, committed).
#ifndef VEXA_HIT_INSTANCE_GLSL
#define VEXA_HIT_INSTANCE_GLSL

struct TracedHit {
    int instance;
    int primitive;
    vec2 uv;
};

// Barycentrics (weights of corners 1 and 2) of the point f of the unit square in the triangle whose corners are the
// square's corners coded two bits each (s, t) in `code`.
vec2 square_barycentrics(int code, vec2 f) {
    const vec2 p0 = vec2(code & 1, (code >> 1) & 1), p1 = vec2((code >> 2) & 1, (code >> 3) & 1),
               p2 = vec2((code >> 4) & 1, (code >> 5) & 1);
    const vec2 e1 = p1 - p0, e2 = p2 - p0, r = f - p0;
    const float det = e1.x * e2.y - e1.y * e2.x;  // +-1
    return vec2(r.x * e2.y - r.y * e2.x, e1.x * r.y - e1.y * r.x) / det;
}

// The point of a rectangle's triangle `which` with barycentrics uv on the rectangle's unit square (s, t): its
// triangles are (c00, c10, c11) and (c00, c11, c01) turning counter-clockwise, else (c00, c11, c10), (c00, c01, c11).
vec2 rectangle_point(int which, bool ccw, vec2 uv) {
    const float w = uv.x + uv.y;
    return which == 0 ? vec2(w, ccw ? uv.y : uv.x) : vec2(ccw ? uv.x : uv.y, w);
}

// The scene-wide number of primitive `prim` of instance inst's structure, from its table of instance offsets: a
// merged cell's structure holds its kept faces alone, and its offset, -(1 + r), names the row r of the same table
// where the scene-wide numbers of its structure's primitives start
// (VulkanSceneManager::traced_instance_primitive_offsets).
#define traced_global_primitive(offsets, inst, prim) \
    (offsets[inst] >= 0 ? offsets[inst] + (prim) : offsets[-offsets[inst] - 1 + (prim)])

#define traced_hit(q, committed) traced_hit_##committed(q)
#define hit_instance(q, committed) traced_hit(q, committed).instance

#endif

#if defined(VEXA_RECT_ROW) && !defined(VEXA_TRACED_HIT_DEFINED)
#define VEXA_TRACED_HIT_DEFINED

// A hit on primitive `prim` of the rectangles whose block starts at row `header`, at barycentrics uv.
TracedHit rectangle_hit(int header, int prim, vec2 uv) {
    const ivec4 r = VEXA_RECT_ROW(header + 1 + (prim >> 1));  // ns, nt, counter-clockwise, first face
    const vec2 st = clamp(rectangle_point(prim & 1, r.z != 0, uv), 0.0, 1.0) * vec2(r.xy);
    const ivec2 c = min(ivec2(st), r.xy - 1);
    const vec2 f = clamp(st - vec2(c), 0.0, 1.0);
    const ivec4 e = VEXA_RECT_ROW(r.w + c.y * r.x + c.x);  // instance, primitives A and B, their corners
    TracedHit h;
    h.instance = e.x;
    h.uv = square_barycentrics(e.w & 63, f);
    h.primitive = e.y;
    if (h.uv.x < 0.0 || h.uv.y < 0.0 || h.uv.x + h.uv.y > 1.0) {
        h.uv = square_barycentrics(e.w >> 6, f);
        h.primitive = e.z;
    }
    return h;
}

#define VEXA_TRACED_HIT(c)                                                                                        \
    TracedHit traced_hit_##c(rayQueryEXT q) {                                                                     \
        const int custom = rayQueryGetIntersectionInstanceCustomIndexEXT(q, c);                                   \
        if ((rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, c) & 2u) != 0u)                  \
            return rectangle_hit(custom, rayQueryGetIntersectionPrimitiveIndexEXT(q, c),                          \
                                 rayQueryGetIntersectionBarycentricsEXT(q, c));                                   \
        TracedHit h;                                                                                              \
        h.instance = custom + rayQueryGetIntersectionGeometryIndexEXT(q, c);                                      \
        h.primitive = rayQueryGetIntersectionPrimitiveIndexEXT(q, c);                                             \
        h.uv = rayQueryGetIntersectionBarycentricsEXT(q, c);                                                      \
        return h;                                                                                                 \
    }
VEXA_TRACED_HIT(true)
VEXA_TRACED_HIT(false)
#undef VEXA_TRACED_HIT

#endif
