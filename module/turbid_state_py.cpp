// TurbidState dictionaries and the CPU-lane state functions (suffix _embree).
#include "module/turbid_state_py.hpp"

#include <pybind11/stl.h>

#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/request_forms.hpp"
#include "module/turbid_samples_py.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

const char* const kTokenKeys[12] = {"state_id", "domain_id", "stage", "workflow_revision", "domain_revision",
                                    "geometry_revision", "transport_revision", "property_revision",
                                    "illumination_revision", "microclimate_revision", "sampling_revision",
                                    "state_revision"};

const char* const kSampleArrayTail = " must be a one-dimensional sample array";

turbid::TurbidStateSoA parse_turbid_state_soa(const py::handle& value, const std::string& side) {
    const py::dict mapping = py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict(py::reinterpret_borrow<py::object>(value));
    turbid::TurbidStateSoA out;
    for (int k = 0; k < turbid::kTurbidStateFieldCount; ++k) {
        const std::string name = turbid::turbid_state_field_name(static_cast<uint8_t>(k));
        if (!mapping.contains(name)) throw py::value_error(side + " Turbid state is missing " + name);
        out.fields[k] = read_turbid_sample_array(mapping[name.c_str()], side + "." + name);
    }
    if (!mapping.contains("converged")) throw py::value_error(side + " Turbid state is missing converged");
    using U8 = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
    const U8 flags = U8::ensure(mapping["converged"]);
    if (!flags || flags.ndim() != 1) throw py::value_error(side + ".converged must be a sample array");
    out.converged.assign(flags.data(), flags.data() + flags.shape(0));
    return out;
}

void check_side_counts(const turbid::TurbidStateSoA& soa, uint64_t n, const std::string& side) {
    for (int k = 0; k < turbid::kTurbidStateFieldCount; ++k)
        if (soa.fields[k].size() != n)
            throw py::value_error(side + "." + turbid::turbid_state_field_name(static_cast<uint8_t>(k)) +
                                  kSampleArrayTail);
    if (soa.converged.size() != n) throw py::value_error(side + ".converged must be a sample array");
}

struct EmbreeStateLane {
    static constexpr const char* kBackend = "embree";
    static constexpr const char* kStateExecutor = "embree.cpp.turbid_state";
    static constexpr const char* kReductionExecutor = "embree.cpp.turbid_state_reduction";
    static constexpr const char* kWeightedExecutor = "embree.cpp.turbid_state_weighted_test";
    EmbreeSceneManager& scene;
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    const turbid::TurbidDomainRegistry& registry() { return scene.turbid_registry; }
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_state(turbid::TurbidStateTable& staged) { scene.commit_turbid_state(staged); }
    turbid::TurbidStateResidencyCounters& counters() { return scene.turbid_state_counters; }
    std::vector<turbid::TurbidAggregationGroup> reduce_groups(const turbid::TurbidStateToken& token,
                                                              const std::vector<uint8_t>& fields) {
        return turbid::aggregate_turbid_state_host(scene.turbid_states, token, scene.turbid_registry, fields);
    }
    turbid::TurbidStateSampleValues sample_values(const turbid::TurbidStateToken& token,
                                                  const std::vector<uint64_t>& positions,
                                                  const std::vector<uint8_t>& fields) {
        return turbid::gather_turbid_state_fields(
            turbid::lookup_turbid_state_token(scene.turbid_states, token, scene.turbid_registry), positions, fields);
    }
};

}  // namespace

std::vector<float> read_turbid_sample_array(const py::handle& object, const std::string& label) {
    using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    const F32 a = F32::ensure(object);
    if (!a || a.ndim() != 1) throw py::value_error(label + kSampleArrayTail);
    return std::vector<float>(a.data(), a.data() + a.shape(0));
}

