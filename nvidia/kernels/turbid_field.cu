// Turbid field kernels: samples keyed by (deepest cell, orientation bin), bins reduced from the sorted keys and
// rolled up the octree, the thermal or fluorescence observation spectra reduced and rolled up the same way, and the
// point lookup. Cells are the host octree in pre-order per owner (children in octant order), so an owner's cells
// are sorted by their path aligned to the deepest level: deepest cells are found by binary search and a cell's
// children lie in the run of deeper cells that follows it.
#include <cstdint>

#include "nvidia/kernels/kernel_api.hpp"
#include "nvidia/kernels/turbid_field_records.hpp"
#include "nvidia/kernels/turbid_field_search.hpp"
#include "turbid/turbid_field_octree.hpp"
#include "turbid/turbid_planck.hpp"

#if defined(__CUDACC__)
#include <cub/agent/agent_radix_sort_downsweep.cuh>
#include <cub/agent/agent_radix_sort_upsweep.cuh>
#include <cub/agent/agent_scan.cuh>
#include <cub/grid/grid_even_share.cuh>
#endif

namespace vexa::optix::dev {

VEXA_DEVICE uint32_t first_key_at_least(const uint32_t* keys, uint32_t n, uint32_t k) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < k) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

VEXA_DEVICE const float* sample_position(const unsigned char* samples, uint32_t s) {
    return reinterpret_cast<const float*>(samples + 96ull * s + 8);
}

VEXA_DEVICE void field_keys_item(const FieldKeysParams& p, uint32_t s) {
    // Owner: the last whose first sample is at or before s.
    uint32_t lo = 0, hi = p.n_owners;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (p.offsets[mid] <= s) lo = mid + 1;
        else hi = mid;
    }
    const uint32_t o = lo == 0 ? 0 : lo - 1;
    const float* pos = sample_position(p.samples, s);
    const float* nrm = pos + 3;
    p.values[s] = s;
    const int32_t bin = turbid::turbid_field_orientation_bin_hd(nrm);
    if (bin < 0 || o >= p.n_owners || p.n_cells == 0) {
        p.keys[s] = kFieldNoKey;
        return;
    }
    const uint32_t code = static_cast<uint32_t>(
        turbid::turbid_field_morton_code(pos, field_bounds_of(p.bounds[o]), turbid::kTurbidFieldMaxDepth));
    p.keys[s] = deepest_cell(p.cells, p.n_cells, o, code) * turbid::kTurbidFieldBins + static_cast<uint32_t>(bin);
}

// A bin from its weighted sums: weight W, sums of w*a, w*b, w*c, w*a^2, and the sample count.
VEXA_DEVICE DeviceTurbidFieldBin field_bin(double W, double A, double B, double C, double A2, uint32_t count) {
    DeviceTurbidFieldBin o{};
    o.weight = static_cast<float>(W);
    o.count = count;
    if (W > 0.0) {
        const double ma = A / W, ma2 = A2 / W, var = ma2 - ma * ma;
        o.mean_a = static_cast<float>(ma);
        o.mean_b = static_cast<float>(B / W);
        o.mean_c = static_cast<float>(C / W);
        o.mean_a2 = static_cast<float>(ma2);
        o.var_a = static_cast<float>(var > 0.0 ? var : 0.0);
    }
    return o;
}

VEXA_DEVICE void reduce_field_bins_item(const ReduceFieldBinsParams& p, uint32_t k) {
    if (k >= p.n_bins) return;
    const uint64_t n = p.n_samples;
    double W = 0.0, A = 0.0, B = 0.0, C = 0.0, A2 = 0.0;
    uint32_t count = 0;
    for (uint32_t i = first_key_at_least(p.keys, p.n_samples, k); i < p.n_samples && p.keys[i] == k; ++i) {
        const uint64_t s = p.indices[i];
        const double w = p.state[29 * n + s], f = p.state[s];
        const double sa = p.state[(1 + p.a) * n + s], ha = p.state[(15 + p.a) * n + s];
        const double vb = f * p.state[(1 + p.b) * n + s] + (1.0 - f) * p.state[(15 + p.b) * n + s];
        const double vc = f * p.state[(1 + p.c) * n + s] + (1.0 - f) * p.state[(15 + p.c) * n + s];
        W += w;
        A += w * (f * sa + (1.0 - f) * ha);
        B += w * vb;
        C += w * vc;
        A2 += w * (f * sa * sa + (1.0 - f) * ha * ha);
        ++count;
    }
    p.bins[k] = field_bin(W, A, B, C, A2, count);
}

