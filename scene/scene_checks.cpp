/*
 * Turns away bad scene and run input before tracing, and derives the small tables that the same
 * input feeds. The checks return quietly on good input and throw a standard exception at the first
 * bad value, while the warning functions return text that is empty when there is nothing to say.
 * Structure has to be proven before values: mesh ids, vertex indices and spectral spans are tested
 * first, because later code indexes with them unchecked. The builders at the end walk instances
 * and their triangles in one fixed order, so their outputs line up entry by entry. The one state
 * kept between calls is the leaf projection table, filled on first use.
 */
#include "scene/scene_checks.hpp"

#include "scene/lidar_model.hpp"

#include "physics/ray_limits.hpp"
#include "scene/world_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexa {

// The placed-triangle builders at the end index the mesh list with this id unchecked, so it has to
// pass here first. With no meshes the range [0, 0) is empty and no id is accepted.
void check_instance_mesh_id(int32_t mesh_id, uint64_t mesh_count) {
    // The sign is tested before the cast, so the unsigned comparison sees non-negative ids alone.
    if (mesh_id < 0 || static_cast<uint64_t>(mesh_id) >= mesh_count) {
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    }
}

void check_prob_sun(float prob_sun) {
    // The accepted range is written out and then negated: NaN fails both comparisons and so is
    // refused too. Several range tests below rely on the same form.
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f))
        throw std::invalid_argument("prob_sun is " + value_text(prob_sun) +
                                    ": the share of sun photons must be a number in [0, 1]");
}

// max_output_order is looked at only when scattering orders are asked for, so a caller without
// them may leave it at any value. The largest order accepted is 2147483645, whose count of
// 2147483647 just fits; one more would overflow the signed count.
void check_image_run_counts(int32_t spp, int32_t max_depth, bool scattering_order, int32_t max_output_order) {
    if (spp < 1) throw std::invalid_argument("samples per pixel must be positive");
    if (max_depth < 1) throw std::invalid_argument("maximum path depth must be positive");
    if (scattering_order && max_output_order < 0) throw std::invalid_argument("max_output_order must be non-negative");
    // The order count (max_output_order + 2) is a signed 32-bit value.
    if (scattering_order && max_output_order > 2147483647 - 2)
        throw std::invalid_argument("max_output_order exceeds native device indexing");
}

// An estimate to stop a run before it allocates. A 1000 x 1000 image with 10 bands takes 24 bytes
// per pixel and band, 0.24 GB; the event planes raise that to 72 bytes, and max_output_order = 3
// adds (3 + 2) x 12 = 60 more, giving 132 bytes or 1.32 GB.
void check_image_memory(int64_t width, int64_t height, int64_t bands, bool event_aov, bool scattering_order,
                        int32_t max_output_order) {
    // Per pixel and band: the float image and its standard error, two double sums; each event and order a float
    // plane and a double sum. The CPU lane holds all of them; the devices hold no less on the host at read-back.
    double per = 4.0 + 4.0 + 16.0;
    if (event_aov) per += 4.0 * 12.0;
    if (scattering_order) per += (static_cast<double>(max_output_order) + 2.0) * 12.0;
    // The product is taken in double, since the integer product of three 64-bit counts could
    // overflow and slip under the limit.
    const double bytes = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(bands) * per;
    const uint64_t memory = available_memory_bytes();
    // A memory figure of 0 gives nothing to compare with, so the image is let through. A size
    // exactly equal to the memory passes as well.
    if (memory == 0 || bytes <= static_cast<double>(memory)) return;
    char text[320];
    // snprintf stops at the buffer's size, so extreme counts shorten the message and do not run
    // past it.
    std::snprintf(text, sizeof(text),
                  "the %lld x %lld sensor image with %lld bands needs %.1f GB, more than this machine's available "
                  "memory (%.1f GB): use a smaller sensor, fewer bands or fewer outputs",
                  static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(bands),
                  bytes / 1e9, static_cast<double>(memory) / 1e9);
    throw std::invalid_argument(text);
}

// The caller's name opens the message, so one check serves several entry points. The id arrives as
// 64 bits and is tested before being narrowed, so a large value cannot wrap onto an existing
// instance.
void check_instance_id(const char* call, int64_t instance_id, uint64_t instance_count) {
    if (instance_id < 0 || static_cast<uint64_t>(instance_id) >= instance_count)
        throw std::out_of_range(std::string(call) + " instance id " + std::to_string(instance_id) + " is outside [0, " +
                                std::to_string(instance_count) + ")");
}

// Structure only: sizes and indices, with the coordinates left to require_finite_mesh. The row
// builders read mesh.vertices through these indices without a test of their own, so a mesh has to
// pass here before they run.
void validate_mesh(const MeshRecord& mesh) {
    if (mesh.vertices.empty()) throw std::invalid_argument("mesh must contain at least one vertex");
    if (mesh.indices.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!mesh.normals.empty() && mesh.normals.size() != mesh.vertices.size())
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    // The count is kept in 64 bits, so the comparisons stay right for a vertex buffer larger than
    // a 32-bit index can address.
    const int64_t nv = static_cast<int64_t>(mesh.vertices.size());
    for (size_t i = 0; i < mesh.indices.size(); ++i) {
        // One bad corner refuses the whole mesh: with 3 vertices, the triangle (0, 1, 3) fails
        // because 3 is not below 3.
        const Int3 t = mesh.indices[i];
        if (t.x < 0 || t.x >= nv || t.y < 0 || t.y >= nv || t.z < 0 || t.z >= nv)
            throw std::invalid_argument("mesh triangle " + std::to_string(i) +
                                        " references a vertex outside the vertex buffer");
    }
}

// Normals are tested as well as vertices, and an empty normal list passes. Lengths are not tested,
// so a zero normal is accepted here.
void require_finite_mesh(const MeshRecord& mesh) {
    for (const Vec3f& v : mesh.vertices)
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            throw std::invalid_argument("mesh vertices contain a non-finite value");
    for (const Vec3f& n : mesh.normals)
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z))
            throw std::invalid_argument("mesh normals contain a non-finite value");
}

// Inverts the 3 x 3 linear part of the row-major 3 x 4 transform t by cofactors and skips the
// translation at elements 3, 7 and 11. Returns false for a singular matrix or one whose inverse is
// too large; inv, also row-major, is written on success alone, so a caller must not read it after
// false.
bool well_conditioned_inverse(const float* t, double inv[9]) {
    const double a = t[0], b = t[1], c = t[2], d = t[4], e = t[5], f = t[6], g = t[8], h = t[9], i = t[10];
    // The cofactors of the first row serve twice: they give the determinant and, divided by it,
    // the first column of the inverse.
    const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    // A product of three finite floats neither overflows nor underflows in double, so a zero here
    // comes from the matrix itself and not from the scale of the scene.
    if (!std::isfinite(det) || det == 0.0) return false;
    const double r = 1.0 / det;
    const double m[9] = {c00 * r, (c * h - b * i) * r, (b * f - c * e) * r, c01 * r, (a * i - c * g) * r,
                         (c * d - a * f) * r, c02 * r, (b * g - a * h) * r, (a * e - b * d) * r};
    // The largest row sum of absolute values is a norm of the inverse and bounds how strongly the
    // transform can shrink a direction. A uniform scale of 0.5 has an inverse with 2 on the
    // diagonal, so its row sums are 2. The determinant alone would not do: it is tiny for a small
    // uniform scale and can be ordinary for a badly stretched matrix.
    for (int row = 0; row < 3; ++row) {
        const double sum = std::fabs(m[3 * row]) + std::fabs(m[3 * row + 1]) + std::fabs(m[3 * row + 2]);
        if (!(sum <= kInstanceMaxInverseNorm)) return false;
    }
    // Copied after the last row has passed, which keeps the promise that a refusal leaves inv
    // untouched.
    for (int k = 0; k < 9; ++k) inv[k] = m[k];
    return true;
}

