// The pinned resident Turbid shader files: SHA-256 against the standard's test vectors, the checks before a file
// becomes a shader module, the digest the build pinned for the shipped state shader, and the synthetic state of
// the weighted-reduction test.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "turbid/turbid_aggregation.hpp"
#include "vulkan/vulkan_turbid_artifacts.hpp"

using vexa::vulkan::sha256_hex;
using vexa::vulkan::verify_resident_turbid_artifact;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before the path is handed back for reading. Opening truncates, so a reused name
    // keeps no bytes of a longer earlier file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

// Returns the text of the std::runtime_error, or an empty string when the file is accepted, so an
// unexpected acceptance shows up as a mismatch with the expected message.
std::string refusal(const std::string& path, const std::string& digest) {
    try {
        verify_resident_turbid_artifact(path, "turbid_field_lookup", digest.c_str());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(VulkanTurbidArtifacts, Sha256MatchesTheStandardVectors) {
    // The lengths exercise the padding, which adds at least 9 bytes to 64-byte blocks: 56 bytes
    // grow to 65 and spill into a second block, 112 end inside the second, and 1000000 fill
    // exactly 15625 blocks, leaving the padding a block of its own.
    const struct { std::string in; const char* hex; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(bytes_of(c.in)), c.hex) << c.in.size();
}

TEST(VulkanTurbidArtifacts, FilesAreCheckedBeforeUse) {
    // The SPIR-V magic number in little-endian order, read back below as 0x07230203. Twenty bytes
    // make five words, the smallest size accepted here.
    std::vector<uint8_t> header = {0x03, 0x02, 0x23, 0x07};
    header.resize(20, 0x11);
    const std::string digest = sha256_hex(header);
    const std::string path = write_file("vexa_artifact_20.spv", header);
    const std::vector<uint32_t> words = verify_resident_turbid_artifact(path, "turbid_field_lookup", digest.c_str());
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);
    const std::string tail = ". No fallback was performed.";
    const std::string invalid = "invalid Vulkan resident Turbid artifact 'turbid_field_lookup'" + tail;
    const std::string stale = "Vulkan resident Turbid artifact 'turbid_field_lookup' hash is stale or unpinned" + tail;
    std::string upper = digest;
    // The same hash in capitals must still be refused, as the digest is compared case-sensitively.
    // The unsigned char cast keeps toupper defined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(refusal(path, upper), stale);
    EXPECT_EQ(refusal(path, ""), stale);
    // 16 bytes are whole words but too few; 21 to 23 leave one to three bytes over. Each file
    // comes with its own matching digest, so a stale hash cannot be what refuses it.
    for (const size_t size : {16u, 21u, 22u, 23u}) {
        std::vector<uint8_t> b = header;
        b.resize(size, 0);
        EXPECT_EQ(refusal(write_file("vexa_artifact_n.spv", b), sha256_hex(b)), invalid) << size;
    }
    // The magic number in the opposite byte order, with an acceptable size and a matching digest,
    // so only the first word is at fault.
    std::vector<uint8_t> big = {0x07, 0x23, 0x02, 0x03};
    big.resize(20, 0);
    EXPECT_EQ(refusal(write_file("vexa_artifact_be.spv", big), sha256_hex(big)), invalid);
    std::remove(path.c_str());
    EXPECT_EQ(refusal(path, digest), "Vulkan resident Turbid artifact 'turbid_field_lookup' is missing" + tail);
}

TEST(VulkanTurbidArtifacts, TheBuildPinsTheShippedStateShader) {
    const std::string path = std::string(VEXA_SHADER_DIR) + "/turbid_state.spv";
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that could not be opened also reads as empty and stops here.
    ASSERT_FALSE(bytes.empty());
    const char* pinned = vexa::vulkan::pinned_turbid_artifact_digest("turbid_state.spv");
    // Must stop the test on null, since comparing a std::string with a null pointer is undefined.
    ASSERT_NE(pinned, nullptr);
    EXPECT_EQ(sha256_hex(bytes), pinned);
    EXPECT_EQ(vexa::vulkan::pinned_turbid_artifact_digest("trace.spv"), nullptr);
}

TEST(VulkanTurbidArtifacts, WeightedTestStateIsOneTemperatureGroup) {
    const std::vector<float> v = {1.f, -3.f, 4.5f}, w = {0.5f, 1.f, 2.f};
    const std::vector<float> s = vexa::turbid::pack_weighted_reduction_state(v, w);
    ASSERT_EQ(s.size(), 90u);
    for (size_t a = 0; a < 30; ++a)
        for (size_t j = 0; j < 3; ++j) {
            // Row a starts at s[a * 3], one column per value: v[1] = -3 lands in s[22] and s[64],
            // w[1] = 1 in s[88].
            const float want = a == 0 ? 0.5f : (a == 7 || a == 21) ? v[j] : a == 29 ? w[j] : 0.f;
            EXPECT_EQ(s[a * 3 + j], want) << a << " " << j;
        }
    EXPECT_THROW(vexa::turbid::pack_weighted_reduction_state({1.f}, {0.f}), std::invalid_argument);
}