VEXA_DEVICE void rollup_field_bins_item(const RollupFieldBinsParams& p, uint32_t t) {
    const uint32_t c = t / turbid::kTurbidFieldBins, b = t % turbid::kTurbidFieldBins;
    if (c >= p.n_cells || p.cells[c].depth != p.depth) return;
    double W = 0.0, A = 0.0, B = 0.0, C = 0.0, A2 = 0.0;
    uint32_t count = 0;
    bool children = false;
    for (uint32_t j = c + 1; j < p.n_cells && p.cells[j].owner == p.cells[c].owner && p.cells[j].depth > p.depth; ++j) {
        if (p.cells[j].parent != c) continue;
        children = true;
        const DeviceTurbidFieldBin& x = p.bins[static_cast<uint64_t>(j) * turbid::kTurbidFieldBins + b];
        const double w = x.weight;
        W += w;
        A += w * x.mean_a;
        B += w * x.mean_b;
        C += w * x.mean_c;
        A2 += w * x.mean_a2;
        count += x.count;
    }
    if (!children) return;
    p.bins[static_cast<uint64_t>(c) * turbid::kTurbidFieldBins + b] = field_bin(W, A, B, C, A2, count);
}

VEXA_DEVICE void reduce_observation_spectra_item(const ReduceObservationParams& p, uint32_t k) {
    const uint32_t nw = p.n_wavelengths;
    if (nw == 0 || k >= p.n_bins * nw) return;
    const uint32_t bin = k / nw, w = k % nw;
    const uint64_t n = p.n_samples, ne = p.n_excitation;
    double W = 0.0, F = 0.0, G = 0.0;
    for (uint32_t i = first_key_at_least(p.keys, p.n_samples, bin); i < p.n_samples && p.keys[i] == bin; ++i) {
        const uint64_t s = p.indices[i];
        const double wt = p.state[29 * n + s], f = p.state[s];
        double first = 0.0, second = 0.0;
        if (p.kind == 1) {
            const double lam = p.wavelengths[w];
            first = second = p.emissivity[w] * (f * turbid::turbid_planck_radiance(lam, p.state[7 * n + s]) +
                                                (1.0 - f) * turbid::turbid_planck_radiance(lam, p.state[21 * n + s]));
        } else {
            const double ps = p.state[11 * n + s], ph = p.state[25 * n + s];
            for (uint64_t e = 0; e < ne; ++e) {
                const double u = f * ps * p.sunlit_excitation[s * ne + e] + (1.0 - f) * ph * p.shaded_excitation[s * ne + e];
                first += u * p.forward[w * ne + e];
                second += u * p.backward[w * ne + e];
            }
        }
        W += wt;
        F += wt * first;
        G += wt * second;
    }
    p.first[k] = W > 0.0 ? static_cast<float>(F / W) : 0.0f;
    p.second[k] = W > 0.0 ? static_cast<float>(G / W) : 0.0f;
}

VEXA_DEVICE void rollup_observation_spectra_item(const RollupObservationParams& p, uint32_t t) {
    const uint32_t nw = p.n_wavelengths;
    if (nw == 0) return;
    const uint32_t per_cell = turbid::kTurbidFieldBins * nw;
    const uint32_t c = t / per_cell, b = (t % per_cell) / nw, w = t % nw;
    if (c >= p.n_cells || p.cells[c].depth != p.depth) return;
    double W = 0.0, F = 0.0, G = 0.0;
    bool children = false;
    for (uint32_t j = c + 1; j < p.n_cells && p.cells[j].owner == p.cells[c].owner && p.cells[j].depth > p.depth; ++j) {
        if (p.cells[j].parent != c) continue;
        children = true;
        const uint64_t slot = static_cast<uint64_t>(j) * turbid::kTurbidFieldBins + b;
        const double wt = p.bins[slot].weight;
        W += wt;
        F += wt * p.first[slot * nw + w];
        G += wt * p.second[slot * nw + w];
    }
    if (!children) return;
    const uint64_t out = (static_cast<uint64_t>(c) * turbid::kTurbidFieldBins + b) * nw + w;
    p.first[out] = W > 0.0 ? static_cast<float>(F / W) : 0.0f;
    p.second[out] = W > 0.0 ? static_cast<float>(G / W) : 0.0f;
}

