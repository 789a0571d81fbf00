// The kernels loaded through the driver interface, compiled by the host compiler: the table by entry name that the
// host provider binds PTX entry names to.
#include <cstring>

#include "nvidia/kernels/turbid_sampling.cu"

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
