// Module function run_turbid_leaf_rrt_cpu: irradiance on virtual leaves inside the optical Turbid media of a
// built CPU scene, by Turbid-leaf reverse transport.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "cpu/turbid_leaf_rrt.hpp"
#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

void require(bool ok, const char* text) {
    if (!ok) throw std::runtime_error(text);
}

py::array_t<float> float_array(std::vector<py::ssize_t> shape, const std::vector<float>& values) {
    py::array_t<float> a(shape);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(float));
    return a;
}

}  // namespace

void register_turbid_leaf_rrt_cpu(py::module_& m) {
    m.def(
        "run_turbid_leaf_rrt_cpu",
        [](const EmbreeSceneManager& scene, const ContigF32& positions, const ContigF32& normals,
           const ContigI32& medium_ids, const ContigI32& instance_ids, const ContigI32& active_medium_offsets,
           const ContigI32& active_medium_ids, const ContigI32& active_instance_ids, int32_t n_bands,
           int32_t rays_per_sample, int32_t max_depth, const ContigF32& sun_irradiance,
           const ContigF32& sky_diffuse_radiance, const py::object& sky_directional_table,
           const ContigF32& medium_reflectance, const ContigF32& medium_back_reflectance,
           const ContigF32& medium_transmittance, bool thermal_mode, const ContigF32& instance_lw_radiance,
           const ContigF32& instance_emissivity, float sun_dir_x, float sun_dir_y, float sun_dir_z) {
            require(positions.ndim() == 2 && positions.shape(1) == 3,
                    "positions must have shape [n_leaf_samples, 3]");
            const py::ssize_t N = positions.shape(0);
            require(normals.ndim() == 2 && normals.shape(1) == 3 && normals.shape(0) == N,
                    "normals must have the same [n_leaf_samples, 3] shape");
            require(medium_ids.ndim() == 1 && medium_ids.shape(0) == N, "medium_ids must have shape [n_leaf_samples]");
            require(instance_ids.ndim() == 1 && instance_ids.shape(0) == N,
                    "instance_ids must have shape [n_leaf_samples]");
            require(active_medium_offsets.ndim() == 1 && active_medium_offsets.shape(0) == N + 1,
                    "active_medium_offsets must have shape [n_leaf_samples + 1]");
            require(n_bands >= 1, "n_bands must be positive");
            ContigF32 table;
            if (!sky_directional_table.is_none()) {
                table = ContigF32(sky_directional_table);
                require(table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 &&
                            table.shape(2) == 32,
                        "sky_directional_table must have shape [n_bands, 16, 32]");
            }
            // The transport reads these by band, medium, instance and active offset: refuse any array it would
            // read past.
            require(active_medium_ids.ndim() == 1 && active_instance_ids.ndim() == 1 &&
                        active_medium_ids.shape(0) == active_instance_ids.shape(0),
                    "active medium and instance arrays must be matching 1D arrays");
            const py::ssize_t A = active_medium_ids.shape(0);
            require(A <= 2147483647 && N < 2147483647, "Turbid leaf RRT sample and active counts exceed int32");
            const int32_t* off = active_medium_offsets.data();
            for (py::ssize_t i = 0; i <= N; ++i)
                require(off[i] >= 0 && off[i] <= A && (i == 0 || off[i] >= off[i - 1]),
                        "active_medium_offsets must be non-decreasing within [0, n_active]");
            require(sun_irradiance.ndim() == 1 && sun_irradiance.shape(0) == n_bands,
                    "sun_irradiance must have shape [n_bands]");
            require(sky_diffuse_radiance.ndim() == 1 && sky_diffuse_radiance.shape(0) == n_bands,
                    "sky_diffuse_radiance must have shape [n_bands]");
            require(medium_reflectance.ndim() == 2 && medium_reflectance.shape(1) == n_bands,
                    "medium_reflectance must have shape [n_media, n_bands]");
            require(medium_back_reflectance.ndim() == 2 &&
                        medium_back_reflectance.shape(0) == medium_reflectance.shape(0) &&
                        medium_back_reflectance.shape(1) == n_bands,
                    "medium_back_reflectance must match medium_reflectance");
            require(medium_transmittance.ndim() == 2 && medium_transmittance.shape(0) == medium_reflectance.shape(0) &&
                        medium_transmittance.shape(1) == n_bands,
                    "medium_transmittance must match medium_reflectance");
            require(medium_reflectance.shape(0) == scene.num_optical_turbid_media(),
                    "medium optics row count must match scene media");
            if (thermal_mode)
                require(instance_lw_radiance.ndim() == 1 && instance_emissivity.ndim() == 1 &&
                            instance_lw_radiance.shape(0) == scene.num_instances() &&
                            instance_emissivity.shape(0) == scene.num_instances(),
                        "thermal instance arrays must match num_instances");

            embree::TurbidLeafRrtCpuView v;
            v.positions = positions.data();
            v.normals = normals.data();
            v.medium_ids = medium_ids.data();
            v.instance_ids = instance_ids.data();
            v.active_medium_offsets = off;
            v.active_medium_ids = active_medium_ids.data();
            v.active_instance_ids = active_instance_ids.data();
            v.n_samples = static_cast<int32_t>(N);
            v.n_active = static_cast<int32_t>(A);
            v.n_bands = n_bands;
            v.rays_per_sample = rays_per_sample;
            v.max_depth = max_depth;
            v.seed = 0;
            v.sun_direction = Vec3f{sun_dir_x, sun_dir_y, sun_dir_z};
            v.sun_irradiance = sun_irradiance.data();
            v.sky_diffuse_radiance = sky_diffuse_radiance.data();
            v.sky_directional_table = sky_directional_table.is_none() ? nullptr : table.data();
            v.medium_reflectance = medium_reflectance.data();
            v.medium_back_reflectance = medium_back_reflectance.data();
            v.medium_transmittance = medium_transmittance.data();
            v.thermal_mode = thermal_mode;
            v.instance_lw_radiance = thermal_mode ? instance_lw_radiance.data() : nullptr;
            v.instance_emissivity = thermal_mode ? instance_emissivity.data() : nullptr;

            const SceneRunScope run(scene.run_guard());
            if (N > 0 && !scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
            const TurbidLeafRrtResult r = embree::turbid_leaf_rrt_cpu(scene, v);
            const py::ssize_t nb = n_bands;
            py::tuple payload = py::make_tuple(float_array({nb, N}, r.top), float_array({nb, N}, r.bottom),
                                               float_array({nb, N}, r.direct_top), float_array({nb, N}, r.direct_bottom),
                                               float_array({N}, r.sunlit_probability));
            const LaneDescriptor lane = make_lane(NativeBackend::embree, NativeWorkflow::radiation_field_process,
                                                  "embree.cpu.turbid_leaf_rrt");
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
