// TurbidField dictionaries and the CPU-lane field functions (suffix _embree).
#include "module/turbid_field_py.hpp"

#include "module/request_forms.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/embree_scene_manager.hpp"
#include "module/array_args.hpp"
#include "module/registrars.hpp"
#include "module/turbid_samples_py.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

namespace {

// Parses field tokens, channels, spectral grids, selectors and query points, turns native fields
// into dictionaries, and binds the CPU field functions. The dictionary made for an assembled field
// carries its ids together with the state revisions, and the token parser reads those ids back
// from the same flat layout. The OptiX functions use the same parsers and dump, so input rules and
// result keys agree between the two. The registrar binds the CPU functions first and then calls
// the OptiX and Vulkan registrars.
struct EmbreeFieldNames {
    static constexpr const char* kBackend = "embree";
    static constexpr const char* kFieldExecutor = "embree.cpp.turbid_field";
    static constexpr const char* kLookupExecutor = "embree.cpp.turbid_field_lookup";
    static constexpr const char* kThermalExecutor = "embree.cpp.turbid_thermal_source";
    static constexpr const char* kSifExecutor = "embree.cpp.turbid_sif_source";
    static constexpr bool kDeviceTopology = false;
    static constexpr auto kRegistry = &EmbreeSceneManager::turbid_registry;
};
using EmbreeFieldLane = TurbidFieldLane<EmbreeSceneManager, EmbreeFieldNames>;

// Writes into the caller's dictionary at its top level. The residency result and the field dump
// both use it, so a new counter appears in both, and its name must not clash with a key that
// either of them sets.
void add_field_counters(py::dict& d, const turbid::TurbidFieldResidencyCounters& c) {
    d["allocation_count"] = c.allocation_count;
    d["upload_count"] = c.upload_count;
    d["free_count"] = c.free_count;
    d["generation_count"] = c.generation_count;
    d["commit_count"] = c.commit_count;
    d["device_assembly_count"] = c.device_assembly_count;
    d["device_lookup_count"] = c.device_lookup_count;
}

// Widening a float to double is exact, so the tuple shows the stored values.
py::tuple triple(const float v[3]) {
    return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
}

}  // namespace

// A missing key raises a KeyError, and a value such as -1 fails in the cast to an unsigned
// integer. The state token is read from the same dictionary, not from a nested one. Parsing does
// not show that the field still exists; that is left to lookup_turbid_field_token.
turbid::TurbidFieldToken parse_turbid_field_token(const py::dict& d) {
    turbid::TurbidFieldToken t;
    t.field_id = py::object(d["field_id"]).cast<uint64_t>();
    t.domain_id = py::object(d["domain_id"]).cast<uint64_t>();
    t.field_revision = py::object(d["field_revision"]).cast<uint64_t>();
    t.state_token = parse_turbid_state_token(d);
    return t;
}

// Flattens the field token and its nested state token into one dictionary, the layout that
// parse_turbid_field_token takes. The stage is written as its name, not its number.
py::dict turbid_field_assembly_to_dict(const turbid::TurbidFieldToken& t, const char* backend, const char* executor) {
    const turbid::TurbidStateToken& s = t.state_token;
    py::dict d;
    d["field_id"] = t.field_id;
    d["domain_id"] = t.domain_id;
    d["field_revision"] = t.field_revision;
    d["state_id"] = s.state_id;
    d["stage"] = turbid::turbid_workflow_stage_name(s.stage);
    d["workflow_revision"] = s.workflow_revision;
    d["domain_revision"] = s.domain_revision;
    d["geometry_revision"] = s.geometry_revision;
    d["transport_revision"] = s.transport_revision;
    d["property_revision"] = s.property_revision;
    d["illumination_revision"] = s.illumination_revision;
    d["microclimate_revision"] = s.microclimate_revision;
    d["sampling_revision"] = s.sampling_revision;
    d["state_revision"] = s.state_revision;
    // The bin counts are literals, not read from the field: 4 by 8 makes 32 orientation bins. A
    // change of the binning has to be repeated here.
    d["orientation_theta_bins"] = 4;
    d["orientation_phi_bins"] = 8;
    d["backend"] = backend;
    d["workflow"] = "turbid_field_assembly";
    d["executor"] = executor;
    d["native"] = true;
    return d;
}

void parse_turbid_field_channels(const py::dict& d, uint8_t channels[3]) {
    const char* keys[3] = {"source", "direct", "diffuse"};
    // The presence check runs over the three keys before any value is parsed, so a missing one is
    // a ValueError naming the first absent key in the order source, direct, diffuse.
    for (const char* k : keys)
        if (!d.contains(k)) throw py::value_error(std::string("Turbid field channels are missing ") + k);
    const RequestReader R(d, forms::turbid_field_channels);
    // The position fixes the meaning: index 0 is source, 1 direct, 2 diffuse. The caller's array
    // is filled in place, so if the third name is refused the first two entries have already been
    // overwritten.
    for (int i = 0; i < 3; ++i) channels[i] = turbid::parse_turbid_state_field(R.scalar<std::string>(keys[i]));
}

