#pragma once
// Device form of a host-built TurbidState, shared by the device lanes' state commits.
#include <cstdint>
#include <vector>

#include "turbid/turbid_state.hpp"

namespace vexa::turbid {

// p_sun, the 14 sunlit and the 14 shaded fields in field-code order and the leaf-area weights, n floats each.
// Throws std::logic_error for a state whose values live only on a device.
std::vector<float> pack_turbid_state_values(const TurbidState& state);
// One word per sample: bit 0 the sunlit side converged, bit 1 the shaded side.
std::vector<uint32_t> turbid_state_convergence_words(const TurbidState& state);

}  // namespace vexa::turbid
