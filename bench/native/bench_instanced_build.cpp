// Embree's own two-level build of the meshes and placement bench/bench_build_instances.py wrote to a file: one
// triangle scene per mesh under one scene of instances. Prints one JSON line: the build's seconds (the best of the
// repeats) and the process's peak resident memory. Arguments: --scene FILE [repeats]. The file, little-endian:
// int64 mesh count; per mesh int64 vertex count, float32 xyz, int64 triangle count, int32 indices; int64 instance
// count; per instance int32 mesh id and 12 float64, the row-major 3 x 4 transform (handed to Embree in float32).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu/embree_api.hpp"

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

template <class T>
std::vector<T> read_values(std::FILE* f, size_t n) {
    std::vector<T> v(n);
    if (n && std::fread(v.data(), sizeof(T), n, f) != n) {
        std::fprintf(stderr, "short scene file\n");
        std::exit(1);
    }
    return v;
}

int64_t read_count(std::FILE* f) { return read_values<int64_t>(f, 1)[0]; }

// The two-level build of the scene in `path`; returns 0 after printing its JSON line.
int build_scene_file(const char* path, int repeats) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::vector<std::vector<float>> xyz;
    std::vector<std::vector<int32_t>> tris;
    for (int64_t m = read_count(f); m > 0; --m) {
        xyz.push_back(read_values<float>(f, static_cast<size_t>(3 * read_count(f))));
        tris.push_back(read_values<int32_t>(f, static_cast<size_t>(3 * read_count(f))));
    }
    const int64_t n = read_count(f);
    std::vector<int32_t> mesh(static_cast<size_t>(n));
    std::vector<std::array<float, 12>> xf(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        mesh[static_cast<size_t>(i)] = read_values<int32_t>(f, 1)[0];
        const std::vector<double> m = read_values<double>(f, 12);
        for (int k = 0; k < 12; ++k) xf[static_cast<size_t>(i)][static_cast<size_t>(k)] = static_cast<float>(m[static_cast<size_t>(k)]);
    }
    std::fclose(f);
    RTCDevice device = rtcNewDevice(nullptr);
    double best = 1e30, best_cpu = 0.0;
    // CPU seconds of the process beside the wall: on a shared machine the steadier figure.
    auto cpu_seconds = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    for (int r = 0; r < repeats; ++r) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<RTCScene> meshes;
        for (size_t m = 0; m < xyz.size(); ++m) meshes.push_back(triangle_scene(device, xyz[m], tris[m]));
        RTCScene top = rtcNewScene(device);
        for (int64_t i = 0; i < n; ++i) {
            RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(g, meshes[static_cast<size_t>(mesh[static_cast<size_t>(i)])]);
            rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, xf[static_cast<size_t>(i)].data());
            rtcCommitGeometry(g);
            rtcAttachGeometry(top, g);
            rtcReleaseGeometry(g);
        }
        rtcCommitScene(top);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (took < best) best = took, best_cpu = cpu_seconds() - c0;
        rtcReleaseScene(top);
        for (RTCScene s : meshes) rtcReleaseScene(s);
    }
    rtcReleaseDevice(device);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"instances\": %lld, \"build_s\": %.4f, \"cpu_s\": %.4f, \"peak_mb\": %.1f}\n",
                static_cast<long long>(n), best, best_cpu, static_cast<double>(ru.ru_maxrss) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--scene") return build_scene_file(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
    std::fprintf(stderr, "usage: %s --scene FILE [repeats]\n", argv[0]);
    return 2;
}
