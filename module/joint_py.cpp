// Joint thermo-physiology executors (the CPU lane's _execute_joint_thermo_physiology_embree): request reading,
// result dictionary and the write-back of a converged solve.
#include "module/joint_py.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/joint_solver.hpp"
#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/request_forms.hpp"
#include "module/result_helpers.hpp"
#include "vulkan/vulkan_joint_solve.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

// One-dimensional array of element type T under `key`; any conversion failure reads as the shape refusal.
template <class T>
std::vector<T> read_contiguous_array(const RequestReader& request, const char* key, size_t expected) {
    // An expected length of 0 means that any length is accepted, which suits arrays that set their
    // own size.
    const py::object value = request.item(key);
    using A = py::array_t<T, py::array::c_style | py::array::forcecast>;
    A a;
    bool converted = false;
    try {
        // Text, complex and fractional ids are no numbers of this key's kind: the shape refusal too.
        if (numeric_kind(value, std::is_integral_v<T>)) {
            // ensure() converts to a C-ordered array of T, copying if needed. On failure it gives
            // an empty handle instead of throwing, so the handle is tested before use.
            a = A::ensure(value);
            converted = static_cast<bool>(a);
        }
    } catch (const py::error_already_set&) {
    }
    // Leaves no Python error pending from a failed conversion, so the ValueError below is the one
    // the caller sees.
    PyErr_Clear();
    if (!converted || a.ndim() != 1 || (expected != 0 && static_cast<size_t>(a.shape(0)) != expected))
        throw py::value_error(std::string(key) + " must be a contiguous one-dimensional array");
    // Copies the values out of Python memory. The request can then be read by a solve that runs
    // without the GIL, and later changes to the caller's array do not reach it.
    return std::vector<T>(a.data(), a.data() + a.shape(0));
}

template <class T>
T read_scalar(const RequestReader& d, const char* key) {
    return d.scalar<T>(key);
}

// Plain mean over the elements with one representation code, not weighted by area and summed in
// double. With codes mesh, turbid, mesh and absorbed values 10, 40, 20 the mesh mean is 30 / 2 =
// 15 and the turbid mean is 40. The loop stops at the shorter of the two lists, and a
// representation without elements gives 0.0 instead of a division by zero.
double absorbed_mean(const JointThermoPhysiologyRequest& request, const JointThermoPhysiologyResult& result,
                     uint8_t representation) {
    double sum = 0.0;
    uint64_t count = 0;
    for (size_t i = 0; i < request.elements.size() && i < result.absorbed_longwave.size(); ++i)
        if (request.elements[i].representation == representation) {
            sum += result.absorbed_longwave[i];
            ++count;
        }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// Called only for a converged solve, since it overwrites the scene's primitive and instance
// thermal state. Each instance has one solved temperature, so the same vector fills both
// temperature arguments, and the 0.5 entries are sized to match it.
void write_back_joint_result(EmbreeSceneManager& scene, const JointThermoPhysiologyResult& result) {
    scene.set_primitive_temperatures(result.primitive_temperatures);
    scene.set_primitive_emissivities(result.primitive_emissivities);
    std::vector<float> half(result.instance_temperatures.size(), 0.5f);
    scene.set_instance_turbid_thermal_state(result.instance_temperatures, result.instance_temperatures, half,
                                            result.instance_emissivities);
    // Keeps a full copy in the scene; the caller's result is const and stays intact.
    scene.joint_result = result;
}

}  // namespace

