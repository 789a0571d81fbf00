#pragma once
// The CUDA driver interface entry points the back end uses for modules it loads at run time (PTX files the caller
// names), beside the runtime and OptiX table of cuda_optix_api.hpp. The driver provider resolves them from the
// driver library; the host provider binds the PTX entry names to the host-compiled kernels of those names.
#include <cstddef>
#include <cstdint>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix {

using CUresult = int;
using CUmodule = struct CuModuleState*;
using CUfunction = struct CuFunctionState*;
using CUstream = cudaStream_t;
using CUjit_option = int;

constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = 2;
constexpr CUresult CUDA_ERROR_INVALID_IMAGE = 200;
constexpr CUresult CUDA_ERROR_INVALID_PTX = 218;
constexpr CUresult CUDA_ERROR_INVALID_HANDLE = 400;
constexpr CUresult CUDA_ERROR_NOT_FOUND = 500;
constexpr CUresult CUDA_ERROR_NOT_SUPPORTED = 801;

struct DriverApi {
    const char* provider;  // "driver" or "host"

    CUresult (*cuModuleLoadDataEx)(CUmodule* module, const void* image, unsigned int num_options,
                                   CUjit_option* options, void** option_values);
    CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
    CUresult (*cuModuleUnload)(CUmodule module);
    CUresult (*cuMemAlloc)(CUdeviceptr* ptr, size_t bytes);
    CUresult (*cuMemFree)(CUdeviceptr ptr);
    CUresult (*cuMemcpyHtoDAsync)(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream);
    CUresult (*cuMemcpyDtoHAsync)(void* dst, CUdeviceptr src, size_t bytes, CUstream stream);
    CUresult (*cuLaunchKernel)(CUfunction function, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                               unsigned block_x, unsigned block_y, unsigned block_z, unsigned shared_bytes,
                               CUstream stream, void** kernel_params, void** extra);
    CUresult (*cuStreamSynchronize)(CUstream stream);
    CUresult (*cuGetErrorName)(CUresult error, const char** text);
    CUresult (*cuGetErrorString)(CUresult error, const char** text);
};

// The driver interface of this process, chosen with the runtime provider (VEXA_NVIDIA_HOST).
const DriverApi& driver_interface();
const DriverApi& device_driver_interface();
const DriverApi& host_driver_interface();

}  // namespace vexa::optix
