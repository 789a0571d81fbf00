// The coincident-surface finder on layouts that defeat a grid of boxes: a fan of wedges around one centre (as round
// grounds and leaves are made), long slivers side by side (along an axis and turned), one huge triangle among small
// ones, and a plain grid for comparison; each at several sizes, so that the seconds per triangle show whether the
// cost stays about linear. Also the benchmark canopy (its instances, as the backward benchmark builds it).
// Arguments (optional): the largest size (default 100000), and a layout name to run that layout alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/native/canopy.hpp"
#include "cpu/embree_scene_manager.hpp"
#include "scene/coincident_surfaces.hpp"
#include "scene/mesh_generators.hpp"

using namespace vexa;
using Clock = std::chrono::steady_clock;
using Manager = embree::EmbreeSceneManager;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A disc of radius 10 made of n wedges around its centre.
void fan(Manager& s, int n) {
    std::vector<Vec3f> v{{0, 0, 0}};
    std::vector<Int3> t;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * kPi * i / n;
        v.push_back(Vec3f{static_cast<float>(10.0 * std::cos(a)), static_cast<float>(10.0 * std::sin(a)), 0.0f});
        t.push_back(Int3{0, 1 + i, 1 + (i + 1) % n});
    }
    s.add_instance(s.add_mesh(v, {}, t, 0));
}

// n / 2 strips 10 m long side by side (two triangles each) filling a 10 m square, turned by `angle` about z.
void slivers(Manager& s, int n, double angle) {
    const int strips = std::max(1, n / 2);
    const double w = 10.0 / strips, c = std::cos(angle), sn = std::sin(angle);
    auto at = [&](double x, double y) {
        return Vec3f{static_cast<float>(c * x - sn * y), static_cast<float>(sn * x + c * y), 0.0f};
    };
    std::vector<Vec3f> v;
    std::vector<Int3> t;
    for (int i = 0; i <= strips; ++i) v.push_back(at(-5.0, -5.0 + i * w)), v.push_back(at(5.0, -5.0 + i * w));
    for (int i = 0; i < strips; ++i) {
        const int a = 2 * i, b = 2 * i + 1, cc = 2 * i + 3, d = 2 * i + 2;
        t.push_back(Int3{a, b, cc}), t.push_back(Int3{a, cc, d});
    }
    s.add_instance(s.add_mesh(v, {}, t, 0));
}

// A ground of n small triangles, and one triangle `scale` times the ground's size in its plane beside it (`over`:
// lying over the ground, which then coincides with it).
void huge_among_small(Manager& s, int n, double scale, bool over) {
    std::vector<float> p, nn;
    std::vector<int32_t> t;
    const float half = static_cast<float>(std::sqrt(n / 2.0)) * 0.25f;
    generate_ground_plane(half, half, p, nn, t, 0.5f);
    s.add_instance(s.add_mesh(vec3_rows(p), vec3_rows(nn), int3_rows(t), 0));
    const float r = static_cast<float>(scale) * half;
    const float x0 = over ? -half : half + 1.0f;
    s.add_instance(s.add_mesh({{x0, -half, 0}, {x0 + r, -half, 0}, {x0, -half + r, 0}}, {}, {{0, 1, 2}}, 0));
}

// n / 2 grass blades (one triangle 0.3 m tall and 0.5 mm wide each, an instance each) and as many flat leaves of
// 5 cm standing apart on a 100 m square: the blades are too thin for their planes to be told at that size, and each
// is flagged with what its box meets.
void blades(Manager& s, int n) {
    const int32_t blade = s.add_mesh({{-0.00025f, 0, 0}, {0.00025f, 0, 0}, {0, 0, 0.3f}}, {}, {{0, 1, 2}}, 0);
    const int32_t leaf = s.add_mesh({{0, 0, 0.1f}, {0.05f, 0, 0.1f}, {0, 0.05f, 0.1f}}, {}, {{0, 1, 2}}, 0);
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (int i = 0; i < n; ++i)
        s.add_instance(i % 2 ? leaf : blade, 100.0f * static_cast<float>(i % side) / side,
                       100.0f * static_cast<float>(i / side) / side, 0.0f);
}

