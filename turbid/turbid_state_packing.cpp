/*
 * Flattens a host-built turbid state into plain arrays: one run of floats, stored field after
 * field rather than sample by sample, and one word of convergence flags per sample.
 */
#include "turbid/turbid_state_packing.hpp"

#include <cmath>
#include <stdexcept>

namespace vexa::turbid {

std::vector<float> pack_turbid_state_values(const TurbidState& state) {
    if (state.device_authoritative) throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    std::vector<float> out;
    // Thirty floats per sample: p_sun, 14 sunlit fields, 14 shaded fields and one weight, so 2
    // samples reserve 60.
    out.reserve(30 * state.p_sun.size());
    out.insert(out.end(), state.p_sun.begin(), state.p_sun.end());
    for (const TurbidStateSoA* side : {&state.sunlit, &state.shaded})
        for (const std::vector<float>& f : side->fields) out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), state.leaf_area_weights.begin(), state.leaf_area_weights.end());
    return out;
}

std::vector<uint32_t> turbid_state_convergence_words(const TurbidState& state) {
    std::vector<uint32_t> words(state.p_sun.size(), 0u);
    // A side with too few flags counts as not converged; both sides converged give 3.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = (i < state.sunlit.converged.size() && state.sunlit.converged[i] ? 1u : 0u) |
                   (i < state.shaded.converged.size() && state.shaded.converged[i] ? 2u : 0u);
    return words;
}

}  // namespace vexa::turbid
