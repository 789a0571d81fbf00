// The order of instances in the Vulkan top-level structure's rows: a permutation that lists neighbours together
// whatever order the instances were given in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "vulkan/vulkan_instance_order.hpp"

namespace {

using vexa::Vec3f;
using vexa::vulkan::coherent_instance_order;

// The length of the path through the centres in `order`.
double path_length(const std::vector<Vec3f>& c, const std::vector<uint32_t>& order) {
    double s = 0.0;
    for (size_t k = 1; k < order.size(); ++k) {
        const Vec3f a = c[order[k - 1]], b = c[order[k]];
        s += std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) +
                       double(a.z - b.z) * (a.z - b.z));
    }
    return s;
}

bool is_permutation_of_indices(std::vector<uint32_t> order, size_t n) {
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> want(n);
    std::iota(want.begin(), want.end(), 0u);
    return order == want;
}

TEST(VulkanInstanceOrder, ShuffledForestsAreListedAsCoherentlyAsAGrid) {
    // 100 x 100 trees on a 5 m grid, far from the origin (float32 survey coordinates), listed row by row and
    // shuffled; and as many at random positions.
    const int side = 100;
    std::vector<Vec3f> grid;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) grid.push_back(Vec3f{500000.0f + 5.0f * i, 4500000.0f + 5.0f * j, 123.0f});
    std::vector<uint32_t> given(grid.size());
    std::iota(given.begin(), given.end(), 0u);
    const double row_by_row = path_length(grid, given);
    std::mt19937 rng(7);
    std::vector<Vec3f> shuffled = grid;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::uniform_real_distribution<float> u(0.0f, 5.0f * side);
    std::vector<Vec3f> random(grid.size());
    for (Vec3f& c : random) c = Vec3f{u(rng), u(rng), 3.0f};
    struct Case {
        const char* name;
        const std::vector<Vec3f>* centres;
    } cases[] = {{"grid", &grid}, {"shuffled grid", &shuffled}, {"random", &random}};
    for (const Case& c : cases) {
        const std::vector<uint32_t> order = coherent_instance_order(*c.centres);
        ASSERT_TRUE(is_permutation_of_indices(order, c.centres->size())) << c.name;
        // A Morton walk of a grid steps about 1.5 cells a step on average; row by row is one cell a step.
        EXPECT_LT(path_length(*c.centres, order), 2.0 * row_by_row) << c.name;
    }
}

TEST(VulkanInstanceOrder, TiesKeepTheirIndicesAndNonFiniteCentresGoLast) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Vec3f> c = {{1, 1, 1}, {nan, 0, 0}, {0, 0, 0}, {1, 1, 1}, {inf, 0, 0}, {0, 0, 0}};
    const std::vector<uint32_t> want = {2, 5, 0, 3, 1, 4};
    EXPECT_EQ(coherent_instance_order(c), want);
    EXPECT_TRUE(coherent_instance_order({}).empty());
    const std::vector<uint32_t> one = {0};
    EXPECT_EQ(coherent_instance_order({{3, 4, 5}}), one);
}

}  // namespace
