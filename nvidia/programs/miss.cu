// Miss programs of the main pipeline: a radiance miss leaves the caller's hit record empty; a shadow miss
// clears payload 0 (the ray reached the sky).
#include "nvidia/programs/program_common.hpp"

VEXA_PROGRAM(__miss__radiance) {
    vexa::optix::dev::payload_pointer<vexa::optix::dev::SurfaceHit>()->hit = 0;
}

VEXA_PROGRAM(__miss__shadow) { vexa::optix::dev::set_payload(0, 0u); }
