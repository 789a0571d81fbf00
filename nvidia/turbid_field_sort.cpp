// Turbid field key sort. On the host provider device memory is host memory: the pairs are sorted in place by
// CCCL's host backend. On a device the pairs are sorted where they are, by the radix-sort passes compiled into the
// turbid_field fat binary (CCCL's agents): per 8-bit digit an upsweep, a spine scan and a downsweep into the other
// buffer; four passes leave the sorted pairs in the caller's arrays.
#include "nvidia/turbid_field_sort.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_field_records.hpp"
#include "nvidia/layer/cuda_optix_api.hpp"

#if defined(VEXA_HAVE_CCCL)
#define THRUST_HOST_SYSTEM THRUST_HOST_SYSTEM_CPP
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_OMP
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>
#endif

namespace vexa::optix {

namespace {

constexpr const char* kFieldPrefix = "CUDA Turbid field: ";

void host_sort(uint32_t* keys, uint32_t* values, uint32_t n) {
#if defined(VEXA_HAVE_CCCL)
    thrust::stable_sort_by_key(thrust::omp::par, keys, keys + n, values);
#else
    std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
    for (uint32_t i = 0; i < n; ++i) pairs[i] = {keys[i], values[i]};
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint32_t i = 0; i < n; ++i) {
        keys[i] = pairs[i].first;
        values[i] = pairs[i].second;
    }
#endif
}

template <class Params>
void launch_pass(const Api& a, const void* kernel, unsigned grid, unsigned block, Params p, const char* label) {
    void* args[1] = {&p};
    a.cudaGetLastError();  // an earlier call's error must not be read as this launch's
    check_prefixed(kFieldPrefix, label, a.cudaLaunchKernel(kernel, grid, block, args, 0, nullptr));
    check_prefixed(kFieldPrefix, label, a.cudaGetLastError());
}

}  // namespace

FieldSortShape field_sort_shape(uint32_t n) {
    const uint64_t tiles = (static_cast<uint64_t>(n) + dev::kFieldSortTileItems - 1) / dev::kFieldSortTileItems;
    const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(tiles, 1), dev::kFieldSortMaxBlocks));
    return FieldSortShape{blocks, blocks * static_cast<uint32_t>(dev::kFieldSortDigits)};
}

void sort_turbid_field_keys(uint32_t* keys, uint32_t* values, uint32_t n) {
    if (n < 2) return;
    if (&api() == &host_api()) {
        host_sort(keys, values, n);
        return;
    }
    launch_turbid_field_sort_passes(api(), keys, values, n);
}

void launch_turbid_field_sort_passes(const Api& a, uint32_t* keys, uint32_t* values, uint32_t n) {
    if (n < 2) return;
    if (n > 0x7FFFFFFFu) throw std::overflow_error("Turbid field exceeds the kernel grid");
    const FieldSortShape shape = field_sort_shape(n);
    const DeviceArrayLabels labels{"key sort allocation", "key sort upload", "key sort download", "key sort clear",
                                   kFieldPrefix};
    DeviceArray<uint32_t> other_keys(n, labels), other_values(n, labels);
    DeviceArray<int32_t> spine(shape.spine, labels);
    uint32_t* k[2] = {keys, other_keys.get()};
    uint32_t* v[2] = {values, other_values.get()};
    int from = 0;
    for (int32_t bit = 0; bit < 32; bit += dev::kFieldSortRadixBits, from ^= 1) {
        const dev::FieldSortPassParams p{k[from],   k[from ^ 1], v[from], v[from ^ 1], spine.get(), static_cast<int32_t>(n),
                                         bit,       dev::kFieldSortRadixBits};
        launch_pass(a, kernels::field_sort_upsweep_kernel(), shape.blocks, dev::kFieldSortUpsweepThreads, p,
                    "key sort upsweep launch");
        launch_pass(a, kernels::field_sort_scan_bins_kernel(), 1, dev::kFieldSortScanThreads,
                    dev::FieldSortScanParams{spine.get(), static_cast<int32_t>(shape.spine)}, "key sort scan launch");
        launch_pass(a, kernels::field_sort_downsweep_kernel(), shape.blocks, dev::kFieldSortDownsweepThreads, p,
                    "key sort downsweep launch");
    }
    static_assert(32 / dev::kFieldSortRadixBits % 2 == 0, "an even number of passes ends in the caller's arrays");
    check_prefixed(kFieldPrefix, "key sort synchronization", a.cudaDeviceSynchronize());
}

}  // namespace vexa::optix
