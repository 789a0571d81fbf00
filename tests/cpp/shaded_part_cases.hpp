#pragma once
// Cases at the rounding bound of the shaded part: a sunlit part S (a power of two, so S (1 + m eps) is exact)
// and a total m float epsilons above it, one epsilon either side of the bound of n terms, 2 (n + 2) epsilons
// of S; plus a total below its sunlit part and a clearly shaded one.
#include <cstdint>
#include <vector>

namespace vexa::test {

struct ShadedPartCase {
    float total, sunlit;
    int32_t n_terms;
    float expected;
};

inline std::vector<ShadedPartCase> shaded_part_cases() {
    const float eps = 1.1920929e-7f;
    std::vector<ShadedPartCase> out;
    for (float s : {1.0f, 1024.0f, 0.0009765625f, 65536.0f})
        for (int32_t n : {0, 1, 2, 4, 16, 31}) {
            for (int32_t m : {2 * (n + 2) - 1, 2 * (n + 2) + 1}) {
                const float total = s * (1.0f + static_cast<float>(m) * eps);
                out.push_back({total, s, n, m > 2 * (n + 2) ? total - s : 0.0f});
            }
            out.push_back({s, s * (1.0f + eps), n, 0.0f});
            out.push_back({2.0f * s, s, n, s});
        }
    out.push_back({0.0f, 0.0f, 4, 0.0f});
    return out;
}

}  // namespace vexa::test
