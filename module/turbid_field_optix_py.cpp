// TurbidField functions of the NVIDIA lane (suffix _optix): fields committed to device buffers, looked up one point
// per device launch, their integrated and spectral sources read back for the dump.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/turbid_field_py.hpp"
#include "nvidia/scene_manager.hpp"

namespace py = pybind11;
using vexa::optix::SceneManager;

namespace vexa::py_api {

namespace {

// Supplies the OptiX labels and registry member to the shared field templates and binds the
// results under the _optix names. Builds of fields, thermal sources and SIF sources go through
// those templates. The lookup is written out here: it checks and copies its arguments under the
// interpreter lock, resolves the token once, then issues one device call per point with the lock
// released while the call scope holds the scene. The dump combines the host record of a field with
// sources downloaded from the device.
struct OptixFieldNames {
    static constexpr const char* kBackend = "optix";
    static constexpr const char* kFieldExecutor = "optix.cuda.turbid_field";
    static constexpr const char* kLookupExecutor = "optix.cuda.turbid_field_lookup";
    static constexpr const char* kThermalExecutor = "optix.cuda.turbid_thermal_source";
    static constexpr const char* kSifExecutor = "optix.cuda.turbid_sif_source";
    static constexpr bool kDeviceTopology = false;
    // A pointer to member, because the scene managers name their registries differently:
    // turbid_domains here, turbid_registry in the CPU manager.
    static constexpr auto kRegistry = &SceneManager::turbid_domains;
};
using OptixFieldLane = TurbidFieldLane<SceneManager, OptixFieldNames>;

// One device lookup per point, in order; the first refused point aborts the call.
py::dict lookup_turbid_field_optix(SceneManager& scene, const py::dict& token_dict, const TurbidF32Array& positions,
                                   const TurbidF32Array& normals, const std::string& kind, const py::object& owner_ids,
                                   const py::object& medium_ids, const py::object& alias_ids) {
    // Opened before the token is looked up and held until the result is packed, since the field
    // pointer below refers into the scene's own tables.
    TurbidCallScope call(scene);
    // Proves matching [n,3] shapes first; the copies of 3 * n floats and the size of the selector
    // arrays rest on this count.
    const size_t n = check_turbid_field_queries(positions, normals);
    const turbid::TurbidFieldToken token = parse_turbid_field_token(token_dict);
    const uint8_t k = turbid::parse_turbid_field_source_kind(kind);
    // Stays empty when no selector array was given; otherwise it holds exactly n entries, so
    // indexing by point is in range.
    const auto selectors = parse_turbid_field_selectors(owner_ids, medium_ids, alias_ids, n);
    // Creating Python arrays needs the interpreter lock, so the outputs are allocated here and the
    // loop writes only through their raw pointers.
    py::array_t<float> values(static_cast<py::ssize_t>(n));
    py::array_t<uint32_t> matched(static_cast<py::ssize_t>(n)), fallback(static_cast<py::ssize_t>(n));
    // Copies: the points are read without the interpreter lock.
    const std::vector<float> position_values(positions.data(), positions.data() + 3 * n);
    const std::vector<float> normal_values(normals.data(), normals.data() + 3 * n);
    const float* p = position_values.data();
    const float* q = normal_values.data();
    float* value_out = values.mutable_data();
    uint32_t* matched_out = matched.mutable_data();
    uint32_t* fallback_out = fallback.mutable_data();
    // The token is proven once, before the first point: the call holds the scene's run guard, so the tables
    // cannot change between points.
    const turbid::TurbidField* field = nullptr;
    // With no points the token is parsed but not looked up. The pointer then stays null, the loop
    // body does not run, and the result holds empty arrays.
    if (n > 0)
        field = &turbid::lookup_turbid_field_token(scene.turbid_fields, token, scene.turbid_domains, scene.turbid_states);
    without_gil({&scene}, [&] {
        for (size_t i = 0; i < n; ++i) {
            std::optional<turbid::TurbidFieldOwnerSelector> sel;
            // Each point takes the selector at its own index, or an empty optional when the call
            // has none.
            if (selectors) sel = (*selectors)[i];
            // Point i occupies floats 3i to 3i + 2, so point 2 reads elements 6, 7 and 8. If the
            // lookup throws, the output arrays are dropped with the call and no partial result
            // reaches Python.
            const optix::TurbidFieldLookupValue r =
                scene.lookup_resident_turbid_field_checked(*field, p + 3 * i, q + 3 * i, k, sel);
            value_out[i] = r.value;
            matched_out[i] = r.matched_depth;
            fallback_out[i] = r.fallback_depth;
        }
    });
    return turbid_field_lookup_to_dict<OptixFieldLane>(token_dict, values, matched, fallback);
}

}  // namespace

void register_turbid_field_optix(py::module_& m) {
    // The budget is unsigned, so pybind11 refuses a negative number with a TypeError before the
    // lambda runs.
    m.def("_build_turbid_field_optix",
          [](SceneManager& s, const py::dict& token, const py::dict& channels, uint64_t budget) {
              return build_turbid_field_py(OptixFieldLane{s}, token, channels, budget);
          });
    // The selector arrays default to None and are accepted only all together or not at all. The
    // Python name resolved_alias_medium_ids maps to the C++ parameter alias_ids.
    m.def("_lookup_turbid_field_optix", &lookup_turbid_field_optix, py::arg("manager"), py::arg("token"),
          py::arg("positions"), py::arg("normals"), py::arg("kind"), py::arg("owner_ids") = py::none(),
          py::arg("medium_ids") = py::none(), py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_optix", [](const SceneManager& s, const py::dict& token) {
        // The scope covers the downloads too, so the host record and the device data describe the
        // same field.
        const TurbidCallScope call(s);
        const turbid::TurbidFieldToken t = parse_turbid_field_token(token);
        const turbid::TurbidField& f = turbid::lookup_turbid_field_token(s.turbid_fields, t, s.turbid_domains,
                                                                         s.turbid_states);
        py::dict d = turbid_field_dump_to_dict(f, s.snapshot_turbid_field_residency());
        // Replaces the host value that turbid_field_dump_to_dict stored under this key with the
        // one read from the device.
        d["integrated_source"] = s.download_turbid_field_source(t);
        // A field without a spectral kind skips the download and keeps the empty arrays that the
        // dump already put under both keys.
        if (f.spectral_kind != turbid::kTurbidSpectralNone) {
            const optix::TurbidFieldSpectralSources src = s.download_turbid_field_spectral_diagnostic(t);
            d["spectral_source_front"] = array_1d(src.front);
            d["spectral_source_back"] = array_1d(src.back);
        }
        return d;
    });
    m.def("_debug_turbid_field_residency_optix",
          [](const SceneManager& s) { return turbid_field_residency_to_dict(s.snapshot_turbid_field_residency()); });
    m.def("_build_turbid_thermal_source_optix",
          [](SceneManager& s, const py::dict& token, const TurbidF32Array& wavelengths,
             const TurbidF32Array& emissivity, uint64_t budget) {
              return build_turbid_thermal_source_py(OptixFieldLane{s}, token, wavelengths, emissivity, budget);
          });
    m.def("_build_turbid_sif_source_optix",
          [](SceneManager& s, const py::dict& token, const TurbidF32Array& emission, const TurbidF32Array& excitation,
             const TurbidF32Array& front, const TurbidF32Array& back, uint64_t budget) {
              // The four arrays share one type, so the compiler would not notice swapped
              // arguments; their order has to match the template's.
              return build_turbid_sif_source_py(OptixFieldLane{s}, token, emission, excitation, front, back, budget);
          });
}

}  // namespace vexa::py_api
