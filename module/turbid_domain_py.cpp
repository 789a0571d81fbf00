// Turbid domain dictionaries shared by every back end's domain functions, and the registrar of the domain group.
#include "module/turbid_domain_py.hpp"

#include <pybind11/numpy.h>

#include <atomic>
#include <stdexcept>

#include "module/registrars.hpp"
#include "module/request_forms.hpp"
#include "module/turbid_description_py.hpp"
#include "turbid/turbid_hash.hpp"
#include "turbid/turbid_ids.hpp"

namespace py = pybind11;

namespace vexa::py_api {

using turbid::TurbidSceneRelations;

// Turns Python request and config dictionaries into native domain descriptions and scene
// relations, and turns native handles, relations and residency snapshots back into dictionaries. A
// batch passes element by element through describe_turbid_domain, which settles the domain key,
// and then through the duplicate check, so a bad element raises before the lane templates copy or
// stage a registry. The parsers work on local values and report bad input as Python exceptions.
// The registrar at the end publishes the sample limit and calls the registrars of the three back
// ends on the same module.
TurbidDomainDescription describe_turbid_domain(const py::dict& request, const py::dict& config) {
    const turbid::TurbidSamplingSettings settings = parse_turbid_sampling_settings(config);
    const std::string quality = config["quality"].cast<std::string>();
    // The last argument is 1024 times the sample budget. The budget is widened to 64 bits before
    // the multiplication: a budget of 4,194,304 gives 4,294,967,296, which a 32-bit product would
    // wrap to 0.
    TurbidDomainDescription d = parse_turbid_domain_description(request, quality, settings.seed, settings.sample_budget,
                                                                 static_cast<uint64_t>(settings.sample_budget) * 1024u);
    // The parser received only the seed and the budget; from here on the view carries the complete
    // settings to the sampler.
    d.view.settings = settings;
    // Key 0 means that the request brought no key of its own, so one is derived and the callers
    // can rely on a usable key.
    if (d.view.domain_key == 0) {
        // Private key: the component and geometry identifiers in description order.
        uint64_t h = turbid::fnv1a_mix_u64(turbid::kTurbidFnvOffset, 0x707269766174652Dull);  // "private-"
        // The mix depends on order, so the same components listed differently give another key.
        // Settings and quality do not enter: two keyless requests with equal component lists
        // derive the same key, and within one batch the second is refused as a duplicate.
        for (const turbid::TurbidDomainComponent& c : d.components) {
            h = turbid::fnv1a_mix_u64(h, c.component_id);
            h = turbid::fnv1a_mix_u64(h, c.geometry_id);
        }
        // A hash can land on a value that the identifier check does not accept. Such a key is
        // refused instead of being altered, which keeps the derivation a pure function of the
        // components.
        if (!turbid::is_stable_turbid_identifier(h)) throw py::value_error("Private Turbid descriptor domain key is reserved");
        d.view.domain_key = h;
    }
    return d;
}

// The caller owns the set, and it has to live for exactly one batch. Insertion reports false when
// the key is already present: keys 7, 9, 7 pass twice and throw on the third call.
void refuse_repeated_turbid_domain_key(std::unordered_set<uint64_t>& seen, uint64_t domain_key) {
    if (!seen.insert(domain_key).second)
        throw py::value_error("duplicate TurbidDomain in atomic commit: domain key " + std::to_string(domain_key) +
                              " is named more than once in one batch");
}

// Relations may arrive as the separate argument or inside one element, and end up in the same
// optional. It stays empty when neither supplies them, which the batch build tests before it
// decides whether to synthesize relations.
TurbidDomainBatch read_turbid_domain_batch(const py::sequence& descriptions, const py::object& scene_relations) {
    TurbidDomainBatch batch;
    // The py::dict constructor converts, so an iterable of key and value pairs is accepted here as
    // well as a dict.
    if (!scene_relations.is_none()) batch.relations = parse_turbid_scene_relations(py::dict(scene_relations));
    const size_t n = descriptions.size();
    batch.descriptions.reserve(n);
    std::unordered_set<uint64_t> keys;
    for (size_t i = 0; i < n; ++i) {
        const py::object item = descriptions[i];
        if (!py::isinstance<py::dict>(item))
            throw py::type_error("Turbid domain batch element " + std::to_string(i) + " must be a dict");
        const py::dict element = py::reinterpret_borrow<py::dict>(item);
        const RequestReader E(element, forms::turbid_batch_element);
        if (E.contains("scene_relations")) {
            // Refuses a second source whether the first was the argument or an earlier element,
            // even if both hold the same content, because there is no rule for merging them.
            if (batch.relations) throw py::value_error("Turbid scene relations must be supplied once per batch");
            batch.relations = parse_turbid_scene_relations(E.mapping("scene_relations"));
        }
        const py::dict config = E.mapping("config");
        const py::dict request = E.mapping("request");
        batch.descriptions.push_back(describe_turbid_domain(request, config));
        // Has to follow the description step: a request with key 0 gets its real key only there,
        // and the raw zeros of two keyless requests would collide.
        refuse_repeated_turbid_domain_key(keys, batch.descriptions.back().view.domain_key);
    }
    return batch;
}

// Revisions, budgets and counts come from the handle, the three labels from the lane's constants.
// Build, extend and revision queries share this function, so their results have the same keys on
// each back end.
py::dict turbid_domain_lifecycle_to_dict(const turbid::TurbidDomainHandle& h, const char* backend, const char* executor,
                                         const char* residency) {
    py::dict d;
    d["domain_key"] = h.domain_key;
    d["domain_id"] = h.domain_id;
    d["domain_revision"] = h.domain_revision;
    d["geometry_revision"] = h.geometry_revision;
    d["transport_revision"] = h.transport_revision;
    d["property_revision"] = h.property_revision;
    d["illumination_revision"] = h.illumination_revision;
    d["microclimate_revision"] = h.microclimate_revision;
    d["sampling_revision"] = h.sampling_revision;
    d["requested_sample_budget"] = h.requested_sample_budget;
    d["resident_sample_budget"] = h.resident_sample_budget;
    d["owner_count"] = h.owner_count;
    d["sample_count"] = h.sample_count;
    d["build_count"] = h.build_count;
    d["extension_count"] = h.extension_count;
    d["resident_revision"] = h.resident_revision;
    d["backend"] = backend;
    d["workflow"] = "_turbid_domain_lifecycle";
    d["executor"] = executor;
    d["native"] = h.native;
    d["residency"] = residency;
    return d;
}

namespace {

// Strings pass PySequence_Check and would be walked character by character, hence the separate
// test. Dicts, sets and generators fail the check itself. The returned sequence holds its own
// reference, so it stays alive while the caller loops over it.
py::sequence require_sequence(const RequestReader& d, const char* key) {
    py::object v = d.item(key);
    if (!PySequence_Check(v.ptr()) || py::isinstance<py::str>(v))
        throw py::type_error(std::string("Turbid scene relations \"") + key + "\" must be a sequence");
    return py::reinterpret_borrow<py::sequence>(v);
}

// The type test makes the unchecked reinterpret_borrow valid. The result takes its own reference
// to the entry, and the second argument only names the table in the error.
py::dict require_entry_dict(const py::handle& entry, const char* what) {
    if (!py::isinstance<py::dict>(entry)) throw py::type_error(std::string(what) + " entries must be dicts");
    return py::reinterpret_borrow<py::dict>(entry);
}

// Each float widens to a Python float without rounding, so 0.1f shows up as 0.10000000149011612.
py::tuple float_triple(const float v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

}  // namespace

// Fills a fresh relations object in order: revisions, owners, parts, then the three flat arrays.
// Validation of the whole runs last, when the tables it receives are complete. An exception at any
// step drops the local object, so the caller gets no partial relations.
TurbidSceneRelations parse_turbid_scene_relations(const py::dict& d) {
    TurbidSceneRelations r = turbid::init_turbid_scene_relations();
    // Each dictionary is read through its key table: an unknown key is refused naming it, a value of the wrong
    // type is a TypeError naming its key.
    const RequestReader R(d, forms::turbid_scene_relations);
    r.contract_revision = R.scalar<uint32_t>("contract_revision");
    r.relation_revision = R.scalar<uint64_t>("relation_revision");
    for (const py::handle entry : require_sequence(R, "owners")) {
        const py::dict o = require_entry_dict(entry, "Turbid scene owner");
        const RequestReader O(o, forms::turbid_scene_owner);
        turbid::TurbidSceneOwner owner;
        owner.owner_id = O.scalar<uint64_t>("owner_id");
        owner.instance_id = O.scalar<uint64_t>("instance_id");
        owner.component_id = O.scalar<uint64_t>("component_id");
        owner.medium_id = O.scalar<uint64_t>("medium_id");
        owner.domain_key = O.scalar<uint64_t>("domain_key");
        r.owners.push_back(owner);
    }
    for (const py::handle entry : require_sequence(R, "parts")) {
        const py::dict p = require_entry_dict(entry, "Turbid scene part");
        const RequestReader P(p, forms::turbid_scene_part);
        turbid::TurbidScenePart part;
        part.part_id = P.scalar<uint64_t>("part_id");
        part.owner_id = P.scalar<uint64_t>("owner_id");
        part.medium_id = P.scalar<uint64_t>("medium_id");
        // An absent alias is held as the value kTurbidNone, which turbid_scene_relations_to_dict
        // shows as None.
        part.alias_medium_id = P.scalar<uint64_t>("alias_medium_id");
        part.domain_key = P.scalar<uint64_t>("domain_key");
        part.backend_instance_id = P.scalar<int32_t>("backend_instance_id");
        // A missing key passes this test. A present one must be a sequence, so a bare number such
        // as 5 raises a TypeError naming the key before the vector read is tried.
        for (const char* key : {"shift", "bounds_min", "bounds_max"})
            if (P.contains(key) && !PySequence_Check(P.item(key).ptr()))
                throw py::type_error(std::string(key) + " must be a sequence of 3 numbers");
        // Zeros give each component a defined value even where the reader leaves it alone.
        float shift[3] = {0, 0, 0}, lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        read_float_vector_field(P, "shift", shift);
        read_float_vector_field(P, "bounds_min", lo);
        read_float_vector_field(P, "bounds_max", hi);
        for (int a = 0; a < 3; ++a) {
            part.shift[a] = shift[a];
            part.bounds_min[a] = lo[a];
            part.bounds_max[a] = hi[a];
        }
        part.volume = P.scalar<double>("volume");
        part.vertex_offset = P.scalar<uint64_t>("vertex_offset");
        part.vertex_count = P.scalar<uint64_t>("vertex_count");
        part.triangle_offset = P.scalar<uint64_t>("triangle_offset");
        part.triangle_count = P.scalar<uint64_t>("triangle_count");
        r.parts.push_back(part);
    }
    // A value that does not convert yields no array and is refused by the shape checks; text and complex numbers
    // (and fractions in the triangle table) are a TypeError naming the key, where NumPy's cast took '0.5' as 0.5.
    // Overlaps may be whole floats ([[1.0, 2.0]] is the pair (1, 2)).
    const py::object overlaps_obj = R.numeric_array("overlaps"), vertices_obj = R.numeric_array("vertices"),
                     triangles_obj = R.numeric_array("triangles");
    // The c_style flag yields contiguous row-major data, copying where needed. The pointer-range
    // copies of vertices and triangles below depend on that layout.
    const auto overlaps = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(overlaps_obj);
    const auto vertices = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(vertices_obj);
    const auto triangles = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>::ensure(triangles_obj);
    // The null test stands first because a failed conversion leaves nothing whose shape could be
    // asked. An empty table still needs shape [0,2]; a one-dimensional empty array is refused.
    if (!overlaps || overlaps.ndim() != 2 || overlaps.shape(1) != 2)
        throw py::value_error("Turbid global overlaps must have [n,2] shape");
    for (py::ssize_t i = 0; i < overlaps.shape(0); ++i)
        r.overlaps.push_back(turbid::TurbidSceneOverlap{overlaps.at(i, 0), overlaps.at(i, 1)});
    if (!vertices || vertices.ndim() != 2 || vertices.shape(1) != 3 || !triangles || triangles.ndim() != 2 ||
        triangles.shape(1) != 3)
        throw py::value_error("Turbid scene relation geometry must have [n,3] shapes");
    // size() counts elements, not rows: 4 vertices are stored as 12 consecutive floats, and vertex
    // i starts at 3 * i.
    r.vertices.assign(vertices.data(), vertices.data() + vertices.size());
    r.triangles.assign(triangles.data(), triangles.data() + triangles.size());
    turbid::validate_turbid_scene_relations(r);
    return r;
}

// Gives a view for inspection, not a round trip: the contract revision, the vertex and triangle
// offsets and the geometry arrays are left out, so the result does not hold all that
// parse_turbid_scene_relations reads.
py::dict turbid_scene_relations_to_dict(const TurbidSceneRelations& r) {
    py::dict d;
    d["relation_revision"] = r.relation_revision;
    py::list owners, parts, overlaps;
    for (const turbid::TurbidSceneOwner& o : r.owners) {
        py::dict e;
        e["owner_id"] = o.owner_id;
        e["instance_id"] = o.instance_id;
        e["component_id"] = o.component_id;
        e["medium_id"] = o.medium_id;
        e["domain_key"] = o.domain_key;
        owners.append(e);
    }
    for (const turbid::TurbidScenePart& p : r.parts) {
        py::dict e;
        e["part_id"] = p.part_id;
        e["owner_id"] = p.owner_id;
        e["medium_id"] = p.medium_id;
        // Wrapping None in py::object gives both arms of the conditional one common type.
        e["alias_medium_id"] = p.alias_medium_id == turbid::kTurbidNone ? py::object(py::none()) : py::int_(p.alias_medium_id);
        e["domain_key"] = p.domain_key;
        e["backend_instance_id"] = p.backend_instance_id;
        e["shift"] = float_triple(p.shift);
        e["bounds_min"] = float_triple(p.bounds_min);
        e["bounds_max"] = float_triple(p.bounds_max);
        e["volume"] = p.volume;
        e["vertex_count"] = p.vertex_count;
        e["triangle_count"] = p.triangle_count;
        parts.append(e);
    }
    for (const turbid::TurbidSceneOverlap& o : r.overlaps) overlaps.append(py::make_tuple(o.first, o.second));
    d["owners"] = owners;
    d["parts"] = parts;
    d["overlaps"] = overlaps;
    return d;
}

// Rows keep the order of the snapshot. Counters sit in a nested dictionary here, whereas the field
// residency dictionary holds them at its top level.
py::dict turbid_domain_residency_to_dict(const turbid::TurbidDomainResidencySnapshot& s) {
    py::list domains;
    for (const turbid::TurbidDomainResidencyEntry& e : s.domains) {
        py::dict row;
        row["domain_id"] = e.domain_id;
        row["resident_revision"] = e.resident_revision;
        row["buffer_generation_id"] = e.buffer_generation_id;
        domains.append(row);
    }
    py::dict counters;
    counters["allocation_count"] = s.counters.allocation_count;
    counters["upload_count"] = s.counters.upload_count;
    counters["free_count"] = s.counters.free_count;
    counters["generation_count"] = s.counters.generation_count;
    counters["commit_count"] = s.counters.commit_count;
    py::dict d;
    d["domains"] = domains;
    d["counters"] = counters;
    return d;
}

py::dict test_turbid_domain_id_exhaustion() {
    // A private counter at the last id: the process-wide counters are not touched.
    std::atomic<uint64_t> counter{~uint64_t{0} - 1};
    // Only overflow_error counts as exhaustion; another exception type would leave the lambda and
    // reach Python.
    auto exhausted = [&] {
        try {
            turbid::draw_turbid_identifier(counter);
            return false;
        } catch (const std::overflow_error&) {
            return true;
        }
    };
    // The counter starts at 2^64 - 2, so this draw is the one expected to succeed. It stands
    // outside the lambda, and a refusal here would surface as an exception.
    const uint64_t last = turbid::draw_turbid_identifier(counter);
    const bool first = exhausted();
    // Repeating the attempt shows whether exhaustion persists or a refused draw lets the next one
    // through.
    const bool second = exhausted();
    py::dict d;
    d["last_id"] = last;
    d["first_exhausted"] = first;
    d["second_exhausted"] = second;
    // True if the counter has left 2^64 - 1 after the refused draws, for example by wrapping to 0,
    // from where ids would be handed out again.
    d["reused"] = counter.load() != ~uint64_t{0};
    return d;
}

int64_t preflight_turbid_sampling(const py::dict& config) {
    // Called for its checks alone; the parsed settings are dropped.
    parse_turbid_sampling_settings(config);
    return turbid::kTurbidMaxSampleBudget;
}

void register_turbid_domain_api(py::module_& m) {
    // The same constant that the preflight functions return, readable from Python without a
    // config.
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = py::int_(turbid::kTurbidMaxSampleBudget);
    m.def("_test_turbid_domain_id_exhaustion", &test_turbid_domain_id_exhaustion);
    register_turbid_domain_embree(m);
    register_turbid_domain_optix(m);
    register_turbid_domain_vulkan(m);
}

}  // namespace vexa::py_api
