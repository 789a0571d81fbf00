// Turbid process functions of the CPU lane (suffix _embree): radiation, static physiology and energy balance
// on a domain's state, each committed all or nothing, and the passive source contract test hook.
#include "module/turbid_process_py.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/turbid_process_drivers.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/request_forms.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_state_py.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

template <class T>
T read_int(const RequestReader& m, const char* key) {
    return m.scalar<T>(key);
}

float read_f32(const RequestReader& m, const char* key) { return m.scalar<float>(key); }

// Read as a signed integer and reduced to 0 or 1, so 7 and -3 both give 1 and just 0 gives 0.
uint8_t read_flag(const RequestReader& m, const char* key) { return read_int<int32_t>(m, key) != 0 ? 1 : 0; }

turbid::TurbidStateToken read_token(const RequestReader& m, const char* key) {
    return parse_turbid_state_token(m.mapping(key));
}

// The owner mappings of a contract, each through the dictionary constructor.
std::vector<py::dict> read_owners(const RequestReader& m) {
    // A Python string also passes the sequence test and would be split into characters, so it is
    // refused by name. For example, an integer under this key gives "owners must be a sequence,
    // not int".
    const py::object value = m.item("owners");
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value))
        throw py::type_error(std::string("owners must be a sequence, not ") +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
    std::vector<py::dict> out;
    out.reserve(seq.size());
    // An entry that is already a dictionary is shared, not copied. Another object goes through
    // Python's own `dict(...)`, so a list of key and value pairs works too, and an entry that
    // cannot be converted raises Python's error from there.
    for (size_t i = 0; i < seq.size(); ++i) out.emplace_back(py::dict(py::object(seq[i])));
    return out;
}

// A contract's float array under `key`, named `label` in its refusal.
std::vector<float> read_contract_array(const RequestReader& m, const char* key, const std::string& label,
                                       size_t required = 0) {
    // A `required` of 0 leaves the length open; any other value must match the element count
    // exactly.
    return read_contract_float_array(m.numeric_array(key), label, required);
}

void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Steps 3 to 9 of the process frame on the CPU lane. Without the interpreter lock: the driver's run (`run`, given
// the table of committed states), the staged table with its new state and what the result reports of it
// (`reduce`); then, with the lock, the result (`fill`), the fault hook and the commit, whose preparation lets the
// lock go again (the scene stays held throughout). The call's scope ends just before its own commit.
template <class Run, class Reduce, class Fill>
py::dict finish_process(EmbreeSceneManager& s, TurbidCallScope& call, const turbid::TurbidDomainRecord& record,
                        const char* executor, const char* workflow, Run&& run, Reduce&& reduce, Fill&& fill) {
    // Declared outside the unlocked block because both outlive it: the token goes into the result
    // and the staged table goes to the commit.
    turbid::TurbidStateTable staged;
    turbid::TurbidStateToken token;
    auto reduced = without_gil({&s}, [&] {
        // The run reads the committed table, and the copy is taken after it returns, so a failing
        // run costs no copy. The new state is built into the copy alone, which leaves the
        // committed table unchanged if a later step throws.
        turbid::TurbidStateInput in = run(s.turbid_states);
        staged = s.turbid_states;
        token = turbid::build_turbid_state(staged, record, std::move(in));
        // The reduction gets the staged table because the new token is not yet known to the
        // committed one.
        return reduce(staged, token);
    });
    // Python objects are created from here on, which is why the interpreter lock must be held
    // again.
    py::dict result;
    result["state_token"] = turbid_process_token_to_dict(token, "embree", executor, workflow);
    fill(result, reduced);
    result["backend"] = "embree";
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
    report_stopped_walks(result, call.stopped_walks());
    // The result is complete and the scene still holds its former states, so a fault raised here
    // drops the staged table and leaves no partial update.
    s.inject_commit_failure("state_packaging");
    call.release();
    // `staged` is moved away here and must not be read afterwards; what the result needs from it
    // was already extracted by `reduce`. The commit object keeps the prepared work until it is
    // applied with the lock held.
    EmbreeSceneManager::TurbidStateCommit commit =
        without_gil({&s}, [&] { return s.prepare_turbid_state_commit(std::move(staged)); });
    s.apply_turbid_state_commit(commit);
    s.turbid_state_counters.aggregate_download_count += 1;
    return result;
}

