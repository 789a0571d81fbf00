// TurbidField functions of the Vulkan lane (suffix _vulkan): fields assembled on the device at commit, looked up
// and read back from their resident buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/turbid_field_py.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;
using vexa::vulkan::VulkanSceneManager;

namespace vexa::py_api {

namespace {

// The constants that fit the shared lane templates to the Vulkan manager. kDeviceTopology goes
// straight into the field build, and kRegistry tells the lane which member of the manager is its
// registry.
struct VulkanFieldNames {
    static constexpr const char* kBackend = "vulkan";
    static constexpr const char* kFieldExecutor = "vulkan.slang.turbid_field";
    static constexpr const char* kLookupExecutor = "vulkan.slang.turbid_field_lookup";
    static constexpr const char* kThermalExecutor = "vulkan.slang.turbid_thermal_source";
    static constexpr const char* kSifExecutor = "vulkan.slang.turbid_sif_source";
    static constexpr bool kDeviceTopology = true;
    static constexpr auto kRegistry = &VulkanSceneManager::turbid_registry;
};
using VulkanFieldLane = TurbidFieldLane<VulkanSceneManager, VulkanFieldNames>;

// Looks points up on the device as one batch. The arguments are parsed in the same order as in the
// host lookup and the result dictionary has the same form, but the manager resolves the token and
// reads the field itself.
py::dict lookup_turbid_field_vulkan(VulkanSceneManager& s, const py::dict& token_dict, const TurbidF32Array& positions,
                                    const TurbidF32Array& normals, const std::string& kind, const py::object& owner_ids,
                                    const py::object& medium_ids, const py::object& alias_ids) {
    TurbidCallScope call(s);
    const size_t n = check_turbid_field_queries(positions, normals);
    const turbid::TurbidFieldToken token = parse_turbid_field_token(token_dict);
    const uint8_t k = turbid::parse_turbid_field_source_kind(kind);
    const auto selectors = parse_turbid_field_selectors(owner_ids, medium_ids, alias_ids, n);
    std::vector<turbid::TurbidFieldLookupResult> r;
    // With no points the device is not called. r stays empty and the three arrays come out with
    // length 0.
    if (n != 0) {
        // Copies: the points are read without the interpreter lock.
        const std::vector<float> p(positions.data(), positions.data() + 3 * n), q(normals.data(), normals.data() + 3 * n);
        // The manager gets plain pointers and C++ values, so it can run without the interpreter
        // lock. The NumPy arrays are made afterwards, once the lock is held again.
        r = without_gil({&s}, [&] {
            // A null pointer means that no selectors were given. Otherwise it points to n entries,
            // one per point, owned by this function until the call returns.
            return s.lookup_turbid_field(token, p.data(), q.data(), n, k, selectors ? &*selectors : nullptr);
        });
    }
    py::array_t<float> values(static_cast<py::ssize_t>(n));
    py::array_t<uint32_t> matched(static_cast<py::ssize_t>(n)), fallback(static_cast<py::ssize_t>(n));
    for (size_t i = 0; i < n; ++i) {
        values.mutable_data()[i] = r[i].value;
        matched.mutable_data()[i] = r[i].matched_depth;
        fallback.mutable_data()[i] = r[i].fallback_depth;
    }
    return turbid_field_lookup_to_dict<VulkanFieldLane>(token_dict, values, matched, fallback);
}

// Joins the host record of a field with values read back from the device into one diagnostic
// dictionary.
py::dict debug_turbid_field_vulkan(const VulkanSceneManager& s, const py::dict& token_dict) {
    const TurbidCallScope call(s);
    const turbid::TurbidFieldToken t = parse_turbid_field_token(token_dict);
    const turbid::TurbidField& f = turbid::lookup_turbid_field_token(s.turbid_fields, t, s.turbid_registry, s.turbid_states);
    // Taken ahead of the two device reads below, so it shows the residency as it stood before
    // them.
    const turbid::TurbidFieldResidencySnapshot snap = s.snapshot_turbid_field_residency();
    // The host record holds the topology; the bins and spectral sources live on the device.
    const double integrated = s.turbid_field_source_diagnostic(t);
    // Read back only for fields that have a spectral source. For the others it stays
    // default-constructed, and both spectral keys are still written.
    VulkanSceneManager::TurbidFieldSpectralSources spectra;
    if (f.spectral_kind != turbid::kTurbidSpectralNone) spectra = s.read_turbid_field_spectral_sources(t);
    py::dict d = turbid_field_dump_to_dict(f, snap);
    // Set after the dump, so these device values replace any entry the dump may have written under
    // the same key.
    d["integrated_source"] = integrated;
    d["spectral_source_front"] = array_1d(spectra.front);
    d["spectral_source_back"] = array_1d(spectra.back);
    return d;
}

}  // namespace

// Binds the Vulkan entry points. The lambdas wrap the manager in a temporary lane, which is enough
// because the templates finish with it before they return.
void register_turbid_field_vulkan(py::module_& m) {
    m.def("_build_turbid_field_vulkan",
          [](VulkanSceneManager& s, const py::dict& token, const py::dict& channels, uint64_t budget) {
              return build_turbid_field_py(VulkanFieldLane{s}, token, channels, budget);
          });
    // The three id arrays default to None, and when all are None the lookup runs without
    // selectors. Naming the arguments lets Python pass them by keyword, whereas the functions
    // bound here without names take positional arguments only.
    m.def("_lookup_turbid_field_vulkan", &lookup_turbid_field_vulkan, py::arg("manager"), py::arg("token"),
          py::arg("positions"), py::arg("normals"), py::arg("kind"), py::arg("owner_ids") = py::none(),
          py::arg("medium_ids") = py::none(), py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_vulkan", &debug_turbid_field_vulkan);
    // The scope is held while the snapshot is taken and turned into a dictionary.
    m.def("_debug_turbid_field_residency_vulkan", [](const VulkanSceneManager& s) {
        const TurbidCallScope call(s);
        return turbid_field_residency_to_dict(s.snapshot_turbid_field_residency());
    });
    m.def("_build_turbid_thermal_source_vulkan",
          [](VulkanSceneManager& s, const py::dict& token, const TurbidF32Array& wavelengths,
             const TurbidF32Array& emissivity, uint64_t budget) {
              return build_turbid_thermal_source_py(VulkanFieldLane{s}, token, wavelengths, emissivity, budget);
          });
    m.def("_build_turbid_sif_source_vulkan",
          [](VulkanSceneManager& s, const py::dict& token, const TurbidF32Array& emission,
             const TurbidF32Array& excitation, const TurbidF32Array& front, const TurbidF32Array& back, uint64_t budget) {
              return build_turbid_sif_source_py(VulkanFieldLane{s}, token, emission, excitation, front, back, budget);
          });
}

}  // namespace vexa::py_api
