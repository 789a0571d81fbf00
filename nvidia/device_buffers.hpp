#pragma once
// Device allocations of the Simulator's transports, through the layer's table.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/optix_context.hpp"

namespace vexa::optix {

inline void release(CUdeviceptr& p) {
    if (p) api().cudaFree(reinterpret_cast<void*>(p));
    p = 0;
}

inline CUdeviceptr allocate(size_t bytes, const char* label) {
    void* p = nullptr;
    cuda_check(api().cudaMalloc(&p, bytes), label);
    return reinterpret_cast<CUdeviceptr>(p);
}

// The cuda_check text, composed where a step builds it itself.
inline void inline_check(cudaError_t e, const char* label) {
    if (e) throw std::runtime_error(std::string("CUDA: ") + label + " - " + api().cudaGetErrorString(e));
}

// `p` freed and replaced by `count` zeroed values of T.
template <class T>
void zeroed_buffer(CUdeviceptr& p, size_t count, const char* alloc_label, const char* zero_label) {
    release(p);
    p = allocate(count * sizeof(T), alloc_label);
    cuda_check(api().cudaMemset(reinterpret_cast<void*>(p), 0, count * sizeof(T)), zero_label);
}

// `count` float64 accumulators downloaded as float32.
inline std::vector<float> download_doubles(CUdeviceptr p, size_t count, const char* label, bool inline_text = false) {
    std::vector<double> d(count);
    const cudaError_t e = api().cudaMemcpy(d.data(), reinterpret_cast<const void*>(p), count * sizeof(double),
                                           cudaMemcpyDeviceToHost);
    inline_text ? inline_check(e, label) : cuda_check(e, label);
    return std::vector<float>(d.begin(), d.end());
}

}  // namespace vexa::optix