namespace {

// The name is built only for a refusal: add_instance in a loop checks every transform.
[[noreturn]] void refuse_transform(int64_t instance_id, const char* tail) {
    // The tail follows the word directly, so each text passed in starts with its own space.
    throw std::invalid_argument("instance " + std::to_string(instance_id) + " transform" + tail);
}

}  // namespace

// Finiteness comes first, so the inverse is computed from real numbers and a NaN is reported as
// such, not as a singular matrix. The inverse is then discarded: the call is made for its verdict
// alone.
void check_instance_transform(const float* t, int64_t instance_id) {
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(t[i])) refuse_transform(instance_id, " contains a non-finite value");
    double inverse[9];
    if (!well_conditioned_inverse(t, inverse))
        refuse_transform(instance_id, " has a singular or nearly singular linear component (it must not shrink any "
                                      "direction by more than a factor of 1e6)");
    // Elements 3, 7 and 11 close the three rows of the 3 x 4 matrix and hold the translation,
    // which well_conditioned_inverse does not look at.
    for (int i : {3, 7, 11})
        if (!(std::fabs(static_cast<double>(t[i])) <= kInstanceMaxTranslation))
            refuse_transform(instance_id, " translation exceeds 1e10 in magnitude");
}

namespace {

// The probability density of leaf inclination tl, from 0 (flat) to pi / 2 (upright), for the
// classical leaf angle distributions: spherical, planophile, erectophile, plagiophile,
// extremophile and, by default, uniform. Each integrates to 1 over that range, so the projection
// built from it needs no further normalising. The case numbers are the leaf angle types that the
// medium records carry.
double leaf_inclination_density(int type, double tl) {
    constexpr double two_over_pi = 2.0 / M_PI;
    switch (type) {
        case 0: return std::sin(tl);
        case 1: return two_over_pi * (1.0 + std::cos(2.0 * tl));
        case 2: return two_over_pi * (1.0 - std::cos(2.0 * tl));
        case 3: return two_over_pi * (1.0 - std::cos(4.0 * tl));
        case 4: return two_over_pi * (1.0 + std::cos(4.0 * tl));
        default: return two_over_pi;
    }
}

}  // namespace

// Fills G, the mean projection of unit leaf area onto a ray's direction, for each leaf angle type
// and whole degree of zenith. Each entry integrates the azimuth-averaged projection times the
// inclination density by the midpoint rule. out must hold kLeafAngleTypes * kProjectionZeniths
// floats, one row per type. For type 0 the result is close to 0.5 at zenith 0, the integral of
// cos(t) sin(t) from 0 to pi / 2.
void compute_projection_g_table(float* out) {
    constexpr int kSteps = 4096;
    const double delta = (M_PI / 2.0) / kSteps;
    for (int t = 0; t < kLeafAngleTypes; ++t) {
        for (int j = 0; j < kProjectionZeniths; ++j) {
            const double theta = j * M_PI / 180.0;
            double sum = 0.0;
            for (int k = 0; k < kSteps; ++k) {
                // The middle of each step keeps the angle strictly between 0 and pi / 2, so
                // neither end of the range is evaluated.
                const double tk = (k + 0.5) * delta;
                // For a leaf turned by azimuth phi against the ray, the cosine between ray and
                // leaf normal is c + s cos(phi). What follows averages its absolute value over
                // phi.
                const double c = std::cos(tk) * std::cos(theta);
                const double s = std::sin(tk) * std::sin(theta);
                double a;
                // With c at least s the cosine does not change sign around the circle, so the s
                // term averages out and c remains. Taking this branch on equality also keeps the
                // division below away from c = s = 0.
                if (c >= s) {
                    a = c;
                } else {
                    // Here the sign changes, and the average splits at the azimuth where the leaf
                    // is edge-on. At c = s the formula gives c, meeting the other branch without a
                    // jump; at c = 0 it gives 2 s / pi. The max and min hold the arguments of the
                    // root and the arc sine in range against rounding, which could otherwise turn
                    // the entry into NaN.
                    a = (2.0 / M_PI) * (std::sqrt(std::max(0.0, s * s - c * c)) + std::asin(std::min(c / s, 1.0)) * c);
                }
                sum += a * leaf_inclination_density(t, tk);
            }
            // The constant step width is multiplied in once after the sum, which runs in double
            // and is narrowed at the end.
            out[t * kProjectionZeniths + j] = static_cast<float>(sum * delta);
        }
    }
}

// Builds the table on the first call and hands out the same array afterwards. std::call_once makes
// threads that arrive during the first fill wait for it, so none reads a half-filled table. The
// storage is static: the pointer stays good for the life of the program and is not to be freed.
const float* projection_g_table() {
    static float table[kLeafAngleTypes * kProjectionZeniths];
    static std::once_flag once;
    std::call_once(once, [] { compute_projection_g_table(table); });
    return table;
}

// Checks the parallel parameter arrays, one entry per medium, and packs them into records. It also
// turns the material-to-medium map round, so that a medium can find its material. No media at all
// is valid input; the map must then hold -1 for every material.
OpticalTurbidMediaTable validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                      const std::vector<int32_t>& leaf_angle_types,
                                                      const std::vector<int32_t>& orientations,
                                                      const std::vector<float>& leaf_characteristic_lengths,
                                                      const std::vector<int32_t>& material_medium_ids,
                                                      uint64_t material_count) {
    const size_t n = leaf_area_density.size();
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n)
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    if (material_medium_ids.size() != material_count)
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    const float* table = projection_g_table();
    OpticalTurbidMediaTable out;
    out.media.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const float lad = leaf_area_density[i];
        const float len = leaf_characteristic_lengths[i];
        if (!std::isfinite(lad) || lad < 0.0f)
            throw std::invalid_argument("Optical turbid-medium leaf area density must be finite and >= 0.");
        if (!std::isfinite(len) || len < 0.0f)
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        // This range has to hold before the copy below, where the type picks a row of the
        // projection table.
        if (leaf_angle_types[i] < 0 || leaf_angle_types[i] > 5)
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        if (orientations[i] != -1 && orientations[i] != 1)
            throw std::invalid_argument("Optical turbid-medium orientation must be -1 or 1.");
        OpticalTurbidMedium& m = out.media[i];
        m.leaf_area_density = lad;
        m.leaf_characteristic_length = len;
        m.leaf_angle_type = leaf_angle_types[i];
        m.orientation = orientations[i];
        // Stays -1 for a medium that no material names; the second loop fills in the others.
        m.material_id = -1;
        // The medium takes its own copy of its type's row: type 2 copies from entry 2 *
        // kProjectionZeniths onwards. A lookup then needs the record alone.
        for (int j = 0; j < kProjectionZeniths; ++j)
            m.projection_g[j] = table[leaf_angle_types[i] * kProjectionZeniths + j];
    }
    for (size_t j = 0; j < material_medium_ids.size(); ++j) {
        const int32_t k = material_medium_ids[j];
        // -1 marks a material without a medium. The count is compared in 64 bits, so it is not
        // narrowed to the id's type.
        if (k < -1 || k >= static_cast<int64_t>(n))
            throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        // Materials are visited in ascending order, so when two name the same medium the later one
        // is the one it keeps. With the map {0, -1, 0}, medium 0 ends up with material 2.
        if (k >= 0) out.media[k].material_id = static_cast<int32_t>(j);
    }
    out.material_medium_ids = material_medium_ids;
    return out;
}

