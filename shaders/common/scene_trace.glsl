// Ray queries of the Vulkan photon transports, the device side of the scene manager's closest-hit,
// occlusion, tile-wall and enclosing-media queries (cpu/embree_scene_manager.cpp, scene/ray_geometry.hpp).
// The including shader declares scene_tlas, vertex_row_chunks, normal_row_chunks, triangle_row_chunks and
// instance_row_chunks (row tables held in chunks, row_chunks.glsl), mesh_rows, material_rows, media and material_medium_ids,
// and defines VEXA_PRIMITIVE_OFFSET(inst)
// (first primitive of an instance), VEXA_TILE_X, VEXA_TILE_Y, VEXA_NUM_REPETITIONS (int), VEXA_N_MEDIA and VEXA_N_MATERIAL_MEDIA.
#ifndef VEXA_SCENE_TRACE_GLSL
#define VEXA_SCENE_TRACE_GLSL
#include "ray_geometry.glsl"
#include "closest_hit_rule.glsl"
#include "faces_ahead.glsl"
#include "ray_limits.glsl"
#include "surface_models.glsl"
#include "media_crossings.glsl"
#include "row_chunks.glsl"

vec4 vertex_row(int i) { return VEXA_CHUNKED_ROW(Vec4RowChunk, vertex_row_chunks, i); }
vec4 normal_row(int i) { return VEXA_CHUNKED_ROW(Vec4RowChunk, normal_row_chunks, i); }
ivec4 triangle_row(int i) { return VEXA_CHUNKED_ROW(IVec4RowChunk, triangle_row_chunks, i); }
SceneInstanceRow instance_row(int i) { return VEXA_CHUNKED_ROW(InstanceRowChunk, instance_row_chunks, i); }

// The merged media block (vulkan/vulkan_scene_rows.hpp) follows the triangle rows; every instance row names its
// first word (-1: nothing merged).
#define VEXA_MERGED_BASE instance_row(0).mesh.w
#define VEXA_MERGED_WORD(w) triangle_row((w) >> 2)[(w) & 3]
#include "merged_media.glsl"
// The rectangle table (hit_instance.glsl) follows the merged block in the triangle rows; the instance rows' spare
// word rows[1].w names its first row.
#define VEXA_RECT_ROW(k) triangle_row(floatBitsToInt(instance_row(0).rows[1].w) + (k))
#include "hit_instance.glsl"

const float kClosestHitTMin = 0.0;  // rays leaving a surface start off it (spawn_ray_origin)
const float kClosestHitTMax = 1e30;
const float kShadowTMax = 1e16;

bool tiling_active() { return VEXA_NUM_REPETITIONS > 0 && VEXA_TILE_X > 0.0 && VEXA_TILE_Y > 0.0; }

MaterialRecord material_record(int id) {
    const SceneMaterialRow r = material_rows[id];
    MaterialRecord m;
    m.type = r.type;
    m.offset = r.offset;
    m.scalar_params[0] = r.p0.x;
    m.scalar_params[1] = r.p0.y;
    m.scalar_params[2] = r.p0.z;
    m.scalar_params[3] = r.p0.w;
    m.scalar_params[4] = r.p1.x;
    m.scalar_params[5] = r.p1.y;
    m.scalar_params[6] = r.p1.z;
    m.scalar_params[7] = r.p1.w;
    return m;
}

// The origin of a ray leaving the hit h in direction dir (ray_geometry.glsl).
vec3 spawn_ray_origin(SurfaceHit h, vec3 dir) {
    return spawn_ray_origin(h.position, h.position_error, h.geometric_normal, dir);
}

vec3 instance_normal(int inst, vec3 n) {
    const SceneInstanceRow r = instance_row(inst);
    return vec3(dot(r.rows[0].xyz, n), dot(r.rows[1].xyz, n), dot(r.rows[2].xyz, n));
}

// A miss.
SurfaceHit committed_hit_none(float t_max) {
    SurfaceHit h;
    h.hit = false;
    h.is_back_face = false;
    h.t = t_max;
    h.position = vec3(0.0);
    h.position_error = vec3(0.0);
    h.normal = vec3(0.0, 0.0, 1.0);
    h.geometric_normal = vec3(0.0, 0.0, 1.0);
    h.material_id = -1;
    h.primitive_id = -1;
    h.global_primitive_id = -1;
    h.instance_id = -1;
    return h;
}