// Turns the Python request into plain C++ data in one pass, with the GIL held. The length of
// stable_ids fixes the element count n, and the other per-element arrays are read against it. Any
// refusal is thrown from here, before an executor has touched its scene.
JointThermoPhysiologyRequest parse_joint_request(const py::dict& request) {
    const RequestReader d(request, forms::joint);
    JointThermoPhysiologyRequest r;
    // No length is known yet, so 0 is passed and this array defines n.
    const std::vector<uint64_t> ids = read_contiguous_array<uint64_t>(d, "stable_ids", 0);
    const size_t n = ids.size();
    const std::vector<uint8_t> rep = read_contiguous_array<uint8_t>(d, "representation_codes", n);
    const std::vector<uint8_t> mode = read_contiguous_array<uint8_t>(d, "mode_codes", n);
    const std::vector<uint32_t> local = read_contiguous_array<uint32_t>(d, "local_indices", n);
    const std::vector<uint32_t> rows = read_contiguous_array<uint32_t>(d, "farquhar_indices", n);
    const std::vector<float> areas = read_contiguous_array<float>(d, "areas", n);
    const std::vector<uint8_t> dyn = read_contiguous_array<uint8_t>(d, "dynamic", n);
    r.elements.resize(n);
    for (size_t i = 0; i < n; ++i) {
        JointElement& e = r.elements[i];
        e.stable_id = ids[i];
        e.representation = rep[i];
        e.mode = mode[i];
        // Copies the 32 bits unchanged instead of converting the number, so a negative index can
        // travel in an unsigned array: 0xFFFFFFFF arrives as -1. The same holds for farquhar_index
        // and for the terrain indices below.
        std::memcpy(&e.local_index, &local[i], sizeof(int32_t));
        std::memcpy(&e.farquhar_index, &rows[i], sizeof(int32_t));
        e.area = areas[i];
        // Any nonzero flag is stored as 1, so 7 and 1 mean the same afterwards.
        e.dynamic = dyn[i] != 0 ? 1 : 0;
    }
    r.domain_ids = read_contiguous_array<uint64_t>(d, "domain_ids", n);
    r.owner_ids = read_contiguous_array<uint64_t>(d, "owner_ids", n);
    r.transport_medium_ids = read_contiguous_array<int32_t>(d, "transport_medium_ids", n);
    r.transport_instance_ids = read_contiguous_array<int32_t>(d, "transport_instance_ids", n);
    // Not a per-element array: it has its own length and may be empty.
    const std::vector<uint32_t> terrain = read_contiguous_array<uint32_t>(d, "terrain_primitive_indices", 0);
    r.terrain_primitive_indices.resize(terrain.size());
    // The test keeps memcpy away from the null pointers that empty vectors may return from data().
    if (!terrain.empty()) std::memcpy(r.terrain_primitive_indices.data(), terrain.data(), terrain.size() * sizeof(int32_t));
    // Pairs each request key with the member it fills. The loop below reads them all as float
    // arrays of length n, so a new per-element float input needs only a row here. The row order
    // also decides which bad key is reported first.
    const std::pair<const char*, std::vector<float>*> floats[] = {
        {"initial_temperature", &r.initial_temperature}, {"initial_temperature_sunlit", &r.initial_temperature_sunlit},
        {"initial_temperature_shaded", &r.initial_temperature_shaded}, {"sunlit_fraction", &r.sunlit_fraction},
        {"emissivity", &r.emissivity}, {"sidedness", &r.sidedness}, {"sensible_derivative", &r.sensible_derivative},
        {"latent_coefficient", &r.latent_coefficient}, {"ground_heat", &r.ground_heat},
        {"absorbed_shortwave", &r.absorbed_shortwave}, {"absorbed_shortwave_sunlit", &r.absorbed_shortwave_sunlit},
        {"absorbed_shortwave_shaded", &r.absorbed_shortwave_shaded}, {"apar", &r.apar},
        {"apar_sunlit", &r.apar_sunlit}, {"apar_shaded", &r.apar_shaded}, {"leaf_width", &r.leaf_width},
        {"stomata_sides", &r.stomata_sides}, {"vcmax25", &r.vcmax25}, {"jmax25", &r.jmax25}, {"rd25", &r.rd25},
        {"ball_berry_slope", &r.ball_berry_slope}, {"ball_berry_intercept", &r.ball_berry_intercept},
        {"quantum_yield", &r.quantum_yield}};
    for (const auto& [key, target] : floats) *target = read_contiguous_array<float>(d, key, n);
    r.max_iterations = read_scalar<int32_t>(d, "max_iterations");
    r.convergence_tolerance = read_scalar<float>(d, "convergence_tolerance");
    r.energy_tolerance = read_scalar<float>(d, "energy_tolerance");
    r.physiology_tolerance = read_scalar<float>(d, "physiology_tolerance");
    r.damping = read_scalar<float>(d, "damping");
    // The microclimate is a nested mapping, read through a reader with its own form.
    const py::dict micro_dict = d.mapping("microclimate");
    const RequestReader micro(micro_dict, forms::joint_microclimate);
    r.air_temperature = read_scalar<float>(micro, "air_temperature");
    r.co2 = read_scalar<float>(micro, "co2");
    r.relative_humidity = read_scalar<float>(micro, "relative_humidity");
    r.pressure = read_scalar<float>(micro, "pressure");
    r.wind_speed = read_scalar<float>(micro, "wind_speed");
    // From here on the values come from the outer request again, not from the microclimate
    // mapping.
    r.vapor_pressure = read_scalar<float>(d, "vapor_pressure");
    r.sky_lw_radiance = read_scalar<float>(d, "sky_lw_radiance");
    r.rays_per_element = read_scalar<int32_t>(d, "rays_per_element");
    r.max_depth = read_scalar<int32_t>(d, "max_depth");
    // Runs last because it is given the whole request, with every array and scalar filled in.
    validate_joint_arrays(r);
    return r;
}

