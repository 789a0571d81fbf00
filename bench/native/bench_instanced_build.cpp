// Embree's own two-level build of an instanced forest, the yardstick of bench/bench_build_instances.py: one
// triangle scene for the crown (make_sphere(2, (0, 0, 0), 5), 20,480 triangles) and one scene over N instances of
// it, placed as the Python benchmark places them. Prints one JSON line: the build's seconds (the best of the
// repeats) and the process's peak resident memory. Arguments: N, layout ("grid": 15 m apart; "random": uniform
// over 1 km, crowns at z = 2.5, beside a 1 km ground of two triangles), repeats.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cpu/embree_api.hpp"
#include "scene/mesh_generators.hpp"

namespace {

RTCScene triangle_scene(RTCDevice device, const std::vector<float>& xyz, const std::vector<int32_t>& tris) {
    RTCScene s = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float* v = static_cast<float*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, xyz.size() / 3));
    std::copy(xyz.begin(), xyz.end(), v);
    unsigned* t = static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, tris.size() / 3));
    std::copy(tris.begin(), tris.end(), t);
    rtcCommitGeometry(g);
    rtcAttachGeometry(s, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(s);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 10000;
    const std::string layout = argc > 2 ? argv[2] : "grid";
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<float> xyz, normals;
    std::vector<int32_t> tris;
    vexa::generate_sphere(2.0f, 0.0f, 0.0f, 0.0f, 5, xyz, normals, tris);
    std::vector<std::array<float, 3>> at(static_cast<size_t>(n));
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    const long side = static_cast<long>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (long i = 0; i < n; ++i)
        at[static_cast<size_t>(i)] = layout == "random" ? std::array<float, 3>{u(rng), u(rng), 2.5f}
                                                       : std::array<float, 3>{15.0f * static_cast<float>(i % side),
                                                                              15.0f * static_cast<float>(i / side), 0.0f};
    RTCDevice device = rtcNewDevice(nullptr);
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        RTCScene crown = triangle_scene(device, xyz, tris);
        RTCScene top = rtcNewScene(device);
        for (long i = 0; i < n; ++i) {
            RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(g, crown);
            const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, at[static_cast<size_t>(i)][0], at[static_cast<size_t>(i)][1],
                                 at[static_cast<size_t>(i)][2]};
            rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, m);
            rtcCommitGeometry(g);
            rtcAttachGeometry(top, g);
            rtcReleaseGeometry(g);
        }
        RTCScene ground = nullptr;
        if (layout == "random") {
            ground = triangle_scene(device, {0, 0, 0, 1000, 0, 0, 1000, 1000, 0, 0, 1000, 0}, {0, 1, 2, 0, 2, 3});
            RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(g, ground);
            const float m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
            rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, m);
            rtcCommitGeometry(g);
            rtcAttachGeometry(top, g);
            rtcReleaseGeometry(g);
        }
        rtcCommitScene(top);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        rtcReleaseScene(top);
        rtcReleaseScene(crown);
        if (ground) rtcReleaseScene(ground);
    }
    rtcReleaseDevice(device);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"instances\": %ld, \"layout\": \"%s\", \"build_s\": %.4f, \"peak_mb\": %.1f}\n", n, layout.c_str(),
                best, static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}
