// The values buffer of a resident TurbidState: p_sun, the sunlit and shaded fields in field-code order, the
// leaf-area weights; a state whose values live only on a device cannot be packed on the host.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "turbid/turbid_state_packing.hpp"
#include "vulkan/vulkan_turbid_resident.hpp"

using vexa::turbid::TurbidState;
using vexa::turbid::pack_turbid_state_values;

TEST(VulkanTurbidResident, StateValuesArePackedArrayAfterArray) {
    const size_t n = 3;
    TurbidState s;
    s.p_sun = {0.1f, 0.2f, 0.3f};
    s.leaf_area_weights = {7.f, 8.f, 9.f};
    for (int k = 0; k < vexa::turbid::kTurbidStateFieldCount; ++k) {
        for (size_t j = 0; j < n; ++j) {
            s.sunlit.fields[k].push_back(100.f * (k + 1) + j);
            s.shaded.fields[k].push_back(-100.f * (k + 1) - j);
        }
    }
    const std::vector<float> v = pack_turbid_state_values(s);
    ASSERT_EQ(v.size(), 30 * n);
    for (size_t j = 0; j < n; ++j) {
        EXPECT_EQ(v[j], s.p_sun[j]);
        EXPECT_EQ(v[29 * n + j], s.leaf_area_weights[j]);
        for (int k = 0; k < vexa::turbid::kTurbidStateFieldCount; ++k) {
            EXPECT_EQ(v[(1 + k) * n + j], s.sunlit.fields[k][j]);
            EXPECT_EQ(v[(15 + k) * n + j], s.shaded.fields[k][j]);
        }
    }
    s.device_authoritative = true;
    try {
        pack_turbid_state_values(s);
        FAIL() << "a device-authoritative state was packed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "device-authoritative TurbidState cannot be host-packed");
    }
}
