// Entries of the forward photon transport. The main pipeline links them; their bodies come with that transport,
// whose host side does not launch them yet.
#include "nvidia/programs/program_common.hpp"

VEXA_PROGRAM(__raygen__forward) {}
VEXA_PROGRAM(__raygen__forward_turbid) {}