// The driver run of a process on the committed state that its contract's token names.
template <class Contract, class Run>
auto on_source_state(const EmbreeSceneManager& s, const turbid::TurbidDomainRecord& record, const Contract& c,
                     const turbid::TurbidStateToken& token, Run run) {
    // The scene, record, contract and token are captured by reference, so the returned callable
    // must be used while the caller's locals are alive. The token is looked up when the callable
    // runs, inside the unlocked part of `finish_process`, so a refused token stops the process
    // before a table is copied.
    return [&s, &record, &c, &token, run](const turbid::TurbidStateTable& states) {
        return run(s, record, c, turbid::lookup_turbid_state_token(states, token, s.turbid_registry));
    };
}

// The per-owner statistics of `fields` of a process's new state, and their place in its result.
auto state_groups(std::vector<uint8_t> fields, const EmbreeSceneManager& s) {
    // The field list is moved into the closure because the parameter dies when this function
    // returns; the scene is captured by reference and must outlive the closure.
    return [fields = std::move(fields), &s](const turbid::TurbidStateTable& staged,
                                            const turbid::TurbidStateToken& token) {
        return turbid::aggregate_turbid_state_host(staged, token, s.turbid_registry, fields);
    };
}

// Serves as the `fill` step for physiology and energy balance. Radiation has its own, since its
// groups have another type and it also reports wavelengths and units.
void put_state_groups(py::dict& result, const std::vector<turbid::TurbidAggregationGroup>& groups) {
    result["groups"] = turbid_process_groups_to_list(groups);
    result["diagnostics"] = "components";
}

// The domain record of a process whose contract has been read, the contract checked against it.
template <class Contract, class Validate>
const turbid::TurbidDomainRecord& process_record(const EmbreeSceneManager& s, uint64_t domain_id, const Contract& c,
                                                 Validate&& validate) {
    // The contract is judged against the stored view of this domain, so the lookup has to succeed
    // first. The returned reference is used through the whole process and relies on the scene
    // keeping the record in place.
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(s.turbid_registry, domain_id);
    validate(c, record.description.view);
    return record;
}

}  // namespace

// Converts anything NumPy can turn into floats, narrowing doubles to single precision, and returns
// an owned copy. The C-contiguous layout is what allows the data to be read as one plain range.
std::vector<float> read_contract_float_array(const py::handle& value, const std::string& label, size_t required) {
    using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    F32 a;
    // A failed conversion leaves `a` null whether it throws or returns empty, so both cases reach
    // the same ValueError below.
    try {
        a = F32::ensure(value);
    } catch (const py::error_already_set&) {
    }
    // The null test must come first, as the other tests read the array. Empty and scalar inputs
    // are refused, and so is a shape such as (3, 1) with `required` 3: the element count fits but
    // there are two dimensions.
    if (!a || a.ndim() != 1 || a.size() < 1 || (required != 0 && static_cast<size_t>(a.size()) != required))
        throw py::value_error(label + " must be a one-dimensional float array");
    return std::vector<float>(a.data(), a.data() + a.size());
}