VEXA_DEVICE void lookup_field_item(const LookupFieldParams& p, uint32_t) {
    DeviceTurbidFieldLookup r{0.0f, 0u, 0u, 0u};
    if (p.owner < p.n_owners && p.n_cells != 0) {
        const uint32_t code = static_cast<uint32_t>(turbid::turbid_field_morton_code(
            p.position, field_bounds_of(p.bounds[p.owner]), turbid::kTurbidFieldMaxDepth));
        const int32_t bin = turbid::turbid_field_orientation_bin_hd(p.direction);
        uint32_t c = deepest_cell(p.cells, p.n_cells, p.owner, code);
        r.query_depth = p.cells[c].depth;
        while (bin >= 0) {
            const DeviceTurbidFieldBin& x = p.bins[static_cast<uint64_t>(c) * turbid::kTurbidFieldBins + bin];
            if (x.weight > 0.0f) {
                r.value = p.quantity == 0 ? x.mean_a : p.quantity == 1 ? x.mean_b : x.mean_c;
                r.answer_depth = p.cells[c].depth;
                r.found = 1;
                break;
            }
            if (p.cells[c].parent == turbid::kTurbidFieldNoParent || p.cells[c].parent >= p.n_cells) break;
            c = p.cells[c].parent;
        }
    }
    *p.out = r;
}

}  // namespace vexa::optix::dev

// ---- the device key sort ----

#if defined(__CUDACC__)
namespace vexa::optix::dev {

using FieldSortUpsweepPolicy =
    cub::AgentRadixSortUpsweepPolicy<kFieldSortUpsweepThreads, kFieldSortUpsweepItems, uint32_t, cub::LOAD_DEFAULT,
                                     kFieldSortRadixBits>;
using FieldSortDownsweepPolicy =
    cub::AgentRadixSortDownsweepPolicy<kFieldSortDownsweepThreads, kFieldSortDownsweepItems, uint32_t,
                                       cub::BLOCK_LOAD_TRANSPOSE,
                                       cub::LOAD_DEFAULT, cub::RADIX_RANK_MATCH, cub::BLOCK_SCAN_WARP_SCANS,
                                       kFieldSortRadixBits>;
using FieldSortScanPolicy =
    cub::AgentScanPolicy<kFieldSortScanThreads, kFieldSortScanItems, int32_t, cub::BLOCK_LOAD_WARP_TRANSPOSE,
                         cub::LOAD_DEFAULT, cub::BLOCK_STORE_WARP_TRANSPOSE, cub::BLOCK_SCAN_RAKING_MEMOIZE>;
using FieldSortUpsweep = cub::detail::radix_sort::AgentRadixSortUpsweep<FieldSortUpsweepPolicy, uint32_t, int32_t>;
using FieldSortDownsweep =
    cub::detail::radix_sort::AgentRadixSortDownsweep<FieldSortDownsweepPolicy, false, uint32_t, uint32_t, int32_t>;
using FieldSortScan = cub::detail::scan::AgentScan<FieldSortScanPolicy, int32_t*, int32_t*, ::cuda::std::plus<>,
                                                   int32_t, int32_t, int32_t>;
// The host launches the passes with these shapes.
static_assert(FieldSortUpsweepPolicy::BLOCK_THREADS == kFieldSortUpsweepThreads &&
                  FieldSortUpsweepPolicy::ITEMS_PER_THREAD == kFieldSortUpsweepItems &&
                  FieldSortDownsweepPolicy::BLOCK_THREADS == kFieldSortDownsweepThreads &&
                  FieldSortDownsweepPolicy::ITEMS_PER_THREAD == kFieldSortDownsweepItems &&
                  FieldSortScanPolicy::BLOCK_THREADS == kFieldSortScanThreads,
              "the field sort's policies have the shapes its host side launches");

// Each block takes an equal run of whole tiles, in order (what makes the scatter stable across blocks).
VEXA_DEVICE cub::GridEvenShare<int32_t> field_sort_share(int32_t n) {
    cub::GridEvenShare<int32_t> share;
    share.DispatchInit(n, static_cast<int>(gridDim.x), kFieldSortTileItems);
    share.template BlockInit<kFieldSortTileItems, cub::GRID_MAPPING_RAKE>();
    return share;
}

}  // namespace vexa::optix::dev