// A ground of triangles of 50 cm reaching x = 0, and beside it a patch of as many triangles of 1 cm, in one plane:
// the large triangles are many times the median box, the small ones crowd the ground's squares.
void patch_beside_ground(Manager& s, int n) {
    for (const auto& [edge, x] : {std::pair{0.5f, -1.0f}, std::pair{0.01f, 1.0f}}) {
        const float half = static_cast<float>(std::sqrt(n / 4.0)) * 0.25f * edge / 0.5f;
        std::vector<float> p, nn;
        std::vector<int32_t> t;
        generate_ground_plane(half, half, p, nn, t, edge);
        s.add_instance(s.add_mesh(vec3_rows(p), vec3_rows(nn), int3_rows(t), 0), x * (half + 0.001f), 0.0f, 0.0f);
    }
}

void grid(Manager& s, int n) {
    std::vector<float> p, nn;
    std::vector<int32_t> t;
    const float half = static_cast<float>(std::sqrt(n / 2.0)) * 0.25f;
    generate_ground_plane(half, half, p, nn, t, 0.5f);
    s.add_instance(s.add_mesh(vec3_rows(p), vec3_rows(nn), int3_rows(t), 0));
}

// Seconds of the finder (the best of `rounds`), and the instances it flags.
double time_finder(const Manager& s, long long& flagged, int rounds, CoincidenceStats& st) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const std::vector<char> flags = coincident_instances(s.description(), &st);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        flagged = std::count(flags.begin(), flags.end(), 1);
        if (best > 1.0) break;  // slow layouts once
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    const std::string only = argc > 2 ? argv[2] : "";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::pair<std::string, std::function<void(Manager&, int)>>> layouts{
        {"grid", grid},
        {"fan", fan},
        {"slivers", [](Manager& s, int n) { slivers(s, n, 0.0); }},
        {"slivers turned 30 deg", [](Manager& s, int n) { slivers(s, n, kPi / 6.0); }},
        {"huge triangle beside", [](Manager& s, int n) { huge_among_small(s, n, 100.0, false); }},
        {"huge triangle over", [](Manager& s, int n) { huge_among_small(s, n, 100.0, true); }},
        {"triangle 1.4e7 beside", [](Manager& s, int n) { huge_among_small(s, n, 1.4e7, false); }},
        {"grass blades", blades},
        {"patch beside ground", patch_beside_ground},
    };
    std::printf("coincident-surface finder, by layout and triangles: seconds (best of 3, once past a second), "
                "instances flagged\n");
    for (const auto& [name, build] : layouts) {
        if (!only.empty() && only != name) continue;
        for (int n : {3000, 12000, 30000, 100000}) {
            if (n > largest) continue;
            Manager s;
            build(s, n);
            long long flagged = 0;
            CoincidenceStats st;
            const double sec = time_finder(s, flagged, 3, st);
            std::printf("  %-22s %7lld triangles: %8.4f s (%.3g us per triangle), %lld of %d instances flagged; "
                        "%zu exact tests, %zu grid squares, %zu crowded, %zu big, %zu flagged past the budget, %zu "
                        "untold planes\n",
                        name.c_str(), static_cast<long long>(s.n_primitives()), sec,
                        1e6 * sec / static_cast<double>(s.n_primitives()), flagged, s.num_instances(), st.pair_tests,
                        st.grid_squares, st.crowded_squares, st.big, st.unsure, st.untold);
        }
    }
    if (only.empty() || only == "canopy") {
        Manager s;
        bench::build_canopy(s, 512, 4);
        long long flagged = 0;
        CoincidenceStats st;
        const double sec = time_finder(s, flagged, 3, st);
        std::printf("  %-22s %7lld triangles: %8.4f s, %lld of %d instances flagged\n", "canopy",
                    static_cast<long long>(s.n_primitives()), sec, flagged, s.num_instances());
    }
    return 0;
}
