/*
 * Answers Python queries about a table of turbid media: one medium's stored values, a sampled free
 * path through overlapping media, and a hotspot transmittance. The entry points take the table by
 * const reference and leave it unchanged. The two computing queries turn their arrays into plain
 * vectors and ids and refuse bad input with Python exceptions before any native function is
 * called. The native code therefore receives finite directions and ids that lie inside the table.
 */
#include "module/optical_turbid_media_py.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// An empty table refuses each id, as the range [0, 0) holds none. pybind11 turns std::out_of_range
// into IndexError. The reference points into the caller's vector, so it must not outlive a change
// of that vector.
const OpticalTurbidMedium& checked_medium(const std::vector<OpticalTurbidMedium>& media, int32_t id) {
    if (id < 0 || static_cast<size_t>(id) >= media.size())
        throw std::out_of_range("medium_id " + std::to_string(id) + " is outside the optical Turbid media [0, " +
                                std::to_string(media.size()) + ")");
    return media[static_cast<size_t>(id)];
}

// Three values in C order from an array of at least one dimension whose element count is 3.
bool read_three(const ContigF32& a, Vec3f* out) {
    // Shapes (3,) and (1, 3) both pass. On false *out is left untouched, so callers must test the
    // result before they use the vector.
    if (a.ndim() < 1 || a.size() != 3) return false;
    const float* d = a.data();
    *out = Vec3f{d[0], d[1], d[2]};
    return true;
}

// The numbers of the two medium queries, one rule on every lane: a NaN or infinite one gave NaN or infinite answers.
void check_query_number(const char* call, const char* name, float v, float lo, float hi, const char* rule) {
    // Written as a negated range test because NaN fails both comparisons and is refused this way;
    // v < lo || v > hi would let it through. Both bounds are themselves allowed.
    if (!(v >= lo && v <= hi))
        throw py::value_error(std::string(call) + " " + name + " is " + value_text(v) + ": " + rule);
}

// Tests finiteness alone, component by component; the length is not looked at, so a direction goes
// on as the caller gave it.
void check_query_direction(const char* call, const char* name, Vec3f d) {
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z))
        throw py::value_error(std::string(call) + " " + name + " is (" + value_text(d.x) + ", " + value_text(d.y) +
                              ", " + value_text(d.z) + "): directions must be finite");
}

}  // namespace

py::dict optical_turbid_medium_dict(const std::vector<OpticalTurbidMedium>& media, int32_t medium_id) {
    const OpticalTurbidMedium& m = checked_medium(media, medium_id);
    py::list g;
    // Copied value by value into a Python list, so the dict keeps no tie to the table.
    for (int j = 0; j < kProjectionZeniths; ++j) g.append(m.projection_g[j]);
    py::dict d;
    d["leaf_area_density"] = m.leaf_area_density;
    d["leaf_characteristic_length"] = m.leaf_characteristic_length;
    d["leaf_angle_type"] = m.leaf_angle_type;
    d["orientation"] = m.orientation;
    d["material_id"] = m.material_id;
    d["projection_g"] = g;
    return d;
}

py::dict sample_combined_free_path_dict(const std::vector<OpticalTurbidMedium>& media, const ContigI32& ids,
                                        const ContigF32& direction, float distance_sample, float selection_sample) {
    if (ids.ndim() != 1) throw py::value_error("active medium ids must be one-dimensional");
    // The limit is the size of the slots array below, which the copy loop fills without a further
    // bound check.
    if (ids.shape(0) > 8) throw py::value_error("At most 8 overlapping active turbid media are supported.");
    Vec3f d;
    if (!read_three(direction, &d)) throw py::value_error("direction must contain three values");
    check_query_direction("sample_combined_free_path", "direction", d);
    for (const auto& [name, v] : {std::pair<const char*, float>{"distance_sample", distance_sample},
                                  {"selection_sample", selection_sample}})
        // Finite samples outside [0, 1] keep their meaning (a negative distance sample gives a negative distance,
        // the selection sample is clamped), so only NaN and infinity are refused.
        check_query_number("sample_combined_free_path", name, v, std::numeric_limits<float>::lowest(),
                           std::numeric_limits<float>::max(), "samples must be finite");
    const int32_t n = static_cast<int32_t>(ids.shape(0));
    int32_t slots[8] = {};
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = ids.data()[i];
        // Each id is checked before the sampler indexes the table with it. A bad one is a
        // ValueError here, while checked_medium raises IndexError. Repeats pass: ids [2, 2] give n
        // = 2 and slots 2, 2.
        if (id < 0 || static_cast<size_t>(id) >= media.size())
            throw py::value_error("active medium ids contains an invalid id");
        slots[i] = id;
    }
    TurbidFreePathSample s;
    // With no active medium the sampler is skipped and the dict carries the values a fresh
    // TurbidFreePathSample holds.
    if (n > 0)
        s = sample_turbid_free_path(media.data(), static_cast<int32_t>(media.size()), slots, n, d, distance_sample,
                                    selection_sample);
    py::dict r;
    r["distance"] = s.distance;
    r["sigma_total"] = s.sigma_total;
    r["selected_slot"] = s.selected_slot;
    r["medium_id"] = s.medium_id;
    return r;
}

float conditional_hotspot_transmittance_value(const std::vector<OpticalTurbidMedium>& media, int32_t medium_id,
                                              float optical_depth, float initial_medium_distance,
                                              float observation_distance, const ContigF32& source_direction,
                                              const ContigF32& observation_direction) {
    Vec3f s, o;
    if (!read_three(source_direction, &s) || !read_three(observation_direction, &o))
        throw py::value_error("source and observation directions need 3 values");
    const char* call = "conditional_hotspot_transmittance";
    check_query_direction(call, "source_direction", s);
    check_query_direction(call, "observation_direction", o);
    // Zero is allowed, and so is -0.0, which compares equal to it; infinity lies above max() and
    // is refused.
    for (const auto& [name, v] : {std::pair<const char*, float>{"optical_depth", optical_depth},
                                  {"initial_medium_distance", initial_medium_distance},
                                  {"observation_distance", observation_distance}})
        check_query_number(call, name, v, 0.0f, std::numeric_limits<float>::max(),
                           "depths and distances must be finite and non-negative");
    // Looked up after the other checks, so a call with both a NaN depth and a bad id reports the
    // depth.
    const OpticalTurbidMedium& m = checked_medium(media, medium_id);
    HotspotSourcePath path;
    path.optical_depth = optical_depth;
    path.initial_medium_distance = initial_medium_distance;
    // The Python call has no argument for this flag, so the path is always entered as unblocked.
    path.blocked = false;
    return compute_conditional_hotspot_transmittance(path, m, s, o, observation_distance);
}

}  // namespace vexa::py_api
