// The device programs compiled by the host compiler, and their table by entry name, which the host provider's
// module creation binds PTX entry names to.
#include <cstring>

#include "nvidia/programs/closesthit.cu"
#include "nvidia/programs/closesthit_mw.cu"
#include "nvidia/programs/miss.cu"
#include "nvidia/programs/miss_mw.cu"
#include "nvidia/programs/raygen_active.cu"
#include "nvidia/programs/raygen_backward.cu"
#include "nvidia/programs/raygen_eb_rrt.cu"
#include "nvidia/programs/raygen_flux.cu"
#include "nvidia/programs/raygen_forward.cu"
#include "nvidia/programs/raygen_passive.cu"
#include "nvidia/programs/raygen_lidar.cu"

namespace vexa::optix::host {

// The table ends in a null entry, so callers walk it without a count. A program added to the
// includes above needs a row here before it can be found by name.
const HostProgram* host_programs() {
    // Static storage keeps the returned pointers valid for the life of the process. Each name is
    // spelled exactly as its extern "C" function, since the lookup compares whole strings.
    static const HostProgram table[] = {
        {"__raygen__backward", &__raygen__backward},
        {"__raygen__backward_turbid", &__raygen__backward_turbid},
        {"__raygen__forward", &__raygen__forward},
        {"__raygen__forward_turbid", &__raygen__forward_turbid},
        {"__raygen__flux", &__raygen__flux},
        {"__raygen__lidar", &__raygen__lidar},
        {"__miss__radiance", &__miss__radiance},
        {"__miss__shadow", &__miss__shadow},
        {"__closesthit__radiance", &__closesthit__radiance},
        {"__anyhit__radiance", &__anyhit__radiance},
        {"__closesthit__shadow", &__closesthit__shadow},
        {"__raygen__eb_rrt", &__raygen__eb_rrt},
        {"__raygen__eb_rrt_multiband", &__raygen__eb_rrt_multiband},
        {"__raygen__turbid_leaf_rrt", &__raygen__turbid_leaf_rrt},
        {"__miss__eb_rrt", &__miss__eb_rrt},
        {"__closesthit__eb_rrt", &__closesthit__eb_rrt},
        {"__anyhit__eb_rrt", &__anyhit__eb_rrt},
        {"__raygen__passive_mw", &__raygen__passive_mw},
        {"__raygen__active_mw", &__raygen__active_mw},
        {"__miss__mw_radiance", &__miss__mw_radiance},
        {"__closesthit__mw_radiance", &__closesthit__mw_radiance},
        {"__anyhit__mw_radiance", &__anyhit__mw_radiance},
        {nullptr, nullptr},
    };
    return table;
}

// Linear search with an exact, case-sensitive match; `name` must not be null, as strcmp reads it.
// The result points into the static table, so the caller does not own it.
const HostProgram* find_host_program(const char* name) {
    // The null name is tested before strcmp runs, so the end entry is never compared.
    for (const HostProgram* p = host_programs(); p->name; ++p)
        if (std::strcmp(p->name, name) == 0) return p;
    // An unknown name gives null rather than the end entry.
    return nullptr;
}

}  // namespace vexa::optix::host
