// Static physiology of a resident Turbid state: photosynthesis of the sunlit and the shaded leaf of every sample
// from its radiation-stage values, through the same leaf solve as the CPU lane.
#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/turbid_process_records.hpp"
#include "turbid/turbid_physiology_sample.hpp"

namespace vexa::optix {

namespace {

using namespace dev;

VEXA_DEVICE void assemble_turbid_static_physiology_item(const DeviceStaticPhysiologyRequest& r, uint32_t i) {
    const uint32_t o = turbid_sample_owner(r.offsets, r.groups, i);
    const StaticPhysiologyOwnerParameters& w = r.owners[o];
    const uint64_t n = r.n;
    const float* in = r.radiation_values;
    float* out = r.values;
    out[i] = in[i];
    out[kTurbidWeightArray * n + i] = in[kTurbidWeightArray * n + i];
    uint32_t word = 0;
    for (int side = 0; side < 2; ++side) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint64_t a = turbid_field_array(c, side) * n + i;
            out[a] = in[a];
        }
        const float T = side == 0 ? w.temperature_sunlit : w.temperature_shaded;
        out[turbid_field_array(6, side) * n + i] = T;
        if (!w.active) {
            word |= 1u << side;
            continue;
        }
        const physiology::LeafPhotosynthesisOutput leaf = turbid::solve_turbid_leaf_photosynthesis(
            w, in[turbid_field_array(3, side) * n + i], T, r.co2[o], r.humidity[o], r.max_iterations, r.tolerance);
        out[turbid_field_array(7, side) * n + i] = leaf.an;
        out[turbid_field_array(8, side) * n + i] = leaf.gs;
        out[turbid_field_array(9, side) * n + i] = leaf.ci;
        out[turbid_field_array(10, side) * n + i] = leaf.phi_f;
        if (leaf.converged) word |= 1u << side;
    }
    r.convergence[i] = word;
}

}  // namespace

VEXA_KERNEL(assemble_turbid_static_physiology, DeviceStaticPhysiologyRequest, assemble_turbid_static_physiology_item)

}  // namespace vexa::optix
