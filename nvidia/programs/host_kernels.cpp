// The CUDA kernels compiled by the host compiler: launch handles of the built-in kernels, and the table by entry
// name of the kernels loaded through the driver interface, which the host provider binds PTX entry names to.
#include <cstring>

#include "nvidia/kernels/turbid_sampling.cu"
#include "nvidia/kernels/turbid_state.cu"

namespace vexa::optix::kernels {

const void* reduce_turbid_state_kernel() { return reduce_turbid_state_handle(); }

}  // namespace vexa::optix::kernels

namespace vexa::optix::host {

KernelFn find_host_kernel(const char* name) {
    static const struct {
        const char* name;
        KernelFn fn;
    } table[] = {
        {"turbidSamplingCandidates", &turbidSamplingCandidates},
    };
    for (const auto& k : table)
        if (std::strcmp(k.name, name) == 0) return k.fn;
    return nullptr;
}

}  // namespace vexa::optix::host
