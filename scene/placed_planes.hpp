#pragma once
// Placed triangles in double, for the build-time finders that look for faces lying on one another (coincident
// surfaces, crowns of Turbid media): their vectors, the grid cells they bucket planes in, and the overlap test.
// Where they are placed and how far they may round: scene/build_rounding.hpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "physics/vec3.hpp"

namespace vexa::placed {

// Planes are bucketed by their canonical unit normal in cells of this size per component; a triangle whose normal
// is known no better than half a cell cannot be bucketed.
constexpr double kNormalCell = 1.0 / 64.0;
// A triangle whose plane offset is known to no better than this many offset cells cannot be bucketed either.
constexpr int64_t kMaxOffsetCells = 64;

struct D3 {
    double x, y, z;
};
inline D3 operator-(D3 a, D3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator+(D3 a, D3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator*(D3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(D3 a, D3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double norm(D3 a) { return std::sqrt(dot(a, a)); }
inline double at(D3 a, int k) { return k == 0 ? a.x : k == 1 ? a.y : a.z; }

// The grid cell of x, clamped so that it converts to an integer.
inline int64_t cell(double x, double size) {
    const double c = std::floor(x / size);
    constexpr double kLimit = double{int64_t{1} << 38};
    return static_cast<int64_t>(std::clamp(c, -kLimit, kLimit));
}

// Triangles with corners a and b, in one plane within the tolerances, overlap with more than `touch` of depth in
// the plane seen along axis k (separating axes: the six edge normals, from edge `first`: 0-2 a's, 3-5 b's; the
// answer is the same from any, and one likely to part them saves the others).
inline bool overlap_in_plane(const D3 (&a)[3], const D3 (&b)[3], int k, double touch, int first = 0) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    double pu[6], pv[6];
    for (int q = 0; q < 3; ++q) pu[q] = at(a[q], i), pv[q] = at(a[q], j);
    for (int q = 0; q < 3; ++q) pu[q + 3] = at(b[q], i), pv[q + 3] = at(b[q], j);
    for (int step = 0; step < 6; ++step) {
        const int e = (first + step) % 6;
        const int base = e < 3 ? 0 : 3, p = base + e % 3, q = base + (e + 1) % 3;
        double au = -(pv[q] - pv[p]), av = pu[q] - pu[p];
        const double len = std::hypot(au, av);
        if (!(len > 0.0)) continue;
        au /= len, av /= len;
        double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        double hi[2] = {-lo[0], -lo[1]};
        for (int s = 0; s < 6; ++s) {
            const double x = au * pu[s] + av * pv[s];
            lo[s / 3] = std::min(lo[s / 3], x), hi[s / 3] = std::max(hi[s / 3], x);
        }
        if (std::min(hi[0], hi[1]) - std::max(lo[0], lo[1]) <= touch) return false;
    }
    return true;
}

// Every corner of each of triangles a and b lies in the other's plane, within the corners' rounding (eps) and the
// tilt its normal may have (T: a placed triangle with corners v, unit normal n, centroid c, tilt tau).
template <class T>
bool corners_in_each_others_plane(const T& a, const T& b, double eps) {
    for (int side = 0; side < 2; ++side) {
        const T& p = side ? b : a;
        const T& q = side ? a : b;
        for (const D3& v : q.v) {
            const D3 r = v - p.c;
            if (std::fabs(dot(p.n, r)) > 2.0 * eps + p.tau * norm(r)) return false;
        }
    }
    return true;
}

// The root of i in a union-find forest of instances (parent links, halved on the way).
inline int32_t root_of(std::vector<int32_t>& parent, int32_t i) {
    while (parent[static_cast<size_t>(i)] != i) {
        int32_t& p = parent[static_cast<size_t>(i)];
        p = parent[static_cast<size_t>(p)];
        i = p;
    }
    return i;
}

}  // namespace vexa::placed
