#include "module/turbid_description_py.hpp"

#include <pybind11/stl.h>

#include <stdexcept>

namespace py = pybind11;

namespace vexa::py_api {

using turbid::TurbidDomainComponent;

namespace {

void read_float_values(const py::dict& d, const char* key, float* out, size_t count) {
    if (!d.contains(key)) return;
    const std::vector<float> values = d[key].cast<std::vector<float>>();
    if (values.size() != count)
        throw py::value_error(std::string(key) + " must contain " + std::to_string(count) + " values");
    for (size_t i = 0; i < count; ++i) out[i] = values[i];
}

// An array of its own with the values of `a`: sampling reads it without the interpreter lock, while the caller's
// other threads may change the caller's array.
template <class A>
A owned_copy(const A& a) {
    return A(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()), a.data());
}

// A present offset array must convert to a one-dimensional uint64 array.
void read_offsets(const py::dict& d, const char* key, const char* message, ContigU64& out) {
    if (!d.contains(key)) return;
    ContigU64 a = ContigU64::ensure(d[key]);
    if (!a || a.ndim() != 1) throw py::value_error(message);
    out = owned_copy(a);
}

turbid::U64Span span_of(const ContigU64& a) {
    if (!a) return {};
    return {a.data(), static_cast<uint64_t>(a.shape(0))};
}

}  // namespace

void read_object_to_world(const py::dict& component, float out[12]) {
    read_float_values(component, "object_to_world", out, 12);
}

void read_float_vector_field(const py::dict& d, const char* key, float out[3]) { read_float_values(d, key, out, 3); }

uint8_t read_sidedness(const py::dict& component, uint8_t fallback) {
    return component.contains("sidedness") ? component["sidedness"].cast<uint8_t>() : fallback;
}

int8_t read_closed_orientation(const py::dict& component, int8_t fallback) {
    return component.contains("closed_orientation") ? component["closed_orientation"].cast<int8_t>() : fallback;
}

uint32_t read_contract_revision(const py::dict& description) {
    return description.contains("contract_revision") ? description["contract_revision"].cast<uint32_t>() : 1u;
}

uint64_t read_u64_field(const py::dict& d, const char* key, uint64_t fallback) {
    return d.contains(key) ? d[key].cast<uint64_t>() : fallback;
}

