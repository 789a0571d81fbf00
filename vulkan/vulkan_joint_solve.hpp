#pragma once
// Joint thermo-physiology solve on Vulkan over leaf meshes and one resident Turbid domain (vulkan/vulkan_joint_solve.cpp).
#include <cstdint>
#include <memory>

#include "physics/joint_records.hpp"
#include "vulkan/vulkan_buffer.hpp"

namespace vexa::vulkan {

// A solve's result, its per-element state on the device (20 planes of n floats: temperature, an, gs, absorbed
// longwave, net radiation, sensible heat, latent heat, sunlit fraction, sunlit and shaded temperature, then an, gs,
// net radiation, sensible and latent heat sunlit and shaded) and its dispatch and download counts.
struct VulkanJointSolveBundle {
    JointThermoPhysiologyResult result;
    std::shared_ptr<Buffer> state_buffer;
    uint64_t iteration_dispatches = 0;
    uint64_t scalar_downloads = 0;
};

}  // namespace vexa::vulkan