// Scaled by its largest component first and normalised in double: the largest component is then 1, so neither the
// square nor the root leaves range.
bool scaled_unit_direction(Vec3f d, Vec3f* out) {
    // The direction (0, 3e-30, 4e-30) shows the need for scaling: its squares would vanish in
    // float. Divided by m = 4e-30 it becomes (0, 0.75, 1), of length 1.25, and comes out as (0,
    // 0.6, 0.8). Finiteness is the caller's part, and the callers here test it before coming in.
    const float m = std::max(std::fabs(d.x), std::max(std::fabs(d.y), std::fabs(d.z)));
    // A zero vector has no direction: the function returns false and leaves *out unset.
    if (!(m > 0.0f)) return false;
    const double x = static_cast<double>(d.x) / m, y = static_cast<double>(d.y) / m, z = static_cast<double>(d.z) / m;
    const double len = std::sqrt(x * x + y * y + z * z);
    *out = Vec3f{static_cast<float>(x / len), static_cast<float>(y / len), static_cast<float>(z / len)};
    return true;
}

namespace {

bool finite3(Vec3f d) { return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z); }

}  // namespace

// Returns the direction at unit length, so callers may pass a vector of any non-zero finite
// length. The text in what opens the message and names the value refused.
Vec3f checked_sun_direction(Vec3f d, const char* what) {
    if (!finite3(d)) throw std::invalid_argument(std::string(what) + " must be finite");
    Vec3f u;
    if (!scaled_unit_direction(d, &u)) throw std::invalid_argument(std::string(what) + " must be non-zero");
    return u;
}

namespace {

// A finite, non-zero observation direction normalised, else the refusal of lane `b`.
Vec3f observation_direction(Vec3f v, NativeBackend b) {
    const std::string head = std::string(backend_label(b)) + " BRF observation directions must ";
    if (!finite3(v)) throw std::invalid_argument(head + "be finite");
    Vec3f u;
    if (!scaled_unit_direction(v, &u)) throw std::invalid_argument(head + "be nonzero");
    return u;
}

}  // namespace

Vec3f checked_brf_direction(Vec3f v, NativeBackend b) {
    const Vec3f u = observation_direction(v, b);
    // The threshold applies to the normalised vector, so the length given does not matter: (0, 0,
    // 5) passes with z = 1, while (1, 0, 0.0005) is refused as practically horizontal.
    // check_radiation_field_run uses observation_direction directly and so sets no such limit.
    if (u.z <= 0.001f)
        throw std::invalid_argument(std::string(backend_label(b)) + " BRF observation directions must point upward");
    return u;
}

const char* backend_label(NativeBackend b) {
    switch (b) {
        case NativeBackend::embree: return "Embree";
        case NativeBackend::vulkan: return "Vulkan";
        default: return "OptiX";
    }
}

void check_positive_run_count(NativeBackend b, const char* run, const char* name, int64_t value) {
    if (value < 1)
        throw std::invalid_argument(std::string(backend_label(b)) + " " + run + " " + name + " must be positive");
}

void check_energy_balance_band_type(NativeBackend b, int32_t band_type) {
    if (band_type != 0 && band_type != 1)
        throw std::invalid_argument(std::string(backend_label(b)) + " energy balance band_type must be 0 or 1");
}

void check_radiometry(const float* values, uint64_t count, const char* name) {
    // The first comparison refuses negative numbers and NaN, and isfinite is there for positive
    // infinity, which would pass it.
    for (uint64_t i = 0; i < count; ++i)
        if (!(values[i] >= 0.0f) || !std::isfinite(values[i]))
            throw std::invalid_argument(std::string(name) + " must be finite and non-negative");
}

void check_finite_positive(float value, const char* name) {
    if (!(value > 0.0f) || !std::isfinite(value)) throw std::invalid_argument(std::string(name) + " must be finite and positive");
}

// The two refusals differ in type: a count below 1 is an invalid argument, whereas one above the
// cap is a runtime error whose text suggests splitting the bands.
void check_scene_band_count(int32_t n) {
    if (n < 1) throw std::invalid_argument("num_bands must be positive");
    if (n > kMaxSceneBands)
        throw std::runtime_error("num_bands=" + std::to_string(n) +
                                 " exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
}

// The direction is validated and normalised here, so the record holds a unit vector. The spectral
// offset is stored as given; validate_scene_references later tests it against the buffer.
EmitterConfig make_emitter_config(int32_t type, Vec3f direction, int32_t spectral_offset) {
    const Vec3f d = checked_sun_direction(direction);
    EmitterConfig e{};
    e.type = type;
    e.direction[0] = d.x;
    e.direction[1] = d.y;
    e.direction[2] = d.z;
    e.spectral_offset = spectral_offset;
    return e;
}

// SIF-only takes precedence over thermal. Switching it off falls back to thermal emission if that
// is still enabled, and to none otherwise.
int32_t emission_mode_after_sif_only(bool sif_only, bool thermal_mode) {
    if (sif_only) return kEmissionSifOnly;
    return thermal_mode ? kEmissionThermal : kEmissionNone;
}

// The counterpart for a change of the thermal switch. Turning thermal on does not displace
// SIF-only, and turning it off clears the mode only where it was thermal: a current mode of
// kEmissionSifOnly comes back unchanged.
int32_t emission_mode_after_thermal(bool thermal, int32_t current_mode, bool sif_only) {
    if (thermal) return sif_only ? kEmissionSifOnly : kEmissionThermal;
    return current_mode == kEmissionThermal ? kEmissionNone : current_mode;
}

// The number of spectral blocks a material type reads, each block holding one value per band: an
// RPV material in a 10-band scene reads 4 x 10 = 40 values from its offset. A type not listed
// gives 0, which check_spectral_span accepts whatever the offset. A new type that reads spectra
// has to be added here, or its span and values go untested.
int material_spectral_blocks(int32_t type) {
    switch (type) {
        case kMaterialLambertian: return 1;
        case kMaterialRpv: return 4;
        case kMaterialTwoSided: return 3;
        default: return 0;
    }
}

// Nine significant digits are enough to tell any two floats apart, so the text shows the value
// actually stored: 0.1f prints as 0.100000001. NaN and the infinities are spelled out by hand,
// which keeps their text the same on every platform.
std::string value_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}

// Six digits for reading, not for telling floats apart: 0.1f prints as 0.1. Non-finite values get
// the C library's own spelling here, unlike in value_text.
std::string short_value_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.6g", v);
    return buf;
}

namespace {

const char* material_type_name(int32_t type) {
    switch (type) {
        case kMaterialLambertian: return "Lambertian";
        case kMaterialRpv: return "RPV";
        case kMaterialTwoSided: return "two-sided";
        default: return "other";
    }
}

}  // namespace

// values is a piece of the spectral buffer that starts at offset first, and messages give the
// place in the whole buffer: entry 5 of a piece starting at 100 is reported as offset 105. A
// two-sided material at offset 90 with 10 bands covers 90 to 119, so it would be named as the
// owner.
void check_spectral_values(const float* values, uint64_t count, uint64_t first,
                           const std::vector<MaterialRecord>& materials, int32_t num_bands) {
    for (uint64_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) continue;
        const uint64_t at = first + i;
        std::string text = "spectral parameters must be finite: offset " + std::to_string(at) + " holds " +
                           value_text(values[i]);
        // The search runs only once a bad value is found, and names the first material whose
        // blocks cover it. Without a band count the blocks have no extent, so the message then
        // gives the offset alone.
        for (size_t j = 0; j < materials.size() && num_bands > 0; ++j) {
            const MaterialRecord& m = materials[j];
            const int64_t blocks = material_spectral_blocks(m.type);
            if (m.offset >= 0 && static_cast<int64_t>(at) >= m.offset &&
                static_cast<int64_t>(at) < m.offset + blocks * num_bands) {
                text += ", in the block of material " + std::to_string(j);
                break;
            }
        }
        throw std::invalid_argument(text);
    }
}

