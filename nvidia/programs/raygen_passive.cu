// Passive microwave image: brightness temperatures per pixel (microwave_program.hpp says what each channel holds).
#include "nvidia/programs/microwave_program.hpp"

VEXA_PROGRAM(__raygen__passive_mw) { vexa::optix::dev::microwave_pixel<false>(); }
