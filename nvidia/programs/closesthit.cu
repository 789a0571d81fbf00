// Closest-hit programs of the main pipeline: the radiance hit fills the caller's surface hit record (world
// position, geometric and shading normals, face, material and primitive ids); the shadow hit marks the ray
// occluded.
#include "nvidia/programs/surface_hit_program.hpp"

VEXA_PROGRAM(__closesthit__radiance) { vexa::optix::dev::fill_surface_hit(); }
VEXA_PROGRAM(__anyhit__radiance) { vexa::optix::dev::radiance_any_hit(); }

VEXA_PROGRAM(__closesthit__shadow) {
    // The shadow ray type runs without closest hits; a hit reaching here is occluding all the same.
}