// Tests one material's optics band by band. The blocks lie one after another, with the bands
// contiguous inside each: with 4 bands, band 1 of block 2 is value 2 x 4 + 1 = 9 from the offset.
// The span must already have been checked, since the values are read without a bound. RPV
// parameters are tested for finiteness alone.
void check_material_optics(const MaterialRecord& m, int64_t material_id, const float* spectral, int32_t num_bands) {
    const std::string name = "material " + std::to_string(material_id) + " (" + material_type_name(m.type) + ")";
    const float* p = spectral + m.offset;
    const int blocks = material_spectral_blocks(m.type);
    for (int32_t b = 0; b < num_bands; ++b) {
        // Runs ahead of the tests by type, which can then compare plainly without NaN or infinity
        // slipping through.
        for (int k = 0; k < blocks; ++k)
            if (!std::isfinite(p[k * num_bands + b]))
                throw std::invalid_argument(name + " band " + std::to_string(b) + " spectral block " + std::to_string(k) +
                                            " holds " + value_text(p[k * num_bands + b]) + "; optics must be finite");
        if (m.type == kMaterialLambertian) {
            const float r = p[b];
            if (!(r >= 0.0f && r <= 1.0f))
                throw std::invalid_argument(name + " band " + std::to_string(b) + ": reflectance " + value_text(r) +
                                            " is outside [0, 1]");
        } else if (m.type == kMaterialTwoSided) {
            const float front = p[b], back = p[num_bands + b], tau = p[2 * num_bands + b];
            const char* labels[3] = {"front reflectance", "back reflectance", "transmittance"};
            const float values[3] = {front, back, tau};
            // No upper bound is needed for the single values: once none is negative, the limit on
            // the sums below bounds each of them too.
            for (int k = 0; k < 3; ++k)
                if (values[k] < 0.0f)
                    throw std::invalid_argument(name + " band " + std::to_string(b) + ": " + labels[k] + " " +
                                                value_text(values[k]) + " is negative");
            // Sums within float rounding of 1 (0.6f + 0.4f) are a conserving leaf.
            for (int side = 0; side < 2; ++side) {
                // Each side's reflectance is added to the shared transmittance, in double so that
                // the sum itself does not round. 0.6f + 0.4f comes to about 1.00000003 and passes
                // the 1e-6 allowance, while 0.7 + 0.4 is refused.
                const double sum = static_cast<double>(values[side]) + tau;
                if (sum > 1.0 + 1e-6)
                    throw std::invalid_argument(name + " band " + std::to_string(b) + ": " + labels[side] + " " +
                                                value_text(values[side]) + " + transmittance " + value_text(tau) +
                                                " exceeds 1");
            }
        }
    }
}

void check_thermal_wavelength_count(NativeBackend b, bool thermal_mode, uint64_t wavelengths, int32_t num_bands) {
    // Outside thermal mode the wavelengths are not compared, and before a band count is set there
    // is nothing to compare them with, so both cases pass.
    if (!thermal_mode || num_bands < 1 || wavelengths == static_cast<uint64_t>(num_bands)) return;
    throw std::invalid_argument(std::string(backend_label(b)) +
                                ": thermal mode requires one wavelength per band (set_thermal_mode gave " +
                                std::to_string(wavelengths) + ", the scene has " + std::to_string(num_bands) +
                                " bands: the counts differ)");
}

// Catches wavelengths given in micrometres: 10.0, meant as 10 um, is below 200 and draws the
// warning. It stops at the first such value and returns an empty string when there is none.
std::string thermal_wavelength_unit_warning(const std::vector<float>& wavelengths_nm) {
    for (float w : wavelengths_nm) {
        // NaN fails both comparisons and is passed over without a warning;
        // check_thermal_wavelengths refuses it.
        if (!(w < 200.0f || w > 1e6f)) continue;
        return "thermal wavelength " + value_text(w) +
               " is far outside the thermal infrared: wavelengths are in nanometres (nm), e.g. 10000.0 for 10 um";
    }
    return {};
}

void check_thermal_wavelengths(const std::vector<float>& wavelengths_nm) {
    for (size_t i = 0; i < wavelengths_nm.size(); ++i)
        if (!(wavelengths_nm[i] > 0.0f) || !std::isfinite(wavelengths_nm[i]))
            throw std::invalid_argument("set_thermal_mode wavelengths[" + std::to_string(i) + "] is " +
                                        value_text(wavelengths_nm[i]) +
                                        ": thermal wavelengths must be finite and positive, in nanometres (nm)");
}

namespace {

// Zero is allowed and stands for no emission. NaN fails the comparisons, so the test needs no
// separate look at finiteness.
bool is_temperature(float t) { return t >= 0.0f && t <= kMaxTemperatureKelvin; }

}  // namespace

// All slots must be finite, and slots 2 to 4 also have to be temperatures. A list shorter than
// five values is tested as far as it goes, and slots 0 and 1 may be negative.
void check_material_scalar_params(const std::vector<float>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw std::invalid_argument("add_material scalar_params[" + std::to_string(i) + "] is " +
                                        value_text(values[i]) + ": scalar parameters must be finite");
    // Slots 2 to 4 are temperatures wherever they are read (thermal images, the longwave energy balance).
    for (size_t i = 2; i < values.size() && i <= 4; ++i)
        if (!is_temperature(values[i]))
            throw std::invalid_argument("add_material scalar_params[" + std::to_string(i) + "] is " +
                                        value_text(values[i]) +
                                        ": temperatures must be finite, from 0 to 1e9 kelvin (0 emits nothing)");
}

// Tests the sign alone; the upper end depends on the buffer's size and is left to
// check_spectral_span. Where none_allowed is set, -1 means no spectrum, and other negative offsets
// are still refused.
void check_spectral_offset(const char* call, const char* name, int32_t offset, bool none_allowed) {
    if (offset >= 0 || (none_allowed && offset == -1)) return;
    throw std::invalid_argument(std::string(call) + " " + name + " is " + std::to_string(offset) +
                                (none_allowed ? ": spectral offsets must be -1 (none) or at least 0"
                                              : ": spectral offsets must be at least 0"));
}

// The span [offset, offset + count) must end within the buffer: with 40 values, offset 30 and
// count 10 just fit, and offset 31 does not. The signs are tested before the casts, so a negative
// offset cannot pass as a huge unsigned number.
void check_spectral_span(NativeBackend b, const char* what, const std::string& field, int64_t offset, int64_t count,
                         uint64_t size) {
    // Nothing read (a type without spectral blocks) is never outside.
    if (count == 0 || (offset >= 0 && count > 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) <= size))
        return;
    throw std::out_of_range(std::string(backend_label(b)) + ": " + what + " is outside the spectral parameter buffer: " +
                            field + " spectral offset " + std::to_string(offset) + " with " + std::to_string(count) +
                            " values lies outside the spectral buffer of " + std::to_string(size) + " values");
}

// Tests the same slots as check_material_scalar_params, this time on the stored records when a run
// is about to read them. Every material is tested, whether or not a mesh uses it.
void check_material_temperatures(NativeBackend b, const char* run, const std::vector<MaterialRecord>& materials) {
    for (size_t j = 0; j < materials.size(); ++j)
        for (int k = 2; k <= 4; ++k) {
            const float t = materials[j].scalar_params[k];
            if (is_temperature(t)) continue;
            throw std::invalid_argument(std::string(backend_label(b)) + " " + run + " reads material " +
                                        std::to_string(j) + " scalar_params[" + std::to_string(k) +
                                        "] as a temperature: " + value_text(t) +
                                        " is not a temperature in kelvin (it must be finite, from 0 to 1e9)");
        }
}