// The size of the committed hit or the candidate of query q, for its tie window (closest_hit_rule.glsl), and the
// committed hit's slant, from its corners and the ray in its instance's space.
#define VEXA_HIT_TIE_SIZE(c)                                                                                      \
    float tie_size_##c(rayQueryEXT q) {                                                                           \
        const TracedHit th = traced_hit(q, c);                                                                    \
        const ivec4 mr = mesh_rows[instance_row(th.instance).mesh.x];                                             \
        const ivec4 tri = triangle_row(mr.z + th.primitive);                                                      \
        return placed_triangle_size(vertex_row(mr.x + tri.x).xyz, vertex_row(mr.x + tri.y).xyz,                  \
                                    vertex_row(mr.x + tri.z).xyz, rayQueryGetIntersectionObjectToWorldEXT(q, c)); \
    }
VEXA_HIT_TIE_SIZE(true)
VEXA_HIT_TIE_SIZE(false)
float committed_tie_slant(rayQueryEXT q) {
    const TracedHit th = traced_hit(q, true);
    const ivec4 mr = mesh_rows[instance_row(th.instance).mesh.x];
    const ivec4 tri = triangle_row(mr.z + th.primitive);
    const vec3 a = vertex_row(mr.x + tri.x).xyz;
    return tie_slant(rayQueryGetIntersectionObjectRayDirectionEXT(q, true),
                     cross(vertex_row(mr.x + tri.y).xyz - a, vertex_row(mr.x + tri.z).xyz - a));
}
#define VEXA_TIE_SIZE(q, committed) tie_size_##committed(q)
#define VEXA_TIE_SLANT(q) committed_tie_slant(q)
// The scene's largest size: in the first instance row's spare word (vulkan/vulkan_scene_rows.hpp).
#define VEXA_TIE_REACH_SIZE instance_row(0).rows[0].w

SurfaceHit committed_hit(rayQueryEXT q, vec3 d, float t_max);
SurfaceHit candidate_hit(rayQueryEXT q, vec3 d);

// The triangle of its mesh that primitive `prim` of instance inst's structure is: a merged cell's structure holds
// its kept faces alone, and its mesh row reads their rows, each naming its triangle in w (vulkan_scene_rows.cpp).
int traced_primitive(int inst, int prim) { return triangle_row(mesh_rows[instance_row(inst).mesh.x].z + prim).w; }

// The faces the last walk query found at its hit's point (faces_ahead.glsl). One record serves every walk of the
// invocation: a walk takes from it only what lies at its own point after its own last face.
FacesAhead faces_ahead;
bool faces_ahead_kept = false;

SurfaceHit trace_closest_hit(vec3 o, vec3 d, float t_min, float t_max) {
    if (!ray_query_valid(o, d, t_min, t_max)) return committed_hit_none(t_max);  // as the CPU query: a miss
#ifdef VEXA_COUNT_RAY
    VEXA_COUNT_RAY();  // benchmark builds count their ray queries
#endif
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, o, t_min, d, t_max);
    VEXA_PROCEED_CLOSEST_SKIPPING(q, false, t_max)
    return committed_hit(q, d, t_max);
}

// The closest hit of a walk through media, skipping the faces it has crossed at its point: candidates on them are
// never committed (the tie rule's query already runs without the opaque flag, so every triangle is a candidate).
// With no faces it is trace_closest_hit's query; one query serves both, as the driver inlines a whole traversal at
// each query in the program.
// In a scene whose triangles may coincide, the pass over the tie window gathers the other faces at the hit's point,
// and the walk's next call takes the next of them without a traversal.
SurfaceHit trace_closest_skipping(vec3 o, vec3 d, FacesAtPoint f) {
    SurfaceHit h;
    if (faces_ahead_kept && take_face_ahead(f, faces_ahead, o, d, h)) return h;
    faces_ahead.count = 0;
    faces_ahead_kept = true;
    if (!ray_query_valid(o, d, kClosestHitTMin, kClosestHitTMax)) return committed_hit_none(kClosestHitTMax);
#ifdef VEXA_COUNT_RAY
    VEXA_COUNT_RAY();
#endif
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene_tlas, gl_RayFlagsNoOpaqueEXT, 0xFF, o, kClosestHitTMin, d, kClosestHitTMax);
    // Only walks in a scene with media cross faces at a point.
    VEXA_PROCEED_CLOSEST_GATHERING(q, f.count > 0 && skips_face(f, merged_key(ci), traced_primitive(ci, cp)),
                                   kClosestHitTMax,
                                   if (VEXA_N_MEDIA > 0) gather_face_ahead(faces_ahead, candidate_hit(tq, d)))
    h = committed_hit(q, d, kClosestHitTMax);
    settle_faces_ahead(faces_ahead, h, o, d);
    return h;
}

