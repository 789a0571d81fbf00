// Entry of the flux photon transport. The main pipeline links it; its body comes with that transport, whose host
// side does not launch it yet.
#include "nvidia/programs/program_common.hpp"

VEXA_PROGRAM(__raygen__flux) {}
