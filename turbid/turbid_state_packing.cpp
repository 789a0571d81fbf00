#include "turbid/turbid_state_packing.hpp"

#include <cmath>
#include <stdexcept>

namespace vexa::turbid {

std::vector<float> pack_turbid_state_values(const TurbidState& state) {
    if (state.device_authoritative) throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    std::vector<float> out;
    out.reserve(30 * state.p_sun.size());
    out.insert(out.end(), state.p_sun.begin(), state.p_sun.end());
    for (const TurbidStateSoA* side : {&state.sunlit, &state.shaded})
        for (const std::vector<float>& f : side->fields) out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), state.leaf_area_weights.begin(), state.leaf_area_weights.end());
    return out;
}

std::vector<uint32_t> turbid_state_convergence_words(const TurbidState& state) {
    std::vector<uint32_t> words(state.p_sun.size(), 0u);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = (i < state.sunlit.converged.size() && state.sunlit.converged[i] ? 1u : 0u) |
                   (i < state.shaded.converged.size() && state.shaded.converged[i] ? 2u : 0u);
    return words;
}

std::vector<float> pack_weighted_reduction_state(const std::vector<float>& values, const std::vector<float>& weights) {
    if (values.empty() || values.size() != weights.size())
        throw std::invalid_argument("weighted Turbid reduction requires equally-sized values/weights");
    double w = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0.0f))
            throw std::invalid_argument("weighted Turbid reduction input must be finite and positive");
        w += weights[i];
    }
    if (!(w > 0.0)) throw std::invalid_argument("weighted Turbid reduction area is zero");
    const size_t n = values.size();
    std::vector<float> out;
    out.reserve(30 * n);
    out.insert(out.end(), n, 0.5f);
    for (int side = 0; side < 28; ++side) out.insert(out.end(), values.begin(), values.end());
    out.insert(out.end(), weights.begin(), weights.end());
    return out;
}

}  // namespace vexa::turbid
