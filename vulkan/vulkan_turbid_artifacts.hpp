#pragma once
// Shader files of the resident Turbid pipelines are trusted only when their SHA-256 equals the digest the build
// recorded when it compiled them: a resident result always comes from the program the module was built with.
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::vulkan {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::vector<uint8_t>& bytes);

// The file's words, after checking that it exists, is SPIR-V and has the pinned digest; throws
// std::runtime_error otherwise. No other path is tried.
std::vector<uint32_t> verify_resident_turbid_artifact(const std::string& path, const char* artifact_name,
                                                      const char* pinned_digest);

// The pinned digest of a resident Turbid shader file ("turbid_state.spv", ...); nullptr for a file the build
// does not pin.
const char* pinned_turbid_artifact_digest(const std::string& file_name);

}  // namespace vexa::vulkan
