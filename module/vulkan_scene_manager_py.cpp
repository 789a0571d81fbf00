// Python class VulkanSceneManager: scene set-up, per-primitive attributes, inspection and closest-hit queries.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/lidar_args.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/scene_manager_bindings.hpp"
#include "scene/scene_description.hpp"
#include "module/vulkan_reverse_transport_py.hpp"
#include "vulkan/vulkan_lidar.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanContext;
using vexa::vulkan::VulkanRunScope;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// The sun and sky spectra that a run reads hold usable radiometry and the materials usable optics (the rules the
// CPU and NVIDIA runs apply when they check their references); spans outside the buffer are left to the run's
// own checks.
void check_run_sources(const VulkanSceneManager& s, bool reads_sun, bool reads_sky) {
    // Null stands for a source the run does not read, so a run that ignores the sun passes no
    // emitter to the check. The description is borrowed by reference, so nothing is copied.
    const SceneDescription& d = s.description();
    check_source_blocks(d, reads_sun ? &d.emitter : nullptr, reads_sky ? &d.sky : nullptr);
    // The materials are checked whichever sources were asked for; only the sun and sky part
    // depends on the two flags.
    check_description_material_optics(d);
}

}  // namespace

// Builds the Python class from shared def_ helpers and from lambdas for what is specific to this
// class. The simulate_ lambdas here follow one order: convert and check the arguments, take the
// object hold and the run scope, run the device work inside without_gil, then copy the
// stopped-walk count into the lane and build the Python result. Keep that order when adding a run,
// since the Python objects are touched only before and after the stretch without the lock.
void register_vulkan_scene_manager(py::module_& m) {
    py::class_<VulkanSceneManager> c(m, "VulkanSceneManager");
    // The constructor takes the context by reference, so keep_alive ties the context (argument 2)
    // to the new manager (argument 1). Without it Python could collect a context that the manager
    // still uses.
    c.def(py::init<VulkanContext&, std::string>(), py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    def_add_mesh(c);
    def_add_instance(c, false);
    c.def(
        "add_instance_xform",
        [](VulkanSceneManager& s, int mesh_id, const py::object& given) {
            // The manager receives raw pointers into the converted transform, so this local must
            // live until the call returns. The float values and the exact ones come from the same
            // conversion and so describe the same transform.
            const GivenCoordinates t = xform12(given, "add_instance_xform");
            return s.add_instance_xform(mesh_id, t.floats.data(), t.exact_data());
        },
        py::arg("mesh_id"), py::arg("transform"));
    c.def(
        "add_instances_xform",
        [](VulkanSceneManager& s, int mesh_id, const py::object& given) {
            // One conversion serves the whole batch, and the instance count is the first dimension
            // of the converted array: 5 rows give a count of 5. The mesh id is shared by all of
            // them.
            const GivenCoordinates t = xforms_n12(given);
            return s.add_instances_xform(mesh_id, t.floats.data(), t.floats.shape(0), t.exact_data());
        },
        py::arg("mesh_id"), py::arg("transforms"));
    c.def(
        "update_instance_transform",
        [](VulkanSceneManager& s, int id, const py::object& given) {
            // As with adding an instance, both forms of the transform are handed over together, so
            // an update does not leave the float and exact versions apart.
            const GivenCoordinates t = xform12(given, "update_instance_transform");
            s.update_instance_transform(id, t.floats.data(), t.exact_data());
        },
        py::arg("instance_id"), py::arg("transform"));
    def_build(c, "refit_ias", &VulkanSceneManager::refit_ias);
    // A second Python name for the method bound just above; a change to one binding should be made
    // to the other as well.
    def_build(c, "refit_instances", &VulkanSceneManager::refit_ias);
    def_set_num_bands(c);
    def_add_material(c);
    c.def(
        "upload_spectral_params",
        [](VulkanSceneManager& s, const VEXA_NAMED(ContigF32, "upload_spectral_params parameters")& p) {
            require_ndim(p, 1);  // the rule of every back end: a flat array, as the other arrays of values
            s.upload_spectral_params(flat_values(p));
        },
        py::arg("parameters"));
    c.def(
        "update_spectral_params",
        [](VulkanSceneManager& s, int offset, const VEXA_NAMED(ContigF32, "update_spectral_params parameters")& p) {
            // Only the shape is checked here. The offset goes to the manager as given, together
            // with a flat copy of the values.
            require_ndim(p, 1);
            s.update_spectral_params(offset, flat_values(p));
        },
        py::arg("offset"), py::arg("parameters"));
    def_set_optical_turbid_media(c);
    c.def("num_optical_turbid_media", &VulkanSceneManager::num_optical_turbid_media);
    c.def("material_medium_ids", &VulkanSceneManager::get_material_medium_ids);
    def_optical_turbid_media_queries(c);
    c.def("geometry_build_revision", &VulkanSceneManager::geometry_build_revision);
    c.def(
        "set_emitter",
        [](VulkanSceneManager& s, int type, const VEXA_NAMED(StridedF32, "set_emitter direction")& direction,
           int spectral_offset) {
            s.set_emitter(type, vec3_from_1d(direction, "direction"), spectral_offset);
        },
        py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    c.def(
        "update_emitter_direction",
        [](VulkanSceneManager& s, const VEXA_NAMED(StridedF32, "update_emitter_direction direction")& direction) {
            // Takes the direction alone, so a caller that moves the sun need not repeat the type
            // and the spectral offset that set_emitter asks for.
            s.update_emitter_direction(vec3_from_1d(direction, "direction"));
        },
        py::arg("direction"));
    c.def(
        "set_sensor",
        [](VulkanSceneManager& s, int type, int width, int height, float ortho_w, float ortho_h,
           const VEXA_NAMED(StridedF32, "set_sensor camera_transform")& camera_transform, float fov, int projection_type, bool terrain_following) {
            // Eight of the arguments are packed into one sensor configuration, while terrain
            // following travels beside it as a separate flag. A new camera setting therefore has
            // to be added to the lambda, to the packing call and to the py::arg list, all in the
            // same order.
            s.set_sensor(build_sensor_config(type, width, height, ortho_w, ortho_h, camera_transform,
                                             fov, projection_type),
                         terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
    def_sky_setters(c);
    c.def("set_repetitive", &VulkanSceneManager::set_repetitive, py::arg("count"), py::arg("scene_x_size"),
          py::arg("scene_y_size"));
    def_thermal_mode(c, &VulkanSceneManager::get_band_wavelengths);
    c.def("n_primitives", &VulkanSceneManager::n_primitives);
    c.def("instance_triangle_counts", &VulkanSceneManager::instance_triangle_counts);
    c.def("get_instance_primitive_offsets", &VulkanSceneManager::get_instance_primitive_offsets);
    def_primitive_table_methods(c, &VulkanSceneManager::build_primitive_table);
    def_primitive_values_setter(c, "set_primitive_emissivities", &VulkanSceneManager::set_primitive_emissivities,
                                "emissivities", "emissivities must be 1D");
    c.def("get_primitive_emissivities", [](const VulkanSceneManager& s) { return array_1d(s.get_primitive_emissivities()); });
    def_repetitive_config(c);
    def_primitive_values_setter(c, "set_primitive_temperatures", &VulkanSceneManager::set_primitive_temperatures,
                                "temperatures", "temperatures must be 1D");
    c.def("clear_primitive_temperatures", &VulkanSceneManager::clear_primitive_temperatures);
    c.def("get_primitive_temperatures", [](const VulkanSceneManager& s) { return array_1d(s.get_primitive_temperatures()); });
    def_sif_and_turbid_state_methods(c);
    c.def("set_measurement_plane", &VulkanSceneManager::set_measurement_plane);
    c.def("clear_for_reuse", &VulkanSceneManager::clear_for_reuse);
    def_build(c, "build_reuse_geometry", &VulkanSceneManager::build_reuse_geometry);
    // Another name for build_reuse_geometry, bound through the same helper so that both names
    // behave alike.
    def_build(c, "build_reuse_gas", &VulkanSceneManager::build_reuse_geometry);
    def_build(c);
    c.def("is_built", &VulkanSceneManager::is_built);
    // has_meshes and has_gpu_meshes both answer from has_gpu_meshes, so the two names cannot
    // disagree.
    c.def("has_meshes", &VulkanSceneManager::has_gpu_meshes);
    c.def("has_gpu_meshes", &VulkanSceneManager::has_gpu_meshes);
    c.def("num_instances", &VulkanSceneManager::num_instances);
    c.def("total_triangles", &VulkanSceneManager::total_triangles);
    c.def("max_height", &VulkanSceneManager::max_height);
    c.def("min_height", &VulkanSceneManager::min_height);
    c.def("aabb", [](const VulkanSceneManager& s) {
        // Six floats in a row: the first three are one corner of the box and the last three the
        // other. The runs below split the same array in the same way for their observation-area
        // warnings.
        const float* b = s.scene_bounds;
        return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
    });
    c.def("sensor_config", [](const VulkanSceneManager& s) { return sensor_config_dict(s.sensor_config()); });
    c.def(
        "trace_closest",
        [](VulkanSceneManager& s, const VEXA_NAMED(ContigF32, "trace_closest origins")& origins,
           const VEXA_NAMED(ContigF32, "trace_closest directions")& directions, float t_min, float t_max) {
            // Shapes and ray limits are checked before the scene is held, so a bad call leaves the
            // run guard untouched.
            check_closest_hit_arguments(origins, directions, t_min, t_max);
            // The hold is declared before the run scope and is therefore destroyed after it: the
            // run ends first, then the object is let go. Both last until the lambda returns, also
            // when an exception is thrown.
            const ObjectHold hold({&s});
            SceneRunScope scope(s.run_guard());
            // The state checks come after the run scope is taken, so the state they test is the
            // one the rays will meet. An unbuilt scene raises a Python RuntimeError.
            s.run_guard().require_placed();
            if (!s.is_built()) throw std::runtime_error("Vulkan: build the scene before tracing rays");
            // The number of rays is the number of rows in origins; it sizes the hit arrays, the
            // reflectance array and the loop below.
            const auto n = static_cast<py::ssize_t>(origins.shape(0));
            // NumPy arrays can be created only with the interpreter lock held, so all result
            // arrays are allocated before it is released.
            ClosestHitArrays out(n);
            // A negative band count (set_num_bands does not check) gives no reflectance columns.
            const int32_t bands = std::max<int32_t>(0, s.num_bands());
            // One row per ray and one column per band, stored row by row. With 3 bands, ray 1 and
            // band 2 land at index 1 * 3 + 2 = 5. With no bands the shape is (n, 0) and the inner
            // loop below writes nothing.
            py::array_t<float> refl({n, static_cast<py::ssize_t>(bands)});
            // The pointer is taken while the lock is still held, so the loop below writes plain
            // memory and touches no Python object.
            float* rp = refl.mutable_data();
            // The rays are copied and the result arrays filled with the lock released too.
            without_gil({&s}, [&] {
                // Hit i belongs to ray i, and the fill and the reflectance loop both rely on that
                // order.
                const std::vector<vulkan::SurfaceHit> hits = s.trace_closest(
                    closest_hit_rays(origins.data(), directions.data(), static_cast<size_t>(n), t_min, t_max));
                out.fill(hits);
                for (py::ssize_t i = 0; i < n; ++i) {
                    const vulkan::SurfaceHit& h = hits[static_cast<size_t>(i)];
                    // The array starts uninitialised, so a missed ray must write its zeros too.
                    // Testing the hit flag first also keeps the material id of a miss from being
                    // looked up. The back-face flag selects the side of the material whose value
                    // is read.
                    for (int32_t k = 0; k < bands; ++k)
                        rp[i * bands + k] =
                            h.hit ? s.material_band_value(h.material_id, k, h.is_back_face != 0,
                                                          "Vulkan trace_closest reflectance: the material's spectrum "
                                                          "lies outside the spectral buffer")
                                  : 0.0f;
                }
            });
            // The dictionary is built once the lock is held again, and the reflectance joins it as
            // a further key beside the hit arrays.
            py::dict r = out.dict();
            r["reflectance"] = refl;
            return r;
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
    c.def(
        "simulate_backward",
        [](VulkanSceneManager& s, int32_t spp, int32_t max_depth, const py::object& outputs, int32_t max_output_order) {
            // The requested outputs are Python objects, so they are turned into a plain C++ value
            // here; the part that runs without the lock sees only that value.
            const OpticalOutputs out = parse_optical_outputs(outputs, max_output_order);
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            // The emission mode decides which spectra must be usable. kEmissionNone checks sun and
            // sky, kEmissionSifOnly checks neither, and any other mode checks the sky alone. A new
            // mode falls into that last group unless this line is changed.
            const int32_t mode = s.description().emission_mode;
            check_run_sources(s, mode == kEmissionNone, mode != kEmissionSifOnly);
            OpticalBackwardResult r = without_gil({&s}, [&] {
                // The device scope lives inside the lambda, so it closes before the Python result
                // is built, and it also closes when the simulation throws.
                const VulkanRunScope device(s);
                return s.simulate_backward(spp, max_depth, out);
            });
            // The count is kept by the run scope and not by the simulation result, so it has to be
            // copied over before the dictionary is made.
            r.lane.stopped_walks = run.stopped_walks();
            return optical_backward_result_to_dict(r);
        },
        py::arg("spp") = 16, py::arg("max_depth") = 16, py::arg("outputs") = py::make_tuple("radiance"),
        py::arg("max_output_order") = 0);
    c.def(
        "simulate_flux",
        [](VulkanSceneManager& s, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands, float prob_sun,
           int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose, const py::object& progress) {
            check_prob_sun(prob_sun);
            const ProgressCallback cb = make_progress_callback(progress);
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            // Both sources are checked whatever prob_sun is, so even a run with prob_sun at 1
            // needs usable sky values.
            check_run_sources(s, true, true);
            // The warning is given before the lock is released and before any device work starts,
            // from the two corners of the scene bounds.
            warn_observation_area(s.description(), Vec3f{s.scene_bounds[0], s.scene_bounds[1], s.scene_bounds[2]},
                                   Vec3f{s.scene_bounds[3], s.scene_bounds[4], s.scene_bounds[5]}, "flux run", true);
            OpticalFluxResult r = without_gil({&s}, [&] {
                const VulkanRunScope device(s);
                return s.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                       decompose, cb);
            });
            r.lane.stopped_walks = run.stopped_walks();
            // The band count comes from the result and not from the num_bands argument, so the
            // array shapes follow what the run really produced.
            return flux_result_dict(r, r.n_bands, decompose);
        },
        py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f,
        py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
        py::arg("progress") = py::none());
    c.def(
        "simulate_forward_radiation",
        [](VulkanSceneManager& s, int32_t nx, int32_t ny,
           const VEXA_NAMED(ContigF32, "layer_heights")& layer_heights, int64_t num_photons,
           int32_t num_bands, bool per_leaf, float prob_sun, int32_t max_depth, int32_t rr_depth,
           int32_t terrain_instance_id, bool decompose, const py::object& progress) {
            if (layer_heights.ndim() != 1) throw py::value_error("layer_heights must be 1D");
            check_prob_sun(prob_sun);
            const ProgressCallback cb = make_progress_callback(progress);
            // The heights are copied into a vector that this call owns, so the run does not read
            // the caller's NumPy buffer while other Python threads may write to it.
            const std::vector<float> heights = flat_values(layer_heights);
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            check_run_sources(s, true, true);
            warn_observation_area(s.description(), Vec3f{s.scene_bounds[0], s.scene_bounds[1], s.scene_bounds[2]},
                                   Vec3f{s.scene_bounds[3], s.scene_bounds[4], s.scene_bounds[5]}, "forward run");
            OpticalForwardResult r = without_gil({&s}, [&] {
                const VulkanRunScope device(s);
                return s.simulate_forward_radiation(nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun,
                                                    max_depth, rr_depth, terrain_instance_id, decompose, cb);
            });
            r.lane.stopped_walks = run.stopped_walks();
            // Read before the result is moved from, because the order in which the arguments of
            // one call are evaluated is not fixed.
            const int32_t bands = r.n_bands;
            return forward_result_dict(std::move(r), bands, true);
        },
        py::arg("nx"), py::arg("ny"), py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"),
        py::arg("per_leaf") = false, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
        py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
    c.def(
        "simulate_brf",
        [](VulkanSceneManager& s, const VEXA_NAMED(ContigF32, "directions")& directions, int64_t num_photons,
           int32_t max_depth,
           const py::object& progress) {
            // The length must be a multiple of 3: 6 values give 2 directions and 7 are refused. An
            // empty array passes this check and gives an empty list.
            if (directions.ndim() != 1 || directions.size() % 3 != 0)
                throw py::value_error("directions must be a flat float3 array");
            std::vector<Vec3f> dirs(static_cast<size_t>(directions.size() / 3));
            const float* d = directions.data();
            // Direction k takes the values from 3k to 3k + 2, so direction 1 reads indices 3, 4
            // and 5. The components are passed on as given, without normalising them here.
            for (size_t k = 0; k < dirs.size(); ++k) dirs[k] = Vec3f{d[3 * k], d[3 * k + 1], d[3 * k + 2]};
            const ProgressCallback cb = make_progress_callback(progress);
            // The progress callable may try to change the scene: the guard refuses it until the run ends.
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            check_run_sources(s, true, true);
            warn_user(observation_area_miss_warning(
                s.description().repetitive, s.description().sensor,
                Vec3f{s.scene_bounds[0], s.scene_bounds[1], s.scene_bounds[2]},
                Vec3f{s.scene_bounds[3], s.scene_bounds[4], s.scene_bounds[5]}, "BRF run"));
            OpticalForwardResult r = without_gil({&s}, [&] {
                const VulkanRunScope device(s);
                return s.simulate_brf(dirs, num_photons, max_depth, cb);
            });
            r.lane.stopped_walks = run.stopped_walks();
            py::dict out;
            // One row per direction and one column per band: 2 directions and 4 bands make 8
            // values. The rows keep the order in which the caller listed the directions.
            out["brf"] = make_float32_array({static_cast<int64_t>(dirs.size()), r.n_bands}, r.brf);
            put_lane(out, r.lane);
            return out;
        },
        py::arg("directions"), py::arg("num_photons"), py::arg("max_depth") = 16, py::arg("progress") = py::none());
    def_vulkan_reverse_transports(c);
    def_simulate_lidar(
        c, "simulate_lidar",
        [](VulkanSceneManager& s, const VEXA_NAMED(ContigF32, "pulse_origins")& pulse_origins,
           const VEXA_NAMED(ContigF32, "pulse_directions")& pulse_directions,
           int32_t num_pulses, float beam_half_angle_rad, int32_t beam_samples_per_dim, float pulse_energy,
           float sensor_area, float range_resolution, float min_range, float max_range, int32_t num_wavelengths,
           float pulse_fwhm_ns, float peak_threshold, int32_t max_returns_per_pulse, bool direct_mode) {
            // The count is widened before it is multiplied, so on a 64-bit platform 1,000,000,000
            // pulses give 3,000,000,000 and do not wrap in 32 bits. A negative count gives a
            // negative length that no array can match, so it is refused by the test below.
            const py::ssize_t needed = 3 * static_cast<py::ssize_t>(num_pulses);
            if (pulse_origins.ndim() != 1 || pulse_directions.ndim() != 1 || pulse_origins.size() != needed ||
                pulse_directions.size() != needed)
                throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 "
                                      "values");
            // The request owns copies of the pulse arrays, so nothing in it points into NumPy
            // memory once the lock is released.
            vulkan::LidarRequest q;
            q.origins = flat_values(pulse_origins);
            q.directions = flat_values(pulse_directions);
            q.num_pulses = num_pulses;
            q.settings = lidar_settings(beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area,
                                        range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns,
                                        peak_threshold, max_returns_per_pulse, direct_mode);
            const ObjectHold hold({&s});
            const SceneRunScope run(s.run_guard());
            LidarResult r = without_gil({&s}, [&] {
                const VulkanRunScope device(s);
                return s.simulate_lidar(q);
            });
            // Unlike the optical runs above, the lane descriptor is made here and not taken from
            // the result, so the direct mode must be passed to it as well as to the settings.
            LaneDescriptor lane = lidar_lane(NativeBackend::vulkan, direct_mode, "vulkan.ray_query");
            lane.stopped_walks = run.stopped_walks();
            // The pulse and wavelength counts come from the arguments; the pulse count has already
            // been matched against both array lengths.
            return lidar_result_dict(r, num_pulses, num_wavelengths, lane);
        });
}

}  // namespace vexa::py_api
