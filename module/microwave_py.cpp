// Direct evaluators of the microwave soil, wood and trunk-ground models.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "physics/microwave_dielectric.hpp"
#include "physics/microwave_trunk.hpp"
#include "scene/microwave_checks.hpp"
#include "scene/scene_checks.hpp"

namespace py = pybind11;

namespace vexa::py_api {

namespace {

namespace mw = vexa::microwave;

// Has to pass before check_soil_values, which hands on a bare pointer and a fixed count. Only the
// lower bound is tested: a longer array is accepted, and the value check covers its first
// kSoilParameterCount entries.
void require_soil_parameters(const ContigF32& p) {
    if (p.ndim() != 1 || p.shape(0) < mw::kSoilParameterCount)
        throw py::value_error("soil parameters must be a 1D array with 12 values");
}
// The same rule for the trunk row. The evaluators index it directly with the kTrunk constants, so
// a shorter array must not get through.
void require_trunk_parameters(const ContigF32& p) {
    if (p.ndim() != 1 || p.shape(0) < mw::kTrunkParameterCount)
        throw py::value_error("trunk parameters must be a 1D array with 7 values");
}
// Any length is accepted, including zero, which leads to a result with no rows.
void require_cosines(const ContigF32& c) {
    if (c.ndim() != 1) throw py::value_error("cosines must be a 1D array");
}

// The new array's memory is not initialised, so each evaluator has to write every column of every
// row.
py::array_t<float> rows_array(py::ssize_t n, py::ssize_t columns) { return py::array_t<float>({n, columns}); }

// The copied parameters' values: finite, temperatures above 0 K.
void check_soil_values(const std::vector<float>& p, const char* name) {
    check_microwave_row(p.data(), mw::kSoilParameterCount, {mw::kSoilSurfaceTemperature, mw::kSoilDeepTemperature},
                        name, 0);
}
// Unlike the soil row, which has a surface and a deep temperature, the trunk row has one entry
// that must lie above 0 K.
void check_trunk_values(const std::vector<float>& p, const char* name) {
    check_microwave_row(p.data(), mw::kTrunkParameterCount, {mw::kTrunkTemperature}, name, 0);
}

}  // namespace

// The four evaluators share one pattern: check shapes, narrow and check the frequency, copy the
// inputs, check the parameter values, allocate the output, then loop over the rows without the
// GIL. Everything that can raise a Python error or create a Python object in these bindings is
// placed before the loop.
void register_microwave_evaluators(py::module_& m) {
    m.def(
        "_evaluate_microwave_soil",
        [](double frequency, const VEXA_NAMED(ContigF32, "parameters")& parameters, const VEXA_NAMED(ContigF32, "cosines")& cosines,
           bool active) {
            require_soil_parameters(parameters);
            require_cosines(cosines);
            // Narrowed before the check, so the check sees the very value the model will use. A
            // double that is valid but does not fit a float is judged by its narrowed form.
            const float f = static_cast<float>(frequency);
            check_microwave_frequency(f, "frequency");
            // The copies are what the loop reads. Other Python threads may change the caller's
            // arrays while the GIL is released, and the values checked below must still be the
            // ones used.
            const std::vector<float> params = flat_values(parameters), mu = flat_values(cosines);
            check_soil_values(params, "parameters");
            const float* p = params.data();
            const float* u = mu.data();
            const py::ssize_t n = cosines.shape(0);
            auto out = rows_array(n, 4);
            float* o = out.mutable_data();
            // Evaluated on copies of the arguments, into an array no other code sees yet.
            without_gil({}, [&] {
            for (py::ssize_t i = 0; i < n; ++i) {
                // The flag selects the meaning of the four columns: backscatter in the order hh,
                // hv, vh, vv, or the emission row. The shape is (N, 4) either way.
                if (active) {
                    const mw::SoilBackscatter b = mw::oh_soil_backscatter(p, f, u[i]);
                    o[4 * i + 0] = b.hh;
                    o[4 * i + 1] = b.hv;
                    o[4 * i + 2] = b.vh;
                    o[4 * i + 3] = b.vv;
                } else {
                    // Passes the start of row i, so the function fills the four columns itself;
                    // row 2 begins at o[8].
                    mw::soil_emission_row(p, f, u[i], o + 4 * i);
                }
            }
            });
            return out;
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("active") = false);

    m.def(
        "_evaluate_microwave_soil_reflectivity",
        [](double frequency, const VEXA_NAMED(ContigF32, "parameters")& parameters, const VEXA_NAMED(ContigF32, "cosines")& cosines,
           bool allow_hallikainen) {
            require_soil_parameters(parameters);
            require_cosines(cosines);
            const float f = static_cast<float>(frequency);
            check_microwave_frequency(f, "frequency");
            const py::ssize_t n = cosines.shape(0);
            // Allocated while the GIL is still held, because creating an array is a Python
            // operation. If the value check below throws, the array is simply released.
            auto out = rows_array(n, 2);
            float* o = out.mutable_data();
            const std::vector<float> params = flat_values(parameters), mu = flat_values(cosines);
            check_soil_values(params, "parameters");
            without_gil({}, [&] {
                for (py::ssize_t i = 0; i < n; ++i) {
                    const mw::FresnelPair r =
                        mw::soil_smooth_reflectivity(params.data(), f, mu[static_cast<size_t>(i)], allow_hallikainen);
                    // Two columns per cosine, r_h before r_v: row 3 fills o[6] and o[7].
                    o[2 * i] = r.r_h;
                    o[2 * i + 1] = r.r_v;
                }
            });
            return out;
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false);

    m.def(
        "_evaluate_microwave_trunk_ground",
        [](double frequency, const VEXA_NAMED(ContigF32, "soil_parameters")& soil_parameters,
           const VEXA_NAMED(ContigF32, "trunk_parameters")& trunk_parameters,
           const VEXA_NAMED(ContigF32, "directions_to_trunk")& directions_to_trunk,
           const VEXA_NAMED(ContigF32, "directions_to_ground")& directions_to_ground,
           const VEXA_NAMED(ContigF32, "ground_normals")& ground_normals) {
            require_soil_parameters(soil_parameters);
            require_trunk_parameters(trunk_parameters);
            // A column count of exactly 3 is what makes the 3 * i + 2 indexing in the loop valid.
            const auto is_rows3 = [](const ContigF32& a) { return a.ndim() == 2 && a.shape(1) == 3; };
            // The three arrays are read in step, one row from each per result, so their row counts
            // must agree as well. The loop takes its count from directions_to_trunk alone, and a
            // shorter partner would be read past its end.
            if (!is_rows3(directions_to_trunk) || !is_rows3(directions_to_ground) || !is_rows3(ground_normals) ||
                directions_to_ground.shape(0) != directions_to_trunk.shape(0) ||
                ground_normals.shape(0) != directions_to_trunk.shape(0))
                throw py::value_error("direction and normal arrays must all have shape (N, 3)");
            const float f = static_cast<float>(frequency);
            check_microwave_frequency(f, "frequency");
            const std::vector<float> soil = flat_values(soil_parameters), trunk = flat_values(trunk_parameters),
                                     to_trunk = flat_values(directions_to_trunk),
                                     to_ground = flat_values(directions_to_ground), normals = flat_values(ground_normals);
            check_soil_values(soil, "soil_parameters");
            check_trunk_values(trunk, "trunk_parameters");
            const float* tp = trunk.data();
            // The axis is taken from the trunk row as given; it is not normalised here.
            const Vec3f axis{tp[mw::kTrunkAxisX], tp[mw::kTrunkAxisY], tp[mw::kTrunkAxisZ]};
            const py::ssize_t n = directions_to_trunk.shape(0);
            const float* dt = to_trunk.data();
            const float* dg = to_ground.data();
            const float* gn = normals.data();
            auto out = rows_array(n, 2);
            float* o = out.mutable_data();
            without_gil({}, [&] {
            for (py::ssize_t i = 0; i < n; ++i) {
                // The soil and trunk rows are the same for every i, and only the two directions
                // and the ground normal change. For i = 1 the vectors come from entries 3 to 5 of
                // each copy, and the result goes to o[2] and o[3].
                const mw::DoubleBounce b = mw::trunk_ground_double_bounce(
                    soil.data(), f, tp[mw::kTrunkRadius], tp[mw::kTrunkLength], tp[mw::kTrunkMoisture],
                    tp[mw::kTrunkTemperature], axis, Vec3f{dt[3 * i], dt[3 * i + 1], dt[3 * i + 2]},
                    Vec3f{dg[3 * i], dg[3 * i + 1], dg[3 * i + 2]}, Vec3f{gn[3 * i], gn[3 * i + 1], gn[3 * i + 2]});
                o[2 * i] = b.hh;
                o[2 * i + 1] = b.vv;
            }
            });
            return out;
        },
        py::arg("frequency"), py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
        py::arg("directions_to_ground"), py::arg("ground_normals"));

    m.def(
        "_evaluate_microwave_trunk",
        [](double frequency, const VEXA_NAMED(ContigF32, "parameters")& parameters, const VEXA_NAMED(ContigF32, "cosines")& cosines) {
            require_trunk_parameters(parameters);
            require_cosines(cosines);
            const float f = static_cast<float>(frequency);
            check_microwave_frequency(f, "frequency");
            const std::vector<float> params = flat_values(parameters), mu = flat_values(cosines);
            check_trunk_values(params, "parameters");
            const float* tp = params.data();
            // Depends on frequency, moisture and temperature but not on the cosine, so it is
            // computed once for all rows. It comes after the value check, so the trunk entries it
            // reads have already passed.
            const Complexf eps = mw::wood_permittivity(f, tp[mw::kTrunkMoisture], tp[mw::kTrunkTemperature], 0.5f);
            const py::ssize_t n = cosines.shape(0);
            auto out = rows_array(n, 4);
            float* o = out.mutable_data();
            // Each call receives a pointer to its own row of four, so rows do not overlap and each
            // depends only on its own cosine.
            without_gil({}, [&] {
                for (py::ssize_t i = 0; i < n; ++i)
                    mw::trunk_emission_row(eps, tp[mw::kTrunkTemperature], mu[static_cast<size_t>(i)], o + 4 * i);
            });
            return out;
        },
        py::arg("frequency"), py::arg("parameters"), py::arg("cosines"));
}

}  // namespace vexa::py_api
