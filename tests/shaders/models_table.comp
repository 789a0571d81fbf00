#version 460
// Table entry point of the shader models: case i reads 16 words of input and writes 16 words of output;
// push constant `fn` picks the model. The C++ test evaluates the physics/ twins on the same table.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

#include "turbid_records.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(std430, set = 0, binding = 2) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 3) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(push_constant) uniform Push { uint fn; uint n; } pc;

#define VEXA_SPECTRAL(i) spectral[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#include "binning.glsl"
#include "camera.glsl"
#include "closest_hit_rule.glsl"
#include "faces_ahead.glsl"
#include "fixed_point.glsl"
#include "planck.glsl"
#include "ray_geometry.glsl"
#include "rng.glsl"
#include "sky_models.glsl"
#include "surface_models.glsl"
#include "turbid_optics.glsl"

uint base;
uint u(int i) { return inputs[base + uint(i)]; }
float f(int i) { return uintBitsToFloat(inputs[base + uint(i)]); }
int s(int i) { return int(inputs[base + uint(i)]); }
vec3 v3(int i) { return vec3(f(i), f(i + 1), f(i + 2)); }
void put(int i, float x) { outputs[base + uint(i)] = floatBitsToUint(x); }
void putu(int i, uint x) { outputs[base + uint(i)] = x; }
void put3(int i, vec3 x) { put(i, x.x); put(i + 1, x.y); put(i + 2, x.z); }

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= pc.n) return;
    base = 16u * c;
    for (int i = 0; i < 16; ++i) putu(i, 0u);
    if (pc.fn == 0u) {  // rng: stream(item, pass, salt) draws, mix64(item), seed(item, pass) first draw
        Pcg32 r = pcg32_stream(uvec2(u(0), u(1)), uvec2(u(2), u(3)), uvec2(u(4), u(5)));
        for (int i = 0; i < 8; ++i) putu(i, next_u32(r));
        const uvec2 m = mix64(uvec2(u(0), u(1)));
        putu(8, m.x);
        putu(9, m.y);
        Pcg32 q = pcg32_seed(uvec2(u(0), u(1)), uvec2(u(2), u(3)));
        putu(10, next_u32(q));
        put(11, next_float(q));
        put(12, next_float01(q));
    } else if (pc.fn == 1u) {  // camera: type, w, h, col, row, jx, jy, fov, ortho w, ortho h, projection
        SensorConfig sc;
        sc.type = s(0);
        sc.width = s(1);
        sc.height = s(2);
        for (int i = 0; i < 16; ++i) sc.camera_to_world[i] = spectral[i];
        sc.fov = f(7);
        sc.ortho_width = f(8);
        sc.ortho_height = f(9);
        sc.projection_type = s(10);
        vec3 o, d;
        const bool ok = generate_camera_ray(sc, s(3), s(4), f(5), f(6), o, d);
        putu(0, ok ? 1u : 0u);
        put3(1, o);
        put3(4, d);
    } else if (pc.fn == 2u) {  // skies: directional(offset, d, band), Hosek-Wilkie(offset, sun, d, band)
        put(0, directional_sky_radiance(s(0), v3(1), s(4)));
        put(1, hosek_wilkie_sky_radiance(s(5), v3(6), v3(1), s(4)));
    } else if (pc.fn == 3u) {  // bsdf: type, offset, band, nb, back, complement, wi, wo
        MaterialRecord m;
        m.type = s(0);
        m.offset = s(1);
        for (int i = 0; i < 8; ++i) m.scalar_params[i] = 0.0;
        put(0, evaluate_bsdf(m, s(2), v3(6), v3(9), s(3), s(4) != 0, s(5) != 0));
        const TangentFrame tf = make_tangent_frame(normalize(v3(6)));
        put3(1, to_local(tf, v3(9)));
        put3(4, to_world(tf, to_local(tf, v3(9))));
    } else if (pc.fn == 4u) {  // samplers: u0, u1, u2, wr, wt, leaf type, rng item
        float pdf;
        put3(0, sample_cosine_hemisphere(f(0), f(1), pdf));
        put(3, pdf);
        vec3 d;
        sample_diffuse_scatter_direction(f(3), f(4), f(0), f(1), f(2), d, pdf);
        put3(4, d);
        put(7, pdf);
        Pcg32 r = pcg32_seed(uvec2(u(6), 0u), uvec2(7u, 0u));
        put3(8, sample_leaf_normal(s(5), r));
        put3(11, sample_visible_leaf_normal(s(5), normalize(vec3(0.3, -0.2, 0.9)), r));
    } else if (pc.fn == 5u) {  // planck, binning, RPV
        put(0, planck_spectral_radiance(f(0), f(1)));
        putu(1, uint(uniform_bin_index(f(2), f(3), s(4))));
        put(2, evaluate_rpv(f(5), f(6), f(7), f(8), normalize(v3(9)), normalize(v3(12))));
    } else if (pc.fn == 6u) {  // turbid: medium, direction, hotspot path, observation
        const int k = s(0);
        const vec3 dir = normalize(v3(1));
        put(0, turbid_projection_g(k, dir));
        put(1, turbid_extinction(k, dir));
        const HotspotSourcePath path = HotspotSourcePath(f(4), f(5), false);
        put(2, compute_conditional_hotspot_transmittance(path, k, dir, normalize(v3(6)), f(9)));
        put(3, turbid_hotspot_correlation(f(4), f(5), f(9), f(10), f(11), f(12)));
        int ids[8] = int[8](0, 1, 0, 0, 0, 0, 0, 0);
        const TurbidFreePathSample fp = sample_turbid_free_path(2, ids, 2, dir, f(10), f(13));
        put(4, fp.distance);
        put(5, fp.sigma_total);
        putu(6, uint(fp.selected_slot));
    } else if (pc.fn == 7u) {  // fixed-point tally words of an amount; the photon transports' salts
        const uvec2 w = fixed_point_words(f(0));
        putu(0, w.x);
        putu(1, w.y);
        putu(2, kRngSaltForwardPhotons.x);
        putu(3, kRngSaltForwardPhotons.y);
        putu(4, kRngSaltFluxPhotons.x);
        putu(5, kRngSaltFluxPhotons.y);
    } else if (pc.fn == 8u) {  // scatter rule: type, thermal, weights, wr, wt, u0..u2, emissivity, in z, out z, params
        MaterialRecord m;
        m.type = s(0);
        m.offset = 0;
        for (int i = 0; i < 8; ++i) m.scalar_params[i] = 0.0;
        m.scalar_params[0] = f(11);
        m.scalar_params[1] = f(12);
        vec3 d;
        float pdf;
        sample_scatter_direction(m, s(1) != 0, s(2) != 0, f(3), f(4), f(5), f(6), f(7), d, pdf);
        put3(0, d);
        put(3, pdf);
        put(4, thermal_bsdf(f(8), f(9), f(10)));
    } else if (pc.fn == 11u) {  // shading normals: ns, ng, a direction, local z; frame normal, side kept, light cosine
        put3(0, scatter_normal(v3(0), v3(3), v3(6)));
        put3(3, keep_geometric_side(v3(6), v3(3), f(9)));
        put(6, light_cosine(v3(0), v3(3), v3(6)));
    } else if (pc.fn == 9u) {  // ray origins leaving a surface: p, its error bound, n, dir
        put3(0, spawn_ray_origin(v3(0), v3(3), v3(6), v3(9)));
    } else if (pc.fn == 10u) {  // hit points: corners a, b, c, barycentrics u, v, scale, translation
        const float k = f(11);
        const mat4x3 m = mat4x3(vec3(0.6 * k, 0.8 * k, 0.0), vec3(-0.8 * k, 0.6 * k, 0.0), vec3(0.0, 0.0, k), v3(12));
        const SurfacePoint sp = surface_point(v3(0), v3(3), v3(6), f(9), f(10), m);
        put3(0, sp.position);
        put3(3, sp.error);
        put3(6, triangle_point_error(v3(0), v3(3), v3(6)));
        put3(9, coordinate_error(v3(0)));
    } else if (pc.fn == 13u) {  // the tie rule: candidate instance, primitive; held instance, primitive
        putu(0, loses_tie(s(0), s(1), s(2), s(3)) ? 1u : 0u);
    } else if (pc.fn == 14u) {  // the tie window: corners a, b, c, scale, translation, distance, direction's x, y;
        // the other hit `scale` times the size, the slant from the corners' normal
        const float k = f(9);
        const mat4x3 m = mat4x3(vec3(0.6 * k, 0.8 * k, 0.0), vec3(-0.8 * k, 0.6 * k, 0.0), vec3(0.0, 0.0, k), v3(10));
        const float size = placed_triangle_size(v3(0), v3(3), v3(6), m);
        put(0, size);
        const vec3 d = vec3(f(14), f(15), -1.0);
        put(1, tie_window(size, k * size, tie_slant(d, cross(v3(3) - v3(0), v3(6) - v3(0))), d, f(13)));
        // the unit normal of the corners' normal scaled far below where its squares underflow, and the tie depth
        // (the other hit `scale` times the size)
        const vec3 ng = safe_normalize(cross(v3(3) - v3(0), v3(6) - v3(0)) * 1e-30);
        put3(2, ng);
        put(5, tie_depth(size, k * size, f(13), d, ng));
    } else if (pc.fn == 15u) {  // faces at a hit's point: 3 candidates (instances, primitives, distances), the
        // winner's index, the walk's face count, its last face the winner (1) or not, its reach, the origin's move
        // along d, a turned direction (1), the points' error; the record gathered, then two takes with a crossing
        const vec3 o0 = vec3(1.0, 2.0, 3.0), d = normalize(vec3(0.3, 0.2, -1.0));
        FacesAhead a;
        a.count = 0;
        SurfaceHit c[3];
        for (int i = 0; i < 3; ++i) {
            c[i].hit = true;
            c[i].is_back_face = false;
            c[i].instance_id = s(i);
            c[i].primitive_id = s(3 + i);
            c[i].t = f(6 + i);
            c[i].position = o0 + d * f(6 + i);
            c[i].position_error = vec3(f(15));
            c[i].normal = vec3(0.0, 0.0, 1.0);
            c[i].geometric_normal = vec3(0.0, 0.0, 1.0);
            c[i].material_id = 0;
            c[i].global_primitive_id = 0;
            gather_face_ahead(a, c[i]);
        }
        settle_faces_ahead(a, c[s(9)], o0, d);
        putu(0, uint(a.count + 1));
        for (int i = 0; i < 3; ++i) putu(1 + i, uint(i < a.count ? a.hits[i].instance_id + 1 : 0));
        FacesAtPoint w = no_faces();
        w.count = s(10);
        w.reach = f(12);
        for (int i = 0; i < w.count; ++i) {
            w.instance_ids[i] = s(11) != 0 ? c[s(9)].instance_id : 99;
            w.primitive_ids[i] = s(11) != 0 ? c[s(9)].primitive_id : 99;
        }
        const vec3 o = o0 + d * f(13);
        const vec3 dw = s(14) != 0 ? normalize(d + vec3(0.01, 0.0, 0.0)) : d;
        SurfaceHit h;
        const bool took = take_face_ahead(w, a, o, dw, h);
        putu(4, took ? 1u : 0u);
        putu(5, uint(took ? h.instance_id + 1 : 0));
        put(6, took ? h.t : 0.0);
        if (took && w.count < kMaxFacesAtPoint) {
            w.instance_ids[w.count] = h.instance_id;
            w.primitive_ids[w.count] = h.primitive_id;
            ++w.count;
        }
        const bool again = take_face_ahead(w, a, o, dw, h);
        putu(7, again ? 1u : 0u);
        putu(8, uint(again ? h.instance_id + 1 : 0));
        putu(9, uint(a.count + 1));
    } else if (pc.fn == 16u) {  // a walk's stretch in a crown: state, in (1), run length, reach; state, counted
        int state = s(0);
        const bool counted = stretch_step(state, s(1) != 0, f(2), f(3));
        putu(0, uint(state));
        putu(1, counted ? 1u : 0u);
    } else if (pc.fn == 17u) {  // where a walk crosses a face: hit point, its normal, distance, ray origin, direction
        SurfaceHit h;
        h.position = v3(0);
        h.geometric_normal = v3(3);
        h.t = f(6);
        put3(0, crossing_point(h, v3(7), v3(10)));
    } else if (pc.fn == 18u) {  // a surface met again at a point: face count, instances, bits of the back faces
        FacesAtPoint fp = no_faces();
        fp.count = s(0);
        for (int i = 0; i < fp.count; ++i) fp.instance_ids[i] = s(1 + i);
        fp.back_faces = s(9);
        putu(0, last_face_met_again(fp) ? 1u : 0u);
    } else if (pc.fn == 19u) {  // a point the user gave, in the user's coordinates and in the traced frame
        put3(0, given_point_error(v3(0), v3(3)));
    } else if (pc.fn == 12u) {  // points on placed rows: corners a, b, c, barycentrics u, v, placement error
        const SurfacePoint sp = row_surface_point(v3(0), v3(3), v3(6), v3(11), f(9), f(10));
        put3(0, sp.position);
        put3(3, sp.error);
        put3(6, triangle_sample_point(v3(0), v3(3), v3(6), triangle_point_error(v3(0), v3(3), v3(6)) + v3(11), f(9),
                                      f(10)));
    }
}
