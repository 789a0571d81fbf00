/*
 * Binds the optical turbid media calls onto a scene-manager class of any back end, through two
 * templates that need only a few members of that class. The setter template copies the Python
 * arrays into vectors and runs the class's own setter through build_without_gil, which needs
 * run_guard() on the class. The query template passes the media table of description() to the
 * three plain functions declared here, so their checks and error texts are the same for each class
 * bound.
 */
#pragma once
// Python methods of the optical Turbid media, shared by the scene-manager classes of every back end:
// each class binds them with its own native setter and media table.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "scene/scene_records.hpp"

namespace vexa::py_api {

// Builds a new dict from one table entry; an id outside the table raises IndexError in Python.
pybind11::dict optical_turbid_medium_dict(const std::vector<OpticalTurbidMedium>& media, int32_t medium_id);
// Takes at most 8 ids in a one-dimensional array; an empty array is valid and gives a result
// without sampling.
pybind11::dict sample_combined_free_path_dict(const std::vector<OpticalTurbidMedium>& media, const ContigI32& ids,
                                              const ContigF32& direction, float distance_sample,
                                              float selection_sample);
// Both directions need three finite values, and the depth and distances must be finite and at
// least zero, or ValueError is raised.
float conditional_hotspot_transmittance_value(const std::vector<OpticalTurbidMedium>& media, int32_t medium_id,
                                              float optical_depth, float initial_medium_distance,
                                              float observation_distance, const ContigF32& source_direction,
                                              const ContigF32& observation_direction);

// `set_optical_turbid_media`: each array is taken whole in C order and handed to the class's setter.
template <class Manager>
void def_set_optical_turbid_media(pybind11::class_<Manager>& c) {
    namespace py = pybind11;
    // The class must supply set_optical_turbid_media taking five vectors in the same order as the
    // Python arguments.
    c.def(
        "set_optical_turbid_media",
        [](Manager& s, const VEXA_NAMED(ContigF32, "set_optical_turbid_media leaf_area_density")& lad,
           const VEXA_NAMED(ContigI32, "set_optical_turbid_media leaf_angle_types")& types,
           const VEXA_NAMED(ContigI32, "set_optical_turbid_media orientations")& orientations,
           const VEXA_NAMED(ContigF32, "set_optical_turbid_media leaf_characteristic_lengths")& lengths,
           const VEXA_NAMED(ContigI32, "set_optical_turbid_media material_medium_ids")& material_medium_ids) {
            // The vectors are filled while the interpreter lock is held, because the setter may
            // run with it released and must not touch Python arrays then. Inside this lambda c is
            // the vector of lengths and hides the class handle c outside.
            const std::vector<float> l = flat_values(lad), c = flat_values(lengths);
            const std::vector<int32_t> t = flat_values(types), o = flat_values(orientations),
                                       m = flat_values(material_medium_ids);
            // On a built scene the traced structures and crowns follow the media: as long as a build.
            build_without_gil(s, [&] { s.set_optical_turbid_media(l, t, o, c, m); });
        },
        py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
        py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
}

// `optical_turbid_medium`, `sample_combined_free_path`, `conditional_hotspot_transmittance`, reading the
// media table of the class's scene description.
template <class Manager>
void def_optical_turbid_media_queries(pybind11::class_<Manager>& c) {
    namespace py = pybind11;
    // The table is fetched anew on each call, so a query after a setter call reads the scene's
    // current media rather than those present at binding time.
    c.def(
        "optical_turbid_medium",
        [](const Manager& s, int32_t medium_id) { return optical_turbid_medium_dict(s.description().optical_turbid_media, medium_id); },
        py::arg("medium_id"));
    // VEXA_NAMED carries the call and argument name with the array type. The Python name
    // active_medium_ids comes from py::arg, so renaming the C++ parameter ids leaves the Python
    // interface as it is.
    c.def(
        "sample_combined_free_path",
        [](const Manager& s, const VEXA_NAMED(ContigI32, "sample_combined_free_path active_medium_ids")& ids,
           const VEXA_NAMED(ContigF32, "sample_combined_free_path direction")& direction, float distance_sample,
           float selection_sample) {
            return sample_combined_free_path_dict(s.description().optical_turbid_media, ids, direction, distance_sample,
                                                  selection_sample);
        },
        py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
    // The py::arg entries are matched to the lambda's parameters by position after the manager, so
    // both lists must be reordered together. A swap among the three floats would still compile.
    c.def(
        "conditional_hotspot_transmittance",
        [](const Manager& s, int32_t medium_id, float optical_depth, float initial_medium_distance,
           float observation_distance,
           const VEXA_NAMED(ContigF32, "conditional_hotspot_transmittance source_direction")& source_direction,
           const VEXA_NAMED(ContigF32, "conditional_hotspot_transmittance observation_direction")& observation_direction) {
            return conditional_hotspot_transmittance_value(s.description().optical_turbid_media, medium_id, optical_depth,
                                                           initial_medium_distance, observation_distance,
                                                           source_direction, observation_direction);
        },
        py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
        py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
}

}  // namespace vexa::py_api
