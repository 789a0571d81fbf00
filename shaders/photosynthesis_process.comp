#version 460
// Static photosynthesis of every element: absorbed PAR from its spectra, a sunlit and a shaded leaf at
// their prescribed temperatures with the parameters of the element's material. One invocation per element;
// large element counts run over a two-dimensional grid of work groups.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer AbsorbedTop { float absorbed_top[]; };
layout(std430, set = 0, binding = 1) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(std430, set = 0, binding = 2) readonly buffer AbsorbedDirect { float absorbed_direct[]; };
layout(std430, set = 0, binding = 3) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 4) readonly buffer SunlitFraction { float sunlit_fraction[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialIds { int material_ids[]; };
layout(std430, set = 0, binding = 6) readonly buffer MaterialActive { uint material_active[]; };
layout(std430, set = 0, binding = 7) readonly buffer MaterialFluorescent { uint material_fluorescent[]; };
layout(std430, set = 0, binding = 8) readonly buffer TemperatureSunlit { float element_temperature[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, set = 0, binding = 10) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Rd25 { float rd25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 13) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 14) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, set = 0, binding = 15) writeonly buffer OutTemperature { float out_temperature[]; };
layout(std430, set = 0, binding = 16) writeonly buffer OutAn { float out_an[]; };
layout(std430, set = 0, binding = 17) writeonly buffer OutGs { float out_gs[]; };
layout(std430, set = 0, binding = 18) writeonly buffer OutPhiF { float out_phi_f[]; };
layout(std430, set = 0, binding = 19) writeonly buffer OutApar { float out_apar[]; };
layout(std430, set = 0, binding = 20) writeonly buffer OutActive { uint out_active[]; };
layout(std430, set = 0, binding = 21) writeonly buffer OutConverged { uint out_converged[]; };
layout(std430, set = 0, binding = 22) writeonly buffer OutTemperatureSunlit { float out_temperature_sunlit[]; };
layout(std430, set = 0, binding = 23) writeonly buffer OutTemperatureShaded { float out_temperature_shaded[]; };
layout(std430, set = 0, binding = 24) writeonly buffer OutSunlitFraction { float out_sunlit_fraction[]; };
layout(std430, set = 0, binding = 25) writeonly buffer OutAparSunlit { float out_apar_sunlit[]; };
layout(std430, set = 0, binding = 26) writeonly buffer OutAparShaded { float out_apar_shaded[]; };
layout(std430, set = 0, binding = 27) writeonly buffer OutAnSunlit { float out_an_sunlit[]; };
layout(std430, set = 0, binding = 28) writeonly buffer OutAnShaded { float out_an_shaded[]; };
layout(std430, set = 0, binding = 29) readonly buffer TemperatureShaded { float element_temperature_shaded[]; };

layout(push_constant) uniform Push {
    int n;
    int n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
} pc;

uint row;
#define VEXA_LEAF_TOP(k) absorbed_top[row + uint(k)]
#define VEXA_LEAF_BOTTOM(k) absorbed_bottom[row + uint(k)]
#define VEXA_LEAF_DIRECT(k) absorbed_direct[row + uint(k)]
#define VEXA_LEAF_WAVELENGTH(k) wavelengths[k]
#include "leaf_models.glsl"

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.n <= 0 || i >= uint(pc.n)) return;
    row = i * uint(pc.n_bands);
    const int m = material_ids[i];
    const bool is_active = m >= 0 && material_active[m] != 0u;
    const bool fluorescent = is_active && material_fluorescent[m] != 0u;
    const int mi = max(m, 0);  // material rows are read at a valid index only
    const TwoLeafPhotosynthesisOutput o = solve_two_leaf_photosynthesis(
        pc.n_bands, sunlit_fraction[i], element_temperature[i], element_temperature_shaded[i], is_active, fluorescent,
        is_active ? vcmax25[mi] : 0.0, is_active ? jmax25[mi] : 0.0, is_active ? rd25[mi] : 0.0,
        is_active ? ball_berry_slope[mi] : 0.0, is_active ? ball_berry_intercept[mi] : 0.0, is_active ? quantum_yield[mi] : 0.0,
        pc.co2, pc.relative_humidity, pc.max_iterations, pc.tolerance);
    out_temperature[i] = o.temperature;
    out_an[i] = o.an;
    out_gs[i] = o.gs;
    out_phi_f[i] = o.phi_f;
    out_apar[i] = o.apar;
    out_active[i] = o.active_word;
    out_converged[i] = o.converged;
    out_temperature_sunlit[i] = o.temperature_sunlit;
    out_temperature_shaded[i] = o.temperature_shaded;
    out_sunlit_fraction[i] = o.sunlit_fraction;
    out_apar_sunlit[i] = o.apar_sunlit;
    out_apar_shaded[i] = o.apar_shaded;
    out_an_sunlit[i] = o.an_sunlit;
    out_an_shaded[i] = o.an_shaded;
}