extern "C" __global__ void __launch_bounds__(vexa::optix::dev::kFieldSortUpsweepThreads)
    field_sort_upsweep(const vexa::optix::dev::FieldSortPassParams p) {
    using namespace vexa::optix::dev;
    __shared__ typename FieldSortUpsweep::TempStorage temp;
    const cub::GridEvenShare<int32_t> share = field_sort_share(p.n);
    FieldSortUpsweep upsweep(temp, p.keys_in, p.current_bit, p.num_bits);
    upsweep.ProcessRegion(share.block_offset, share.block_end);
    __syncthreads();
    upsweep.template ExtractCounts<false>(p.spine, static_cast<int>(gridDim.x), static_cast<int>(blockIdx.x));
}

extern "C" __global__ void __launch_bounds__(vexa::optix::dev::kFieldSortScanThreads, 1)
    field_sort_scan_bins(const vexa::optix::dev::FieldSortScanParams p) {
    using namespace vexa::optix::dev;
    __shared__ typename FieldSortScan::TempStorage temp;
    FieldSortScan scan(temp, p.spine, p.spine, ::cuda::std::plus<>{}, int32_t(0));
    cub::BlockScanRunningPrefixOp<int32_t, ::cuda::std::plus<>> prefix(0, ::cuda::std::plus<>{});
    int32_t offset = 0;
    while (offset + FieldSortScan::TILE_ITEMS <= p.count) {
        scan.template ConsumeTile<false, false>(offset, prefix);
        offset += FieldSortScan::TILE_ITEMS;
    }
    if (offset < p.count) scan.template ConsumeTile<false, true>(offset, prefix, p.count - offset);
}

extern "C" __global__ void __launch_bounds__(vexa::optix::dev::kFieldSortDownsweepThreads)
    field_sort_downsweep(const vexa::optix::dev::FieldSortPassParams p) {
    using namespace vexa::optix::dev;
    __shared__ typename FieldSortDownsweep::TempStorage temp;
    const cub::GridEvenShare<int32_t> share = field_sort_share(p.n);
    FieldSortDownsweep(temp, p.n, p.spine, p.keys_in, p.keys_out, p.values_in, p.values_out, p.current_bit,
                       p.num_bits)
        .ProcessRegion(share.block_offset, share.block_end);
}

#else
// The host provider sorts on the host: the passes have host names for their registration and no host body.
namespace vexa::optix::kernels {
inline void field_sort_upsweep(void**, uint64_t) {}
inline void field_sort_scan_bins(void**, uint64_t) {}
inline void field_sort_downsweep(void**, uint64_t) {}
}  // namespace vexa::optix::kernels
#endif

namespace vexa::optix::kernels {
const void* field_sort_upsweep_handle() { return reinterpret_cast<const void*>(&field_sort_upsweep); }
const void* field_sort_scan_bins_handle() { return reinterpret_cast<const void*>(&field_sort_scan_bins); }
const void* field_sort_downsweep_handle() { return reinterpret_cast<const void*>(&field_sort_downsweep); }
VEXA_KERNEL(field_keys, dev::FieldKeysParams, dev::field_keys_item)
VEXA_KERNEL(reduce_field_bins, dev::ReduceFieldBinsParams, dev::reduce_field_bins_item)
VEXA_KERNEL(rollup_field_bins, dev::RollupFieldBinsParams, dev::rollup_field_bins_item)
VEXA_KERNEL(reduce_observation_spectra, dev::ReduceObservationParams, dev::reduce_observation_spectra_item)
VEXA_KERNEL(rollup_observation_spectra, dev::RollupObservationParams, dev::rollup_observation_spectra_item)
VEXA_KERNEL(lookup_field, dev::LookupFieldParams, dev::lookup_field_item)
}  // namespace vexa::optix::kernels
