// Closest hit of the microwave pipelines: the caller's hit record gets the distance, the hit point and its error
// bound, the world geometric normal facing the ray and the mesh's optical material. The any hit weighs coincident
// candidates.
#include "nvidia/programs/microwave_program.hpp"

VEXA_PROGRAM(__closesthit__mw_radiance) {
    using namespace vexa::optix::dev;
    const auto& g = *static_cast<const vexa::optix::GeometryHitData*>(sbt_data());
    auto& rec = *payload_pointer<vexa::optix::MicrowaveHitRecord>();
    const int32_t prim = mesh_primitive_index();
    const int32_t* idx = reinterpret_cast<const int32_t*>(g.indices) + 3 * prim;
    const float* verts = reinterpret_cast<const float*>(g.vertices);
    const vexa::Vec3f a = load_vec3(verts, idx[0]), b = load_vec3(verts, idx[1]), c = load_vec3(verts, idx[2]);
    float m[12];
    object_to_world(m);
    vexa::Vec3f n = vexa::normalize(cofactor_normal(m, vexa::cross(b - a, c - a)));
    const vexa::Vec3f d{rec.direction[0], rec.direction[1], rec.direction[2]};
    if (vexa::dot(n, d) > 0.0f) n = -n;
    rec.hit = 1;
    rec.t = ray_tmax();
    const vexa::SurfacePoint sp = vexa::surface_point(a, b, c, barycentric(0), barycentric(1), m);
    for (int i = 0; i < 3; ++i) {
        rec.position[i] = vexa::vec_component(sp.position, i);
        rec.position_error[i] = vexa::vec_component(sp.error, i);
    }
    rec.normal[0] = n.x;
    rec.normal[1] = n.y;
    rec.normal[2] = n.z;
    rec.tie_size = vexa::placed_triangle_size(a, b, c, m);
    rec.material_id = g.material_id;
    rec.instance_id = static_cast<int32_t>(instance_id());
    rec.primitive_id = prim;
}

VEXA_PROGRAM(__anyhit__mw_radiance) {
    using namespace vexa::optix::dev;
    const int32_t prim = mesh_primitive_index();
    bool beyond = false;
    if (payload(2) == kTieWeighPass) {
        const auto& g = *static_cast<const vexa::optix::GeometryHitData*>(sbt_data());
        const auto& rec = *payload_pointer<vexa::optix::MicrowaveHitRecord>();
        beyond = !tie_window_holds(rec.t, rec.tie_size, vexa::optix::tie_slant_of(rec),
                                   vexa::Vec3f{rec.direction[0], rec.direction[1], rec.direction[2]},
                                   candidate_tie_size(reinterpret_cast<const float*>(g.vertices),
                                                      reinterpret_cast<const int32_t*>(g.indices), prim));
    }
    weigh_closest_candidate(beyond, prim);
}
