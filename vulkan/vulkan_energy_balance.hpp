#pragma once
// Energy-balance radiation on Vulkan: reverse ray tracing from every primitive by energy_balance.spv, one
// work group per primitive, 1 to 32 bands per dispatch. The core run serves the single-band and multiband
// entry points and, in resident mode, leaves its results on the device for the next compute pass.
#include <array>
#include <cstdint>
#include <vector>

#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vexa::vulkan {

class VulkanSceneManager;

constexpr int32_t kEnergyBalanceMaxBands = 32;
constexpr uint32_t kEnergyBalanceBindings = 16;
constexpr int32_t kEnergyBalanceSeedWord = 7765;

// Top (B x P, band-major) and bottom (B x P when two-sided, else empty) values of one core run.
struct EnergyBalanceFaces {
    std::vector<float> top;
    std::vector<float> bot;
};

// Device results of a resident run (non-owning; valid until the next energy-balance run of the scene).
struct EnergyBalanceResidentBuffers {
    Buffer* top = nullptr;
    Buffer* bot = nullptr;
    Buffer* temperatures = nullptr;
    Buffer* emissivities = nullptr;
};

// 80-byte push block of energy_balance.spv.
struct EnergyBalancePushConstants {
    int32_t primitives;
    int32_t n_samples;
    int32_t bands;
    int32_t band_type;
    uint32_t two_sided;
    int32_t num_repetitions;
    int32_t seed_word;
    int32_t groups_x;
    float sun_direction[3];
    float scene_x_size;
    float scene_y_size;
    float has_sun;
    float has_sky_table;
    float max_depth;
    int32_t first_primitive;  // this dispatch's primitives and samples (a long run takes several)
    int32_t sample_begin;
    int32_t sample_end;
    uint32_t slice_flags;
};
static_assert(sizeof(EnergyBalancePushConstants) == 80, "EnergyBalancePushConstants is 80 bytes");

// One dispatch takes about this many samples (primitives x samples of each), divided by the path depth of
// multi-bounce runs: a long run ends promptly on Ctrl-C, between two dispatches. Primitives with more samples
// go in blocks of kEnergyBalanceSplitPrimitives, their samples split over several dispatches.
constexpr uint64_t kEnergyBalanceSamplesPerDispatch = uint64_t{1} << 15;
constexpr int32_t kEnergyBalanceMaxPathDepth = 1024;  // the program's bound on bounces
constexpr uint64_t kEnergyBalanceSplitPrimitives = 32;

// The pipeline and the 15 workspace slots, owned by the scene manager from its first run.
struct EnergyBalanceWorkspace {
    ComputePipelineFamily family;
    std::array<Buffer*, 15> slots{};
};

// Destroys the pipeline and the workspace; the device must be idle.
void release_energy_balance(VulkanSceneManager& scene);

}  // namespace vexa::vulkan
