#pragma once
// What the NVIDIA C++ tests share: the host provider, chosen before the first use of the device layer, and the
// text of the exception a call throws.
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace vexa::test {

// Selects the host provider for this process (the suite has no NVIDIA device); true, for use in a static.
inline bool select_nvidia_host_provider() {
    setenv("VEXA_NVIDIA_HOST", "1", 1);
    return true;
}

inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace vexa::test
