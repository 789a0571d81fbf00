/*
 * Turns Python dictionaries into Turbid domain descriptions and sampling settings, and raises a
 * Python error where a shape, count or kind is wrong. A description is read in two stages: arrays,
 * components and overlap lists first go into the record that owns them, and only then is the view
 * filled with pointers into that storage. The owning members must not be resized or replaced
 * afterwards. The float readers share one copying helper that writes only when the key is present
 * and the count is right, so a default set beforehand survives an absent key.
 */
#include "module/turbid_description_py.hpp"

#include <pybind11/stl.h>

#include <stdexcept>

#include "module/request_forms.hpp"

namespace py = pybind11;

namespace vexa::py_api {

using turbid::TurbidDomainComponent;

namespace {

// The count is checked before the first write, so a refused value leaves `out` as it was. Sixteen
// numbers under a key that needs twelve raise "must contain 12 values" instead of writing past the
// caller's array.
void copy_values(const std::vector<float>& values, const char* key, float* out, size_t count) {
    if (values.size() != count)
        throw py::value_error(std::string(key) + " must contain " + std::to_string(count) + " values");
    for (size_t i = 0; i < count; ++i) out[i] = values[i];
}

// The conversion to a vector comes from pybind11/stl.h and needs a flat sequence: twelve numbers
// pass, while three nested rows of four fail the cast.
void read_float_values(const py::dict& d, const char* key, float* out, size_t count) {
    if (d.contains(key)) copy_values(d[key].cast<std::vector<float>>(), key, out, count);
}

void read_float_values(const RequestReader& d, const char* key, float* out, size_t count) {
    if (d.contains(key)) copy_values(d.values<float>(key), key, out, count);
}

// An array of its own with the values of `a`: sampling reads it without the interpreter lock, while the caller's
// other threads may change the caller's array.
template <class A>
A owned_copy(const A& a) {
    // Without a base object pybind11 copies the data into a new array; with one it would share the
    // buffer. The default strides fit because the array types used here are C-contiguous.
    return A(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()), a.data());
}

// A present offset array must convert to a one-dimensional uint64 array.
void read_offsets(const RequestReader& d, const char* key, const char* message, ContigU64& out) {
    // An absent key leaves `out` as pybind11's default array, one-dimensional with no entries,
    // which span_of turns into a span of length zero.
    if (!d.contains(key)) return;
    // Text and fractions are no offsets: the shape refusal, as any value that does not convert.
    if (!numeric_kind(d.item(key), true)) throw py::value_error(message);
    // The kind check has to come first, because forcecast would turn 1.5 into 1 without an error.
    // A failed ensure returns a null array and clears Python's own error, so the null test must
    // precede ndim().
    ContigU64 a = ContigU64::ensure(d.item(key));
    if (!a || a.ndim() != 1) throw py::value_error(message);
    out = owned_copy(a);
}

// The span borrows the array's buffer and counts entries, not bytes, so the array must outlive it.
// A null array has no shape to read and gives an empty span.
turbid::U64Span span_of(const ContigU64& a) {
    if (!a) return {};
    return {a.data(), static_cast<uint64_t>(a.shape(0))};
}

}  // namespace

void read_object_to_world(const py::dict& component, float out[12]) {
    read_float_values(component, "object_to_world", out, 12);
}

void read_float_vector_field(const py::dict& d, const char* key, float out[3]) { read_float_values(d, key, out, 3); }

void read_float_vector_field(const RequestReader& d, const char* key, float out[3]) {
    read_float_values(d, key, out, 3);
}

// The fallback covers only an absent key. A present None, or a number outside uint8 such as 256 or
// -1, fails the cast and does not wrap.
uint8_t read_sidedness(const py::dict& component, uint8_t fallback) {
    return component.contains("sidedness") ? component["sidedness"].cast<uint8_t>() : fallback;
}

// Signed, so -1 is kept; a value outside -128 to 127 fails the cast.
int8_t read_closed_orientation(const py::dict& component, int8_t fallback) {
    return component.contains("closed_orientation") ? component["closed_orientation"].cast<int8_t>() : fallback;
}

// The default of 1 must stay equal to the one parse_turbid_domain_description puts in its view, or
// the two would disagree about a dictionary without the key.
uint32_t read_contract_revision(const py::dict& description) {
    return description.contains("contract_revision") ? description["contract_revision"].cast<uint32_t>() : 1u;
}

