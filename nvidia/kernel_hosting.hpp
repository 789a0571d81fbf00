#pragma once
// Hosting of the CUDA kernel sources: launch configuration, launch and execution checks, the error forms of the
// kernel hosts and owned device arrays. Every call goes through the device layer.
#include <cstdint>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

// Grid of `block`-thread blocks covering n work items, computed on the count as a 32-bit integer.
inline unsigned grid_for(int32_t n, int32_t block = 128) {
    return static_cast<unsigned>(static_cast<uint32_t>((n + block - 1) / block));
}

// Label form: "<label>: <CUDA error text>".
inline void check_labelled(cudaError_t e, const std::string& label) {
    if (e != cudaSuccess) throw std::runtime_error(label + ": " + api().cudaGetErrorString(e));
}

// Prefix form: "<prefix><label> failed: <CUDA error text>".
inline void check_prefixed(const char* prefix, const std::string& label, cudaError_t e) {
    if (e != cudaSuccess) throw std::runtime_error(prefix + label + " failed: " + api().cudaGetErrorString(e));
}

// Before the first launch of a group: drops an error an earlier failed call left behind, so that the group's
// launch check reports only its own launches.
inline void begin_kernel_group() { api().cudaGetLastError(); }

// Launches a kernel declared with VEXA_KERNEL over n work items on the legacy default stream; the result is left
// for the launch check.
template <class Params>
void launch_kernel(const void* handle, const Params& params, int32_t n, int32_t block = 128) {
    uint32_t count = static_cast<uint32_t>(n);
    void* args[2] = {const_cast<Params*>(&params), &count};
    api().cudaLaunchKernel(handle, grid_for(n, block), static_cast<unsigned>(block), args, 0, nullptr);
}

// Launch check after the last launch of a group, then the device-wide execution check.
inline void check_launch_and_execution(const std::string& launch_label, const std::string& execution_label) {
    check_labelled(api().cudaGetLastError(), launch_label);
    check_labelled(api().cudaDeviceSynchronize(), execution_label);
}

// Step labels of one kernel source's arrays, and how its failures are told.
struct DeviceArrayLabels {
    const char* allocation;
    const char* upload;
    const char* download;
    const char* zero;
    const char* prefix = nullptr;  // prefix form when set, else label form
};

// An owned device allocation of `count` elements of 32-bit words (or bytes); movable, not copyable.
template <class T>
class DeviceArray {
public:
    DeviceArray(uint64_t count, const DeviceArrayLabels& labels) : count_(count), labels_(labels) {
        void* p = nullptr;
        // A byte count that does not fit size_t cannot be allocated (never a wrapped, smaller allocation).
        if (count > SIZE_MAX / sizeof(T)) check(cudaErrorMemoryAllocation, labels_.allocation);
        check(api().cudaMalloc(&p, bytes()), labels_.allocation);
        ptr_ = static_cast<T*>(p);
    }
    ~DeviceArray() {
        if (ptr_) api().cudaFree(ptr_);
    }
    DeviceArray(DeviceArray&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), count_(o.count_), labels_(o.labels_) {}
    DeviceArray& operator=(DeviceArray&&) = delete;
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    void upload(const T* host) { check(api().cudaMemcpy(ptr_, host, bytes(), cudaMemcpyHostToDevice), labels_.upload); }
    void download(T* host) const {
        check(api().cudaMemcpy(host, ptr_, bytes(), cudaMemcpyDeviceToHost), labels_.download);
    }
    void zero() { check(api().cudaMemset(ptr_, 0, bytes()), labels_.zero); }
    T* get() const { return ptr_; }
    uint64_t size() const { return count_; }

private:
    size_t bytes() const { return static_cast<size_t>(count_) * sizeof(T); }
    void check(cudaError_t e, const char* label) const {
        if (labels_.prefix) check_prefixed(labels_.prefix, label ? label : "", e);
        else check_labelled(e, label ? label : "");
    }

    T* ptr_ = nullptr;
    uint64_t count_ = 0;
    DeviceArrayLabels labels_;
};

}  // namespace vexa::optix