turbid::TurbidRadiationContract parse_turbid_radiation_contract(const py::dict& contract) {
    const RequestReader m(contract, forms::turbid_radiation);
    turbid::TurbidRadiationContract c;
    c.contract_revision = read_int<uint32_t>(m, "contract_revision");
    c.workflow_revision = read_int<uint64_t>(m, "workflow_revision");
    c.wavelengths = read_contract_array(m, "wavelengths", "wavelengths");
    // The wavelengths set the band count for the other spectra, so they are read first. The count
    // is at least 1, because empty arrays are refused; that matters since 0 would switch the
    // length checks off.
    const size_t B = c.wavelengths.size();
    c.band_widths = read_contract_array(m, "band_widths", "band_widths", B);
    c.direct_irradiance = read_contract_array(m, "direct_irradiance", "direct_irradiance", B);
    c.sky_radiance = read_contract_array(m, "sky_radiance", "sky_radiance", B);
    // The exact length of 3 guarantees that the source holds all the floats copied into the
    // fixed-size direction below. The vector is copied as given, without normalising.
    const std::vector<float> sun = read_contract_array(m, "sun_direction", "sun_direction", 3);
    std::memcpy(c.sun_direction, sun.data(), sizeof(c.sun_direction));
    c.rays_per_sample = read_int<uint32_t>(m, "rays_per_sample");
    c.max_depth = read_int<uint32_t>(m, "max_depth");
    c.seed = read_int<uint64_t>(m, "seed");
    for (const py::dict& owner : read_owners(m)) {
        const RequestReader o(owner, forms::turbid_radiation_owner);
        turbid::TurbidRadiationOwner r;
        r.instance_id = read_int<uint64_t>(o, "instance_id");
        r.component_id = read_int<uint64_t>(o, "component_id");
        r.medium_id = read_int<uint64_t>(o, "medium_id");
        r.transport_medium_id = read_int<int32_t>(o, "transport_medium_id");
        r.transport_instance_id = read_int<int32_t>(o, "transport_instance_id");
        c.owners.push_back(r);
        // The optics are flattened owner by owner in the order of `c.owners`, with each row
        // checked to hold B values. Band b of owner i is therefore at i * B + b: with 4 bands,
        // band 1 of owner 2 is at index 9.
        append(c.reflectance, read_contract_array(o, "reflectance", "owner reflectance", B));
        append(c.back_reflectance, read_contract_array(o, "back_reflectance", "owner back_reflectance", B));
        append(c.transmittance, read_contract_array(o, "transmittance", "owner transmittance", B));
    }
    return c;
}

// Gas conditions go into separate arrays beside the owner records. All three grow once per loop
// pass, so entry i of `co2` and `relative_humidity` belongs to owner i, and a change must keep
// them in step.
turbid::StaticPhysiologyContract parse_static_physiology_contract(const py::dict& contract) {
    const RequestReader m(contract, forms::static_physiology);
    turbid::StaticPhysiologyContract c;
    c.contract_revision = read_int<uint32_t>(m, "contract_revision");
    c.workflow_revision = read_int<uint64_t>(m, "workflow_revision");
    c.radiation_token = read_token(m, "radiation_token");
    c.max_iterations = read_int<uint32_t>(m, "max_iterations");
    c.tolerance = read_f32(m, "tolerance");
    for (const py::dict& owner : read_owners(m)) {
        const RequestReader o(owner, forms::static_physiology_owner);
        turbid::StaticPhysiologyOwner r;
        r.vcmax25 = read_f32(o, "vcmax25");
        r.jmax25 = read_f32(o, "jmax25");
        r.rd25 = read_f32(o, "rd25");
        r.ball_berry_slope = read_f32(o, "ball_berry_slope");
        r.ball_berry_intercept = read_f32(o, "ball_berry_intercept");
        r.quantum_yield = read_f32(o, "quantum_yield");
        r.active = read_flag(o, "active");
        r.fluorescent = read_flag(o, "fluorescent");
        r.temperature_sunlit = read_f32(o, "temperature_sunlit");
        r.temperature_shaded = read_f32(o, "temperature_shaded");
        c.owners.push_back(r);
        c.co2.push_back(read_f32(o, "co2"));
        c.relative_humidity.push_back(read_f32(o, "relative_humidity"));
    }
    return c;
}

