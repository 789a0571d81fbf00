// The GLSL start-point weighing (shaders/common/media_crossings.glsl) held to its C++ twin (scene/turbid_optics.hpp)
// on one table: every sequence of up to four faces met at a walk's start point, drawn from two media (one of each
// orientation) and two instances, each left or entered, for starts naming nothing, one pair, two or three pairs,
// and a full set; then longer sequences up to past the faces a point holds. Both sides return counts and ids:
// they must agree exactly (layout in tests/shaders/start_point_table.comp).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scene/turbid_optics.hpp"
#include "tests/cpp/shader_table.hpp"
#include "vulkan/vulkan_context.hpp"

using namespace vexa;

namespace {

using Row = test::TableRow;
using Pair = std::pair<int32_t, int32_t>;  // (medium, instance)

// A face's byte: medium, instance, met from its back, its medium's orientation -1.
uint32_t face_code(int32_t medium, int32_t instance, bool back) {
    return static_cast<uint32_t>(medium) | static_cast<uint32_t>(instance) << 2 | (back ? 32u : 0u) |
           (medium == 1 ? 64u : 0u);
}

Row row_of(const std::vector<Pair>& named, const std::vector<uint32_t>& faces) {
    Row r{};
    r[0] = static_cast<uint32_t>(named.size());
    for (size_t s = 0; s < named.size(); ++s)
        r[1 + s / 2] |= (static_cast<uint32_t>(named[s].first) | static_cast<uint32_t>(named[s].second) << 8)
                        << (16 * (s % 2));
    r[5] = static_cast<uint32_t>(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) r[6 + i / 4] |= faces[i] << (8 * (i % 4));
    return r;
}

std::string describe(const Row& r) {
    std::string s = "named {";
    for (uint32_t i = 0; i < r[0]; ++i) {
        const uint32_t p = (r[1 + i / 2] >> (16 * (i % 2))) & 0xffffu;
        s += " (" + std::to_string(p & 0xffu) + ", " + std::to_string(p >> 8) + ")";
    }
    s += " }, faces";
    for (uint32_t i = 0; i < r[5]; ++i) {
        const uint32_t c = (r[6 + i / 4] >> (8 * (i % 4))) & 0xffu;
        s += std::string(" ") + ((c & 32u) ? "back" : "front") + "(" + std::to_string(c & 3u) + ", " +
             std::to_string((c >> 2) & 7u) + ")";
    }
    return s;
}

// The C++ twin of the table program's case.
Row expected(const Row& in) {
    ActiveMediaSet named;
    for (uint32_t s = 0; s < in[0]; ++s) {
        const uint32_t p = (in[1 + s / 2] >> (16 * (s % 2))) & 0xffffu;
        append_active_medium(named, static_cast<int32_t>(p & 0xffu), static_cast<int32_t>(p >> 8));
        named.distances[s] = static_cast<float>(s + 1) * 0.25f;
    }
    ActiveMediaSet set = named;
    StartPoint sp = start_point(named);
    FacesAtPoint f;
    const Vec3f d{0.0f, 0.0f, 1.0f};
    Vec3f origin{1.0f, 1.0f, 1.0f};
    Row out{};
    for (uint32_t i = 0; i < in[5]; ++i) {
        const uint32_t code = (in[6 + i / 4] >> (8 * (i % 4))) & 0xffu;
        SurfaceHit h;
        h.hit = 1;
        h.is_back_face = (code & 32u) ? 1 : 0;
        h.t = 0.0f;
        h.position = Vec3f{1.0f, 1.0f, 1.0f};
        h.position_error = Vec3f{1e-7f, 1e-7f, 1e-7f};
        h.normal = h.geometric_normal = Vec3f{0.0f, 0.0f, h.is_back_face ? 1.0f : -1.0f};
        h.primitive_id = h.global_primitive_id = static_cast<int32_t>(i);
        h.instance_id = static_cast<int32_t>((code >> 2) & 7u);
        if (!cross_medium_face_at_start(f, set, sp, h, static_cast<int32_t>(code & 3u), (code & 64u) ? -1 : 1, d,
                                        origin))
            break;
        ++out[0];
    }
    out[1] = static_cast<uint32_t>(set.count);
    for (int s = 0; s < set.count; ++s)
        out[2 + s] = static_cast<uint32_t>(set.medium_ids[s]) | static_cast<uint32_t>(set.instance_ids[s]) << 8 |
                     static_cast<uint32_t>(set.distances[s] * 4.0f) << 16;
    out[10] = static_cast<uint32_t>(f.count);
    out[11] = f.back_faces;
    // Two bits a face (media 0 and 1, or none): a point's 16 faces in one word.
    for (int i = 0; i < f.count; ++i) out[12] |= static_cast<uint32_t>(f.medium_ids[i] + 1) << (2 * i);
    out[14] = static_cast<uint32_t>(sp.net.count);
    for (int j = 0; j < sp.net.count; ++j)
        out[15] |= static_cast<uint32_t>(static_cast<int32_t>(sp.net.distances[j]) + 8) << (4 * j);
    return out;
}

}  // namespace

