#pragma once
// Interpreter version gate of the module's init export, kept free of Python so it can be unit-tested.
#include <cstring>
#include <optional>
#include <string>

namespace vexa {

// The version text is accepted when it begins with `compiled` and the next character is not a digit
// ("3.13.1" passes for "3.13", "3.130" and "3.12.4" do not).
inline bool python_version_compatible(const char* runtime, const char* compiled = "3.13") {
    if (runtime == nullptr) return false;
    const std::size_t n = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, n) != 0) return false;
    const char next = runtime[n];
    return !(next >= '0' && next <= '9');
}

inline std::optional<std::string> python_version_refusal(const char* runtime, const char* compiled = "3.13") {
    if (python_version_compatible(runtime, compiled)) return std::nullopt;
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + (runtime ? runtime : "") + ".";
}

}  // namespace vexa
