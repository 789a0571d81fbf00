#pragma once
// The one rule for precision at build. Every finder that decides geometry at build, refit or reuse (the traced box,
// faces shared by cells, merged cells and their lattice, crowns, coincident surfaces) reads the scene placed in its
// traced frame from the values the user gave (the double copies where given), and sizes its tolerances from how far
// what is traced may lie from there: the rounding of the traced coordinates at their own size in that frame, and
// the rounding of input given in float at the size it was given at (float input rounds where the user put it,
// double input does not). Never from absolute coordinates alone: at y = 5e6 a share of |y| is metres.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "scene/placed_planes.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"

namespace vexa::placed {

// A float holds a value to within this share of its size.
constexpr double kFloatUnit = 0x1p-24;
// The rounding of a traced coordinate, with margin, per unit of the magnitudes it is computed from: a traced
// corner is rounded once or twice, placed by a rounded transform, and a finder compares two such corners.
constexpr double kTracedRounding = 32.0 * kFloatUnit;
// The rounding of input given in float, per unit of its own size: two values meant as one are a step apart.
constexpr double kGivenRounding = 4.0 * kFloatUnit;
// How far a traced corner may lie off its triangle's plane, per unit of magnitude: how far a normal may tilt.
constexpr double kCornerRounding = 8.0 * kFloatUnit;
// The rounding of the placement itself, in double, per unit of the user's coordinates it starts from.
constexpr double kDoubleRounding = 0x1p-48;
// Keeps a tolerance positive where every magnitude is zero; far below any rounding of a traced coordinate.
constexpr double kFloor = 1e-12;

// The sizes a placed coordinate's rounding follows: of its terms in the traced frame, of the terms given in float
// (zero where the user gave doubles), and of its terms in the user's coordinates (the placement's own rounding).
struct Magnitude {
    double traced = 0.0, given = 0.0, user = 0.0;
};
inline Magnitude max(Magnitude a, Magnitude b) {
    return {std::max(a.traced, b.traced), std::max(a.given, b.given), std::max(a.user, b.user)};
}
// How far two placed coordinates of these magnitudes, meant as one, may lie apart.
inline double rounding_of(Magnitude m) {
    return kTracedRounding * m.traced + kGivenRounding * m.given + kDoubleRounding * m.user + kFloor;
}
// How far the placement alone (in double, of values the same on both sides) may move a coordinate: an overlap
// thinner than this `share` of the traced magnitudes and this is an edge shared through rounding.
inline double placement_rounding_of(Magnitude m, double share) {
    return share * (m.traced + m.given) + kDoubleRounding * m.user + kFloor;
}
// How far a traced corner may lie off the plane its triangle has as given (so how far its normal may tilt): the
// input is what it is, only tracing rounds it.
inline double corner_rounding_of(Magnitude m) { return kCornerRounding * m.traced + kDoubleRounding * m.user + kFloor; }
// The magnitudes of what tracing alone rounds: surfaces meet a ray at one distance within the traced rounding,
// however far apart the input's rounding leaves what the user meant as one (the surfaces coincident at trace time).
inline Magnitude traced_part(Magnitude m) {
    m.given = 0.0;
    return m;
}

// An instance placed in the traced frame, in double: its mesh re-centred on `centre` as traced, and the
// transform as given (the double copy where given) moved to keep it in place, less the frame's origin.
struct FramePlacement {
    std::array<double, 12> m{};  // 3 x 4 row major: given linear part, translation T + M c - R
    std::array<double, 12> given{};
    D3 centre{0.0, 0.0, 0.0};
    bool float_vertices = false, float_transform = false;
};

// Whether a transform given in double holds values rounded to float (a float32 file read into float64 arrays): every
// value a float, and one that is not the value its shortest float text reads as in double (a value a user writes,
// 0.5 or 300000, is; 0.2 or 40000.123 rounded to float is not). Such values are a float step apart where the user
// meant them equal, as float input is.
inline bool rounded_to_float(const std::array<double, 12>& t) {
    bool rounded = false;
    for (double v : t) {
        const float f = static_cast<float>(v);
        if (static_cast<double>(f) != v) return false;
        // Past the first such value only the others being floats counts; a whole number below 2^24 (a linear
        // part's 0 and 1) reads as written: neither needs the text, which costs most of a big grid's look.
        if (rounded || (std::fabs(v) < 16777216.0 && v == std::trunc(v))) continue;
        char text[32];
        const std::to_chars_result end = std::to_chars(text, text + sizeof text, f);
        double written = v;
        std::from_chars(text, end.ptr, written);
        rounded = rounded || written != v;
    }
    return rounded;
}

inline FramePlacement frame_placement(const TracedPlacement& p, const SceneDescription& d, int32_t i) {
    FramePlacement f;
    const int32_t mesh = d.instances[static_cast<size_t>(i)].mesh_id;
    f.given = instance_transform_d(d, i);
    f.m = f.given;
    if (static_cast<size_t>(mesh) < p.mesh_centres.size()) {
        const std::array<double, 3>& c = p.mesh_centres[static_cast<size_t>(mesh)];
        f.centre = D3{c[0], c[1], c[2]};
    }
    for (int r = 0; r < 3; ++r)
        f.m[4 * r + 3] = f.given[4 * r] * f.centre.x + f.given[4 * r + 1] * f.centre.y +
                         f.given[4 * r + 2] * f.centre.z + f.given[4 * r + 3] - p.frame.origin[r];
    f.float_vertices = d.mesh_vertices_d.find(mesh) == d.mesh_vertices_d.end();
    f.float_transform = !instance_given_in_double(d, i) || rounded_to_float(f.given);
    return f;
}

// A mesh's own coordinates as its structure holds them (re-centred on its centre in p), for finders that read one
// mesh alone.
inline FramePlacement mesh_placement(const TracedPlacement& p, const SceneDescription& d, int32_t mesh) {
    FramePlacement f;
    f.given = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    f.m = f.given;
    if (static_cast<size_t>(mesh) < p.mesh_centres.size()) {
        const std::array<double, 3>& c = p.mesh_centres[static_cast<size_t>(mesh)];
        f.centre = D3{c[0], c[1], c[2]};
    }
    f.float_vertices = d.mesh_vertices_d.find(mesh) == d.mesh_vertices_d.end();
    return f;
}

// Vertex v (as given: mesh_vertex_d) placed in the traced frame; `mag` grows to its magnitudes.
inline D3 place(const FramePlacement& f, const std::array<double, 3>& v, Magnitude& mag) {
    const double r[3] = {v[0] - f.centre.x, v[1] - f.centre.y, v[2] - f.centre.z};
    double out[3];
    for (int i = 0; i < 3; ++i) {
        double traced = std::fabs(f.m[4 * i + 3]), linear = 0.0, sum = f.m[4 * i + 3];
        for (int k = 0; k < 3; ++k) {
            const double a = f.m[4 * i + k] * r[k];
            sum += a, traced += std::fabs(a);
            linear += std::fabs(f.given[4 * i + k] * v[k]);
        }
        out[i] = sum;
        const double given = (f.float_vertices || f.float_transform ? linear : 0.0) +
                             (f.float_transform ? std::fabs(f.given[4 * i + 3]) : 0.0);
        mag = max(mag, Magnitude{traced, given, linear + std::fabs(f.given[4 * i + 3])});
    }
    return {out[0], out[1], out[2]};
}

}  // namespace vexa::placed