turbid::TurbidStateInput parse_turbid_state_input(const py::dict& mapping) {
    if (!mapping.contains("p_sun") || !mapping.contains("sunlit") || !mapping.contains("shaded"))
        throw py::value_error("Turbid state requires p_sun, sunlit, and shaded SoA values");
    turbid::TurbidStateInput in;
    in.p_sun = read_turbid_sample_array(mapping["p_sun"], "p_sun");
    in.sunlit = parse_turbid_state_soa(mapping["sunlit"], "sunlit");
    in.shaded = parse_turbid_state_soa(mapping["shaded"], "shaded");
    return in;
}

void check_turbid_state_input_counts(const turbid::TurbidStateInput& in, uint64_t n) {
    if (in.p_sun.size() != n) throw py::value_error(std::string("p_sun") + kSampleArrayTail);
    check_side_counts(in.sunlit, n, "sunlit");
    check_side_counts(in.shaded, n, "shaded");
}

turbid::TurbidStateToken parse_turbid_state_token(const py::dict& d) {
    turbid::TurbidStateToken t;
    uint64_t* targets[12] = {&t.state_id, &t.domain_id, nullptr, &t.workflow_revision, &t.domain_revision,
                             &t.geometry_revision, &t.transport_revision, &t.property_revision,
                             &t.illumination_revision, &t.microclimate_revision, &t.sampling_revision,
                             &t.state_revision};
    // A value of the wrong type is a TypeError naming its key (a bare cast named none).
    const RequestReader R(d, forms::turbid_state_token);
    for (int k = 0; k < 12; ++k) {
        if (targets[k] != nullptr)
            *targets[k] = R.scalar<uint64_t>(kTokenKeys[k]);
        else
            t.stage = turbid::parse_turbid_workflow_stage(R.scalar<std::string>(kTokenKeys[k]));
    }
    turbid::validate_turbid_state_token(t);
    return t;
}

py::dict turbid_state_residency_to_dict(const turbid::TurbidStateToken& t, const char* backend, const char* executor) {
    py::dict d;
    d["state_id"] = t.state_id;
    d["domain_id"] = t.domain_id;
    d["stage"] = turbid::turbid_workflow_stage_name(t.stage);
    d["workflow_revision"] = t.workflow_revision;
    d["domain_revision"] = t.domain_revision;
    d["geometry_revision"] = t.geometry_revision;
    d["transport_revision"] = t.transport_revision;
    d["property_revision"] = t.property_revision;
    d["illumination_revision"] = t.illumination_revision;
    d["microclimate_revision"] = t.microclimate_revision;
    d["sampling_revision"] = t.sampling_revision;
    d["state_revision"] = t.state_revision;
    d["backend"] = backend;
    d["workflow"] = "turbid_state_residency";
    d["executor"] = executor;
    d["native"] = true;
    return d;
}

std::vector<uint8_t> parse_turbid_aggregation_fields(const py::sequence& names) {
    const size_t n = names.size();
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t code = turbid::parse_turbid_state_field(py::object(names[i]).cast<std::string>());
        for (uint8_t c : codes)
            if (c == code) throw py::value_error("duplicate Turbid aggregation field");
        codes.push_back(code);
    }
    return codes;
}

py::dict turbid_state_snapshot_to_dict(const turbid::TurbidStateResidencySnapshot& s) {
    py::list rows;
    for (const auto& e : s.states) {
        py::dict r;
        r["state_id"] = e.state_id;
        r["domain_id"] = e.domain_id;
        r["state_revision"] = e.state_revision;
        r["buffer_generation_id"] = e.buffer_generation_id;
        rows.append(r);
    }
    py::dict d;
    d["states"] = rows;
    d["allocation_count"] = s.counters.allocation_count;
    d["upload_count"] = s.counters.upload_count;
    d["free_count"] = s.counters.free_count;
    d["generation_count"] = s.counters.generation_count;
    d["commit_count"] = s.counters.commit_count;
    d["aggregate_download_count"] = s.counters.aggregate_download_count;
    d["sample_download_count"] = s.counters.sample_download_count;
    d["device_reduction_count"] = s.counters.device_reduction_count;
    return d;
}