// Builds the dictionary for all three back ends; only the backend and executor strings and the
// walk counts come from the caller. Python dictionaries keep insertion order, so the order of the
// assignments is the order a user sees. An unconverged result is reported in the same form, with
// converged set to false.
py::dict joint_result_to_dict(const JointThermoPhysiologyRequest& request, const JointThermoPhysiologyResult& r,
                              const char* backend, const char* executor, const StoppedWalks& stopped_walks) {
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "joint_thermo_physiology";
    d["executor"] = executor;
    d["native"] = true;
    report_stopped_walks(d, stopped_walks);
    // The table holds pointers into r, so no vector is copied merely to list it. The pointers are
    // used only while r is alive, within this call.
    const std::pair<const char*, const std::vector<float>*> arrays[] = {
        {"temperature", &r.temperature}, {"sunlit_fraction", &r.sunlit_fraction},
        {"temperature_sunlit", &r.temperature_sunlit}, {"temperature_shaded", &r.temperature_shaded},
        {"an", &r.an}, {"an_sunlit", &r.an_sunlit}, {"an_shaded", &r.an_shaded}, {"gs", &r.gs},
        {"gs_sunlit", &r.gs_sunlit}, {"gs_shaded", &r.gs_shaded}, {"absorbed_longwave", &r.absorbed_longwave},
        {"net_radiation", &r.net_radiation}, {"net_radiation_sunlit", &r.net_radiation_sunlit},
        {"net_radiation_shaded", &r.net_radiation_shaded}, {"sensible_heat", &r.sensible_heat},
        {"sensible_heat_sunlit", &r.sensible_heat_sunlit}, {"sensible_heat_shaded", &r.sensible_heat_shaded},
        {"latent_heat", &r.latent_heat}, {"latent_heat_sunlit", &r.latent_heat_sunlit},
        {"latent_heat_shaded", &r.latent_heat_shaded}};
    for (const auto& [key, v] : arrays) d[key] = array_1d(*v);
    d["iterations"] = r.status.iterations;
    d["converged"] = r.status.converged;
    d["max_temperature_change"] = static_cast<double>(r.status.max_temperature_change);
    d["max_energy_residual"] = static_cast<double>(r.status.max_energy_residual);
    d["max_physiology_change"] = static_cast<double>(r.status.max_physiology_change);
    py::dict mesh, turbid;
    // Both means are taken from the absorbed_longwave values reported above, split by the
    // representation codes of the request, which is why the request is needed here.
    mesh["absorbed_longwave_mean"] = absorbed_mean(request, r, kJointMesh);
    turbid["absorbed_longwave_mean"] = absorbed_mean(request, r, kJointTurbid);
    d["mesh"] = mesh;
    d["turbid"] = turbid;
    return d;
}

// Defines the Embree executor and then calls the OptiX and Vulkan registrars, so module start-up
// needs this single call for all three lanes.
void register_joint_thermo_physiology(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_embree", [](EmbreeSceneManager& scene, const py::dict& request) {
        const JointThermoPhysiologyRequest r = parse_joint_request(request);
        const ObjectHold hold({&scene});
        // The guard keeps a running total, so this solve's share is a difference: 7 before and 9
        // after are reported as 2.
        const StoppedWalks before = scene.run_guard().stopped_walks();
        // The solve works on the parsed request and the scene, not on Python objects, which is
        // what allows the GIL to be released.
        const JointThermoPhysiologyResult result =
            without_gil({&scene}, [&] { return embree::solve_joint_thermo_physiology_embree(r, scene); });
        py::dict d = joint_result_to_dict(r, result, "embree", "embree.cpp.joint_thermo_physiology",
                                          scene.run_guard().stopped_walks() - before);
        // An unconverged result still goes back to the caller, but it is not written to the scene.
        if (result.status.converged) write_back_joint_result(scene, result);
        return d;
    });
    register_joint_thermo_physiology_optix(m);
    register_joint_thermo_physiology_vulkan(m);
}

void register_joint_thermo_physiology_vulkan(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_vulkan", [](vulkan::VulkanSceneManager& scene, const py::dict& request) {
        const JointThermoPhysiologyRequest r = parse_joint_request(request);
        const ObjectHold hold({&scene});
        // Lives until the lambda returns, so the solve, the reading of the counters and the swap
        // all fall within one run scope. It is released before the object hold, which was made
        // earlier.
        const vulkan::VulkanRunScope device(scene);
        const StoppedWalks before = scene.run_guard().stopped_walks();
        // Not const, because a converged bundle is handed to the scene for the swap below.
        vulkan::VulkanJointSolveBundle bundle =
            without_gil({&scene}, [&] { return scene.solve_joint_thermo_physiology(r); });
        py::dict d = joint_result_to_dict(r, bundle.result, "vulkan", "vulkan.slang.joint_thermo_physiology",
                                          scene.run_guard().stopped_walks() - before);
        const bool converged = bundle.result.status.converged;
        // Must come before the swap, as the helper adds this solve to the counters itself. With
        // joint_generation at 4 it reports 5 for a converged solve and 4 for one that is dropped.
        d["residency"] = joint_residency_to_dict(scene.joint_counters, converged, bundle.iteration_dispatches,
                                                 bundle.scalar_downloads);
        // Only a converged solve replaces the scene's turbid state. Otherwise the bundle is
        // dropped when the lambda returns.
        if (converged) scene.swap_joint_turbid_state(bundle);
        return d;
    });
}

}  // namespace vexa::py_api