namespace {

// The per-value checks of the setters, one text: std::invalid_argument "<call> <name>[<i>] is <v>: <what><rule>"
// for the first value that `ok` refuses ("<call> " left out when call is null).
template <class Ok>
void check_each(const float* values, uint64_t count, const char* call, const char* name, Ok ok, const char* what,
                const char* rule) {
    for (uint64_t i = 0; i < count; ++i)
        if (!ok(values[i]))
            throw std::invalid_argument((call ? std::string(call) + " " : std::string()) + name + "[" +
                                        std::to_string(i) + "] is " + value_text(values[i]) + ": " + what + rule);
}

}  // namespace

void check_temperatures(const std::vector<float>& values, const char* call, const char* name) {
    check_each(values.data(), values.size(), call, name, is_temperature, "temperatures",
               " must be finite, from 0 to 1e9 kelvin (0 emits nothing)");
}

void check_unit_fractions(const std::vector<float>& values, const char* call, const char* name, const char* what) {
    check_each(values.data(), values.size(), call, name, [](float v) { return v >= 0.0f && v <= 1.0f; }, what,
               " must be finite and in [0, 1]");
}

// Each array is judged by its values alone; the lengths are not compared with one another here.
// The arrays are tested in the order of the parameters, which decides the refusal seen when
// several are bad.
void check_instance_turbid_thermal_values(const std::vector<float>& t_sunlit, const std::vector<float>& t_shaded,
                                          const std::vector<float>& sunlit_fraction,
                                          const std::vector<float>& emissivity) {
    const char* call = "set_instance_turbid_thermal_state";
    check_temperatures(t_sunlit, call, "temperature_sunlit");
    check_temperatures(t_shaded, call, "temperature_shaded");
    check_unit_fractions(sunlit_fraction, call, "sunlit_fraction", "sunlit fractions");
    check_unit_fractions(emissivity, call, "emissivity", "emissivities");
}

void check_repetitive(int32_t num_repetitions, float scene_x_size, float scene_y_size) {
    if (num_repetitions < 0)
        throw std::invalid_argument("set_repetitive count is " + std::to_string(num_repetitions) +
                                    ": the number of repetitions must be at least 0");
    const std::pair<const char*, float> sizes[2] = {{"scene_x_size", scene_x_size}, {"scene_y_size", scene_y_size}};
    // A single condition covers several cases: negative, subnormal and NaN sizes are neither zero
    // nor at least the smallest normal float, while infinity is, and needs the isfinite test. The
    // axes are tested separately, so one of them may be 0 while the other is not.
    for (const auto& [name, v] : sizes)
        // A tile below float's normal range wraps no point of any scene: every path left it at once.
        if (!(v == 0.0f || v >= std::numeric_limits<float>::min()) || !std::isfinite(v))
            throw std::invalid_argument(std::string("set_repetitive ") + name + " is " + value_text(v) +
                                        ": tile sizes must be finite, and 0 (0 turns tiling off) or at least "
                                        "1.17549435e-38 (the smallest normal float)");
}

// Zero passes for the footprint and the field of view, because a caller need not use both. The
// camera matrix is tested for finiteness only, not for being a rotation or invertible.
void check_sensor_values(const SensorConfig& sensor, float fov_degrees) {
    auto refuse = [](const std::string& name, float v) {
        throw std::invalid_argument("set_sensor " + name + " is " + value_text(v) +
                                    ": sensor values must be finite, footprint and field of view not negative");
    };
    for (int k = 0; k < 16; ++k)
        if (!std::isfinite(sensor.camera_to_world[k])) refuse("camera transform[" + std::to_string(k) + "]", sensor.camera_to_world[k]);
    const std::pair<const char*, float> sizes[3] = {
        {"ortho_w", sensor.ortho_width}, {"ortho_h", sensor.ortho_height}, {"fov", fov_degrees}};
    for (const auto& [name, v] : sizes)
        if (!std::isfinite(v) || v < 0.0f) refuse(name, v);
}

void check_measurement_plane(float height) {
    if (!std::isfinite(height))
        throw std::invalid_argument("set_measurement_plane height is " + value_text(height) +
                                    ": the measurement plane height must be finite");
}

void check_non_negative_values(const std::vector<float>& values, const char* call, const char* name,
                               const char* what) {
    check_each(values.data(), values.size(), call, name, [](float v) { return std::isfinite(v) && v >= 0.0f; }, what,
               " must be finite and non-negative");
}

// Reads num_pulses directions stored as x, y, z triples and returns them normalised in the same
// layout. A zero or negative count gives an empty result without touching the pointer. The lengths
// given are dropped, so they cannot carry information such as pulse energy.
std::vector<float> unit_pulse_directions(const float* directions, int32_t num_pulses) {
    std::vector<float> out(3 * static_cast<size_t>(std::max(num_pulses, 0)));
    // The bound is taken from the output's size, so the loop cannot run past what was allocated: 2
    // pulses give 6 floats, and p takes 0 and 1.
    for (size_t p = 0; 3 * p < out.size(); ++p) {
        const Vec3f d{directions[3 * p], directions[3 * p + 1], directions[3 * p + 2]};
        Vec3f u;
        if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z) || !scaled_unit_direction(d, &u))
            throw std::invalid_argument("pulse_directions[" + std::to_string(p) + "] is (" + value_text(d.x) + ", " +
                                        value_text(d.y) + ", " + value_text(d.z) +
                                        "): pulse directions must be finite and non-zero");
        out[3 * p] = u.x;
        out[3 * p + 1] = u.y;
        out[3 * p + 2] = u.z;
    }
    return out;
}

void check_run_band_count(NativeBackend b, const char* run, int32_t run_bands, int32_t scene_bands) {
    // Equality alone would let a run of 0 bands match a scene of 0 bands, hence the second
    // condition.
    if (run_bands == scene_bands && run_bands >= 1) return;
    throw std::invalid_argument(std::string(backend_label(b)) + " " + run +
                                " band count must match the built scene (the run's num_bands=" +
                                std::to_string(run_bands) + " must match the scene's bands, set_num_bands(" +
                                std::to_string(scene_bands) + "))");
}

// Concerns scenes without a tile. Photons enter over the scene's extent but carry the power of the
// sensor footprint, so a scene wider than its footprint gives results that are too low. lo and hi
// are the corners of the scene's bounds.
std::string untiled_footprint_warning(const RepetitiveConfig& rep, const SensorConfig& sensor, Vec3f lo, Vec3f hi,
                                      const char* run) {
    if (rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f) return {};
    const double X = sensor.ortho_width, Y = sensor.ortho_height;
    const double dx = static_cast<double>(hi.x) - lo.x, dy = static_cast<double>(hi.y) - lo.y;
    // Float round-off of a scene built to fill the footprint is no reason to warn.
    const double slack = 1e-4;
    // A footprint the runs refuse (not finite, not positive) is left to their refusal.
    if (!(X > 0.0 && Y > 0.0 && std::isfinite(X) && std::isfinite(Y))) return {};
    // One axis reaching beyond the footprint is enough to warn. A scene smaller than the footprint
    // on both axes is not reported.
    if (!(dx > X * (1.0 + slack) || dy > Y * (1.0 + slack))) return {};
    // The share of the scene's area that the footprint covers: a 10 x 10 footprint over a 20 x 10
    // scene gives 0.5 x 1 = 0.5. Capping each axis at 1 stops a narrow axis from making up for a
    // wide one, and also handles a flat axis, where the division by zero gives infinity.
    const double share = std::min(1.0, X / dx) * std::min(1.0, Y / dy);
    return std::string("untiled ") + run + ": the scene spans " + value_text(dx) + " x " + value_text(dy) +
           " but the sensor footprint (ortho_w x ortho_h) is " + value_text(X) + " x " + value_text(Y) +
           "; photons enter over the whole scene while carrying the footprint's power, so every value comes out "
           "scaled by about " + value_text(share) +
           ". Make the footprint cover the scene (set_sensor), or tile the scene (set_repetitive)";
}