namespace {
py::dict moments_dict(const turbid::TurbidFieldMoments& m) {
    py::dict d;
    d["mean"] = m.mean;
    d["sunlit_mean"] = m.sunlit_mean;
    d["shaded_mean"] = m.shaded_mean;
    d["second_moment"] = m.second_moment;
    d["variance"] = m.variance;
    return d;
}
}  // namespace

py::list turbid_aggregation_groups_to_list(const std::vector<turbid::TurbidAggregationGroup>& groups) {
    py::list out;
    for (const auto& g : groups) {
        py::dict d;
        d["instance_id"] = g.instance_id;
        d["component_id"] = g.component_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["converged"] = g.converged;
        d["p_sun"] = g.p_sun;
        py::dict fields;
        for (const auto& m : g.fields) fields[turbid::turbid_state_field_name(m.field)] = moments_dict(m);
        d["fields"] = fields;
        out.append(d);
    }
    return out;
}

py::dict turbid_sample_values_to_dict(const std::vector<uint64_t>& ids, const turbid::TurbidStateSampleValues& v) {
    py::dict d;
    d["sample_id"] = make_u64_array({static_cast<int64_t>(ids.size())}, ids);
    d["p_sun"] = array_1d(v.p_sun);
    for (const auto& f : v.fields) {
        py::dict e;
        e["sunlit"] = array_1d(f.sunlit);
        e["shaded"] = array_1d(f.shaded);
        d[turbid::turbid_state_field_name(f.field)] = e;
    }
    return d;
}

py::dict turbid_weighted_moments_to_dict(const turbid::TurbidFieldMoments& m, const char* backend, const char* executor) {
    py::dict d = moments_dict(m);
    d["backend"] = backend;
    d["workflow"] = "turbid_state_weighted_reduction_test";
    d["executor"] = executor;
    d["native"] = true;
    return d;
}

void check_turbid_diagnostics_mode(const std::string& diagnostics, const py::object& sample_ids) {
    if (diagnostics != "components" && diagnostics != "samples")
        throw py::value_error("Turbid diagnostics must be 'components' or 'samples'");
    if (diagnostics == "samples" && sample_ids.is_none())
        throw py::value_error("sample diagnostics require explicit requested sample IDs");
    if (diagnostics == "components" && !sample_ids.is_none())
        throw py::value_error("requested sample IDs require diagnostics='samples'");
}

std::vector<uint64_t> read_turbid_sample_ids(const py::object& sample_ids) {
    if (!py::isinstance<py::sequence>(sample_ids)) throw py::type_error("sample_ids must be a sequence");
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(sample_ids);
    const size_t n = seq.size();
    std::vector<uint64_t> ids;
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i) ids.push_back(py::object(seq[i]).cast<uint64_t>());
    return ids;
}

void register_turbid_state_api(py::module_& m) {
    m.def("_build_turbid_state_embree", [](EmbreeSceneManager& s, uint64_t domain_id, const py::dict& state) {
        return build_turbid_state_py(EmbreeStateLane{s}, domain_id, state);
    });
    m.def("_aggregate_turbid_state_embree", [](EmbreeSceneManager& s, const py::dict& token, const py::sequence& fields,
                                               const std::string& diagnostics, const py::object& sample_ids) {
        return aggregate_turbid_state_py(EmbreeStateLane{s}, token, fields, diagnostics, sample_ids);
    });
    m.def("_debug_turbid_state_residency_embree",
          [](const EmbreeSceneManager& s) { return turbid_state_snapshot_to_dict(s.snapshot_turbid_state_residency()); });
    m.def("_test_turbid_weighted_reduction_embree",
          [](EmbreeSceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid_weighted_moments_to_dict(turbid::weighted_turbid_reduction(values, weights),
                                                     EmbreeStateLane::kBackend, EmbreeStateLane::kWeightedExecutor);
          });
    register_turbid_state_optix(m);
    register_turbid_state_vulkan(m);
}

}  // namespace vexa::py_api
