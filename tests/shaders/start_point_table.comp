#version 460
// Table entry point of the start-point weighing (shaders/common/media_crossings.glsl): case i reads the media its
// start names (word 0: their count, words 1-4: two pairs a word, medium | instance << 8 in each half; the distance
// of slot s is (s + 1) / 4) and the faces met at the start point (word 5: their count, words 6-8: four faces a
// word, a byte each: medium in bits 0-1, instance in bits 2-4, met from the back in bit 5, the medium's orientation
// -1 in bit 6), crosses them in order with cross_medium_face_at_start until one returns false, and writes
// the crossings that returned true (word 0), the set's count (1), its slots (2-9: medium | instance << 8 |
// distance * 4 << 16), the faces recorded at the point (10: count, 11: back faces, 12-13: medium + 1, a byte
// each), and the weighing's own pairs (14: count, 15: per pair its exits less entries + 8, four bits each). The
// C++ test evaluates scene/turbid_optics.hpp on the same table.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(push_constant) uniform Push { uint fn; uint n; } pc;

#include "media_crossings.glsl"

// Face `i` of the case, met at t = 0 at the start point (1, 1, 1).
SurfaceHit face_at_start(uint code, int i) {
    SurfaceHit h;
    h.hit = true;
    h.is_back_face = (code & 32u) != 0u;
    h.t = 0.0;
    h.position = vec3(1.0);
    h.position_error = vec3(1e-7);
    h.normal = vec3(0.0, 0.0, h.is_back_face ? 1.0 : -1.0);
    h.geometric_normal = h.normal;
    h.material_id = -1;
    h.primitive_id = i;
    h.global_primitive_id = i;
    h.instance_id = int((code >> 2) & 7u);
    return h;
}

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= pc.n) return;
    const uint base = 16u * c;
    for (int i = 0; i < 16; ++i) outputs[base + uint(i)] = 0u;
    ActiveMediaSet named = empty_media_set();
    const int n_named = int(inputs[base]);
    for (int s = 0; s < n_named; ++s) {
        const uint pair = (inputs[base + 1u + uint(s / 2)] >> (16 * (s % 2))) & 0xffffu;
        append_active_medium(named, int(pair & 0xffu), int(pair >> 8));
        named.distances[s] = float(s + 1) * 0.25;
    }
    ActiveMediaSet set = named;
    StartPoint sp = start_point(named);
    FacesAtPoint f = no_faces();
    const vec3 d = vec3(0.0, 0.0, 1.0);
    vec3 origin = vec3(1.0);
    const int n_faces = int(inputs[base + 5u]);
    uint crossed = 0u;
    for (int i = 0; i < n_faces; ++i) {
        const uint code = (inputs[base + 6u + uint(i / 4)] >> (8 * (i % 4))) & 0xffu;
        if (!cross_medium_face_at_start(f, set, sp, face_at_start(code, i), int(code & 3u),
                                        (code & 64u) != 0u ? -1 : 1, d, origin))
            break;
        ++crossed;
    }
    outputs[base] = crossed;
    outputs[base + 1u] = uint(set.count);
    for (int s = 0; s < set.count; ++s)
        outputs[base + 2u + uint(s)] =
            uint(set.medium_ids[s]) | uint(set.instance_ids[s]) << 8 | uint(set.distances[s] * 4.0) << 16;
    outputs[base + 10u] = uint(f.count);
    outputs[base + 11u] = uint(f.back_faces);
    for (int i = 0; i < f.count; ++i)
        outputs[base + 12u] |= uint(f.medium_ids[i] + 1) << (2 * i);
    outputs[base + 14u] = uint(sp.net.count);
    for (int j = 0; j < sp.net.count; ++j) outputs[base + 15u] |= uint(int(sp.net.distances[j]) + 8) << (4 * j);
}