// The tile starts at the origin, so the typical case is a scene centred there: with a tile of 10 x
// 10, bounds from -5 to 5 lie below the slack of -0.001 and draw the warning. Both a repetition
// count and two positive sizes are needed for a tile to exist.
std::string scene_outside_tile_warning(const RepetitiveConfig& rep, Vec3f lo, Vec3f hi, const char* run) {
    if (!(rep.num_repetitions > 0 && rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f)) return {};
    const double X = rep.scene_x_size, Y = rep.scene_y_size;
    // Float round-off of a scene built to fill the tile is no reason to warn.
    const double sx = 1e-4 * X, sy = 1e-4 * Y;
    if (lo.x >= -sx && hi.x <= X + sx && lo.y >= -sy && hi.y <= Y + sy) return {};
    return std::string("tiled ") + run + ": the scene spans x from " + value_text(lo.x) + " to " + value_text(hi.x) +
           " and y from " + value_text(lo.y) + " to " + value_text(hi.y) + " but its tile is [0, " + value_text(X) +
           ") x [0, " + value_text(Y) + "); geometry outside the tile is not repeated into it and paths wrap at the "
           "tile walls. Place the scene inside the tile (e.g. add_instance(mesh, X / 2, Y / 2, 0)) or give the tile "
           "the scene's size (set_repetitive)";
}

// Warns when the scene and the observed area share nothing, so that the run would see empty space.
// The area is the tile if there is one and the sensor footprint otherwise. Partial overlap is not
// reported here: a scene from -5 to 5 over a width of 10 passes, and one from -20 to -10 does not.
std::string observation_area_miss_warning(const RepetitiveConfig& rep, const SensorConfig& sensor, Vec3f lo, Vec3f hi,
                                          const char* run) {
    const bool tiled = rep.num_repetitions > 0 && rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f;
    const double X = tiled ? rep.scene_x_size : sensor.ortho_width, Y = tiled ? rep.scene_y_size : sensor.ortho_height;
    if (!(X > 0.0 && Y > 0.0 && std::isfinite(X) && std::isfinite(Y))) return {};
    // The comparisons follow the half-open area [0, X) x [0, Y): a scene that starts exactly at X
    // is outside, while one that ends exactly at 0 still touches it.
    if (!(hi.x < 0.0 || lo.x >= X || hi.y < 0.0 || lo.y >= Y)) return {};
    return std::string(tiled ? "tiled " : "untiled ") + run + ": the scene spans x from " + value_text(lo.x) +
           " to " + value_text(hi.x) + " and y from " + value_text(lo.y) + " to " + value_text(hi.y) +
           " but the observation area (" + (tiled ? "the tile" : "the sensor footprint ortho_w x ortho_h") +
           ") is [0, " + value_text(X) + ") x [0, " + value_text(Y) +
           ") from the world origin and holds none of it; the run observes empty space. Place the scene inside "
           "that area (e.g. add_instance(mesh, X / 2, Y / 2, 0))" +
           (tiled ? std::string{} : std::string(" or tile it there (set_repetitive)"));
}

std::string missing_normals_text(const char* what, uint64_t mesh) {
    return std::string(what) + ": mesh " + std::to_string(mesh) +
           " was added without normals (add_mesh normals of shape (0, 3)); give add_mesh one normal per vertex, as "
           "the mesh generators return them";
}

// The three arrays are n_media rows of n_bands values, and each must be that long. After the
// single values are tested, both reflectances are added to the one transmittance, since a leaf
// cannot send out more than it receives from either side. A band count below 1 leaves nothing to
// test.
void check_turbid_leaf_medium_optics(const float* reflectance, const float* back_reflectance,
                                     const float* transmittance, uint64_t n_media, int32_t n_bands) {
    const char* names[3] = {"medium_reflectance", "medium_back_reflectance", "medium_transmittance"};
    const float* arrays[3] = {reflectance, back_reflectance, transmittance};
    const uint64_t nb = n_bands > 0 ? static_cast<uint64_t>(n_bands) : 0;
    for (uint64_t m = 0; m < n_media; ++m)
        for (uint64_t b = 0; b < nb; ++b) {
            // Bands run fastest: with 4 bands, band 1 of medium 2 is entry 2 x 4 + 1 = 9.
            const uint64_t k = m * nb + b;
            const std::string at = "[" + std::to_string(m) + ", " + std::to_string(b) + "]";
            for (int a = 0; a < 3; ++a) {
                const float v = arrays[a][k];
                if (!(v >= 0.0f && v <= 1.0f))
                    throw std::invalid_argument(std::string(names[a]) + at + " is " + value_text(v) +
                                                ": medium optics must be finite and in [0, 1]");
            }
            // Sums within float rounding of 1 (0.6f + 0.4f) are a conserving leaf.
            for (int side = 0; side < 2; ++side)
                if (static_cast<double>(arrays[side][k]) + arrays[2][k] > 1.0 + 1e-6)
                    throw std::invalid_argument(std::string(names[side]) + at + " + medium_transmittance" + at +
                                                " is " + value_text(arrays[side][k]) + " + " +
                                                value_text(arrays[2][k]) + ", above 1");
        }
}

// Accepts ids in [0, count), and -1 where none_allowed is set. With a count of 0 no real id
// passes, though a table filled with -1 still can. An empty table has nothing to refuse.
void check_table_ids(const char* name, const int32_t* ids, uint64_t n, uint64_t count, bool none_allowed,
                     const char* what) {
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        if ((id >= 0 && static_cast<uint64_t>(id) < count) || (none_allowed && id == -1)) continue;
        throw std::invalid_argument(std::string(name) + "[" + std::to_string(i) + "] is " + std::to_string(id) + ": " +
                                    what + " ids must be " + (none_allowed ? "-1 (none) or " : "") + "in [0, " +
                                    std::to_string(count) + ")");
    }
}

std::string mesh_material_id_text(uint64_t mesh, int32_t material_id, uint64_t material_count) {
    return "mesh " + std::to_string(mesh) + " material_id " + std::to_string(material_id) + " is outside [0, " +
           std::to_string(material_count) + ")";
}

void check_microwave_frequency(float frequency, const char* name) {
    // Has to come first, because the wavelength below divides by the frequency.
    check_finite_positive(frequency, name);
    // The scattering models raise the wavelength and the wavenumber 2 pi / wavelength to powers up to the fourth
    // (Rayleigh terms, cylinder series in k a); both fourth powers must stay floats, else the channels come out NaN.
    const double wavelength = 2.998e8 / static_cast<double>(frequency);
    const double wavenumber = 2.0 * 3.14159265358979 / wavelength;
    // The largest float is close to 2^128, so the wavelength and the wavenumber may each reach
    // about 2^32, or 4.3e9. That accepts frequencies from about 0.07 Hz to about 2e17 Hz. The
    // powers are taken in double, where they do not overflow near these limits and can be
    // compared.
    const double limit = std::numeric_limits<float>::max();
    if (!(std::pow(wavelength, 4) <= limit) || !(std::pow(wavenumber, 4) <= limit))
        throw std::invalid_argument(std::string(name) + " must be finite and positive, with a representable wavelength "
                                    "2.998e8 / " + name + " (" + value_text(frequency) + " Hz gives " +
                                    value_text(wavelength) + " m)");
}

