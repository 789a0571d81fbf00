// Turbid field key sort. On the host provider device memory is host memory: the pairs are sorted in place by
// CCCL's host backend. On a real device the pairs take a round trip through host memory and the same sort.
#include "nvidia/turbid_field_sort.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"

#if defined(VEXA_HAVE_CCCL)
#define THRUST_HOST_SYSTEM THRUST_HOST_SYSTEM_CPP
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_OMP
#include <thrust/sort.h>
#include <thrust/system/omp/execution_policy.h>
#endif

namespace vexa::optix {

namespace {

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

void check(cudaError_t e, const char* step) {
    if (e != cudaSuccess)
        throw std::runtime_error(std::string("CUDA Turbid field: ") + step + " failed: " + api().cudaGetErrorString(e));
}

}  // namespace

void sort_turbid_field_keys(uint32_t* keys, uint32_t* values, uint32_t n) {
    if (n < 2) return;
    if (&api() == &host_api()) {
        host_sort(keys, values, n);
        return;
    }
    std::vector<uint32_t> k(n), v(n);
    const size_t bytes = static_cast<size_t>(n) * sizeof(uint32_t);
    check(api().cudaMemcpy(k.data(), keys, bytes, cudaMemcpyDeviceToHost), "key sort download");
    check(api().cudaMemcpy(v.data(), values, bytes, cudaMemcpyDeviceToHost), "key sort download");
    host_sort(k.data(), v.data(), n);
    check(api().cudaMemcpy(keys, k.data(), bytes, cudaMemcpyHostToDevice), "key sort upload");
    check(api().cudaMemcpy(values, v.data(), bytes, cudaMemcpyHostToDevice), "key sort upload");
}

}  // namespace vexa::optix