// Gives one row per resident field in snapshot order, with the counters beside the list and not
// inside the rows.
py::dict turbid_field_residency_to_dict(const turbid::TurbidFieldResidencySnapshot& s) {
    py::list rows;
    for (const auto& e : s.fields) {
        py::dict r;
        r["field_id"] = e.field_id;
        r["domain_id"] = e.domain_id;
        r["field_revision"] = e.field_revision;
        r["buffer_generation_id"] = e.buffer_generation_id;
        rows.append(r);
    }
    py::dict d;
    d["fields"] = rows;
    add_field_counters(d, s.counters);
    return d;
}

// Splits the cells into parallel columns: entry i of morton_code, parent_index, depth and
// sample_count describes cell i. The snapshot has to come from the scene that owns the field,
// since the buffer generation is found in it by field id.
py::dict turbid_field_dump_to_dict(const turbid::TurbidField& f, const turbid::TurbidFieldResidencySnapshot& s) {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> parents, depths, counts;
    for (const turbid::TurbidFieldCell& c : f.cells) {
        keys.push_back(c.cell_key);
        parents.push_back(c.parent_index);
        depths.push_back(c.depth);
        counts.push_back(c.sample_count);
    }
    // One flag governs both spectral arrays and the resident marker, so they cannot disagree.
    const bool spectral = f.spectral_kind != turbid::kTurbidSpectralNone;
    py::dict d;
    d["cell_count"] = f.cells.size();
    d["morton_code"] = array_1d(keys);
    d["parent_index"] = array_1d(parents);
    d["depth"] = array_1d(depths);
    d["sample_count"] = array_1d(counts);
    d["owner_cell_offsets"] = array_1d(f.owner_cell_offsets);
    d["max_leaf_samples"] = f.max_leaf_samples;
    d["ancestor_fallback_count"] = f.ancestor_fallback_count;
    // This is the value in the host record; the OptiX dump overwrites it with the one downloaded
    // from the device.
    d["integrated_source"] = f.integrated_source;
    d["resident_bytes"] = f.resident_bytes;
    d["minimum_resident_bytes"] = f.minimum_resident_bytes;
    d["fallback_probe_position"] = triple(f.fallback_probe_position);
    d["fallback_probe_normal"] = triple(f.fallback_probe_normal);
    // These counts belong to the whole snapshot, not to this field alone.
    add_field_counters(d, s.counters);
    d["topology_source"] = f.topology_source;
    d["host_plan_cell_count"] = f.host_plan_cell_count;
    d["device_key_generation_count"] = f.device_key_generation_count;
    d["device_sort_count"] = f.device_sort_count;
    d["device_split_count"] = f.device_split_count;
    d["device_classify_invocation_count"] = f.device_classify_invocation_count;
    d["device_scan_invocation_count"] = f.device_scan_invocation_count;
    d["device_fill_invocation_count"] = f.device_fill_invocation_count;
    d["spectral_band_count"] = f.wavelengths.size();
    // Without a spectral kind the keys hold empty arrays instead of being absent, so a reader can
    // index them for any field.
    d["spectral_source_front"] = array_1d(spectral ? f.spectral_source_front : std::vector<float>{});
    d["spectral_source_back"] = array_1d(spectral ? f.spectral_source_back : std::vector<float>{});
    d["spectral_source_resident"] = spectral;
    // The comparison turns the stored number into a Python bool.
    d["device_spectral_source_required"] = f.device_spectral_source_required != 0;
    // Stays 0 when the snapshot has no row for this field.
    uint64_t generation = 0;
    for (const auto& e : s.fields)
        if (e.field_id == f.field_id) generation = e.buffer_generation_id;
    d["buffer_generation_id"] = generation;
    return d;
}

std::vector<float> turbid_spectral_grid(const TurbidF32Array& a, const std::string& label, bool unit_interval) {
    // Asks for the length only when the array has one dimension, because shape(0) throws on a
    // zero-dimensional array. A [4,5] array goes on as n = 0 with ndim = 2, and the validator
    // receives both numbers along with the label for its message.
    const uint64_t n = a.ndim() == 1 ? static_cast<uint64_t>(a.shape(0)) : 0;
    turbid::validate_turbid_spectral_grid(a.data(), n, static_cast<int>(a.ndim()), label, unit_interval);
    // Returns a copy, so the grid no longer depends on the Python array and can be read without
    // the interpreter lock.
    return std::vector<float>(a.data(), a.data() + n);
}

