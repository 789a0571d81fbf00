#pragma once
// Triangle geometry of the current hit, shared by every closest-hit program whatever its launch block.
#include "nvidia/programs/device_api.hpp"
#include "physics/vec3.hpp"

namespace vexa::optix::dev {

VEXA_DEVICE Vec3f load_vec3(const float* p, int32_t i) { return Vec3f{p[3 * i], p[3 * i + 1], p[3 * i + 2]}; }

// A normal carried by the 3 x 4 transform m (its cofactor matrix, unnormalised).
VEXA_DEVICE Vec3f cofactor_normal(const float* m, Vec3f n) {
    const float c00 = m[5] * m[10] - m[6] * m[9], c01 = m[6] * m[8] - m[4] * m[10], c02 = m[4] * m[9] - m[5] * m[8];
    const float c10 = m[2] * m[9] - m[1] * m[10], c11 = m[0] * m[10] - m[2] * m[8], c12 = m[1] * m[8] - m[0] * m[9];
    const float c20 = m[1] * m[6] - m[2] * m[5], c21 = m[2] * m[4] - m[0] * m[6], c22 = m[0] * m[5] - m[1] * m[4];
    return Vec3f{c00 * n.x + c01 * n.y + c02 * n.z, c10 * n.x + c11 * n.y + c12 * n.z, c20 * n.x + c21 * n.y + c22 * n.z};
}

}  // namespace vexa::optix::dev
