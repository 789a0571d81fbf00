// Module function run_turbid_leaf_rrt_cpu: irradiance on virtual leaves inside the optical Turbid media of a
// built CPU scene, by Turbid-leaf reverse transport; and the argument rule every back end's entry point shares.
#include "module/turbid_leaf_rrt_py.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu/turbid_leaf_rrt.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "scene/scene_checks.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

// Raises RuntimeError in Python and serves for the shape and count rules. Bad values, such as a
// non-finite position, throw std::invalid_argument instead, which Python sees as ValueError.
void require(bool ok, const char* text) {
    if (!ok) throw std::runtime_error(text);
}

// Copies a result vector into a new row-major array. values must hold exactly as many floats as
// the shape has elements, for instance 10 for {2, 5}, because the length is not compared here. An
// empty vector skips the copy, as its data pointer may be null.
py::array_t<float> float_array(std::vector<py::ssize_t> shape, const std::vector<float>& values) {
    py::array_t<float> a(shape);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
    return a;
}

}  // namespace

// Copies every argument, then checks shapes, then values. The order is needed: the value loops
// take their bounds from N, M, A and n_bands, and these are proven to fit the arrays first. The
// returned struct owns all the data, with the normals replaced by unit vectors. n_media and
// n_instances are the scene's counts, against which optics rows, thermal arrays and ids are
// measured.
TurbidLeafRrtArgs checked_turbid_leaf_rrt_args(
    NativeBackend backend, uint64_t n_media, uint64_t n_instances, bool scene_built, const py::object& positions,
    const py::object& normals, const py::object& medium_ids, const py::object& instance_ids,
    const py::object& active_medium_offsets, const py::object& active_medium_ids,
    const py::object& active_instance_ids, int32_t n_bands, int32_t rays_per_sample, int32_t max_depth,
    const py::object& sun_irradiance, const py::object& sky_diffuse_radiance, const py::object& sky_directional_table,
    const py::object& medium_reflectance, const py::object& medium_back_reflectance,
    const py::object& medium_transmittance, bool thermal_mode, const py::object& instance_lw_radiance,
    const py::object& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // Copies: the values checked here are the ones the run reads with the interpreter lock released.
    TurbidLeafRrtArgs a;
    const auto values = [](const py::object& v, const char* name) {
        return own_copy(real_f32(v, "Turbid-leaf reverse transport", name));
    };
    a.positions = values(positions, "positions");
    a.normals = values(normals, "normals");
    a.medium_ids = own_copy(int32_ids(medium_ids, "medium_ids"));
    a.instance_ids = own_copy(int32_ids(instance_ids, "instance_ids"));
    a.active_medium_offsets = own_copy(int32_ids(active_medium_offsets, "active_medium_offsets"));
    a.active_medium_ids = own_copy(int32_ids(active_medium_ids, "active_medium_ids"));
    a.active_instance_ids = own_copy(int32_ids(active_instance_ids, "active_instance_ids"));
    a.sun_irradiance = values(sun_irradiance, "sun_irradiance");
    a.sky_diffuse_radiance = values(sky_diffuse_radiance, "sky_diffuse_radiance");
    a.medium_reflectance = values(medium_reflectance, "medium_reflectance");
    a.medium_back_reflectance = values(medium_back_reflectance, "medium_back_reflectance");
    a.medium_transmittance = values(medium_transmittance, "medium_transmittance");
    // None is no values (NumPy would read it as one NaN).
    const auto optional_values = [&](const py::object& v, const char* name) {
        return v.is_none() ? ContigF32(std::vector<py::ssize_t>{0}) : values(v, name);
    };
    // None becomes an array of length 0. The value checks further down then have nothing to read,
    // while thermal mode on a scene with instances refuses it by length.
    a.instance_lw_radiance = optional_values(instance_lw_radiance, "instance_lw_radiance");
    a.instance_emissivity = optional_values(instance_emissivity, "instance_emissivity");

    // The rank is tested before the second axis is read, since shape(1) on a 1D array would throw
    // an index error instead of this message. The other shape rules use the same pattern.
    require(a.positions.ndim() == 2 && a.positions.shape(1) == 3, "positions must have shape [n_leaf_samples, 3]");
    // Positions set the sample count that the other per-sample arrays are held to.
    const py::ssize_t N = a.positions.shape(0);
    require(a.normals.ndim() == 2 && a.normals.shape(1) == 3 && a.normals.shape(0) == N,
            "normals must have the same [n_leaf_samples, 3] shape");
    require(a.medium_ids.ndim() == 1 && a.medium_ids.shape(0) == N, "medium_ids must have shape [n_leaf_samples]");
    require(a.instance_ids.ndim() == 1 && a.instance_ids.shape(0) == N,
            "instance_ids must have shape [n_leaf_samples]");
    // One more offset than samples, so each sample has a start and an end. With 2 samples and
    // offsets [0, 3, 5], sample 0 owns active entries 0 to 2 and sample 1 owns 3 and 4.
    require(a.active_medium_offsets.ndim() == 1 && a.active_medium_offsets.shape(0) == N + 1,
            "active_medium_offsets must have shape [n_leaf_samples + 1]");
    // The two lists are parallel: entry k of one goes with entry k of the other, and a single
    // offset range selects both.
    require(a.active_medium_ids.ndim() == 1 && a.active_instance_ids.ndim() == 1 &&
                a.active_medium_ids.shape(0) == a.active_instance_ids.shape(0),
            "active medium and instance arrays must be matching 1D arrays");
    require(n_bands >= 1, "n_bands must be positive");
    require(a.sun_irradiance.ndim() == 1 && a.sun_irradiance.shape(0) == n_bands,
            "sun_irradiance must have shape [n_bands]");
    require(a.sky_diffuse_radiance.ndim() == 1 && a.sky_diffuse_radiance.shape(0) == n_bands,
            "sky_diffuse_radiance must have shape [n_bands]");
    // Without a table has_sky_table stays false, and the entry point passes a null pointer on.
    if (!sky_directional_table.is_none()) {
        a.sky_table = values(sky_directional_table, "sky_directional_table");
        a.has_sky_table = true;
        require(a.sky_table.ndim() == 3 && a.sky_table.shape(0) == n_bands && a.sky_table.shape(1) == 16 &&
                    a.sky_table.shape(2) == 32,
                "sky_directional_table must have shape [n_bands, 16, 32]");
    }
    require(a.medium_reflectance.ndim() == 2 && a.medium_reflectance.shape(1) == n_bands,
            "medium_reflectance must have shape [n_media, n_bands]");
    // The front reflectance sets the row count for the other two tables. It is compared with the
    // scene's own count afterwards.
    const py::ssize_t M = a.medium_reflectance.shape(0);
    require(a.medium_back_reflectance.ndim() == 2 && a.medium_back_reflectance.shape(0) == M &&
                a.medium_back_reflectance.shape(1) == n_bands,
            "medium_back_reflectance must match medium_reflectance");
    require(a.medium_transmittance.ndim() == 2 && a.medium_transmittance.shape(0) == M &&
                a.medium_transmittance.shape(1) == n_bands,
            "medium_transmittance must match medium_reflectance");
    // The optics check further down walks n_media rows of each table, so the counts must agree
    // before it runs.
    require(static_cast<uint64_t>(M) == n_media, "medium optics row count must match scene media");
    // Outside thermal mode the lengths are left free, because the run is then given no thermal
    // arrays at all. Their values are still checked below.
    if (thermal_mode)
        require(a.instance_lw_radiance.ndim() == 1 && a.instance_emissivity.ndim() == 1 &&
                    static_cast<uint64_t>(a.instance_lw_radiance.shape(0)) == n_instances &&
                    static_cast<uint64_t>(a.instance_emissivity.shape(0)) == n_instances,
                "thermal instance arrays must match num_instances");
    // The transports read the active lists through the offsets: refuse any offset they would read past.
    const py::ssize_t A = a.active_medium_ids.shape(0);
    // Both counts are narrowed to int32 at the end. N must stay one lower than A may be, so that N
    // + 1, the number of offsets, also fits.
    require(A <= 2147483647 && N < 2147483647, "Turbid leaf RRT sample and active counts exceed int32");
    const int32_t* off = a.active_medium_offsets.data();
    // Runs to N inclusive because there are N + 1 offsets, and the i == 0 test keeps off[-1] from
    // being read. With 5 active entries, [0, 3, 5] passes, [0, 4, 3] fails for decreasing and [0,
    // 3, 6] for passing the end. The first offset need not be 0, nor the last 5.
    for (py::ssize_t i = 0; i <= N; ++i)
        require(off[i] >= 0 && off[i] <= A && (i == 0 || off[i] >= off[i - 1]),
                "active_medium_offsets must be non-decreasing within [0, n_active]");

    // Sample geometry the transports can start rays from, as the scene managers require of meshes.
    const std::string label = std::string(backend_label(backend)) + " turbid leaf RRT ";
    // Scans all 3 * N components of both arrays. This comes before the normals are scaled, so the
    // scaling below sees finite input only.
    for (const auto& [name, arr] : {std::pair<const char*, const ContigF32*>{"positions", &a.positions},
                                    std::pair<const char*, const ContigF32*>{"normals", &a.normals}}) {
        const float* v = arr->data();
        for (py::ssize_t i = 0; i < arr->size(); ++i)
            if (!std::isfinite(v[i])) throw std::invalid_argument(label + name + " contain a non-finite value");
    }
    // A leaf without a normal has no faces to receive light on. The others reach the transports as unit vectors,
    // scaled first so that 1e20 or denormal lengths are still directions (a fresh array: the caller's stays as given).
    ContigF32 unit(std::vector<py::ssize_t>{N, 3});
    // Each normal is turned into a direction of length 1, so (0, 0, 2) becomes (0, 0, 1). The
    // message gives the index of the first sample whose normal has no direction.
    for (py::ssize_t i = 0; i < N; ++i) {
        const float* n = a.normals.data() + 3 * i;
        Vec3f u;
        if (!scaled_unit_direction(Vec3f{n[0], n[1], n[2]}, &u))
            throw std::invalid_argument(label + "normals[" + std::to_string(i) + "] is (0, 0, 0): leaf normals must be non-zero");
        float* o = unit.mutable_data() + 3 * i;
        o[0] = u.x;
        o[1] = u.y;
        o[2] = u.z;
    }
    // Swaps the array handle without copying the data. From here on a.normals.data() yields the
    // unit vectors, which is what the run reads.
    a.normals = unit;
    // Ids index the built scene's media and instances; the transports read -1 as none where a sample or an active
    // entry may have no instance, and a sample's medium -1 as none.
    if (scene_built) check_table_ids("medium_ids", a.medium_ids.data(), static_cast<uint64_t>(N), n_media, true, "medium");
    // Ids are compared with the tables of a built scene, so an unbuilt one skips these tests. The
    // CPU entry point refuses an unbuilt scene itself as soon as there are samples.
    if (scene_built) {
        check_table_ids("instance_ids", a.instance_ids.data(), static_cast<uint64_t>(N), n_instances, true, "instance");
        // The false flag refuses -1 here, unlike in the other three id checks: an active entry has
        // to name a medium, though it may have no instance.
        check_table_ids("active_medium_ids", a.active_medium_ids.data(), static_cast<uint64_t>(A), n_media, false,
                        "medium");
        check_table_ids("active_instance_ids", a.active_instance_ids.data(), static_cast<uint64_t>(A), n_instances,
                        true, "instance");
    }
    // Gets bare pointers and reads n_media by n_bands values from each table, relying on the shape
    // rules above.
    check_turbid_leaf_medium_optics(a.medium_reflectance.data(), a.medium_back_reflectance.data(),
                                    a.medium_transmittance.data(), n_media, n_bands);
    check_positive_run_count(backend, "turbid leaf RRT", "rays_per_sample", rays_per_sample);
    check_positive_run_count(backend, "turbid leaf RRT", "max_depth", max_depth);
    check_radiometry(a.sun_irradiance.data(), static_cast<uint64_t>(a.sun_irradiance.size()), "sun_irradiance");
    check_radiometry(a.sky_diffuse_radiance.data(), static_cast<uint64_t>(a.sky_diffuse_radiance.size()),
                     "sky_diffuse_radiance");
    // Without a table the member was never filled, so there is nothing to check.
    if (a.has_sky_table)
        check_radiometry(a.sky_table.data(), static_cast<uint64_t>(a.sky_table.size()), "sky_directional_table");
    // Checked in every mode: a thermal run reads them, and a NaN taken here would wait for the first one.
    check_radiometry(a.instance_lw_radiance.data(), static_cast<uint64_t>(a.instance_lw_radiance.size()),
                     "instance_lw_radiance");
    // Asks for finite values and no more. An emissivity of 1.2 is accepted here, since the range
    // is dealt with by clamping.
    check_finite_entries(a.instance_emissivity.data(), static_cast<uint64_t>(a.instance_emissivity.size()), nullptr,
                         "instance_emissivity", "emissivities (clamped to [0, 1])");
    // The checked direction is stored, and the raw components are not used after this.
    a.sun_direction = checked_sun_direction(Vec3f{sun_dir_x, sun_dir_y, sun_dir_z}, (label + "sun direction").c_str());
    // These casts cannot overflow, because both counts were limited above.
    a.n_samples = static_cast<int32_t>(N);
    a.n_active = static_cast<int32_t>(A);
    a.n_bands = n_bands;
    a.rays_per_sample = rays_per_sample;
    a.max_depth = max_depth;
    a.thermal_mode = thermal_mode;
    return a;
}