// A hit of a query on triangle `prim` of instance `inst` at distance t, decoded; `weighs`: the scene weighs ties.
SurfaceHit decoded_hit(int inst, int prim, vec2 uv, float t, bool front, mat4x3 object_to_world, vec3 d,
                       bool weighs) {
    SurfaceHit h = committed_hit_none(t);
    const int mesh = instance_row(inst).mesh.x;
    const ivec4 mr = mesh_rows[mesh];
    const ivec4 tri = triangle_row(mr.z + prim);
    prim = tri.w;
    h.hit = true;
    h.t = t;
    h.instance_id = merged_key(inst);  // a merged group crosses as one instance; mesh and normals are its key's too
    h.material_id = mr.w;
    h.primitive_id = prim;
    h.global_primitive_id = VEXA_PRIMITIVE_OFFSET(inst) + prim;
    const vec3 a = vertex_row(mr.x + tri.x).xyz, b = vertex_row(mr.x + tri.y).xyz, c = vertex_row(mr.x + tri.z).xyz;
    const SurfacePoint sp = surface_point(a, b, c, uv.x, uv.y, object_to_world);
    h.position = sp.position;
    h.position_error = sp.error;
    vec3 ng = safe_normalize(instance_normal(inst, cross(b - a, c - a)));
    vec3 ns = ng;
    if (mr.y >= 0) {  // a mesh without normals has first normal row -1
        const vec3 n = normal_row(mr.y + tri.x).xyz * (1.0 - uv.x - uv.y) + normal_row(mr.y + tri.y).xyz * uv.x +
                       normal_row(mr.y + tri.z).xyz * uv.y;
        ns = safe_normalize(instance_normal(inst, n));
    }
    h.is_back_face = !front;
    if (dot(ng, d) > 0.0) ng = -ng;
    if (dot(ns, ng) < 0.0) ns = -ns;
    h.normal = ns;
    h.geometric_normal = ng;
    // A surface tied with the hit lies within its bound.
    if (weighs)
        h.position_error = tied_point_error(
            sp.error, tie_depth(placed_triangle_size(a, b, c, object_to_world), VEXA_TIE_REACH_SIZE, t, d, ng), ng);
    return h;
}

// The committed hit of a finished query, decoded.
SurfaceHit committed_hit(rayQueryEXT q, vec3 d, float t_max) {
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT)
        return committed_hit_none(t_max);
    const TracedHit th = traced_hit(q, true);
    return decoded_hit(th.instance, th.primitive, th.uv,
                       rayQueryGetIntersectionTEXT(q, true), rayQueryGetIntersectionFrontFaceEXT(q, true),
                       rayQueryGetIntersectionObjectToWorldEXT(q, true), d,
                       (rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, true) & 1u) != 0u);
}

// The current candidate of a running query, decoded.
SurfaceHit candidate_hit(rayQueryEXT q, vec3 d) {
    const TracedHit th = traced_hit(q, false);
    return decoded_hit(th.instance, th.primitive, th.uv, rayQueryGetIntersectionTEXT(q, false),
                       rayQueryGetIntersectionFrontFaceEXT(q, false), rayQueryGetIntersectionObjectToWorldEXT(q, false),
                       d, (rayQueryGetIntersectionInstanceShaderBindingTableRecordOffsetEXT(q, false) & 1u) != 0u);
}

// The wall through which the ray leaves the tile and its axis (0 x, 1 y, -1 none): of each axis the wall the ray
// heads for; 0 when the origin already lies beyond it.
float tile_wall_distance(vec3 o, vec3 d, out int axis) {
    axis = -1;
    if (!tiling_active()) return 1e16;
    float best = 1e16;
    if (abs(d.x) > 1e-8) {
        const float t = max(((d.x > 0.0 ? VEXA_TILE_X : 0.0) - o.x) / d.x, 0.0);
        if (t < best) { best = t; axis = 0; }
    }
    if (abs(d.y) > 1e-8) {
        const float t = max(((d.y > 0.0 ? VEXA_TILE_Y : 0.0) - o.y) / d.y, 0.0);
        if (t < best) { best = t; axis = 1; }
    }
    return best;
}

