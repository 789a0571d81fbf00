// The CUDA driver interface of both providers: the driver provider without a driver library refuses every call
// with CUDA_ERROR_NOT_SUPPORTED; the host provider loads PTX texts by binding their entries to host kernels and
// reports each refusal with the driver's result.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "nvidia/layer/cuda_driver_api.hpp"
#include "nvidia_test_support.hpp"

namespace {

using namespace vexa::optix;

// Exercises result codes on two driver function tables: device_driver_interface() gives the first
// test its table, driver_interface() the second. The host provider is selected once, during static
// initialisation, and the second test asserts that this worked before it asks for a table. That
// test follows one chain of handles, from module to function to launch and from allocation to
// copies to free, so an ASSERT guards each value that later calls depend on.
const bool kHost = vexa::test::select_nvidia_host_provider();
constexpr const char* kHeader = ".version 8.0\n.target sm_75\n.address_size 64\n";

TEST(NvidiaDriverInterface, WithoutTheDriverLibraryEveryCallIsNotSupported) {
    // The refusals below hold only where no driver library can be loaded, so a successful open
    // skips the test. RTLD_LOCAL keeps the probe's symbols out of the global scope.
    if (void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(lib);
        GTEST_SKIP() << "a CUDA driver library is installed";
    }
    const DriverApi& d = device_driver_interface();
    CUmodule m = nullptr;
    CUdeviceptr p = 0;
    const char* text = nullptr;
    EXPECT_EQ(d.cuModuleLoadDataEx(&m, kHeader, 0, nullptr, nullptr), CUDA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.cuMemAlloc(&p, 16), CUDA_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(d.cuStreamSynchronize(nullptr), CUDA_ERROR_NOT_SUPPORTED);
    // Even the name lookup is refused, so callers cannot count on a text for this error.
    EXPECT_EQ(d.cuGetErrorName(CUDA_ERROR_NOT_SUPPORTED, &text), CUDA_ERROR_NOT_SUPPORTED);
}

TEST(NvidiaDriverInterface, HostProviderModulesMemoryAndLaunches) {
    ASSERT_TRUE(kHost);
    const DriverApi& d = driver_interface();
    EXPECT_STREQ(d.provider, "host");
    CUmodule m = nullptr;
    EXPECT_EQ(d.cuModuleLoadDataEx(&m, "no directives", 0, nullptr, nullptr), CUDA_ERROR_INVALID_IMAGE);
    // The directives are well formed here and only the entry name is unknown, which separates
    // INVALID_PTX from the INVALID_IMAGE above.
    const std::string unknown = std::string(kHeader) + ".visible .entry elsewhere()\n{\nret;\n}\n";
    EXPECT_EQ(d.cuModuleLoadDataEx(&m, unknown.c_str(), 0, nullptr, nullptr), CUDA_ERROR_INVALID_PTX);
    const std::string ptx = std::string(kHeader) + ".visible .entry turbidSamplingCandidates(\n.param .u64 a\n)\n{\nret;\n}\n";
    ASSERT_EQ(d.cuModuleLoadDataEx(&m, ptx.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS);
    CUfunction f = nullptr;
    EXPECT_EQ(d.cuModuleGetFunction(&f, m, "missing"), CUDA_ERROR_NOT_FOUND);
    ASSERT_EQ(d.cuModuleGetFunction(&f, m, "turbidSamplingCandidates"), CUDA_SUCCESS);
    void* none[1] = {nullptr};
    // Here the function is valid and the grid is 1 x 2 x 1; the next launch has a 1 x 1 x 1 grid
    // but no function.
    EXPECT_EQ(d.cuLaunchKernel(f, 1, 2, 1, 128, 1, 1, 0, nullptr, none, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(d.cuLaunchKernel(nullptr, 1, 1, 1, 128, 1, 1, 0, nullptr, none, nullptr), CUDA_ERROR_INVALID_HANDLE);
    CUdeviceptr p = 0;
    ASSERT_EQ(d.cuMemAlloc(&p, 16), CUDA_SUCCESS);
    const float in[4] = {1, 2, 3, 4};
    float out[4] = {};
    EXPECT_EQ(d.cuMemcpyHtoDAsync(p, in, sizeof(in), nullptr), CUDA_SUCCESS);
    EXPECT_EQ(d.cuMemcpyDtoHAsync(out, p, sizeof(out), nullptr), CUDA_SUCCESS);
    // Nothing synchronises before this comparison, so the host provider must finish its
    // asynchronous copies before they return.
    EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
    EXPECT_NE(d.cuMemcpyDtoHAsync(out, p, 32, nullptr), CUDA_SUCCESS);  // past the allocation
    EXPECT_EQ(d.cuMemFree(p), CUDA_SUCCESS);
    EXPECT_EQ(d.cuModuleUnload(m), CUDA_SUCCESS);
    EXPECT_EQ(d.cuModuleUnload(nullptr), CUDA_ERROR_INVALID_HANDLE);
    const char* name = nullptr;
    const char* text = nullptr;
    EXPECT_EQ(d.cuGetErrorName(CUDA_ERROR_INVALID_PTX, &name), CUDA_SUCCESS);
    EXPECT_EQ(d.cuGetErrorString(CUDA_ERROR_INVALID_PTX, &text), CUDA_SUCCESS);
    EXPECT_STREQ(name, "CUDA_ERROR_INVALID_PTX");
    EXPECT_STREQ(text, "a PTX JIT compilation failed");
    EXPECT_EQ(d.cuGetErrorName(12345, &name), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
