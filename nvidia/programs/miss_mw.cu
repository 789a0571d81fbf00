// Miss of the microwave pipelines: the caller's hit record is cleared and gets the sky brightness beyond the
// atmosphere that the miss record carries.
#include "nvidia/programs/microwave_program.hpp"

VEXA_PROGRAM(__miss__mw_radiance) {
    using namespace vexa::optix::dev;
    auto& rec = *payload_pointer<vexa::optix::MicrowaveHitRecord>();
    rec.hit = 0;
    rec.sky_temperature = static_cast<const float*>(sbt_data())[0];
}
