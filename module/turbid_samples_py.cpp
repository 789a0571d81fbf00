#include "module/turbid_samples_py.hpp"

#include <cstring>

namespace py = pybind11;

namespace vexa::py_api {

py::array_t<uint64_t> make_u64_array(const std::vector<int64_t>& shape, const std::vector<uint64_t>& values) {
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    py::array_t<uint64_t> a(dims);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(uint64_t));
    return a;
}

py::dict turbid_samples_to_dict(const turbid::TurbidSampleSet& set) {
    const py::ssize_t n = static_cast<py::ssize_t>(set.samples.size());
    py::array_t<uint64_t> sample_id(n), instance_id(n), component_id(n), medium_id(n);
    py::array_t<float> position({n, py::ssize_t(3)}), normal({n, py::ssize_t(3)}), weight(n);
    py::array_t<uint64_t> property_ids({n, py::ssize_t(4)});
    uint64_t* sid = sample_id.mutable_data();
    uint64_t* iid = instance_id.mutable_data();
    uint64_t* cid = component_id.mutable_data();
    uint64_t* mid = medium_id.mutable_data();
    float* pos = position.mutable_data();
    float* nrm = normal.mutable_data();
    float* w = weight.mutable_data();
    uint64_t* pid = property_ids.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const turbid::TurbidLeafAreaSample& s = set.samples[static_cast<size_t>(i)];
        sid[i] = s.sample_id;
        for (int k = 0; k < 3; ++k) {
            pos[3 * i + k] = s.position[k];
            nrm[3 * i + k] = s.normal[k];
        }
        w[i] = s.weight;
        iid[i] = s.instance_id;
        cid[i] = s.component_id;
        mid[i] = s.medium_id;
        for (int k = 0; k < 4; ++k) pid[4 * i + k] = s.property_ids[k];
    }
    py::array_t<uint32_t> tested(static_cast<py::ssize_t>(set.candidates_tested.size()));
    if (!set.candidates_tested.empty())
        std::memcpy(tested.mutable_data(), set.candidates_tested.data(), set.candidates_tested.size() * sizeof(uint32_t));

    py::dict d;
    d["semantics"] = "scientific_leaf_area_integration_point";
    d["domain_revision"] = set.domain_revision;
    d["geometry_revision"] = set.geometry_revision;
    d["sampling_revision"] = set.sampling_revision;
    d["sample_id"] = sample_id;
    d["position"] = position;
    d["normal"] = normal;
    d["weight"] = weight;
    d["instance_id"] = instance_id;
    d["component_id"] = component_id;
    d["medium_id"] = medium_id;
    d["property_ids"] = property_ids;
    d["owner_offsets"] = make_u64_array({static_cast<int64_t>(set.owner_offsets.size())}, set.owner_offsets);
    d["candidates_tested"] = tested;
    return d;
}

}  // namespace vexa::py_api
