// SIF source assembly: per-sample sources binned into per-instance spatial cells, orientation bins and their
// joint bins (atomic sums and counts), then each field finalised as the mean of its samples, with empty cells
// and bins taking the instance mean and empty joint bins the marginal estimate.
#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/process_records.hpp"
#include "physics/binning.hpp"

namespace vexa::optix {

namespace {

using dev::atomic_add;

VEXA_DEVICE void accumulate_sif_source_item(const SifAssemblyKernelParams& p, uint32_t s) {
    const DeviceSifAssemblyRequest& r = p.request;
    const int32_t inst = r.instance_ids[s];
    const int32_t* dims = r.grid_dims + 3 * static_cast<int64_t>(inst);
    const float* b0 = r.bounds_min + 3 * static_cast<int64_t>(inst);
    const float* b1 = r.bounds_max + 3 * static_cast<int64_t>(inst);
    const float* x = r.positions + 3 * static_cast<uint64_t>(s);
    const int32_t ix = uniform_bin_index(x[0] - b0[0], b1[0] - b0[0], dims[0]);
    const int32_t iy = uniform_bin_index(x[1] - b0[1], b1[1] - b0[1], dims[1]);
    const int32_t iz = uniform_bin_index(x[2] - b0[2], b1[2] - b0[2], dims[2]);
    if (ix < 0 || iy < 0 || iz < 0) return;
    const int64_t cell = (static_cast<int64_t>(iz) * dims[1] + iy) * dims[0] + ix;
    if (cell >= static_cast<int64_t>(dims[0]) * dims[1] * dims[2]) return;
    const float* nrm = r.normals + 3 * static_cast<uint64_t>(s);
    const int32_t orient = sif_orientation_bin(nrm[0], nrm[1], nrm[2], r.theta_bins, r.phi_bins);
    if (orient < 0) return;

    const int64_t nb = r.n_bands, stride = r.cell_stride, bins = r.n_orientations;
    const int64_t spatial = static_cast<int64_t>(inst) * stride + cell;
    const int64_t oriented = static_cast<int64_t>(inst) * bins + orient;
    const int64_t joint = spatial * bins + orient;
    atomic_add(p.spatial_counts + spatial, 1u);
    atomic_add(p.orientation_counts + oriented, 1u);
    atomic_add(p.joint_counts + joint, 1u);
    atomic_add(p.instance_counts + inst, 1u);
    for (int64_t b = 0; b < nb; ++b) {
        const float v = r.source_band_major[b * r.n_samples + s];
        const float d = r.direct_source_band_major[b * r.n_samples + s];
        atomic_add(p.spatial + spatial * nb + b, v);
        atomic_add(p.orientation + oriented * nb + b, v);
        atomic_add(p.joint + joint * nb + b, v);
        atomic_add(p.direct_joint + joint * nb + b, d);
        atomic_add(p.instance_sum + inst * nb + b, v);
        atomic_add(p.instance_direct_sum + inst * nb + b, d);
    }
}

// Mean of the instance's accepted samples in one band (0 without samples).
VEXA_DEVICE float instance_mean(const float* sums, const uint32_t* counts, int64_t inst, int64_t nb, int64_t band) {
    const uint32_t c = counts[inst];
    return c ? sums[inst * nb + band] / static_cast<float>(c) : 0.0f;
}

// A marginal field: the mean of its cell or bin, else the instance mean.
VEXA_DEVICE void finalize_marginal(const SifAssemblyKernelParams& p, float* field, const uint32_t* counts,
                                   int64_t per_instance, uint32_t k) {
    const int64_t nb = p.request.n_bands;
    const int64_t j = k / nb, band = k % nb, inst = j / per_instance;
    const uint32_t c = counts[j];
    field[k] = c ? field[k] / static_cast<float>(c) : instance_mean(p.instance_sum, p.instance_counts, inst, nb, band);
}

VEXA_DEVICE void finalize_sif_spatial_item(const SifAssemblyKernelParams& p, uint32_t k) {
    finalize_marginal(p, p.spatial, p.spatial_counts, p.request.cell_stride, k);
}

VEXA_DEVICE void finalize_sif_orientation_item(const SifAssemblyKernelParams& p, uint32_t k) {
    finalize_marginal(p, p.orientation, p.orientation_counts, p.request.n_orientations, k);
}

VEXA_DEVICE void finalize_sif_joint_item(const SifAssemblyKernelParams& p, uint32_t k) {
    const int64_t nb = p.request.n_bands, bins = p.request.n_orientations, stride = p.request.cell_stride;
    const int64_t band = k % nb, j = k / nb, orient = j % bins, c = j / bins, cell = c % stride, inst = c / stride;
    const uint32_t count = p.joint_counts[j];
    if (count) {
        p.joint[k] = p.joint[k] / static_cast<float>(count);
        p.direct_joint[k] = p.direct_joint[k] / static_cast<float>(count);
        return;
    }
    const float m = instance_mean(p.instance_sum, p.instance_counts, inst, nb, band);
    const float estimate = p.spatial[(inst * stride + cell) * nb + band] + p.orientation[(inst * bins + orient) * nb + band] - m;
    p.joint[k] = estimate > 0.0f ? estimate : 0.0f;
    p.direct_joint[k] = instance_mean(p.instance_direct_sum, p.instance_counts, inst, nb, band);
}

}  // namespace

VEXA_KERNEL(accumulate_sif_source, SifAssemblyKernelParams, accumulate_sif_source_item)
VEXA_KERNEL(finalize_sif_spatial, SifAssemblyKernelParams, finalize_sif_spatial_item)
VEXA_KERNEL(finalize_sif_orientation, SifAssemblyKernelParams, finalize_sif_orientation_item)
VEXA_KERNEL(finalize_sif_joint, SifAssemblyKernelParams, finalize_sif_joint_item)

}  // namespace vexa::optix
