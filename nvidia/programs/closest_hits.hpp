#pragma once
// Coincident surfaces on closest-hit traces: hits within the tie window of the nearest one tie, and of those the
// lower instance index is seen, then the lower primitive index, whatever order traversal meets them in
// (scene/closest_hit_rule.hpp). A program cannot carry a trace's distance past the hit it takes, so a trace runs in
// up to three passes, told apart by payload word 2: the first finds the nearest hit (candidates at one distance
// weighed by the rule against the hit held in payload words 2 to 4); the second spans the window past it for the
// scene's largest size and takes none, weighing each candidate within the window of the two (its caller tells it
// which: tie_window_holds) and holding the winner's indices in words 3 and 4; where that winner is not the first
// pass's hit, the third takes it alone, so that the closest-hit program fills the caller's record with it.
#include "nvidia/launch_records.hpp"
#include "nvidia/programs/device_api.hpp"
#include "physics/vec3.hpp"
#include "scene/closest_hit_rule.hpp"
#include "scene/ray_geometry.hpp"

namespace vexa::optix::dev {

constexpr unsigned kNoHeldIndex = 0xFFFFFFFFu;
// Payload word 2 of the second and third passes: float bits no held distance has (-1 and -2).
constexpr unsigned kTieWeighPass = 0xBF800000u;
constexpr unsigned kTieTakePass = 0xC0000000u;

// The payload of a closest-hit trace whose programs answer into `record`, holding no hit yet.
VEXA_DEVICE void closest_hit_payload(const void* record, float tmax, unsigned (&p)[kTracePayloadValues]) {
    split_pointer(record, p[0], p[1]);
    p[2] = float_bits(tmax);
    p[3] = kNoHeldIndex;
    p[4] = kNoHeldIndex;
}

// The current hit's (or candidate's) triangle as its mesh numbers it: a structure that leaves faces out holds only
// those it traces, in their order (GeometryHitData::prim_map). A program reads it once and passes it on.
VEXA_DEVICE int32_t mesh_primitive_index() {
    const auto& g = *static_cast<const optix::GeometryHitData*>(sbt_data());
    const int32_t prim = primitive_index();
    return g.prim_map ? reinterpret_cast<const int32_t*>(g.prim_map)[prim] : prim;
}

// Whether the current candidate, in the pass over the window of the nearest hit (distance t, size, slant, along d),
// lies within the window of the two; `candidate_size`: its own size (placed_triangle_size).
VEXA_DEVICE bool tie_window_holds(float t, float size, float slant, Vec3f d, float candidate_size) {
    return ray_tmax() <= t + tie_window(size, candidate_size, slant, d, t);
}

// The size of the current candidate, triangle `prim` of its mesh (placed_triangle_size), from its geometry's corners.
VEXA_DEVICE float candidate_tie_size(const float* verts, const int32_t* indices, int32_t prim) {
    const int32_t* idx = indices + 3 * prim;
    const auto corner = [verts](int32_t k) { return Vec3f{verts[3 * k], verts[3 * k + 1], verts[3 * k + 2]}; };
    float m[12];
    object_to_world(m);
    return placed_triangle_size(corner(idx[0]), corner(idx[1]), corner(idx[2]), m);
}

// The any-hit body of every hit group a closest-hit trace reaches (optixGetRayTmax() is the candidate's distance
// here); `mesh_prim`: the candidate's mesh_primitive_index(). A candidate the caller turns down (a face the ray
// skips, or in the window's pass one beyond the window of the two) is ignored, and so never held.
VEXA_DEVICE void weigh_closest_candidate(bool turned_down, int32_t mesh_prim) {
    const unsigned pass = payload(2);
    const unsigned inst = instance_id(), prim = static_cast<unsigned>(mesh_prim);
    if (pass == kTieWeighPass) {  // a candidate of this pass the caller takes ties with the nearest hit
        if (!turned_down && loses_tie(payload(3), payload(4), inst, prim)) {
            set_payload(3, inst);
            set_payload(4, prim);
        }
        ignore_intersection();
        return;
    }
    if (pass == kTieTakePass) {
        if (turned_down || inst != payload(3) || prim != payload(4)) ignore_intersection();
        return;
    }
    const float t = ray_tmax();
    const float held_t = bits_float(pass);
    if (turned_down || t > held_t || (t == held_t && loses_tie(inst, prim, payload(3), payload(4)))) {
        ignore_intersection();
        return;
    }
    set_payload(2, float_bits(t));
    set_payload(3, inst);
    set_payload(4, prim);
}

// The closest hit of the ray o + t d (t in [tmin, tmax]) through the hit groups at `sbt_offset` and the miss program
// `miss`, whose programs answer into `record` (a Record copied as it stands serves the second pass, so that its
// miss program leaves the caller's record alone). Without `weigh_ties` (a scene in which no triangles may coincide)
// the first pass alone. `reach_size`: the scene's largest size (scene/tie_reach.hpp). The record gives the nearest
// hit's size and slant (tie_size, tie_slant_of).
template <class Record>
VEXA_DEVICE void trace_closest_tied(uint64_t handle, Record& record, Vec3f o, Vec3f d, float tmin, float tmax,
                                    unsigned sbt_offset, unsigned sbt_stride, unsigned miss, bool weigh_ties,
                                    float reach_size) {
    unsigned p[kTracePayloadValues];
    closest_hit_payload(&record, tmax, p);
    const float of[3] = {o.x, o.y, o.z}, df[3] = {d.x, d.y, d.z};
    trace(handle, of, df, tmin, tmax, kRayFlagNone, sbt_offset, sbt_stride, miss, p);
    if (!weigh_ties || p[3] == kNoHeldIndex) return;
    const unsigned inst = p[3], prim = p[4];
    // The first pass's closest-hit program filled the record from the nearest hit, its size too.
    const float t = bits_float(p[2]),
                window = tie_window(record.tie_size, fmaxf(record.tie_size, reach_size), tie_slant_of(record), d, t);
    // Nothing but faces turned down lies nearer than t: the passes start a window short of it, so that the
    // nearest hit is met again whatever a trace's bounds include.
    const float lo = fmaxf(tmin, next_float(t - window, false)), hi = fminf(t + window, tmax);
    Record scratch = record;
    closest_hit_payload(&scratch, tmax, p);
    p[2] = kTieWeighPass;
    p[3] = inst;
    p[4] = prim;
    trace(handle, of, df, lo, hi, kRayFlagNone, sbt_offset, sbt_stride, miss, p);
    if (p[3] == inst && p[4] == prim) return;
    const unsigned winner_inst = p[3], winner_prim = p[4];
    closest_hit_payload(&record, tmax, p);
    p[2] = kTieTakePass;
    p[3] = winner_inst;
    p[4] = winner_prim;
    trace(handle, of, df, lo, hi, kRayFlagNone, sbt_offset, sbt_stride, miss, p);
}

}  // namespace vexa::optix::dev
