#pragma once
// The order of a scene's instances in the rows its top-level structure is built from. lavapipe builds that structure
// over the rows as given, so instances listed in no spatial order (trees placed at random, a list shuffled) give a
// structure whose boxes span the scene: a forest of 10,000 crowns at random positions imaged 20 times more slowly
// than the same crowns listed row by row. Rows sorted along a Morton curve of the instances' centres give every
// placement the cost of the coherent one. Each row keeps its instance's index as its custom index, so hits read the
// same; only traversal order changes, which the closest-hit rule does not depend on.
#include <cstdint>
#include <vector>

#include "physics/vec3.hpp"

namespace vexa::vulkan {

// The instances by Morton code of their centres (quantised to 21 bits an axis over the centres' box), ties by
// index; a centre that is not finite sorts last.
std::vector<uint32_t> coherent_instance_order(const std::vector<Vec3f>& centres);

}  // namespace vexa::vulkan