// The weather and solver settings are read once for the whole contract, the surface parameters
// once per owner. Values are stored as read; the checks against the domain come later, in
// `process_record` or its counterpart on the other lane.
turbid::TurbidEnergyBalanceContract parse_turbid_energy_balance_contract(const py::dict& contract) {
    const RequestReader m(contract, forms::turbid_energy_balance);
    turbid::TurbidEnergyBalanceContract c;
    c.contract_revision = read_int<uint32_t>(m, "contract_revision");
    c.workflow_revision = read_int<uint64_t>(m, "workflow_revision");
    c.source_token = read_token(m, "source_token");
    c.air_temperature = read_f32(m, "air_temperature");
    c.vapor_pressure = read_f32(m, "vapor_pressure");
    c.pressure = read_f32(m, "pressure");
    c.wind = read_f32(m, "wind");
    c.sky_lw_radiance = read_f32(m, "sky_lw_radiance");
    c.rays_per_sample = read_int<uint32_t>(m, "rays_per_sample");
    c.max_depth = read_int<uint32_t>(m, "max_depth");
    c.max_iterations = read_int<uint32_t>(m, "max_iterations");
    c.convergence_tolerance = read_f32(m, "convergence_tolerance");
    c.damping = read_f32(m, "damping");
    c.newton_max_iterations = read_int<int32_t>(m, "newton_max_iterations");
    c.newton_tolerance = read_f32(m, "newton_tolerance");
    for (const py::dict& owner : read_owners(m)) {
        const RequestReader o(owner, forms::turbid_energy_balance_owner);
        turbid::TurbidEnergyBalanceOwnerParameters r;
        r.transport_medium_id = read_int<int32_t>(o, "transport_medium_id");
        r.transport_instance_id = read_int<int32_t>(o, "transport_instance_id");
        r.active = read_flag(o, "active");
        r.emissivity = read_f32(o, "emissivity");
        r.sidedness = read_f32(o, "sidedness");
        r.leaf_width = read_f32(o, "leaf_width");
        r.stomata_sides = read_f32(o, "stomata_sides");
        r.sensible_derivative = read_f32(o, "sensible_derivative");
        r.latent_coefficient = read_f32(o, "latent_coefficient");
        r.ground_heat = read_f32(o, "ground_heat");
        c.owners.push_back(r);
    }
    return c;
}

// Extends the residency dictionary of the token with the workflow, so each process on either lane
// reports its state in the same form.
py::dict turbid_process_token_to_dict(const turbid::TurbidStateToken& token, const char* backend,
                                      const char* executor, const char* workflow) {
    py::dict d = turbid_state_residency_to_dict(token, backend, executor);
    d["workflow"] = workflow;
    return d;
}

py::list turbid_process_groups_to_list(const std::vector<turbid::TurbidAggregationGroup>& groups) {
    py::list out = turbid_aggregation_groups_to_list(groups);
    // The dictionaries are edited in place through the handles, so the list itself keeps its
    // length and order. The deletion relies on the shared converter having put `p_sun` into each
    // group.
    for (py::handle g : out) PyDict_DelItemString(g.ptr(), "p_sun");
    return out;
}

// Unlike the general process groups, these keep `p_sun`, and the absorbed values are split into a
// direct and a diffuse list. The entries follow the order of the group's own vectors, and an empty
// input gives an empty list.
py::list turbid_radiation_groups_to_list(const std::vector<turbid::TurbidRadiationGroup>& groups) {
    py::list out;
    for (const turbid::TurbidRadiationGroup& g : groups) {
        py::dict d;
        d["instance_id"] = g.instance_id;
        d["component_id"] = g.component_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["p_sun"] = g.p_sun;
        py::list direct, diffuse;
        for (double v : g.absorbed_sw_direct) direct.append(v);
        for (double v : g.absorbed_sw_diffuse) diffuse.append(v);
        d["absorbed_sw_direct"] = direct;
        d["absorbed_sw_diffuse"] = diffuse;
        out.append(d);
    }
    return out;
}

py::dict evaluate_passive_source_contract(int32_t mode, float reflected, float exitance, float fluorescence,
                                          const char* backend, const char* executor) {
    static const char* const kModes[3] = {"reflected_solar", "thermal", "sif"};
    // Guards the later index into the three names; pybind11 turns this exception into a Python
    // ValueError.
    if (mode < 0 || mode > 2) throw std::invalid_argument("reserved passive source mode");
    // All three inputs are checked whatever the mode, so a negative fluorescence is refused even
    // in mode 0. The finite test is needed for NaN, which would pass a plain comparison with zero.
    for (float v : {reflected, exitance, fluorescence})
        if (!std::isfinite(v) || v < 0.0f) throw py::value_error("passive source values must be finite and non-negative");
    // One input is picked by mode and the other two have no effect on the value. In mode 1 an
    // exitance of 100 gives about 31.83, while modes 0 and 2 pass their input through unscaled.
    const float radiance = mode == 0 ? reflected : (mode == 1 ? exitance * 0.31830987f : fluorescence);
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "passive_source_evaluation";
    d["executor"] = executor;
    d["native"] = true;
    d["source_mode"] = kModes[mode];
    // The value is computed in single precision and then widened, so Python sees the rounded float
    // exactly.
    d["radiance"] = static_cast<double>(radiance);
    return d;
}

