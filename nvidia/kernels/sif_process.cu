// SIF process finalisation: each element's fluorescence yield (element value, else its material's, else 0)
// and its absorbed spectra restricted to the selected bands.
#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/process_records.hpp"

namespace vexa::optix {

namespace {

VEXA_DEVICE void finalize_sif_process_item(const SifProcessKernelParams& p, uint32_t e) {
    float phi = 0.0f;
    if (p.has_element_phi_f) {
        phi = p.element_phi_f[e];
    } else {
        const int32_t m = p.material_ids[e];
        if (m >= 0) phi = p.material_phi_f[m];
    }
    p.phi_f[e] = phi;
    const uint64_t in_row = static_cast<uint64_t>(e) * static_cast<uint64_t>(p.n_bands);
    const uint64_t out_row = static_cast<uint64_t>(e) * static_cast<uint64_t>(p.n_selected);
    for (int32_t s = 0; s < p.n_selected; ++s) {
        const int32_t band = p.selected_band_indices[s];
        p.selected_top[out_row + s] = p.absorbed_top[in_row + band];
        p.selected_bottom[out_row + s] = p.absorbed_bottom[in_row + band];
    }
}

}  // namespace

VEXA_KERNEL(finalize_sif_process_kernel, SifProcessKernelParams, finalize_sif_process_item)

}  // namespace vexa::optix
