#version 460
// Table entry point of the leaf models: case i reads 16 input words (binding 0) and 16 words of a second
// block (binding 2: the microclimate, or four bands of spectra), and writes 16 words; push constant `fn`
// picks the model. The C++ test evaluates physics/leaf_models.hpp (and the SIF orientation bin of
// physics/binning.hpp) on the same table.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(std430, set = 0, binding = 2) readonly buffer Second { float second[]; };
layout(push_constant) uniform Push { uint fn; uint n; } pc;

uint base;
#define VEXA_LEAF_TOP(k) second[base + uint(k)]
#define VEXA_LEAF_BOTTOM(k) second[base + 4u + uint(k)]
#define VEXA_LEAF_DIRECT(k) second[base + 8u + uint(k)]
#define VEXA_LEAF_WAVELENGTH(k) second[base + 12u + uint(k)]
#include "leaf_models.glsl"
#include "binning.glsl"

float f(int i) { return uintBitsToFloat(inputs[base + uint(i)]); }
int s(int i) { return int(inputs[base + uint(i)]); }
float g(int i) { return second[base + uint(i)]; }
void put(int i, float x) { outputs[base + uint(i)] = floatBitsToUint(x); }
void putu(int i, uint x) { outputs[base + uint(i)] = x; }

LeafPhotosynthesisInput leaf_input() {
    LeafPhotosynthesisInput p;
    p.apar = f(0);
    p.temperature = f(1);
    p.co2 = f(2);
    p.relative_humidity = f(3);
    p.vcmax25 = f(4);
    p.jmax25 = f(5);
    p.rd25 = f(6);
    p.ball_berry_slope = f(7);
    p.ball_berry_intercept = f(8);
    p.quantum_yield = f(9);
    p.max_iterations = s(10);
    p.tolerance = f(11);
    return p;
}

LeafMicroclimate climate() {
    LeafMicroclimate m;
    m.absorbed_shortwave = g(0);
    m.absorbed_longwave = g(1);
    m.air_temperature = g(2);
    m.vapor_pressure = g(3);
    m.pressure = g(4);
    m.wind = g(5);
    m.emissivity = g(6);
    m.sidedness = g(7);
    m.leaf_width = g(8);
    m.stomata_sides = g(9);
    return m;
}

void put_state(CoupledLeafState c) {
    put(0, c.an);
    put(1, c.gs);
    put(2, c.ci);
    put(3, c.phi_f);
    putu(4, uint(c.converged));
    put(5, c.temperature);
    put(6, c.net_radiation);
    put(7, c.sensible_heat);
    put(8, c.latent_heat);
}

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= pc.n) return;
    base = 16u * c;
    for (int i = 0; i < 16; ++i) putu(i, 0u);
    if (pc.fn == 0u) {
        const LeafPhotosynthesisOutput o = solve_leaf_photosynthesis(leaf_input());
        put(0, o.an);
        put(1, o.gs);
        put(2, o.ci);
        put(3, o.phi_f);
        putu(4, o.converged ? 1u : 0u);
    } else if (pc.fn == 1u) {
        LeafEnergyBalanceInput e;
        e.temperature = f(0);
        e.absorbed_shortwave = f(1);
        e.absorbed_longwave = f(2);
        e.air_temperature = f(3);
        e.vapor_pressure = f(4);
        e.emissivity = f(5);
        e.sidedness = f(6);
        e.sensible_coefficient = f(7);
        e.latent_coefficient = f(8);
        e.ground_heat = f(9);
        e.max_iterations = s(10);
        e.tolerance = f(11);
        const LeafEnergyBalanceOutput o = solve_leaf_energy_balance(e);
        put(0, o.temperature);
        put(1, o.net_radiation);
        put(2, o.sensible_heat);
        put(3, o.latent_heat);
        put(4, o.emitted_longwave);
        putu(5, o.converged ? 1u : 0u);
    } else if (pc.fn == 2u) {
        put_state(evaluate_coupled_leaf(leaf_input(), climate()));
    } else if (pc.fn == 3u) {
        put_state(solve_coupled_leaf(leaf_input(), climate()));
    } else if (pc.fn == 4u) {  // fs, t sunlit, t shaded, active, fluorescent, 6 parameters, co2, rh, iterations, tol, bands
        const TwoLeafPhotosynthesisOutput o = solve_two_leaf_photosynthesis(
            s(15), f(0), f(1), f(2), s(3) != 0, s(4) != 0, f(5), f(6), f(7), f(8), f(9), f(10), f(11), f(12), s(13),
            f(14));
        put(0, o.temperature);
        put(1, o.an);
        put(2, o.gs);
        put(3, o.phi_f);
        put(4, o.apar);
        put(5, o.temperature_sunlit);
        put(6, o.temperature_shaded);
        put(7, o.sunlit_fraction);
        put(8, o.apar_sunlit);
        put(9, o.apar_shaded);
        put(10, o.an_sunlit);
        put(11, o.an_shaded);
        putu(12, o.active_word);
        putu(13, o.converged);
    } else if (pc.fn == 5u) {  // SIF orientation bin: normal, theta bins, phi bins
        putu(0, uint(sif_orientation_bin(vec3(f(0), f(1), f(2)), s(3), s(4))));
    } else if (pc.fn == 6u) {  // shaded part: total, sunlit, terms
        put(0, shaded_part(f(0), f(1), s(2)));
    }
}