// Gives one flag per material, set to 1 where a mesh or a medium refers to it. media may be null
// when there are none to consider.
std::vector<char> materials_in_use(const std::vector<MeshRecord>& meshes, const std::vector<OpticalTurbidMedium>* media,
                                   uint64_t material_count) {
    std::vector<char> used(material_count, 0);
    auto mark = [&](int32_t id) {
        // Ids outside the range are passed over, not refused: a medium without a material carries
        // -1, and bad mesh ids are reported by validate_scene_references itself.
        if (id >= 0 && static_cast<uint64_t>(id) < material_count) used[static_cast<size_t>(id)] = 1;
    };
    for (const MeshRecord& m : meshes) mark(m.material_id);
    for (size_t k = 0; media && k < media->size(); ++k) mark((*media)[k].material_id);
    return used;
}

// The check over a whole scene, where each part left null in the view is skipped. For each
// spectrum the span is tested before its values are read. Values are tested only when the buffer
// is supplied and, for sun and sky, when the run reads them, whereas their spans are tested
// regardless.
void validate_scene_references(const SceneReferenceView& v) {
    const int64_t nb = v.num_bands;
    if (nb < 1) throw std::invalid_argument("num_bands must be positive (call set_num_bands)");
    // Done before the list of used materials is made, since materials_in_use drops bad ids without
    // a word.
    if (v.meshes && v.materials) {
        for (size_t i = 0; i < v.meshes->size(); ++i) {
            const int32_t mid = (*v.meshes)[i].material_id;
            if (mid < 0 || static_cast<size_t>(mid) >= v.materials->size())
                throw std::invalid_argument(mesh_material_id_text(i, mid, v.materials->size()));
        }
    }
    if (v.materials) {
        // Materials that nothing refers to are skipped, so an unused one may hold an unset offset
        // or unfinished optics. Without meshes there is no telling which are in use, and all are
        // tested.
        const std::vector<char> used = v.meshes ? materials_in_use(*v.meshes, v.media, v.materials->size())
                                                : std::vector<char>(v.materials->size(), 1);
        for (size_t j = 0; j < v.materials->size(); ++j) {
            if (!used[j]) continue;
            const MaterialRecord& m = (*v.materials)[j];
            // The band count is 64 bits wide here, so blocks times bands does not overflow. Once
            // this call returns, check_material_optics can read from the material's offset without
            // a bound of its own.
            check_spectral_span(v.backend, "material spectrum", "material " + std::to_string(j), m.offset,
                                material_spectral_blocks(m.type) * nb, v.spectral_size);
            if (v.spectral) check_material_optics(m, static_cast<int64_t>(j), v.spectral, v.num_bands);
        }
    }
    const float* buffer = v.spectral;
    if (v.emitter) {
        // A negative offset does not mean absent here, as it does for the sky below: an emitter
        // that is present must have a spectrum, and the span check refuses it otherwise.
        check_spectral_span(v.backend, "sun spectrum", "emitter", v.emitter->spectral_offset, nb, v.spectral_size);
        if (buffer && v.reads_sun)
            check_radiometry(buffer + v.emitter->spectral_offset, static_cast<uint64_t>(nb), "emitter spectrum");
    }
    if (v.sky) {
        // The three forms of sky are independent, each present when its offset is at least 0, so a
        // record holding several has them all tested.
        if (v.sky->uniform_offset >= 0) {
            check_spectral_span(v.backend, "sky spectrum", "uniform sky", v.sky->uniform_offset, nb, v.spectral_size);
            if (buffer && v.reads_sky)
                check_radiometry(buffer + v.sky->uniform_offset, static_cast<uint64_t>(nb), "uniform sky spectrum");
        }
        if (v.sky->directional_offset >= 0) {
            // The directional table holds kSkyTableSize values for each band, so its span is far
            // longer than a plain spectrum's.
            check_spectral_span(v.backend, "directional sky table", "directional sky", v.sky->directional_offset,
                                nb * kSkyTableSize, v.spectral_size);
            if (buffer && v.reads_sky)
                check_radiometry(buffer + v.sky->directional_offset, static_cast<uint64_t>(nb * kSkyTableSize),
                                 "directional sky table");
        }
        if (v.sky->hw_offset >= 0) {
            check_spectral_span(v.backend, "Hosek-Wilkie coefficients", "Hosek-Wilkie sky", v.sky->hw_offset,
                                nb * kHwSkyCoefficients, v.spectral_size);
            // Shape coefficients may be negative; every one finite and the radiance scale (the last) not negative.
            for (int64_t b = 0; buffer && v.reads_sky && b < nb; ++b) {
                // The coefficients of a band lie together, one band after another, unlike material
                // blocks, where the bands of one parameter are contiguous.
                const float* p = buffer + v.sky->hw_offset + kHwSkyCoefficients * b;
                for (int k = 0; k < kHwSkyCoefficients; ++k)
                    if (!std::isfinite(p[k]) || (k == kHwSkyCoefficients - 1 && p[k] < 0.0f))
                        throw std::invalid_argument(
                            "Hosek-Wilkie sky coefficients must be finite with a non-negative radiance scale");
            }
        }
    }
}

namespace {

constexpr int64_t kVulkanMaxPhotons = 4294967295ll;

// Makes sure that nx * ny * layers * num_bands, the number of result elements, fits a signed
// 32-bit index. layers must be at least 1, since it is divided by; the callers pass 1 or the
// number of gaps between two or more heights.
void check_photon_run_grid(const char* run, int32_t nx, int32_t ny, int64_t layers, int32_t num_bands) {
    if (nx < 1 || ny < 1 || num_bands < 1)
        throw std::invalid_argument(std::string(run) + " grid dimensions and band count must be positive");
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // Dividing the limit tests a product without forming it, and the order matters: each product
    // used as a divisor has been shown to fit by the test before it. For 1000 x 1000 cells and 10
    // layers the limit divided by 1e7 is 214, so 214 bands pass and 215 are refused.
    if (layers > kMax || kMax / ny < nx || kMax / (static_cast<int64_t>(nx) * ny) < layers ||
        kMax / (static_cast<int64_t>(nx) * ny * layers) < num_bands)
        throw std::overflow_error(std::string(run) + " grid element count exceeds signed device index range");
}

void check_photon_run_depths(NativeBackend b, const char* run, int32_t max_depth, int32_t rr_depth) {
    if (max_depth >= 1 && rr_depth >= 0) return;
    throw std::invalid_argument(std::string(backend_label(b)) + " " + run +
                                " path depths are invalid: max_depth must be at least 1 and rr_depth at least 0 "
                                "(max_depth=" + std::to_string(max_depth) + ", rr_depth=" + std::to_string(rr_depth) +
                                ")");
}

}  // namespace

// The lanes share their tests but not their order, which decides the message for a run with
// several faults. The Vulkan lane also caps the photon count. Path depths come last on all of
// them.
void check_flux_run(NativeBackend b, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
                    int32_t scene_bands, int32_t max_depth, int32_t rr_depth) {
    if (b == NativeBackend::vulkan) {
        // Vulkan's own order and texts; its device counts photons in 32 bits.
        if (nx < 1 || ny < 1) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
        check_positive_run_count(b, "flux", "photon count", num_photons);
        if (num_photons > kVulkanMaxPhotons)
            throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
        check_run_band_count(b, "flux", num_bands, scene_bands);
        // The sizes and the band count are known to be positive by now, so on this lane the call
        // adds just the limit on the element count.
        check_photon_run_grid("flux", nx, ny, 1, num_bands);
    } else {
        check_photon_run_grid("flux", nx, ny, 1, num_bands);
        check_positive_run_count(b, "flux", "photon count", num_photons);
        check_run_band_count(b, "flux", num_bands, scene_bands);
    }
    check_photon_run_depths(b, "flux", max_depth, rr_depth);
}