#ifdef VEXA_SCENE_MIN_Z
// Above the scene's top heading up, or below its bottom heading down, no tile has anything left to hit: a walk
// through the periodic tiles stops there (scene/ray_geometry.hpp).
bool beyond_height_range(vec3 p, vec3 d) {
    return (p.z > VEXA_SCENE_MAX_Z && d.z >= 0.0) || (p.z < VEXA_SCENE_MIN_Z && d.z <= 0.0);
}
#endif

// The medium that a hit material bounds, or -1.
int material_medium(int material_id) {
    if (material_id < 0 || material_id >= VEXA_N_MATERIAL_MEDIA) return -1;
    const int k = material_medium_ids[material_id];
    return (k >= 0 && k < VEXA_N_MEDIA) ? k : -1;
}

// Media whose closed boundary contains the origin: per (medium, instance) pair its exits less its entries along
// d by the crossing rule, held only while not 0, so faces at one point cancel in any order
// (scene/backward_path_events.hpp). An untold set (kFacesUntold, kMediaUntold) when the walk along d could not
// finish.
// The count goes one hit at a time, so that a walk can run it through its own ray query (the driver inlines a whole
// traversal at each query): begin it at o, then give each hit of the query from its point p along d, skipping its
// faces, to media_count_step until that returns the set.
struct MediaCount {
    ActiveMediaSet open;
    FacesAtPoint faces;
    vec3 p;
};

MediaCount begin_media_count(vec3 o) {
    MediaCount c;
    c.open = empty_media_set();
    c.faces = no_faces();
    c.p = o;
    return c;
}

// False while the count goes on; true when `set` holds its result.
bool media_count_step(inout MediaCount c, SurfaceHit h, vec3 d, out ActiveMediaSet set) {
    set = empty_media_set();
    if (!h.hit) {
        for (int i = 0; i < c.open.count; ++i)
            if (c.open.distances[i] > 0.0) append_active_medium(set, c.open.medium_ids[i], c.open.instance_ids[i]);
        return true;
    }
    if (!cross_face(c.faces, h, -1, d, c.p)) {
        set.count = kFacesUntold;
        return true;
    }
    const int k = material_medium(h.material_id);
    if (k < 0 || last_face_met_again(c.faces)) return false;
    const bool exit_hit = face_exits_medium(h, media[k].orientation);
    int i = find_active_medium(c.open, k, h.instance_id);
    if (i >= 0 || append_active_medium(c.open, k, h.instance_id)) {
        if (i < 0) i = c.open.count - 1;
        c.open.distances[i] += exit_hit ? 1.0 : -1.0;
        if (c.open.distances[i] == 0.0) toggle_active_medium(c.open, k, h.instance_id);
        return false;
    }
    set.count = kMediaUntold;
    return true;
}

// The next hit of a walk from `from` along d skipping `faces`, or, while `counting`, of its media count.
SurfaceHit walk_hit(vec3 from, vec3 d, FacesAtPoint faces, bool counting, MediaCount count) {
    if (counting) {
        from = count.p;
        faces = count.faces;
    }
    return trace_closest_skipping(from, d, faces);
}

ActiveMediaSet find_enclosing_turbid_media(vec3 o, vec3 d) {
    MediaCount c = begin_media_count(o);
    ActiveMediaSet set;
    while (!media_count_step(c, trace_closest_skipping(c.p, d, c.faces), d, set)) {
    }
    return set;
}

// Slot of the active set chosen in proportion to extinction along d (select_active_turbid_slot).
int select_active_turbid_slot(ActiveMediaSet set, vec3 d, float xi) {
    float sigma = 0.0;
    for (int i = 0; i < set.count && i < kMaxActiveMedia; ++i)
        sigma += turbid_slot_extinction(VEXA_N_MEDIA, set.medium_ids[i], d);
    const int count = set.count < kMaxActiveMedia ? set.count : kMaxActiveMedia;
    return select_turbid_slot(VEXA_N_MEDIA, set.medium_ids, count, d, xi, sigma);
}

#endif
