#version 460
// SIF finalisation of every element: its fluorescence yield (given per element, or its material's, 0 without
// a material) and its absorbed top and bottom spectra in the selected bands. One invocation per element over
// a two-dimensional grid of work groups.
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer AbsorbedTop { float absorbed_top[]; };
layout(std430, set = 0, binding = 1) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(std430, set = 0, binding = 2) readonly buffer MaterialIds { int material_ids[]; };
layout(std430, set = 0, binding = 3) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(std430, set = 0, binding = 4) readonly buffer Selected { int selected_bands[]; };
layout(std430, set = 0, binding = 5) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(std430, set = 0, binding = 6) writeonly buffer OutPhiF { float out_phi_f[]; };
layout(std430, set = 0, binding = 7) writeonly buffer OutTop { float out_top[]; };
layout(std430, set = 0, binding = 8) writeonly buffer OutBottom { float out_bottom[]; };

layout(push_constant) uniform Push {
    int n;
    int n_bands;
    int n_selected;
    uint per_element;
} pc;

void main() {
    const uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    if (pc.n <= 0 || i >= uint(pc.n)) return;
    if (pc.per_element != 0u) {
        out_phi_f[i] = element_phi_f[i];
    } else {
        const int m = material_ids[i];
        out_phi_f[i] = m >= 0 ? material_phi_f[max(m, 0)] : 0.0;
    }
    const uint row = i * uint(pc.n_bands), out_row = i * uint(pc.n_selected);
    for (int k = 0; k < pc.n_selected; ++k) {
        const uint b = uint(selected_bands[k]);
        out_top[out_row + uint(k)] = absorbed_top[row + b];
        out_bottom[out_row + uint(k)] = absorbed_bottom[row + b];
    }
}