TurbidDomainDescription parse_turbid_domain_description(const py::dict& request, const std::string& quality,
                                                        uint64_t seed, uint32_t sample_budget,
                                                        uint64_t candidate_limit) {
    TurbidDomainDescription r;
    if (!request.contains("components") || !request.contains("vertices") || !request.contains("triangles"))
        throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");

    r.vertices = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(request["vertices"]);
    if (!r.vertices || r.vertices.ndim() != 2 || r.vertices.shape(1) != 3)
        throw py::value_error("vertices must have float32 shape [n, 3]");
    r.vertices = owned_copy(r.vertices);
    r.triangles = ContigU32::ensure(request["triangles"]);
    if (!r.triangles || r.triangles.ndim() != 2 || r.triangles.shape(1) != 3)
        throw py::value_error("triangles must have uint32 shape [n, 3]");
    r.triangles = owned_copy(r.triangles);
    read_offsets(request, "component_vertex_offsets", "component_vertex_offsets must have uint64 shape [owners+1]",
                 r.component_vertex_offsets);
    read_offsets(request, "component_triangle_offsets",
                 "component_triangle_offsets must have uint64 shape [owners+1]", r.component_triangle_offsets);
    read_offsets(request, "component_part_offsets", "component_part_offsets must have uint64 shape [owners+1]",
                 r.component_part_offsets);
    read_offsets(request, "part_vertex_offsets", "part_vertex_offsets must have uint64 shape [parts+1]",
                 r.part_vertex_offsets);
    read_offsets(request, "part_triangle_offsets", "part_triangle_offsets must have uint64 shape [parts+1]",
                 r.part_triangle_offsets);

    py::object components = request["components"];
    if (!py::isinstance<py::sequence>(components) || py::isinstance<py::str>(components))
        throw py::type_error("components must be a sequence of component dictionaries");
    py::sequence seq = components.cast<py::sequence>();
    r.components.reserve(seq.size());
    for (size_t k = 0; k < seq.size(); ++k) {
        // Items of a generic sequence may be created on access: hold a reference while reading them.
        const py::object item = seq[k];
        const py::dict c = item.cast<py::dict>();
        TurbidDomainComponent comp;
        comp.instance_id = c["instance_id"].cast<uint64_t>();
        comp.component_id = c["component_id"].cast<uint64_t>();
        comp.medium_id = c["medium_id"].cast<uint64_t>();
        comp.geometry_id = c["geometry_id"].cast<uint64_t>();
        read_object_to_world(c, comp.object_to_world);
        read_float_vector_field(c, "bounds_min", comp.bounds_min);
        read_float_vector_field(c, "bounds_max", comp.bounds_max);
        comp.leaf_area_density = c["leaf_area_density"].cast<float>();
        comp.leaf_length = c["leaf_length"].cast<float>();
        comp.leaf_width = c["leaf_width"].cast<float>();
        comp.sidedness = read_sidedness(c, 2);
        comp.leaf_angle_distribution = turbid::parse_leaf_angle_distribution(c["leaf_angle_distribution"].cast<std::string>());
        comp.closed_orientation = read_closed_orientation(c, 1);
        if (c.contains("property_ids")) {
            const std::vector<uint64_t> ids = c["property_ids"].cast<std::vector<uint64_t>>();
            if (ids.size() != 4) throw py::value_error("property_ids must contain four stable identifiers");
            for (int k = 0; k < 4; ++k) comp.property_ids[k] = ids[static_cast<size_t>(k)];
        }
        r.components.push_back(comp);
    }

    if (request.contains("overlap_offsets"))
        r.overlap_offsets = request["overlap_offsets"].cast<std::vector<uint64_t>>();
    else
        r.overlap_offsets.assign(r.components.size() + 1, 0);
    if (request.contains("overlap_medium_ids"))
        r.overlap_medium_ids = request["overlap_medium_ids"].cast<std::vector<uint64_t>>();

    turbid::TurbidDomainDescriptionView& v = r.view;
    v.contract_revision = read_contract_revision(request);
    v.domain_key = read_u64_field(request, "domain_key", 0);
    v.domain_revision = read_u64_field(request, "domain_revision", 1);
    v.geometry_revision = read_u64_field(request, "geometry_revision", 1);
    v.transport_revision = read_u64_field(request, "transport_revision", 1);
    v.property_revision = read_u64_field(request, "property_revision", 1);
    v.illumination_revision = read_u64_field(request, "illumination_revision", 1);
    v.microclimate_revision = read_u64_field(request, "microclimate_revision", 1);
    v.components = r.components.data();
    v.component_count = r.components.size();
    v.overlap_offsets = {r.overlap_offsets.data(), r.overlap_offsets.size()};
    v.overlap_medium_ids = {r.overlap_medium_ids.data(), r.overlap_medium_ids.size()};
    v.sampling_revision = read_u64_field(request, "sampling_revision", 1);
    v.settings = turbid::make_turbid_sampling_settings(turbid::parse_turbid_sampling_quality(quality), sample_budget, seed);
    v.vertices = r.vertices.data();
    v.vertex_count = static_cast<uint64_t>(r.vertices.shape(0));
    v.triangles = r.triangles.data();
    v.triangle_count = static_cast<uint64_t>(r.triangles.shape(0));
    v.component_vertex_offsets = span_of(r.component_vertex_offsets);
    v.component_triangle_offsets = span_of(r.component_triangle_offsets);
    v.component_part_offsets = span_of(r.component_part_offsets);
    v.part_vertex_offsets = span_of(r.part_vertex_offsets);
    v.part_triangle_offsets = span_of(r.part_triangle_offsets);
    if (candidate_limit > 0xFFFFFFFFull)
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    v.candidate_limit = static_cast<uint32_t>(candidate_limit);
    return r;
}

turbid::TurbidSamplingSettings parse_turbid_sampling_settings(const py::dict& d) {
    const std::string quality = d["quality"].cast<std::string>();
    const uint32_t budget = d["sample_budget"].cast<uint32_t>();
    const uint64_t seed = d["seed"].cast<uint64_t>();
    turbid::TurbidSamplingSettings s;
    s.quality = turbid::parse_turbid_sampling_quality(quality);
    s.sample_budget = budget == 0 ? turbid::turbid_quality_sample_budget(s.quality) : budget;
    s.seed = seed;
    s.orientation_theta_bins = d["orientation_theta_bins"].cast<uint32_t>();
    s.orientation_phi_bins = d["orientation_phi_bins"].cast<uint32_t>();
    s.max_samples_per_leaf_cell = d["max_samples_per_leaf_cell"].cast<uint32_t>();
    turbid::validate_turbid_sampling_settings(s);
    return s;
}

}  // namespace vexa::py_api
