// Python classes SceneManager and Simulator of the NVIDIA back end.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <string>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/optical_turbid_media_py.hpp"
#include "module/optix_lidar_py.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/scene_manager_bindings.hpp"
#include "module/turbid_leaf_rrt_py.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "scene/scene_checks.hpp"

namespace py = pybind11;
using vexa::optix::OptiXContext;
using vexa::optix::SceneManager;
using vexa::optix::Simulator;

namespace vexa::py_api {

namespace {

// Copies the normals into a new array of shape (n, 3), one row per primitive. Writing x, y and z
// one by one keeps the layout independent of any padding in Vec3f. Row i starts at element 3 * i,
// so the normal at i = 2 fills elements 6, 7 and 8. An empty vector gives shape (0, 3).
py::array_t<float> normals_array(const std::vector<Vec3f>& n) {
    py::array_t<float> a({static_cast<py::ssize_t>(n.size()), py::ssize_t{3}});
    float* p = a.mutable_data();
    for (size_t i = 0; i < n.size(); ++i) {
        p[3 * i] = n[i].x;
        p[3 * i + 1] = n[i].y;
        p[3 * i + 2] = n[i].z;
    }
    return a;
}

}  // namespace

// Builds the Python class in one pass over a single class object c: the def_ helpers add groups of
// methods to it, and the c.def calls between them add what is particular to this back end. Getters
// that return arrays go through array_1d or normals_array, so Python sees numpy arrays rather than
// lists.
void register_optix_scene_manager(py::module_& m) {
    py::class_<SceneManager> c(m, "SceneManager");
    // The manager is given only the address of the context, so keep_alive ties the two lifetimes
    // together: argument 2 (the context) stays alive at least as long as object 1 (the new
    // manager). Without it Python could collect the context while the manager still points at it.
    // The object made by new is owned by its Python wrapper.
    c.def(py::init([](OptiXContext& ctx) { return new SceneManager(&ctx); }), py::keep_alive<1, 2>());
    def_geometry_methods(c);
    c.def("clear_for_reuse", &SceneManager::clear_for_reuse);
    def_build(c, "build_reuse_gas", &SceneManager::build_reuse_gas);
    // A second Python name for the same C++ method as the line above; both names have to keep the
    // same behaviour.
    def_build(c, "build_reuse_geometry", &SceneManager::build_reuse_gas);
    c.def("has_gpu_meshes", &SceneManager::has_gpu_meshes);
    // Also an alias: has_meshes and has_gpu_meshes call the same method and give the same answer.
    c.def("has_meshes", &SceneManager::has_gpu_meshes);
    def_add_material(c);
    c.def("upload_spectral_params", [](SceneManager& s, const VEXA_NAMED(ContigF32, "upload_spectral_params parameters")& values) {
        // Only a one-dimensional array is accepted, so a table shaped by material or band has to
        // be flattened by the caller, who thereby fixes the order of the values.
        require_ndim(values, 1);
        s.upload_spectral_params(flat_values(values));
    });
    c.def("update_spectral_params", [](SceneManager& s, int32_t offset,
                                       const VEXA_NAMED(ContigF32, "update_spectral_params parameters")& values) {
        require_ndim(values, 1);
        s.update_spectral_params(offset, flat_values(values));
    });
    def_media_emitter_sensor_skies(c, &SceneManager::geometry_build_revision_count, &SceneManager::set_sensor_flag);
    c.def("set_repetitive", &SceneManager::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
          py::arg("scene_y_size"));
    def_build(c);
    c.def("is_built", &SceneManager::is_built);
    c.def("total_triangles", &SceneManager::total_triangles);
    c.def("num_instances", &SceneManager::num_instances);
    // max_height is a data member and not a method, so a lambda reads it. Python gets a getter to
    // call and no way to assign the value; min_height and aabb work the same way.
    c.def("max_height", [](const SceneManager& s) { return s.max_height; });
    c.def("min_height", [](const SceneManager& s) { return s.min_height; });
    // Returns two corners, ((min x, min y, min height), (max x, max y, max height)), with height
    // as the third coordinate. A scene covering 0 to 10 in x and y and 0 to 3 in height gives ((0,
    // 0, 0), (10, 10, 3)).
    c.def("aabb", [](const SceneManager& s) {
        return py::make_tuple(py::make_tuple(s.min_x, s.min_y, s.min_height), py::make_tuple(s.max_x, s.max_y, s.max_height));
    });
    c.def("set_measurement_plane", &SceneManager::set_measurement_plane, py::arg("height"));
    def_thermal_mode(c, &SceneManager::band_wavelengths);
    c.def("num_emitters", &SceneManager::num_emitters);
    // The switch acts on the next build, so it has to be set before build() is called; setting it
    // afterwards takes another build to have an effect.
    c.def("set_populate_primitive_soa", &SceneManager::set_populate_primitive_soa, py::arg("enabled"),
          "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
          "RRT-based paths.");
    c.def("is_populate_primitive_soa", &SceneManager::is_populate_primitive_soa,
          "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
          "enabled or implied by thermal/SIF mode).");
    c.def("n_primitives", &SceneManager::n_primitives, "Total triangle count across all instances (after build).");
    c.def(
        "get_instance_primitive_offsets",
        [](const SceneManager& s) { return array_1d(s.get_instance_primitive_offsets()); },
        "Return the primitive prefix sum for each backend instance.");
    c.def(
        "get_primitive_areas", [](const SceneManager& s) { return array_1d(s.get_primitive_areas()); },
        "Return per-primitive areas (m\u00b2) as a numpy array.");
    c.def(
        "get_primitive_normals", [](const SceneManager& s) { return normals_array(s.get_primitive_normals()); },
        "Return world-space per-primitive unit normals.");
    c.def(
        "get_primitive_mat_ids", [](const SceneManager& s) { return array_1d(s.get_primitive_mat_ids()); },
        "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh metadata).");
    def_primitive_values_setter(c, "set_primitive_temperatures", &SceneManager::set_primitive_temperatures,
                                "temperatures", "temperatures must be 1D",
                                "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit "
                                "thermal mode reads these in preference to mat.params[2..4] when set.");
    c.def("clear_primitive_temperatures", &SceneManager::clear_primitive_temperatures,
          "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4]).");
    c.def(
        "get_primitive_temperatures", [](const SceneManager& s) { return array_1d(s.get_primitive_temperatures()); },
        "Return host-side per-primitive temperatures (mostly for testing).");
    def_primitive_values_setter(c, "set_primitive_emissivities", &SceneManager::set_primitive_emissivities,
                                "emissivities", "emissivities must be 1D",
                                "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by "
                                "the EB reverse-RT kernel for \u03b5 in the Lambertian emission term \u03b5 \u03c3 "
                                "T\u2074 / \u03c0.");
    c.def("clear_primitive_emissivities", &SceneManager::clear_primitive_emissivities,
          "Clear the per-primitive emissivity override.");
    def_instance_turbid_thermal_state(c, "Upload conditional TurbidBoundary thermal state by instance.");
    c.def("clear_instance_turbid_thermal_state", &SceneManager::clear_instance_turbid_thermal_state);
    // Band-major means that all primitives of band 0 come first, then all of band 1, so a value
    // sits at band * n_primitives + primitive. With 2 bands and 3 primitives the array has 6
    // values, and band 1 of primitive 2 is at index 1 * 3 + 2 = 5.
    def_sif_spectra_setter(c, "set_primitive_sif_spectra", &SceneManager::set_primitive_sif_spectra,
                           "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] "
                           "SoA (band-major). After upload, the backward kernel emits SIF from each hit primitive.");
    c.def("clear_primitive_sif_spectra", &SceneManager::clear_primitive_sif_spectra,
          "Clear the per-primitive SIF emission spectra.");
    // Same layout as the primitive spectra but with the number of instances as the stride: with 4
    // instances, band 1 of instance 2 is at index 1 * 4 + 2 = 6. Passing an array strided by
    // primitives would mix up bands and instances.
    def_sif_spectra_setter(c, "set_instance_sif_spectra", &SceneManager::set_instance_sif_spectra,
                           "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * "
                           "num_instances].");
    c.def("clear_instance_sif_spectra", &SceneManager::clear_instance_sif_spectra);
    def_instance_sif_source_fields(c);
    c.def("clear_instance_sif_source_fields", &SceneManager::clear_instance_sif_source_fields);
    c.def("instance_triangle_counts", &SceneManager::instance_triangle_counts);
    c.def("set_sif_only_mode", &SceneManager::set_sif_only_mode, py::arg("enabled"),
          "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses optical "
          "reflectance (BSDF/NEE/sky).");
}

// Between batches: Ctrl-C ends the run, then the caller's callable (if any) is told.
ProgressCallback interruptible_progress(const py::object& progress) {
    // The Python callable is wrapped once, before the run starts. The result may be empty when
    // there is nothing to call, which is why the returned function tests it.
    ProgressCallback user = make_progress_callback(progress);
    // The returned function is itself never empty, so a run started without a progress callable
    // still polls for Ctrl-C. It captures user by value because it outlives this call. Polling
    // comes first: when the interrupt ends the run at that point, the caller's callable is not
    // told of the batch.
    return [user](int64_t done, int64_t total, double ms) {
        poll_interrupt();
        if (user) user(done, total, ms);
    };
}

void register_simulator(py::module_& m) {
    // The run methods below share one pattern: turn the Python arguments into C++ values, take the
    // holds and the scene's run guard, run inside without_gil, collect the stopped walks, then
    // build Python objects with the interpreter lock held again. New run methods should keep that
    // order, since Python objects may not be created or read while the lock is released.
    py::class_<Simulator> c(m, "Simulator");
    // As with SceneManager, the simulator receives the context by address and keep_alive stops
    // Python from collecting it first. The directory string is taken by value and moved on, which
    // saves a copy.
    c.def(py::init([](OptiXContext& ctx, std::string dir) { return new Simulator(&ctx, std::move(dir)); }),
          py::keep_alive<1, 2>());
    c.def("init", &Simulator::init);
    c.def(
        "simulate",
        [](Simulator& sim, const SceneManager& scene, int32_t spp, int32_t max_depth, const py::object& progress,
           const py::object& outputs, int32_t max_output_order) {
            // Both Python arguments are converted before any hold or guard is taken, so an error
            // in them ends the call with nothing to undo.
            const ProgressCallback cb = interruptible_progress(progress);
            const OpticalOutputs out = parse_optical_outputs(outputs, max_output_order);
            const ObjectHold hold({&scene, &sim});
            // The run scope has to stay open past the run itself, since the count of stopped walks
            // is read from it below. It is declared after the hold and is therefore closed before
            // it, on a normal return and on an exception alike.
            const SceneRunScope run(scene.run_guard());
            OpticalBackwardResult r;
            without_gil({&scene, &sim}, [&] { sim.simulate(r, scene, spp, max_depth, cb, out); });
            // Collecting comes before reading: the scene gathers the walks stopped in this run,
            // and only then is the count taken from the run scope and stored in the result's lane,
            // from where it goes into the dictionary.
            scene.collect_stopped_walks();
            r.lane.stopped_walks = run.stopped_walks();
            return optical_backward_result_to_dict(r);
        },
        py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16, py::arg("progress") = py::none(),
        py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
    // layer_heights has no default although nx and ny before it do, so a caller who leaves those
    // two out passes it by keyword. The direction list counts only when num_brf_dirs is at least
    // 1.
    c.def(
        "simulate_forward",
        [](Simulator& sim, const SceneManager& scene, int32_t nx, int32_t ny,
           const VEXA_NAMED(ContigF32, "layer_heights")& layer_heights,
           int64_t num_photons, int32_t num_bands, bool per_leaf,
           const VEXA_NAMED(ContigF32, "brf_directions")& brf_directions,
           int32_t num_brf_dirs, float prob_sun, int32_t max_depth, int32_t terrain_instance_id, bool track_incident,
           bool decompose, const py::object& progress) {
            check_prob_sun(prob_sun);
            require_ndim(layer_heights, 1);
            // This request owns its layer heights and directions as vectors, so it stays valid on
            // its own during the run. The energy balance and turbid leaf requests further down
            // instead hold pointers into storage that must be kept alive beside them.
            optix::ForwardRadiationRequest rq;
            rq.layer_heights = flat_values(layer_heights);
            rq.progress = interruptible_progress(progress);
            // With num_brf_dirs at 0 or below, brf_directions is neither checked for its rank nor
            // copied, and the request's vector stays empty. The default, a zero-length array with
            // a count of 0, takes this path.
            if (num_brf_dirs >= 1) {
                require_ndim(brf_directions, 1);
                rq.brf_directions = flat_values(brf_directions);
            }
            // The photon runs fill the scene's bands; results shaped by another count would be read past their end.
            check_radiation_field_run(NativeBackend::optix, nx, ny, rq.layer_heights.data(), rq.layer_heights.size(),
                                      num_photons, num_bands, scene.num_bands(), max_depth, 3,
                                      rq.brf_directions.data(), rq.brf_directions.size(), num_brf_dirs);
            rq.nx = nx;
            rq.ny = ny;
            rq.num_photons = num_photons;
            rq.per_leaf = per_leaf;
            rq.num_brf_dirs = num_brf_dirs;
            rq.prob_sun = prob_sun;
            rq.decompose = decompose;
            rq.track_incident = track_incident;
            rq.max_depth = max_depth;
            rq.terrain_instance_id = terrain_instance_id;
            const ObjectHold hold({&scene, &sim});
            const SceneRunScope run(scene.run_guard());
            // Issued while the interpreter lock is still held, before the run releases it, because
            // a Python warning needs the lock. The last argument is true for directions only when
            // some were copied above, so a run without them passes false to forward_observes_area.
            warn_observation_area(scene.description(), Vec3f{scene.min_x, scene.min_y, scene.min_height},
                                   Vec3f{scene.max_x, scene.max_y, scene.max_height}, "forward run",
                                   forward_observes_area(scene.description(),
                                                         !rq.brf_directions.empty() && num_brf_dirs > 0));
            OpticalForwardResult r;
            without_gil({&scene, &sim}, [&] { sim.simulate_forward(r, scene, rq); });
            scene.collect_stopped_walks();
            r.lane.stopped_walks = run.stopped_walks();
            // The arrays are shaped by the num_bands argument, which is why it was checked against
            // the scene's own band count before the run.
            return optix_forward_result_dict(r, num_bands, per_leaf);
        },
        py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"),
        py::arg("num_photons") = 10000000, py::arg("num_bands") = 1, py::arg("per_leaf") = false,
        py::arg("brf_directions") = py::array_t<float>(0), py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f,
        py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1, py::arg("track_incident") = false,
        py::arg("decompose") = false, py::arg("progress") = py::none());
    // Follows the same steps as simulate_forward but takes no layer heights, directions or
    // per-leaf switch.
    c.def(
        "simulate_flux",
        [](Simulator& sim, const SceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons, int32_t num_bands,
           float prob_sun, int32_t max_bounces, int32_t max_depth, int32_t rr_depth, bool decompose,
           const py::object& progress) {
            check_prob_sun(prob_sun);
            optix::FluxRequest rq;
            rq.progress = interruptible_progress(progress);
            // Both band counts are passed, the caller's and the scene's, since flux_result_dict
            // later shapes its arrays by the caller's num_bands.
            check_flux_run(NativeBackend::optix, nx, ny, num_photons, num_bands, scene.num_bands(), max_depth,
                           rr_depth);
            rq.nx = nx;
            rq.ny = ny;
            rq.num_photons = num_photons;
            rq.prob_sun = prob_sun;
            rq.max_bounces = max_bounces;
            rq.max_depth = max_depth;
            rq.rr_depth = rr_depth;
            rq.decompose = decompose;
            const ObjectHold hold({&scene, &sim});
            const SceneRunScope run(scene.run_guard());
            // The final argument is a constant true here, whereas simulate_forward works it out
            // from the scene and the directions.
            warn_observation_area(scene.description(), Vec3f{scene.min_x, scene.min_y, scene.min_height},
                                   Vec3f{scene.max_x, scene.max_y, scene.max_height}, "flux run", true);
            OpticalFluxResult r;
            without_gil({&scene, &sim}, [&] { sim.simulate_flux(r, scene, rq); });
            scene.collect_stopped_walks();
            r.lane.stopped_walks = run.stopped_walks();
            return flux_result_dict(r, num_bands, decompose);
        },
        py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"),
        py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
        py::arg("decompose") = false, py::arg("progress") = py::none());
    // Returns a bare tuple of two arrays, with no lane attached, so the stopped walks are reported
    // by a separate call instead of travelling with the result as they do in the multi-band run.
    c.def(
        "run_energy_balance",
        [](Simulator& sim, const SceneManager& scene, int32_t band_type, int32_t n_samples, float sun_irradiance,
           float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
           bool two_sided, const py::object& sw_albedos) {
            // The values are matched to the request's fields by position, not by name. Several
            // neighbours are plain floats, so a reordered field would still compile and silently
            // swap, for example, the sun irradiance and the sky radiance.
            optix::EnergyBalanceRequest rq{band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                           sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided};
            // Optional arrays are read in index order, whatever their strides.
            std::vector<float> albedos;
            if (!sw_albedos.is_none()) {
                const ContigF32 a(sw_albedos);
                if (a.ndim() != 1) throw std::runtime_error("sw_albedos must be 1D");
                albedos = flat_values(a);
                rq.sw_albedos = albedos.data();
                rq.sw_albedo_count = static_cast<int32_t>(albedos.size());
            }
            const ObjectHold hold({&scene, &sim});
            const SceneRunScope run(scene.run_guard());
            // Declared last of the three scopes and so released first: the simulator's run scope
            // ends, then the scene's, then the hold on both objects.
            const optix::SimulatorRunScope busy(sim.running);
            std::vector<float> top, bot;
            without_gil({&scene, &sim}, [&] { sim.run_energy_balance(scene, rq, top, bot); });
            scene.collect_stopped_walks();
            // Called after without_gil has returned, so the interpreter lock is held again when
            // the warning goes out.
            warn_stopped_walks(run.stopped_walks());
            // Each length comes from its own vector, so an empty bot becomes an array of shape
            // (0,) and not None. Callers can take its size without a test.
            return py::make_tuple(make_float32_array({static_cast<int64_t>(top.size())}, top),
                                  make_float32_array({static_cast<int64_t>(bot.size())}, bot));
        },
        py::arg("scene"), py::arg("band_type") = 0, py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f,
        py::arg("sky_diffuse_radiance") = 0.0f, py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true,
        py::arg("sw_albedos") = py::none(),
        "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is "
        "empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.");
    // The multi-band run keeps its inputs in local vectors and gives the request pointers and
    // counts into them. Those vectors therefore live in the body of the lambda, outside the if
    // blocks that fill them, and may not be resized between the assignment of a pointer and the
    // end of the run.
    c.def(
        "run_energy_balance_multiband",
        [](Simulator& sim, const SceneManager& scene, int32_t n_bands, int32_t n_samples, int32_t max_depth,
           const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
           const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
           const py::object& sw_albedos, const py::object& sw_reflectance, const py::object& sw_back_reflectance,
           const py::object& sw_transmittance) {
            optix::EnergyBalanceMultibandRequest rq;
            rq.n_bands = n_bands;
            rq.n_samples = n_samples;
            rq.max_depth = max_depth;
            rq.sun_dir_x = sun_dir_x;
            rq.sun_dir_y = sun_dir_y;
            rq.sun_dir_z = sun_dir_z;
            rq.two_sided = two_sided;
            // Every input is copied: the run goes on with the interpreter lock released.
            check_positive_run_count(NativeBackend::optix, "energy balance", "n_bands", n_bands);
            const std::vector<float> sun = multiband_band_values(sun_irradiance, n_bands, "sun_irradiance"),
                                     sky = multiband_band_values(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance");
            std::vector<float> table, albedos, refl, back, trans;
            // An empty vector is passed as an explicit null, because data() of an empty vector
            // need not be null and the request carries no separate length for these two inputs.
            rq.sun_irradiance = sun.empty() ? nullptr : sun.data();
            rq.sky_diffuse_radiance = sky.empty() ? nullptr : sky.data();
            if (!sky_directional_table.is_none()) {
                const ContigF32 t(sky_directional_table);
                // The whole shape is compared, not just the number of values, so a table with its
                // axes swapped is refused as well. For n_bands = 2 the accepted shape is [2, 16,
                // 32], which gives sky_directional_count = 2 * 16 * 32 = 1024.
                if (t.ndim() != 3 || t.shape(0) != n_bands || t.shape(1) != 16 || t.shape(2) != 32)
                    throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
                table = flat_values(t);
                rq.sky_directional_table = table.data();
                rq.sky_directional_count = static_cast<int32_t>(table.size());
            }
            if (!sw_albedos.is_none()) {
                const ContigF32 a(sw_albedos);
                if (a.ndim() != 1) throw std::runtime_error("sw_albedos must be 1D (flattened [n_bands * n_prims])");
                albedos = flat_values(a);
                rq.sw_albedos = albedos.data();
                rq.sw_albedo_count = static_cast<int32_t>(albedos.size());
            }
            // The three split arrays go together: giving one or two of them is an error, and
            // giving none skips the block. This does not depend on sw_albedos, which may be given
            // as well and is then passed on beside them.
            if (!sw_reflectance.is_none() || !sw_back_reflectance.is_none() || !sw_transmittance.is_none()) {
                if (sw_reflectance.is_none() || sw_back_reflectance.is_none() || sw_transmittance.is_none())
                    throw std::runtime_error("split Mesh optics require sw_reflectance, sw_back_reflectance, and "
                                             "sw_transmittance");
                // n_bands is widened before the multiplication, so the product is formed in 64
                // bits. With 3 bands and 1000 primitives each array must hold exactly 3000 values.
                // The primitive count is read from the scene as it stands now, so the arrays have
                // to match its current geometry.
                const int64_t want = static_cast<int64_t>(n_bands) * scene.n_primitives();
                // Checks one array, copies it into dst and returns a pointer to that copy. The
                // converted array a disappears when the lambda ends, so the pointer has to come
                // from dst, which belongs to the enclosing body and lasts through the run.
                auto split = [&](std::vector<float>& dst, const py::object& src) {
                    const ContigF32 a(src);
                    if (a.ndim() != 1 || a.size() != want)
                        throw std::runtime_error("split Mesh optics must be flattened arrays with n_bands * "
                                                 "n_primitives values");
                    dst = flat_values(a);
                    return dst.data();
                };
                rq.sw_reflectance = split(refl, sw_reflectance);
                rq.sw_back_reflectance = split(back, sw_back_reflectance);
                rq.sw_transmittance = split(trans, sw_transmittance);
                // One count serves all three arrays, because split has already required the same
                // length of each.
                rq.split_count = static_cast<int32_t>(want);
            }
            const ObjectHold hold({&scene, &sim});
            const SceneRunScope run(scene.run_guard());
            const optix::SimulatorRunScope busy(sim.running);
            std::vector<float> top, bot, sunlit;
            without_gil({&scene, &sim}, [&] { sim.run_energy_balance_multiband(scene, rq, top, bot, sunlit); });
            scene.collect_stopped_walks();
            // These sizes shape the output as [bands, primitives]. With 2 bands and 3 primitives,
            // top holds 6 values and becomes a (2, 3) array, while sunlit has no band axis and
            // holds 3.
            const int64_t P = scene.n_primitives(), nb = n_bands;
            py::array_t<float> t = make_float32_array({nb, P}, top);
            // An empty bot becomes a (0, 0) array, since there are no values to fill the shape
            // [nb, P]. Callers should test its size and not rely on its first dimension being the
            // number of bands.
            py::array_t<float> b = bot.empty() ? py::array_t<float>(std::vector<py::ssize_t>{0, 0})
                                               : make_float32_array({nb, P}, bot);
            py::array_t<float> s = make_float32_array({P}, sunlit);
            // The run scope is still open here, so its count can be read directly while the lane
            // is built.
            const LaneDescriptor lane = make_lane(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                                                  "optix.cuda.radiation_field_process", run.stopped_walks());
            return wrap_payload(py::make_tuple(t, b, s), lane);
        },
        py::arg("scene"), py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
        py::arg("sun_irradiance") = py::array_t<float>(0), py::arg("sky_diffuse_radiance") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
        py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
        py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
        py::arg("sw_transmittance") = py::none(),
        "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). Spectral "
        "arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty when "
        "two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is "
        "retained for legacy callers.");
    c.def(
        "run_turbid_leaf_rrt",
        [](Simulator& sim, const SceneManager& scene, const py::object& positions, const py::object& normals,
           const py::object& medium_ids, const py::object& instance_ids, const py::object& active_medium_offsets,
           const py::object& active_medium_ids, const py::object& active_instance_ids, int32_t n_bands,
           int32_t rays_per_sample, int32_t max_depth, const py::object& sun_irradiance,
           const py::object& sky_diffuse_radiance, const py::object& sky_directional_table,
           const py::object& medium_reflectance, const py::object& medium_back_reflectance,
           const py::object& medium_transmittance, bool thermal_mode, const py::object& instance_lw_radiance,
           const py::object& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
            // The checks return one struct with the converted inputs and the sizes taken from
            // them. The request below only points into it, so a has to stay alive and unchanged
            // until the run is over; it is const and lives to the end of the lambda.
            const TurbidLeafRrtArgs a = checked_turbid_leaf_rrt_args(
                // The run refuses an unbuilt scene and one without media itself.
                NativeBackend::optix, scene.num_optical_turbid_media(), scene.num_instances(),
                scene.is_built() && scene.num_optical_turbid_media() > 0,
                positions, normals,
                medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids, n_bands,
                rays_per_sample, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                medium_reflectance, medium_back_reflectance, medium_transmittance, thermal_mode, instance_lw_radiance,
                instance_emissivity, sun_dir_x, sun_dir_y, sun_dir_z);
            optix::TurbidLeafRrtRequest rq;
            rq.positions = a.positions.data();
            rq.normals = a.normals.data();
            rq.medium_ids = a.medium_ids.data();
            rq.instance_ids = a.instance_ids.data();
            rq.active_medium_offsets = a.active_medium_offsets.data();
            rq.active_medium_ids = a.active_medium_ids.data();
            rq.active_instance_ids = a.active_instance_ids.data();
            rq.n_active = a.n_active;
            rq.n_samples = a.n_samples;
            rq.n_bands = a.n_bands;
            rq.rays_per_sample = a.rays_per_sample;
            rq.max_depth = a.max_depth;
            rq.sun_dir_x = a.sun_direction.x;
            rq.sun_dir_y = a.sun_direction.y;
            rq.sun_dir_z = a.sun_direction.z;
            rq.sun_irradiance = a.sun_irradiance.data();
            rq.sky_diffuse_radiance = a.sky_diffuse_radiance.data();
            // Without a sky table the two fields keep the values the request was constructed with.
            // Pointer and count are set together, so one is not given without the other.
            if (a.has_sky_table) {
                rq.sky_directional_table = a.sky_table.data();
                rq.sky_directional_count = static_cast<int32_t>(a.sky_table.size());
            }
            rq.medium_reflectance = a.medium_reflectance.data();
            rq.medium_back_reflectance = a.medium_back_reflectance.data();
            rq.medium_transmittance = a.medium_transmittance.data();
            rq.thermal_mode = a.thermal_mode;
            // Outside thermal mode both pointers are null, even when the caller passed arrays for
            // them. Thus the radiance and emissivity values reach the run only together with
            // thermal_mode.
            rq.instance_lw_radiance = a.thermal_mode ? a.instance_lw_radiance.data() : nullptr;
            rq.instance_emissivity = a.thermal_mode ? a.instance_emissivity.data() : nullptr;
            std::vector<float> top, bot, dtop, dbot, sunlit;
            // Declared outside the inner block so that the count outlives the run scope it is read
            // from.
            StoppedWalks stopped;
            {
                // The inner block ends the holds and run scopes as soon as the run is finished,
                // before the output arrays are made. The other run methods keep theirs until they
                // return.
                const ObjectHold hold({&scene, &sim});
                const SceneRunScope run(scene.run_guard());
                const optix::SimulatorRunScope busy(sim.running);
                without_gil({&scene, &sim}, [&] { sim.run_turbid_leaf_rrt(scene, rq, top, bot, dtop, dbot, sunlit); });
                scene.collect_stopped_walks();
                stopped = run.stopped_walks();
            }
            // Four arrays have the shape [bands, samples] and sunlit has one value per sample. For
            // 2 bands and 5 samples that makes 10 values in each of the four and 5 in the last.
            // The tuple order is total top, total bottom, direct top, direct bottom, sunlit.
            const int64_t nb = a.n_bands, N = a.n_samples;
            py::tuple payload = py::make_tuple(make_float32_array({nb, N}, top), make_float32_array({nb, N}, bot),
                                               make_float32_array({nb, N}, dtop), make_float32_array({nb, N}, dbot),
                                               make_float32_array({N}, sunlit));
            const LaneDescriptor lane = make_lane(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                                                  "optix.cuda.turbid_leaf_rrt", stopped);
            return wrap_payload(payload, lane);
        },
        py::arg("scene"), py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
        py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
        py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8,
        py::arg("sun_irradiance") = py::array_t<float>(0), py::arg("sky_diffuse_radiance") = py::array_t<float>(0),
        py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance") = py::array_t<float>(0),
        py::arg("medium_back_reflectance") = py::array_t<float>(0),
        py::arg("medium_transmittance") = py::array_t<float>(0), py::arg("thermal_mode") = false,
        py::arg("instance_lw_radiance") = py::array_t<float>(0),
        py::arg("instance_emissivity") = py::array_t<float>(0), py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
        "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
        "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.");
    // Adds its methods to the same class object c, so Python finds them on Simulator beside the
    // runs defined above.
    def_simulator_lidar(c);
}

}  // namespace vexa::py_api
