// The GLSL merged media look-ups (shaders/common/merged_media.glsl) held to their C++ twins (scene/merged_media.hpp)
// on one table: the key of every instance and the cell of points in, on the edges of, between and far around two
// lattices with an empty cell, read from the block the Vulkan scene rows carry (merged_media_block) at an offset
// in its buffer, and with nothing merged. Both sides return instance numbers: they must agree exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/merged_media.hpp"
#include "tests/cpp/shader_table.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_scene_rows.hpp"

namespace vk = vexa::vulkan;
using namespace vexa;

namespace {

using Row = test::TableRow;
using test::bits;

// Eight instances: 0-4 in a 3 x 2 x 1 lattice (cell (2, 0, 0) empty) named by 0, 5-6 in a 1 x 1 x 2 lattice named
// by 5, 7 alone.
MergedMediaPacked two_lattices() {
    MergedMediaPacked m;
    m.ints = {8, 2, 0, 0, 0, 0, 0, 5, 5, 7, 0, 0, 0, 0, 0, 1, 1, -1};
    m.ints.insert(m.ints.end(), {3, 2, 1, 26, 1, 1, 2, 32});
    m.ints.insert(m.ints.end(), {0, 1, -1, 2, 3, 4});
    m.ints.insert(m.ints.end(), {5, 6});
    // The first lattice along the axes, the second turned 30 degrees about z (its inverse linear part's rows).
    m.floats = {10.0f, -5.0f, 100.0f, 0.5f, 0.25f, 2.0f, 1, 0, 0, 0, 1, 0, 0, 0, 1,
                -1.0f, 2.0f, 3.0f, 1.0f, 1.0f, 1.0f, 0.8660254f, 0.5f, 0, -0.5f, 0.8660254f, 0, 0, 0, 1};
    return m;
}

constexpr int32_t kBlockAt = 5;  // words before the block in its buffer, as triangle rows before it

Row row_of(int32_t instance, Vec3f p, int32_t base) {
    Row r{};
    r[0] = static_cast<uint32_t>(instance);
    r[1] = bits(p.x), r[2] = bits(p.y), r[3] = bits(p.z);
    r[4] = static_cast<uint32_t>(base);
    return r;
}

}  // namespace

TEST(ShaderMergedMedia, KeysAndCellsAsTheCppTwins) {
    const MergedMediaPacked packed = two_lattices();
    std::vector<int32_t> buffer(kBlockAt, 12345);
    const std::vector<int32_t> block = vk::merged_media_block(packed);
    buffer.insert(buffer.end(), block.begin(), block.end());

    std::vector<Row> rows;
    std::vector<std::string> what;
    auto add = [&](int32_t i, Vec3f p, bool merged, const std::string& w) {
        rows.push_back(row_of(i, p, merged ? kBlockAt : -1));
        what.push_back(w);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t i = -2; i <= 9; ++i) {
        add(i, Vec3f{10.25f, -4.875f, 101.0f}, true, "key of " + std::to_string(i));
        add(i, Vec3f{-0.5f, 2.5f, 4.5f}, true, "top cell of the column, asked by " + std::to_string(i));
        add(i, Vec3f{10.25f, -4.875f, 101.0f}, false, "nothing merged, " + std::to_string(i));
    }
    // Cell centres, faces between cells, the empty cell and points rounded out of or far from the lattice.
    const std::vector<std::pair<Vec3f, std::string>> points = {
        {{10.25f, -4.875f, 101.0f}, "cell (0, 0)"},   {{10.75f, -4.875f, 101.0f}, "cell (1, 0)"},
        {{10.25f, -4.625f, 101.0f}, "cell (0, 1)"},   {{11.25f, -4.625f, 101.0f}, "cell (2, 1)"},
        {{10.5f, -4.75f, 100.0f}, "corner of four cells"}, {{11.0f, -4.9f, 101.0f}, "face before the empty cell"},
        {{11.25f, -4.875f, 101.0f}, "empty cell: nearer (2, 1)"}, {{11.05f, -4.99f, 101.0f}, "empty cell: nearer (1, 0)"},
        {{11.6f, -4.99f, 101.0f}, "beyond the empty cell"},      {{9.999f, -5.001f, 99.999f}, "rounded below"},
        {{11.5f, -4.5f, 102.0f}, "high corner"},     {{1e6f, -1e6f, 1e9f}, "far"},
        {{nan, -4.875f, 101.0f}, "NaN x"},           {{-1e30f, 1e30f, nan}, "huge and NaN"},
    };
    for (const auto& [p, name] : points) {
        add(0, p, true, name + " by key 0");
        add(3, p, true, name + " by member 3");
        add(5, p, true, name + " by the other group's key");
        add(7, p, true, name + " by an unmerged instance");
    }
    for (float z : {2.0f, 2.999f, 3.0f, 3.5f, 4.0f, 4.001f, 5.5f})
        add(5, Vec3f{-0.5f, 2.5f, z}, true, "column at z " + std::to_string(z));
    std::mt19937 rng(71);
    std::uniform_real_distribution<float> ux(9.5f, 12.0f), uy(-5.5f, -4.0f), uz(99.0f, 103.0f);
    std::uniform_int_distribution<int32_t> ui(-1, 8);
    for (int k = 0; k < 192; ++k) add(ui(rng), Vec3f{ux(rng), uy(rng), uz(rng)}, true, "random " + std::to_string(k));
    std::uniform_real_distribution<float> tx(-1.5f, 1.0f), ty(1.5f, 4.0f), tz(2.5f, 5.5f);
    for (int k = 0; k < 64; ++k) add(5, Vec3f{tx(rng), ty(rng), tz(rng)}, true, "turned column " + std::to_string(k));

    vk::VulkanContext ctx(0);
    const std::vector<Row> out = test::run_table_program(ctx, std::string(VEXA_TEST_SHADER_DIR) + "/merged_media_table.spv",
                                                         0, rows, {{buffer.data(), buffer.size() * 4}});
    ASSERT_EQ(out.size(), rows.size());
    int located_in_group = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const bool merged = static_cast<int32_t>(rows[r][4]) >= 0;
        const MergedMediaView view = merged ? packed.view() : MergedMediaView{};
        const int32_t i = static_cast<int32_t>(rows[r][0]);
        const Vec3f p{test::flt(rows[r][1]), test::flt(rows[r][2]), test::flt(rows[r][3])};
        const int32_t key = merged_key(view, i), at = locate_merged_instance(view, i, p);
        EXPECT_EQ(static_cast<int32_t>(out[r][0]), key) << what[r];
        EXPECT_EQ(static_cast<int32_t>(out[r][1]), at) << what[r];
        located_in_group += at != i;
    }
    // The table reaches into the lattices, not only the identity.
    EXPECT_GT(located_in_group, 100);
}
