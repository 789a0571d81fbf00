// Module functions run_energy_balance_multiband_cpu and run_energy_balance_cpu: per-primitive incident
// radiation by reverse Monte Carlo on the CPU back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "cpu/energy_balance_radiation.hpp"
#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "scene/scene_checks.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;
using vexa::embree::FloatSpan;

namespace vexa::py_api {

namespace {

// An optional array argument: None or an empty array is absent; anything else is copied as float32 values in
// index order, which live as long as this object (the run reads them with the interpreter lock released).
struct OptionalArray {
    // Owns the floats that span points into, so the vector must not grow, shrink or be reassigned
    // once span is set.
    std::vector<float> values;
    FloatSpan span;
    // None returns before any conversion, leaving both members at their defaults. An empty array
    // is converted but ends the same way, so the run sees no difference between None and an array
    // of size 0.
    OptionalArray(const py::object& value, const char* name) {
        if (value.is_none()) return;
        values = flat_values(real_f32(value, nullptr, name));
        // The span borrows the vector's buffer and copies nothing. For 6 values it holds the
        // pointer to the first one and the size 6.
        if (!values.empty()) span = FloatSpan{values.data(), values.size()};
    }
    // A copied span would still point into the source object's vector and dangle once that object
    // is gone. Deleting the copies also leaves the struct without implicit moves, so an instance
    // stays where it was declared.
    OptionalArray(const OptionalArray&) = delete;
    OptionalArray& operator=(const OptionalArray&) = delete;
};

// Copies a result vector into a new NumPy array in row order, the last axis running fastest. The
// byte count comes from the vector and not from the shape, so the product of the shape must equal
// values.size(): a shape of {2, 3} goes with 6 floats, or 24 bytes.
py::array_t<float> float_array(std::vector<py::ssize_t> shape, const std::vector<float>& values) {
    py::array_t<float> a(shape);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
    return a;
}

}  // namespace

// Both bindings keep one order: convert the Python arguments to native values, take the hold and
// the run scopes, run without the interpreter lock, then build NumPy arrays with the lock held
// again.
void register_cpu_energy_balance_functions(py::module_& m) {
    m.def(
        "run_energy_balance_multiband_cpu",
        [](const EmbreeSceneManager& scene, int32_t n_bands, int32_t n_samples, int32_t max_depth,
           const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
           const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const py::object& sw_albedos, const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            // Comes first because n_bands sizes the sun and sky values below and later the first
            // axis of the results.
            check_positive_run_count(NativeBackend::embree, "energy balance", "n_bands", n_bands);
            // These vectors own the band values. They stay in the outer scope because the spans
            // made from them are read during the run.
            const std::vector<float> sun_values = multiband_band_values(sun_irradiance, n_bands, "sun_irradiance"),
                                     sky_values =
                                         multiband_band_values(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance");
            // An empty vector becomes a default span, the same form in which OptionalArray reports
            // an absent argument.
            const FloatSpan sun = sun_values.empty() ? FloatSpan{} : FloatSpan{sun_values.data(), sun_values.size()},
                            sky = sky_values.empty() ? FloatSpan{} : FloatSpan{sky_values.data(), sky_values.size()};
            // Python objects are read here, while the interpreter lock is held. The run below gets
            // plain spans and needs no Python call to reach the values.
            const OptionalArray table(sky_directional_table, "sky_directional_table"),
                albedos(sw_albedos, "sw_albedos"), refl(sw_reflectance, "sw_reflectance"),
                back(sw_back_reflectance, "sw_back_reflectance"), trans(sw_transmittance, "sw_transmittance");
            // Declared outside the lambda, which fills it by reference; the arrays are built from
            // it after the lock is back.
            EnergyBalanceRadiationResult r;
            // Locals are destroyed in reverse order, so the hold on the scene outlasts both run
            // scopes. The three live until the binding returns, which keeps them in force while
            // n_primitives() is read below.
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            // The body must not create or touch Python objects, since the lock is released. It
            // passes on numbers, spans, the scene and the native result.
            without_gil({&scene}, [&] {
                embree::radiation_field_process_cpu(r, scene, n_bands, n_samples, max_depth, sun, sky,
                                                    table.span, sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
                                                    albedos.span, refl.span, back.span, trans.span, 0);
            });
            // The band count and the primitive count give the result shape. With 3 bands and 100
            // primitives, top is 3 x 100 and r.top must hold 300 floats, those of band 0 first.
            const py::ssize_t P = static_cast<py::ssize_t>(scene.n_primitives()), nb = n_bands;
            py::array_t<float> top = float_array({nb, P}, r.top);
            // A one-sided run returns a 0 x 0 array in place of the back side, so the tuple keeps
            // three entries and bot stays two-dimensional for the caller.
            py::array_t<float> bot = !two_sided ? py::array_t<float>(std::vector<py::ssize_t>{0, 0})
                                                   : float_array({nb, P}, r.bot);
            // One value per primitive with no band axis, unlike top and bot.
            py::array_t<float> sunlit = float_array({P}, r.sunlit_fraction);
            // The descriptor records the back end, the workflow and the entry label, and travels
            // with the tuple through wrap_payload.
            const LaneDescriptor lane = make_lane(NativeBackend::embree, NativeWorkflow::radiation_field_process,
                                                  "embree.cpu.radiation_field_process");
            return wrap_payload(py::make_tuple(top, bot, sunlit), lane);
        },
        py::arg("scene"), py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
        py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
        py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
        py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
        py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none());

    // The variant without a band axis: it takes band_type and sky_lw_radiance instead of a band
    // count and a directional sky table, and gives one value per primitive and side.
    m.def(
        "run_energy_balance_cpu",
        [](const EmbreeSceneManager& scene, int32_t n_samples, int32_t max_depth, int32_t band_type,
           const py::object& sun_irradiance, const py::object& sky_diffuse_radiance, float sky_lw_radiance,
           float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos,
           const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            // Sun and sky go through OptionalArray here because there is no band count to match
            // them against; an absent one reaches the run as a default span.
            const OptionalArray sun(sun_irradiance, "sun_irradiance"),
                sky(sky_diffuse_radiance, "sky_diffuse_radiance"), albedos(sw_albedos, "sw_albedos"),
                refl(sw_reflectance, "sw_reflectance"), back(sw_back_reflectance, "sw_back_reflectance"),
                trans(sw_transmittance, "sw_transmittance");
            EnergyBalanceRadiationResult r;
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            // The same rule as in the multiband binding: native values go in, r comes out, and no
            // Python object is used until the lock is back.
            without_gil({&scene}, [&] {
                embree::energy_balance_radiation_cpu(r, scene, n_samples, max_depth, band_type, sun.span, sky.span,
                                                     sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
                                                     albedos.span, refl.span, back.span, trans.span, 0);
            });
            const py::ssize_t P = static_cast<py::ssize_t>(scene.n_primitives());
            py::array_t<float> top = float_array({P}, r.top);
            py::array_t<float> bot = !two_sided ? py::array_t<float>(std::vector<py::ssize_t>{0})
                                                   : float_array({P}, r.bot);
            // Returns a plain tuple of two arrays, without the lane descriptor and the sunlit
            // fraction that the multiband function gives.
            return py::make_tuple(top, bot);
        },
        py::arg("scene"), py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("band_type") = 0,
        py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
        py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
        py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
        py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none());
}

}  // namespace vexa::py_api