// The n_heights values are layer boundaries, so they make n_heights - 1 layers. At least two are
// required before that subtraction, which would wrap on an unsigned zero. The observation
// directions are optional and are looked at last, when num_brf_dirs is at least 1.
void check_radiation_field_run(NativeBackend b, int32_t nx, int32_t ny, const float* heights, uint64_t n_heights,
                               int64_t num_photons, int32_t num_bands, int32_t scene_bands, int32_t max_depth,
                               int32_t rr_depth, const float* brf_directions, uint64_t brf_values,
                               int32_t num_brf_dirs) {
    const bool vulkan = b == NativeBackend::vulkan;
    if (vulkan && (nx < 1 || ny < 1 || n_heights < 2))
        throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    if (n_heights < 2) throw std::invalid_argument("layer_heights must have at least 2 entries");
    // The test of order below would let an infinite last height through, since it is greater than
    // its predecessor, so finiteness is tested on its own.
    for (uint64_t i = 0; i < n_heights; ++i)
        if (!std::isfinite(heights[i]))
            throw std::invalid_argument("layer_heights[" + std::to_string(i) + "] is " + value_text(heights[i]) +
                                        ": layer heights must be finite");
    // Equal neighbours are refused as well: they would enclose a layer of zero thickness.
    for (uint64_t i = 1; i < n_heights; ++i)
        if (!(heights[i] > heights[i - 1]))
            throw std::invalid_argument(std::string(backend_label(b)) +
                                        " radiation-field layer heights must be strictly increasing");
    if (vulkan) {
        if (num_photons < 1 || num_photons > kVulkanMaxPhotons)
            throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
        check_run_band_count(b, "radiation-field", num_bands, scene_bands);
        check_photon_run_grid("forward", nx, ny, static_cast<int64_t>(n_heights) - 1, num_bands);
    } else {
        check_photon_run_grid("forward", nx, ny, static_cast<int64_t>(n_heights) - 1, num_bands);
        check_positive_run_count(b, "radiation-field", "photon count", num_photons);
        check_run_band_count(b, "radiation-field", num_bands, scene_bands);
    }
    check_photon_run_depths(b, "radiation-field", max_depth, rr_depth);
    if (num_brf_dirs < 1) return;
    // Multiplied in 64 bits, so the largest direction count does not overflow. The array may hold
    // more than is needed; the excess is not read.
    const uint64_t needed = 3ull * static_cast<uint64_t>(num_brf_dirs);
    if (brf_values < needed || !brf_directions)
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values (" + std::to_string(needed) +
                                    "), got " + std::to_string(brf_values));
    // The normalised direction is thrown away: the call is made for its refusal of non-finite and
    // zero vectors. Downward directions pass, unlike in checked_brf_direction.
    for (uint64_t k = 0; k < needed; k += 3)
        observation_direction(Vec3f{brf_directions[k], brf_directions[k + 1], brf_directions[k + 2]}, b);
}

void check_brf_run(NativeBackend b, int64_t num_directions, int64_t num_photons, int32_t max_depth) {
    const std::string label = backend_label(b);
    if (num_directions < 1) throw std::invalid_argument(label + " BRF requires at least one observation direction");
    if (num_photons < 1) throw std::invalid_argument(label + " BRF photon count must be positive");
    if (max_depth < 1) throw std::invalid_argument(label + " BRF maximum path depth must be positive");
}

namespace {

// Counts triangles as placed, not as stored: a mesh of 12 triangles with 3 instances counts 36.
// The mesh ids index unchecked, so check_instance_mesh_id has to have accepted them.
size_t placed_triangle_count(const std::vector<MeshRecord>& meshes, const std::vector<InstanceRecord>& instances) {
    size_t total = 0;
    for (const auto& inst : instances) total += meshes[inst.mesh_id].indices.size();
    return total;
}

// f(instance, its row) for every placed triangle, instance by instance.
template <class F>
void for_each_primitive_row(const std::vector<MeshRecord>& meshes, const std::vector<InstanceRecord>& instances, F f) {
    // This order is what ties the per-primitive tables together. If instance 0 has 12 triangles
    // and instance 1 has 2, row 13 is triangle 1 of instance 1 in each of them. Changing it here
    // means changing scene_primitive_material_ids too, which walks on its own.
    for (size_t i = 0; i < instances.size(); ++i) {
        const InstanceRecord& inst = instances[i];
        const MeshRecord& mesh = meshes[inst.mesh_id];
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            const Int3 tri = mesh.indices[t];
            f(inst, primitive_geometry_row(inst.transform.data(), mesh.vertices[tri.x], mesh.vertices[tri.y],
                                           mesh.vertices[tri.z], mesh.material_id, static_cast<int32_t>(i),
                                           static_cast<int32_t>(t)));
        }
    }
}

}  // namespace

// One row of world-space geometry per placed triangle. The space is reserved up front from the
// exact count, so the rows are not moved while they are added.
std::vector<PrimitiveGeometryRow> build_primitive_geometry(const std::vector<MeshRecord>& meshes,
                                                           const std::vector<InstanceRecord>& instances) {
    std::vector<PrimitiveGeometryRow> rows;
    rows.reserve(placed_triangle_count(meshes, instances));
    // An instance traced in world space is its placed copy, whose corners these rows hold: no placement error.
    const std::vector<char> world = world_space_meshes(meshes, instances);
    // The row is taken by value, so its placement error can be cleared before it is stored.
    for_each_primitive_row(meshes, instances, [&](const InstanceRecord& inst, PrimitiveGeometryRow row) {
        if (world[static_cast<size_t>(inst.mesh_id)]) row.placement_error = Vec3f{0.0f, 0.0f, 0.0f};
        rows.push_back(row);
    });
    return rows;
}

// Areas in world space, so an instance's scale counts. The whole row is computed and its area
// kept, which makes these areas the same numbers as those in build_primitive_geometry.
std::vector<float> scene_primitive_areas(const std::vector<MeshRecord>& meshes,
                                         const std::vector<InstanceRecord>& instances) {
    std::vector<float> out;
    out.reserve(placed_triangle_count(meshes, instances));
    for_each_primitive_row(meshes, instances,
                           [&](const InstanceRecord&, const PrimitiveGeometryRow& row) { out.push_back(row.area); });
    return out;
}

// Needs no geometry, so it repeats the mesh's material once per triangle without building rows.
// Taking the instances in list order makes entry k belong to the same triangle as entry k of the
// area and geometry tables.
std::vector<int32_t> scene_primitive_material_ids(const std::vector<MeshRecord>& meshes,
                                                  const std::vector<InstanceRecord>& instances) {
    std::vector<int32_t> out;
    out.reserve(placed_triangle_count(meshes, instances));
    for (const InstanceRecord& inst : instances) {
        const MeshRecord& mesh = meshes[inst.mesh_id];
        out.insert(out.end(), mesh.indices.size(), mesh.material_id);
    }
    return out;
}

void check_finite_entries(const float* values, uint64_t count, const char* call, const char* name, const char* what) {
    check_each(values, count, call, name, [](float v) { return std::isfinite(v); }, what, " must be finite");
}

}  // namespace vexa