std::optional<std::vector<turbid::TurbidFieldOwnerSelector>> parse_turbid_field_selectors(
    const py::object& owner_ids, const py::object& medium_ids, const py::object& alias_ids, size_t n) {
    // No arrays at all means no selector, reported as an empty optional. One or two arrays are an
    // error, because a selector needs its owner, medium and alias together.
    if (owner_ids.is_none() && medium_ids.is_none() && alias_ids.is_none()) return std::nullopt;
    if (owner_ids.is_none() || medium_ids.is_none() || alias_ids.is_none())
        throw py::value_error("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
    using U64 = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>;
    U64 arrays[3];
    const py::object* src[3] = {&owner_ids, &medium_ids, &alias_ids};
    for (int k = 0; k < 3; ++k) {
        // A failed conversion gives a null array and not an exception, so it is tested before the
        // shape and ends in the same ValueError as a wrong length. A single number is refused too,
        // as it has no dimension; it is not spread over the queries.
        arrays[k] = U64::ensure(*src[k]);
        if (!arrays[k] || arrays[k].ndim() != 1 || static_cast<size_t>(arrays[k].shape(0)) != n)
            throw py::value_error("Turbid field lookup selector arrays must match query count");
    }
    std::vector<turbid::TurbidFieldOwnerSelector> out(n);
    // Turns three columns into one triple per query: owners 5, 6 with media 1, 2 and aliases 3, 9
    // become (5, 1, 3) and (6, 2, 9). The braces fill the members by position, so their order must
    // follow the struct.
    for (size_t i = 0; i < n; ++i) out[i] = {arrays[0].data()[i], arrays[1].data()[i], arrays[2].data()[i]};
    return out;
}

size_t check_turbid_field_queries(const TurbidF32Array& positions, const TurbidF32Array& normals) {
    // Dimensions are tested before shape(1), which throws on a one-dimensional array. Zero rows
    // are accepted: the loop is skipped and 0 is returned.
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0))
        throw py::value_error("Turbid field lookup positions/normals must be matching [N,3] arrays");
    const size_t n = static_cast<size_t>(positions.shape(0));
    const float* p = positions.data();
    const float* q = normals.data();
    for (size_t i = 0; i < n; ++i) {
        // Accumulates the squared length in double. A component of 1e-30 squares to 1e-60, which a
        // float would flush to 0, so in double only a normal whose components are all zero is
        // refused.
        double len = 0.0;
        for (int j = 0; j < 3; ++j) {
            // Testing for finite values first keeps NaN and infinity out of the sum below. Normals
            // need not have unit length, and they are passed on as given.
            if (!std::isfinite(p[3 * i + j]) || !std::isfinite(q[3 * i + j]))
                throw py::value_error("Turbid field lookup position/normal must be finite");
            len += static_cast<double>(q[3 * i + j]) * q[3 * i + j];
        }
        if (!(len > 0.0)) throw py::value_error("Turbid field lookup normal must be non-zero");
    }
    return n;
}

void register_turbid_field_api(py::module_& m) {
    m.def("_build_turbid_field_embree",
          [](EmbreeSceneManager& s, const py::dict& token, const py::dict& channels, uint64_t budget) {
              return build_turbid_field_py(EmbreeFieldLane{s}, token, channels, budget);
          });
    m.def(
        "_lookup_turbid_field_embree",
        [](EmbreeSceneManager& s, const py::dict& token, const TurbidF32Array& positions, const TurbidF32Array& normals,
           const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
           const py::object& alias_ids) {
            // The CPU lookup goes through the shared host template, where the OptiX one has its
            // own loop over device calls.
            return lookup_turbid_field_host_py(EmbreeFieldLane{s}, token, positions, normals, kind, owner_ids,
                                               medium_ids, alias_ids);
        },
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def("_debug_turbid_field_embree", [](const EmbreeSceneManager& s, const py::dict& token) {
        // The looked-up field is a reference into the scene's table, so the scope has to stay open
        // until the dump has copied everything out of it.
        const TurbidCallScope call(s);
        const turbid::TurbidFieldToken t = parse_turbid_field_token(token);
        const turbid::TurbidField& f =
            turbid::lookup_turbid_field_token(s.turbid_fields, t, s.turbid_registry, s.turbid_states);
        return turbid_field_dump_to_dict(f, s.snapshot_turbid_field_residency());
    });
    m.def("_debug_turbid_field_residency_embree",
          [](const EmbreeSceneManager& s) { return turbid_field_residency_to_dict(s.snapshot_turbid_field_residency()); });
    m.def("_build_turbid_thermal_source_embree",
          [](EmbreeSceneManager& s, const py::dict& token, const TurbidF32Array& wavelengths,
             const TurbidF32Array& emissivity, uint64_t budget) {
              return build_turbid_thermal_source_py(EmbreeFieldLane{s}, token, wavelengths, emissivity, budget);
          });
    m.def("_build_turbid_sif_source_embree",
          [](EmbreeSceneManager& s, const py::dict& token, const TurbidF32Array& emission,
             const TurbidF32Array& excitation, const TurbidF32Array& front, const TurbidF32Array& back, uint64_t budget) {
              return build_turbid_sif_source_py(EmbreeFieldLane{s}, token, emission, excitation, front, back, budget);
          });
    // The device lanes are registered from here, so one call to this registrar adds the field
    // functions of all three back ends to the module.
    register_turbid_field_optix(m);
    register_turbid_field_vulkan(m);
}

}  // namespace vexa::py_api
