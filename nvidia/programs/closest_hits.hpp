#pragma once
// Coincident surfaces on closest-hit traces: of candidates at the same distance, the lower instance index is seen,
// then the lower primitive index, whatever order traversal meets them in. Traversal alone would leave such ties
// to the acceleration structure's layout, so the trace carries the hit it holds so far in payload words 2 to 4
// and the hit groups' any-hit programs weigh each candidate against it.
#include "nvidia/programs/device_api.hpp"
#include "scene/closest_hit_rule.hpp"

namespace vexa::optix::dev {

constexpr unsigned kNoHeldIndex = 0xFFFFFFFFu;

// The payload of a closest-hit trace whose programs answer into `record`, holding no hit yet.
VEXA_DEVICE void closest_hit_payload(const void* record, float tmax, unsigned (&p)[kTracePayloadValues]) {
    split_pointer(record, p[0], p[1]);
    p[2] = float_bits(tmax);
    p[3] = kNoHeldIndex;
    p[4] = kNoHeldIndex;
}

// The any-hit body of every hit group a closest-hit trace reaches (optixGetRayTmax() is the candidate's distance
// here). A candidate the caller turns down (a face the ray skips) or that loses to the held hit is ignored, and so
// never held; any other becomes the held hit.
VEXA_DEVICE void weigh_closest_candidate(bool turned_down) {
    const float t = ray_tmax();
    const unsigned inst = instance_id(), prim = static_cast<unsigned>(primitive_index());
    const float held_t = bits_float(payload(2));
    const unsigned held_inst = payload(3);
    if (turned_down || t > held_t || (t == held_t && loses_tie(inst, prim, held_inst, payload(4)))) {
        ignore_intersection();
        return;
    }
    set_payload(2, float_bits(t));
    set_payload(3, inst);
    set_payload(4, prim);
}

}  // namespace vexa::optix::dev
