#pragma once
// What the NVIDIA C++ tests share: the host provider, chosen before the first use of the device layer, the
// text of the exception a call throws, and device copies of host vectors.
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::test {

// Selects the host provider for this process (the suite has no NVIDIA device); true, for use in a static.
inline bool select_nvidia_host_provider() {
    setenv("VEXA_NVIDIA_HOST", "1", 1);
    return true;
}

inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// A device copy of `v` (16 bytes of slack), freed with the copy; read(n) downloads its first n values.
struct DeviceCopy {
    void* p = nullptr;
    template <class T>
    explicit DeviceCopy(const std::vector<T>& v) {
        optix::api().cudaMalloc(&p, v.size() * sizeof(T) + 16);
        optix::api().cudaMemcpy(p, v.data(), v.size() * sizeof(T), optix::cudaMemcpyHostToDevice);
    }
    ~DeviceCopy() { optix::api().cudaFree(p); }
    optix::CUdeviceptr ptr() const { return reinterpret_cast<optix::CUdeviceptr>(p); }
    template <class T>
    std::vector<T> read(size_t n) const {
        std::vector<T> v(n);
        optix::api().cudaMemcpy(v.data(), p, n * sizeof(T), optix::cudaMemcpyDeviceToHost);
        return v;
    }
};

}  // namespace vexa::test