uint64_t read_u64_field(const py::dict& d, const char* key, uint64_t fallback) {
    return d.contains(key) ? d[key].cast<uint64_t>() : fallback;
}

// Everything is built in a local record, so an error part way leaves the caller no half-read
// description. The request supplies the geometry and revisions; quality, seed, budget and
// candidate limit come from the arguments.
TurbidDomainDescription parse_turbid_domain_description(const py::dict& request, const std::string& quality,
                                                        uint64_t seed, uint32_t sample_budget,
                                                        uint64_t candidate_limit) {
    TurbidDomainDescription r;
    const RequestReader R(request, forms::turbid_description);
    if (!request.contains("components") || !request.contains("vertices") || !request.contains("triangles"))
        throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");

    r.vertices = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(R.numeric_array("vertices"));
    if (!r.vertices || r.vertices.ndim() != 2 || r.vertices.shape(1) != 3)
        throw py::value_error("vertices must have float32 shape [n, 3]");
    // ensure can return the caller's own array when it already is C-contiguous float32, so the
    // copy is what gives the record a buffer of its own.
    r.vertices = owned_copy(r.vertices);
    r.triangles = ContigU32::ensure(R.numeric_array("triangles"));
    if (!r.triangles || r.triangles.ndim() != 2 || r.triangles.shape(1) != 3)
        throw py::value_error("triangles must have uint32 shape [n, 3]");
    r.triangles = owned_copy(r.triangles);
    // All five offset arrays are optional, and each absent one ends as a zero-length span in the
    // view.
    read_offsets(R, "component_vertex_offsets", "component_vertex_offsets must have uint64 shape [owners+1]",
                 r.component_vertex_offsets);
    read_offsets(R, "component_triangle_offsets",
                 "component_triangle_offsets must have uint64 shape [owners+1]", r.component_triangle_offsets);
    read_offsets(R, "component_part_offsets", "component_part_offsets must have uint64 shape [owners+1]",
                 r.component_part_offsets);
    read_offsets(R, "part_vertex_offsets", "part_vertex_offsets must have uint64 shape [parts+1]",
                 r.part_vertex_offsets);
    read_offsets(R, "part_triangle_offsets", "part_triangle_offsets must have uint64 shape [parts+1]",
                 r.part_triangle_offsets);

    py::object components = R.item("components");
    // A str is a sequence in Python too, so it is excluded by name. A dict does not pass the
    // sequence test, so a single component must still be wrapped in a list.
    if (!py::isinstance<py::sequence>(components) || py::isinstance<py::str>(components))
        throw py::type_error("components must be a sequence of component dictionaries");
    py::sequence seq = components.cast<py::sequence>();
    r.components.reserve(seq.size());
    // The size is asked again on each pass, since reading an item can run Python code that changes
    // the sequence. Growth past the reservation is harmless here because the pointer to the
    // components is taken after the loop.
    for (size_t k = 0; k < seq.size(); ++k) {
        // Items of a generic sequence may be created on access: hold a reference while reading them.
        const py::object item = seq[k];
        // A dict is used as it is; another item is converted as Python's dict() would, and fails
        // with that call's error if it cannot be.
        const py::dict c = item.cast<py::dict>();
        const RequestReader C(c, forms::turbid_component);
        TurbidDomainComponent comp;
        comp.instance_id = C.scalar<uint64_t>("instance_id");
        comp.component_id = C.scalar<uint64_t>("component_id");
        comp.medium_id = C.scalar<uint64_t>("medium_id");
        comp.geometry_id = C.scalar<uint64_t>("geometry_id");
        read_float_values(C, "object_to_world", comp.object_to_world, 12);
        read_float_values(C, "bounds_min", comp.bounds_min, 3);
        read_float_values(C, "bounds_max", comp.bounds_max, 3);
        comp.leaf_area_density = C.scalar<float>("leaf_area_density");
        comp.leaf_length = C.scalar<float>("leaf_length");
        comp.leaf_width = C.scalar<float>("leaf_width");
        comp.sidedness = C.contains("sidedness") ? C.scalar<uint8_t>("sidedness") : 2;
        comp.leaf_angle_distribution =
            turbid::parse_leaf_angle_distribution(C.scalar<std::string>("leaf_angle_distribution"));
        comp.closed_orientation = C.contains("closed_orientation") ? C.scalar<int8_t>("closed_orientation") : 1;
        if (C.contains("property_ids")) {
            const std::vector<uint64_t> ids = C.values<uint64_t>("property_ids");
            if (ids.size() != 4) throw py::value_error("property_ids must contain four stable identifiers");
            // This k hides the component index of the outer loop and runs over the four identifier
            // slots.
            for (int k = 0; k < 4; ++k) comp.property_ids[k] = ids[static_cast<size_t>(k)];
        }
        r.components.push_back(comp);
    }

    // Without offsets every component gets an empty overlap range: three components give [0, 0, 0,
    // 0], where each range starts and ends at 0.
    if (R.contains("overlap_offsets"))
        r.overlap_offsets = R.values<uint64_t>("overlap_offsets");
    else
        r.overlap_offsets.assign(r.components.size() + 1, 0);
    if (R.contains("overlap_medium_ids"))
        r.overlap_medium_ids = R.values<uint64_t>("overlap_medium_ids");

    turbid::TurbidDomainDescriptionView& v = r.view;
    // An absent revision counts as 1, whereas an absent domain_key is 0.
    const auto revision = [&R](const char* key) { return R.contains(key) ? R.scalar<uint64_t>(key) : 1; };
    v.contract_revision = R.contains("contract_revision") ? R.scalar<uint32_t>("contract_revision") : 1u;
    v.domain_key = R.contains("domain_key") ? R.scalar<uint64_t>("domain_key") : 0;
    v.domain_revision = revision("domain_revision");
    v.geometry_revision = revision("geometry_revision");
    v.transport_revision = revision("transport_revision");
    v.property_revision = revision("property_revision");
    v.illumination_revision = revision("illumination_revision");
    v.microclimate_revision = revision("microclimate_revision");
    // The pointers are taken only now that the vectors have their final size; a later push_back
    // could move the storage and leave them dangling.
    v.components = r.components.data();
    v.component_count = r.components.size();
    v.overlap_offsets = {r.overlap_offsets.data(), r.overlap_offsets.size()};
    v.overlap_medium_ids = {r.overlap_medium_ids.data(), r.overlap_medium_ids.size()};
    v.sampling_revision = revision("sampling_revision");
    v.settings = turbid::make_turbid_sampling_settings(turbid::parse_turbid_sampling_quality(quality), sample_budget, seed);
    v.vertices = r.vertices.data();
    // Counts are rows, not numbers: an array of shape [8, 3] gives a count of 8 over 24 floats.
    v.vertex_count = static_cast<uint64_t>(r.vertices.shape(0));
    v.triangles = r.triangles.data();
    v.triangle_count = static_cast<uint64_t>(r.triangles.shape(0));
    v.component_vertex_offsets = span_of(r.component_vertex_offsets);
    v.component_triangle_offsets = span_of(r.component_triangle_offsets);
    v.component_part_offsets = span_of(r.component_part_offsets);
    v.part_vertex_offsets = span_of(r.part_vertex_offsets);
    v.part_triangle_offsets = span_of(r.part_triangle_offsets);
    // Checked before the narrowing cast, which would turn 4294967296 into 0. The largest accepted
    // limit is 4294967295, and anything above raises OverflowError in Python.
    if (candidate_limit > 0xFFFFFFFFull)
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    v.candidate_limit = static_cast<uint32_t>(candidate_limit);
    return r;
}

turbid::TurbidSamplingSettings parse_turbid_sampling_settings(const py::dict& config) {
    const RequestReader d(config, forms::turbid_config);
    const std::string quality = d.scalar<std::string>("quality");
    const uint32_t budget = d.scalar<uint32_t>("sample_budget");
    const uint64_t seed = d.scalar<uint64_t>("seed");
    turbid::TurbidSamplingSettings s;
    s.quality = turbid::parse_turbid_sampling_quality(quality);
    // A budget of 0 asks for the budget of the chosen quality, so the quality must be parsed
    // first.
    s.sample_budget = budget == 0 ? turbid::turbid_quality_sample_budget(s.quality) : budget;
    s.seed = seed;
    s.orientation_theta_bins = d.scalar<uint32_t>("orientation_theta_bins");
    s.orientation_phi_bins = d.scalar<uint32_t>("orientation_phi_bins");
    s.max_samples_per_leaf_cell = d.scalar<uint32_t>("max_samples_per_leaf_cell");
    // Runs last so that it checks the budget actually used, after a 0 has been replaced, together
    // with the bin and cell limits.
    turbid::validate_turbid_sampling_settings(s);
    return s;
}

}  // namespace vexa::py_api