void register_turbid_process_api(py::module_& m) {
    m.def("_test_passive_source_contract_embree",
          [](EmbreeSceneManager&, int32_t mode, float a, float b, float c) {
              return evaluate_passive_source_contract(mode, a, b, c, "embree", "embree.cpp.passive_source_contract");
          });
    m.def("_execute_turbid_radiation_field_embree", [](EmbreeSceneManager& s, uint64_t domain_id,
                                                       const py::dict& contract) {
        // Opened before the contract is parsed, so an exception from parsing, validation or the
        // run unwinds through this scope. On success `finish_process` releases it early.
        TurbidCallScope call(s);
        const turbid::TurbidRadiationContract c = parse_turbid_radiation_contract(contract);
        const turbid::TurbidDomainRecord& record =
            process_record(s, domain_id, c, turbid::validate_turbid_radiation_contract);
        // The run callback ignores the table of committed states, since radiation is computed from
        // the record and contract alone. The callbacks capture locals by reference, which works
        // because `finish_process` calls them before it returns.
        return finish_process(
            s, call, record, "embree.cpp.turbid_radiation", "turbid_radiation_field",
            [&](const turbid::TurbidStateTable&) { return embree::run_turbid_radiation_embree(s, record, c); },
            [&](const turbid::TurbidStateTable& staged, const turbid::TurbidStateToken& token) {
                return turbid::aggregate_turbid_radiation_host(staged, token, s.turbid_registry);
            },
            [&](py::dict& result, const std::vector<turbid::TurbidRadiationGroup>& groups) {
                py::list list = turbid_radiation_groups_to_list(groups);
                result["wavelengths"] =
                    py::array_t<float>(static_cast<py::ssize_t>(c.wavelengths.size()), c.wavelengths.data());
                result["units"] = "W m-2 leaf area";
                result["diagnostics"] = "components";
                result["groups"] = list;
            });
    });
    m.def("_execute_turbid_static_physiology_embree", [](EmbreeSceneManager& s, uint64_t domain_id,
                                                         const py::dict& contract) {
        TurbidCallScope call(s);
        const turbid::StaticPhysiologyContract c = parse_static_physiology_contract(contract);
        const turbid::TurbidDomainRecord& record =
            process_record(s, domain_id, c, turbid::validate_static_physiology_contract);
        // The source is the state named by the contract's radiation token, so a radiation run must
        // have been committed beforehand. The listed fields choose what is aggregated for the
        // result.
        return finish_process(
            s, call, record, "embree.cpp.turbid_static_physiology", "turbid_static_physiology",
            on_source_state(s, record, c, c.radiation_token, embree::run_turbid_static_physiology_embree),
            state_groups({turbid::kTurbidAn, turbid::kTurbidGs, turbid::kTurbidCi, turbid::kTurbidPhiF}, s),
            put_state_groups);
    });
    m.def("_execute_turbid_energy_balance_embree", [](EmbreeSceneManager& s, uint64_t domain_id,
                                                      const py::dict& contract) {
        TurbidCallScope call(s);
        const turbid::TurbidEnergyBalanceContract c = parse_turbid_energy_balance_contract(contract);
        const turbid::TurbidDomainRecord& record =
            process_record(s, domain_id, c, turbid::validate_turbid_energy_balance_contract);
        // Follows the same path as physiology, but starts from the state under `source_token` and
        // reports temperature and heat terms instead.
        return finish_process(
            s, call, record, "embree.cpp.turbid_energy_balance", "turbid_energy_balance",
            on_source_state(s, record, c, c.source_token, embree::run_turbid_energy_balance_embree),
            state_groups({turbid::kTurbidTemperature, turbid::kTurbidAbsorbedLwTop, turbid::kTurbidSensibleHeat,
                          turbid::kTurbidLatentHeat, turbid::kTurbidEmittedLongwave},
                         s),
            put_state_groups);
    });
    // The other two lanes are registered from here, so a single call to this function puts all the
    // process functions into the module.
    register_turbid_process_optix(m);
    register_turbid_process_vulkan(m);
}

}  // namespace vexa::py_api
