#pragma once
// Result records of the process chain; every producer sizes the vectors, fills them and stamps the lane last.
#include <cstdint>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa {

struct PhysiologySolveResult {
    std::vector<float> an, gs, ci, phi_f;
    std::vector<uint8_t> converged;
    // Filled only by a solve with the dynamic energy balance.
    std::vector<float> temperature, net_radiation, sensible_heat, latent_heat;
    LaneDescriptor lane;
};

struct StaticPhotosynthesisResult {
    std::vector<float> temperature, an, gs, phi_f, apar;
    std::vector<uint8_t> active_mask, converged;
    std::vector<float> temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit, apar_shaded, an_sunlit,
        an_shaded;
    LaneDescriptor lane;
};

struct DynamicPhotosynthesisResult {
    std::vector<float> temperature, an, gs, ci, phi_f, apar;
    std::vector<uint8_t> active_mask, element_converged;
    std::vector<float> temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit, apar_shaded, an_sunlit,
        an_shaded;
    std::vector<float> absorbed_longwave_top, absorbed_longwave_bottom, absorbed_longwave, emitted_longwave;
    std::vector<float> net_radiation, sensible_heat, latent_heat;
    int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    LaneDescriptor lane;
};

struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top, absorbed_shortwave_bottom, absorbed_shortwave;
    std::vector<float> absorbed_longwave_top, absorbed_longwave_bottom, absorbed_longwave;
    std::vector<float> emitted_longwave, net_radiation, sensible_heat, latent_heat, ground_heat;
    std::vector<float> history;  // largest temperature change of each closure iteration
    std::vector<uint8_t> active_mask, element_converged;
    int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    LaneDescriptor lane;
};

struct SifFinalizationResult {
    std::vector<float> phi_f;
    std::vector<float> absorbed_top, absorbed_bottom;  // [n_elements x n_selected_bands]
    LaneDescriptor lane;
};

struct SifAssemblyResult {
    std::vector<float> spatial_field, orientation_field, joint_field, direct_joint_field;
    std::vector<uint32_t> spatial_counts, orientation_counts, joint_counts;
    LaneDescriptor lane;
};

inline PhysiologySolveResult init_physiology_solve_result() { return PhysiologySolveResult{}; }
inline DynamicPhotosynthesisResult init_dynamic_photosynthesis_result() { return DynamicPhotosynthesisResult{}; }

}  // namespace vexa
