// Active monostatic SAR image: linear sigma0 per pixel, single bounce plus the trunk-ground double bounce.
#include "nvidia/programs/microwave_program.hpp"

VEXA_PROGRAM(__raygen__active_mw) { vexa::optix::dev::microwave_pixel<true>(); }
