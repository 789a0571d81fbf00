#pragma once
// The closest-hit body shared by the main and energy-balance pipelines: it fills the caller's surface hit record
// (world position from the barycentrics with its error bound, geometric and shading normals, face, material and primitive ids).
#include "nvidia/programs/hit_geometry.hpp"
#include "nvidia/programs/program_common.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"

namespace vexa::optix::dev {

// The current hit (or any-hit candidate), triangle `prim` of its mesh (mesh_primitive_index), of a ray along
// `direction`, decoded; `tie_size`, when given, gets its size for the tie window.
VEXA_DEVICE vexa::SurfaceHit current_surface_hit(Vec3f direction, int32_t prim, float* tie_size = nullptr) {
    const auto& g = *static_cast<const optix::GeometryHitData*>(sbt_data());
    vexa::SurfaceHit h;
    const int32_t* idx = device_ptr<int32_t>(g.indices) + 3 * prim;
    const float* verts = device_ptr<float>(g.vertices);
    const Vec3f a = load_vec3(verts, idx[0]), b = load_vec3(verts, idx[1]), c = load_vec3(verts, idx[2]);
    float m[12];
    object_to_world(m);
    const float u = barycentric(0), v = barycentric(1);
    h.hit = 1;
    h.t = ray_tmax();
    const SurfacePoint sp = surface_point(a, b, c, u, v, m);
    const float size = placed_triangle_size(a, b, c, m);
    if (tie_size) *tie_size = size;
    h.position = sp.position;
    h.position_error = sp.error;
    const auto& view = launch_params().scene;
    // A cell of a merged group is named by its group's key; its primitive stays its own.
    const int32_t inst = static_cast<int32_t>(instance_id());
    h.instance_id = merged_key(merged_view(view), inst);
    h.primitive_id = prim;
    h.material_id = g.material_id;
    h.global_primitive_id =
        view.instance_primitive_offsets ? device_ptr<int32_t>(view.instance_primitive_offsets)[inst] + prim : -1;
    Vec3f ng = normalize(cofactor_normal(m, cross(b - a, c - a)));
    Vec3f ns = ng;
    if (g.normals) {
        const float* nrm = device_ptr<float>(g.normals);
        const Vec3f n = load_vec3(nrm, idx[0]) * (1.0f - u - v) + load_vec3(nrm, idx[1]) * u + load_vec3(nrm, idx[2]) * v;
        ns = normalize(cofactor_normal(m, n));
    }
    h.is_back_face = dot(ng, direction) > 0.0f ? 1 : 0;
    if (h.is_back_face) ng = -ng;
    if (dot(ns, ng) < 0.0f) ns = -ns;
    h.normal = ns;
    h.geometric_normal = ng;
    // A surface tied with the hit lies within its bound (tied_point_error).
    if (view.weighs_ties)
        h.position_error = tied_point_error(sp.error, tie_depth(size, view.tie_reach_size, h.t, direction, ng), ng);
    return h;
}

// The caller's surface hit record (its address in the two payload words) filled from the current hit.
VEXA_DEVICE void fill_surface_hit() {
    optix::dev::SurfaceHit& h = *payload_pointer<optix::dev::SurfaceHit>();
    static_cast<vexa::SurfaceHit&>(h) = current_surface_hit(h.direction, mesh_primitive_index(), &h.tie_size);
}

// The any-hit body of the radiance hit groups: a candidate on a face the ray skips is ignored, and coincident
// candidates are weighed by the tie rule (closest_hits.hpp). The pass over the tie window, which meets every
// candidate there, gathers those not skipped as the faces at the hit's point, when the caller asks for them.
VEXA_DEVICE void radiance_any_hit() {
    const optix::dev::SurfaceHit& h = *payload_pointer<optix::dev::SurfaceHit>();
    const int32_t prim = mesh_primitive_index();
    // The faces crossed are held as their hits name them (a merged cell by its key).
    bool skipped =
        h.skip && skips_face(*h.skip, merged_key(merged_view(launch_params().scene), static_cast<int32_t>(instance_id())),
                             prim);
    if (!skipped && payload(2) == kTieWeighPass) {
        const auto& g = *static_cast<const optix::GeometryHitData*>(sbt_data());
        skipped = !tie_window_holds(
            h.t, h.tie_size, tie_slant_of(h), h.direction,
            candidate_tie_size(device_ptr<float>(g.vertices), device_ptr<int32_t>(g.indices), prim));
    }
    if (!skipped && h.ahead && payload(2) == kTieWeighPass)
        gather_face_ahead(*h.ahead, current_surface_hit(h.direction, prim));
    weigh_closest_candidate(skipped, prim);
}

}  // namespace vexa::optix::dev
