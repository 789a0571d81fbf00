#pragma once
// Result records of the process chain; every producer sizes the vectors, fills them and stamps the lane last.
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa {

// Allocator whose value-less construct leaves trivial elements uninitialised, so a runner can size a result
// vector without a serial zero-fill and let its parallel loop touch each page first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using ResultVector = std::vector<T, DefaultInitAllocator<T>>;

struct PhysiologySolveResult {
    ResultVector<float> an, gs, ci, phi_f;
    ResultVector<uint8_t> converged;
    // Filled only by a solve with the dynamic energy balance.
    ResultVector<float> temperature, net_radiation, sensible_heat, latent_heat;
    LaneDescriptor lane;
};

struct StaticPhotosynthesisResult {
    ResultVector<float> temperature, an, gs, phi_f, apar;
    ResultVector<uint8_t> active_mask, converged;
    ResultVector<float> temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit, apar_shaded, an_sunlit,
        an_shaded;
    LaneDescriptor lane;
};

struct DynamicPhotosynthesisResult {
    ResultVector<float> temperature, an, gs, ci, phi_f, apar;
    ResultVector<uint8_t> active_mask, element_converged;
    ResultVector<float> temperature_sunlit, temperature_shaded, sunlit_fraction, apar_sunlit, apar_shaded, an_sunlit,
        an_shaded;
    ResultVector<float> absorbed_longwave_top, absorbed_longwave_bottom, absorbed_longwave, emitted_longwave;
    ResultVector<float> net_radiation, sensible_heat, latent_heat;
    int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    LaneDescriptor lane;
};

struct EnergyBalanceProcessResult {
    ResultVector<float> temperature;
    ResultVector<float> absorbed_shortwave_top, absorbed_shortwave_bottom, absorbed_shortwave;
    ResultVector<float> absorbed_longwave_top, absorbed_longwave_bottom, absorbed_longwave;
    ResultVector<float> emitted_longwave, net_radiation, sensible_heat, latent_heat, ground_heat;
    ResultVector<float> history;  // largest temperature change of each closure iteration
    ResultVector<uint8_t> active_mask, element_converged;
    int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    LaneDescriptor lane;
};

struct SifFinalizationResult {
    ResultVector<float> phi_f;
    ResultVector<float> absorbed_top, absorbed_bottom;  // [n_elements x n_selected_bands]
    LaneDescriptor lane;
};

struct SifAssemblyResult {
    ResultVector<float> spatial_field, orientation_field, joint_field, direct_joint_field;
    ResultVector<uint32_t> spatial_counts, orientation_counts, joint_counts;
    LaneDescriptor lane;
};

// Runs body and, if it throws, leaves the result empty before the exception goes on.
template <class Result, class Body>
void produce_result(Result& result, Body&& body) {
    try {
        body();
    } catch (...) {
        result = Result{};
        throw;
    }
}

inline PhysiologySolveResult init_physiology_solve_result() { return PhysiologySolveResult{}; }
inline DynamicPhotosynthesisResult init_dynamic_photosynthesis_result() { return DynamicPhotosynthesisResult{}; }

}  // namespace vexa