TEST(ShaderStartPoint, FacesMetAtTheStartAsTheCppTwin) {
    // Faces of media 0 (orientation 1) and 1 (orientation -1), instances 1 and 2, met from either side.
    std::vector<uint32_t> kinds;
    for (int32_t m : {0, 1})
        for (int32_t inst : {1, 2})
            for (bool back : {false, true}) kinds.push_back(face_code(m, inst, back));
    // The full set names pairs of medium 2 and (0, 1): every other pair the faces enter finds no room.
    std::vector<Pair> full = {{0, 1}};
    for (int32_t inst = 1; inst <= 7; ++inst) full.push_back({2, inst});
    const std::vector<std::vector<Pair>> starts = {
        {}, {{0, 1}}, {{0, 2}}, {{0, 1}, {1, 2}}, {{1, 1}, {0, 2}, {0, 1}}, full};

    std::vector<Row> rows;
    for (const auto& named : starts) {
        // Every sequence of 0 to 4 faces over the kinds, as base-8 numbers of each length.
        for (size_t len = 0; len <= 4; ++len) {
            size_t n = 1;
            for (size_t i = 0; i < len; ++i) n *= kinds.size();
            for (size_t code = 0; code < n; ++code) {
                std::vector<uint32_t> faces;
                for (size_t i = 0, c = code; i < len; ++i, c /= kinds.size()) faces.push_back(kinds[c % kinds.size()]);
                rows.push_back(row_of(named, faces));
            }
        }
    }
    // Longer sequences, up to past the 16 faces a point holds.
    std::mt19937 rng(83);
    std::uniform_int_distribution<size_t> kind(0, kinds.size() - 1), length(5, 20), start(0, starts.size() - 1);
    for (int k = 0; k < 600; ++k) {
        std::vector<uint32_t> faces(length(rng));
        for (uint32_t& c : faces) c = kinds[kind(rng)];
        rows.push_back(row_of(starts[start(rng)], faces));
    }

    vulkan::VulkanContext ctx(0);
    const std::vector<Row> out =
        test::run_table_program(ctx, std::string(VEXA_TEST_SHADER_DIR) + "/start_point_table.spv", 0, rows, {});
    ASSERT_EQ(out.size(), rows.size());
    int mismatches = 0, changed = 0, media_untold = 0, faces_untold = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row want = expected(rows[r]);
        if (out[r] != want && ++mismatches <= 10) {
            std::string got, exp;
            for (int w = 0; w < 16; ++w) got += " " + std::to_string(out[r][w]), exp += " " + std::to_string(want[w]);
            ADD_FAILURE() << describe(rows[r]) << "\n  GLSL:" << got << "\n  C++: " << exp;
        }
        const int32_t count = static_cast<int32_t>(want[1]);
        media_untold += count == kMediaUntold;
        faces_untold += count == kFacesUntold;
        changed += count >= 0 && (count != static_cast<int32_t>(rows[r][0]) || want[2] != (rows[r][1] & 0xffffu) + (1u << 16));
    }
    EXPECT_EQ(mismatches, 0) << "of " << rows.size() << " rows";
    // The table reaches every outcome: sets changed at the start, and both reasons a walk cannot go on.
    EXPECT_GT(changed, 1000);
    EXPECT_GT(media_untold, 100);
    EXPECT_GT(faces_untold, 10);
}
