#include "vulkan/vulkan_lidar.hpp"

#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

void release_lidar(VulkanSceneManager& s) {
    LidarState* st = s.lidar;
    if (!st) return;
    if (s.context && s.context->device) destroy_compute_family(s.context->device, st->family);
    for (Buffer*& b : st->slots) release_buffer(b);
    delete st;
    s.lidar = nullptr;
}

}  // namespace vexa::vulkan