// Binds the CPU run. Some required arguments follow ones with defaults, so a caller who leaves out
// rays_per_sample or max_depth has to name sun_irradiance and those after it. The two thermal
// arrays have no default, but None is accepted for them when thermal_mode is off.
void register_turbid_leaf_rrt_cpu(py::module_& m) {
    m.def(
        "run_turbid_leaf_rrt_cpu",
        [](const EmbreeSceneManager& scene, const py::object& positions, const py::object& normals,
           const py::object& medium_ids, const py::object& instance_ids, const py::object& active_medium_offsets,
           const py::object& active_medium_ids, const py::object& active_instance_ids, int32_t n_bands,
           int32_t rays_per_sample, int32_t max_depth, const py::object& sun_irradiance,
           const py::object& sky_diffuse_radiance, const py::object& sky_directional_table,
           const py::object& medium_reflectance, const py::object& medium_back_reflectance,
           const py::object& medium_transmittance, bool thermal_mode, const py::object& instance_lw_radiance,
           const py::object& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
            // Done before the scene is held or a run scope is opened, so a refused argument ends
            // the call without having started a run.
            const TurbidLeafRrtArgs a = checked_turbid_leaf_rrt_args(
                NativeBackend::embree, scene.num_optical_turbid_media(), scene.num_instances(), scene.is_built(),
                positions, normals,
                medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids, n_bands,
                rays_per_sample, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                medium_reflectance, medium_back_reflectance, medium_transmittance, thermal_mode, instance_lw_radiance,
                instance_emissivity, sun_dir_x, sun_dir_y, sun_dir_z);
            // The view only borrows. Its pointers lead into the arrays owned by a, which must
            // therefore stay alive, unchanged, until the transport has returned.
            embree::TurbidLeafRrtCpuView v;
            v.positions = a.positions.data();
            v.normals = a.normals.data();
            v.medium_ids = a.medium_ids.data();
            v.instance_ids = a.instance_ids.data();
            v.active_medium_offsets = a.active_medium_offsets.data();
            v.active_medium_ids = a.active_medium_ids.data();
            v.active_instance_ids = a.active_instance_ids.data();
            v.n_samples = a.n_samples;
            v.n_active = a.n_active;
            v.n_bands = a.n_bands;
            v.rays_per_sample = a.rays_per_sample;
            v.max_depth = a.max_depth;
            // Fixed rather than taken from the caller, so every call starts from the same seed.
            v.seed = 0;
            v.sun_direction = a.sun_direction;
            v.sun_irradiance = a.sun_irradiance.data();
            v.sky_diffuse_radiance = a.sky_diffuse_radiance.data();
            // Null tells the transport that there is no directional table.
            v.sky_directional_table = a.has_sky_table ? a.sky_table.data() : nullptr;
            v.medium_reflectance = a.medium_reflectance.data();
            v.medium_back_reflectance = a.medium_back_reflectance.data();
            v.medium_transmittance = a.medium_transmittance.data();
            v.thermal_mode = a.thermal_mode;
            // Thermal arrays are handed over in thermal mode only, even if the caller supplied
            // them. That is the one mode in which their lengths were matched to the instance
            // count.
            v.instance_lw_radiance = a.thermal_mode ? a.instance_lw_radiance.data() : nullptr;
            v.instance_emissivity = a.thermal_mode ? a.instance_emissivity.data() : nullptr;

            // Three guards in a fixed order, undone in reverse when the lambda ends. They are
            // taken with the interpreter lock held, before the transport lets it go.
            const ObjectHold hold({&scene});
            const SceneRunScope run(scene.run_guard());
            const CallRunScope call(scene.run_guard());
            // The demands on the scene's state apply only when there are samples to trace. A call
            // with no samples passes both and returns arrays with a sample axis of length 0.
            if (a.n_samples > 0) scene.run_guard().require_placed();
            if (a.n_samples > 0 && !scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
            // The transport gets the scene and plain pointers, so no Python object is touched
            // while the lock is released.
            const TurbidLeafRrtResult r = without_gil({&scene}, [&] { return embree::turbid_leaf_rrt_cpu(scene, v); });
            // Results are laid out band first: with 3 bands and 4 samples, band 2 of sample 1 is
            // element 2 * 4 + 1 = 9. The sunlit probability has no band axis, just one value per
            // sample.
            const py::ssize_t nb = a.n_bands, N = a.n_samples;
            py::tuple payload = py::make_tuple(float_array({nb, N}, r.top), float_array({nb, N}, r.bottom),
                                               float_array({nb, N}, r.direct_top), float_array({nb, N}, r.direct_bottom),
                                               float_array({N}, r.sunlit_probability));
            // The count of stopped walks is read from the run scope, so it must be taken after the
            // transport and while that scope is still open.
            const LaneDescriptor lane = make_lane(NativeBackend::embree, NativeWorkflow::radiation_field_process,
                                                  "embree.cpu.turbid_leaf_rrt", run.stopped_walks());
            return wrap_payload(payload, lane);
        },
        py::arg("scene"), py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
        py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
        py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
        py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
        py::arg("medium_back_reflectance"), py::arg("medium_transmittance"), py::arg("thermal_mode") = false,
        py::arg("instance_lw_radiance"), py::arg("instance_emissivity"), py::arg("sun_dir_x") = 0.0f,
        py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace vexa::py_api
