#version 460
// Table entry point of the microwave models: case i reads 16 words of input and writes 16 words of output;
// push constant `fn` picks the model. The C++ test evaluates the physics/ twins on the same table.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(std430, set = 0, binding = 2) readonly buffer Soils { float soils[]; };
layout(push_constant) uniform Push { uint fn; uint n; } pc;

#include "microwave_trunk.glsl"

uint base;
float f(int i) { return uintBitsToFloat(inputs[base + uint(i)]); }
int s(int i) { return int(inputs[base + uint(i)]); }
vec3 v3(int i) { return vec3(f(i), f(i + 1), f(i + 2)); }
void put(int i, float x) { outputs[base + uint(i)] = floatBitsToUint(x); }
void puti(int i, int x) { outputs[base + uint(i)] = uint(x); }
void put2(int i, vec2 x) { put(i, x.x); put(i + 1, x.y); }

void soil_vector(int k, out float p[kSoilParameterCount]) {
    for (int i = 0; i < kSoilParameterCount; ++i) p[i] = soils[kSoilParameterCount * k + i];
}

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= pc.n) return;
    base = 16u * c;
    for (int i = 0; i < 16; ++i) outputs[base + uint(i)] = 0u;
    if (pc.fn == 0u) {  // permittivities and Fresnel: frequency, sand, clay, moisture, temperature, bulk, c, model
        put2(0, soil_permittivity_mironov(f(0), f(2), f(3)));
        put2(2, soil_permittivity_dobson(f(0), f(1), f(2), f(3), f(4), f(5)));
        put2(4, soil_permittivity_hallikainen(f(0), f(1), f(2), f(3)));
        put2(6, wood_permittivity(f(0), f(3), f(4), 0.5));
        const FresnelPair r = fresnel_reflectivity(f(6), cconj(soil_permittivity_mironov(f(0), f(2), f(3))));
        put(8, r.r_h);
        put(9, r.r_v);
        put(10, effective_soil_temperature(f(4), f(4) - 10.0, f(3), 0.3, 0.3));
        const vec4 t = trunk_emission_row(wood_permittivity(f(0), f(3), f(4), 0.5), f(4), f(6));
        put(11, t.x);
        put(12, t.y);
        put(13, t.z);
        put(14, t.w);
    } else if (pc.fn == 1u) {  // soil rows: soil index, frequency, u
        float p[kSoilParameterCount];
        soil_vector(s(0), p);
        const SoilBackscatter b = oh_soil_backscatter(p, f(1), f(2));
        put(0, b.hh);
        put(1, b.hv);
        put(2, b.vh);
        put(3, b.vv);
        const vec4 e = soil_emission_row(p, f(1), f(2));
        put(4, e.x);
        put(5, e.y);
        put(6, e.z);
        put(7, e.w);
        const FresnelPair a = soil_smooth_reflectivity(p, f(1), f(2), true);
        const FresnelPair d = soil_smooth_reflectivity(p, f(1), f(2), false);
        put(8, a.r_h);
        put(9, a.r_v);
        put(10, d.r_h);
        put(11, d.r_v);
        const vec2 g = double_bounce_ground_factor(p, f(1), f(2));
        put(12, g.x);
        put(13, g.y);
        puti(14, soil_dielectric_model(p));
    } else if (pc.fn == 2u) {  // real Bessel: x, orders o, q -> J_o..J_(o+7), Y_q..Y_(q+3) as (mantissa, exponent)
        float j[kBesselOrders];
        float y[kBesselOrders];
        int e[kBesselOrders];
        bessel_j_series(f(0), j);
        bessel_y_series(f(0), y, e);
        const int o = s(1);
        for (int i = 0; i < 8; ++i) put(i, j[o + i]);
        const int q = s(2);
        for (int i = 0; i < 4; ++i) {
            put(8 + 2 * i, y[q + i]);
            puti(9 + 2 * i, e[q + i]);
        }
    } else if (pc.fn == 3u) {  // complex Bessel up to a common factor: z, first order o -> J_o..J_(o+7)
        vec2 j[kBesselOrders];
        bessel_j_series_complex_rescaled(vec2(f(0), f(1)), j);
        const int o = s(2);
        for (int i = 0; i < 8; ++i) put2(2 * i, j[o + i]);
    } else if (pc.fn == 4u) {  // cylinder series: frequency, radius, eps, psi, phi, orders
        const CylinderSeries t = infinite_cylinder_series(f(0), f(1), vec2(f(2), f(3)), f(4), f(5), s(6));
        put2(0, t.t1);
        put2(2, t.t2);
        put2(4, t.t3);
    } else if (pc.fn == 5u) {  // double bounce: soil index, frequency, radius, length, moisture, temperature,
                               // axis, to_trunk, to_ground (ground normal +z)
        float p[kSoilParameterCount];
        soil_vector(s(0), p);
        const vec2 b = trunk_ground_double_bounce(p, f(1), f(2), f(3), f(4), f(5), v3(6), v3(9), v3(12),
                                                  vec3(0.0, 0.0, 1.0));
        put2(0, b);
        const vec2 t = trunk_double_bounce_factor(f(1), f(2), f(3), f(4), f(5), v3(6), v3(9), v3(12), vec3(0.0, 0.0, 1.0));
        put2(2, t);
    }
}
