#pragma once
// Turbid domain descriptions and sampling settings read from Python dictionaries. The record keeps the NumPy
// arrays it read alive, and its view points into them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/request_forms.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_description.hpp"

namespace vexa::py_api {

using ContigU32 = pybind11::array_t<uint32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using ContigU64 = pybind11::array_t<uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

struct TurbidDomainDescription {
    std::vector<turbid::TurbidDomainComponent> components;
    std::vector<uint64_t> overlap_offsets;
    std::vector<uint64_t> overlap_medium_ids;
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast> vertices;
    ContigU32 triangles;
    ContigU64 component_vertex_offsets;
    ContigU64 component_triangle_offsets;
    ContigU64 component_part_offsets;
    ContigU64 part_vertex_offsets;
    ContigU64 part_triangle_offsets;
    turbid::TurbidDomainDescriptionView view;

    TurbidDomainDescription() = default;
    TurbidDomainDescription(const TurbidDomainDescription&) = delete;
    TurbidDomainDescription& operator=(const TurbidDomainDescription&) = delete;
    // Vectors keep their storage and arrays their buffers when moved, so the view stays valid.
    TurbidDomainDescription(TurbidDomainDescription&&) = default;
};

TurbidDomainDescription parse_turbid_domain_description(const pybind11::dict& request, const std::string& quality,
                                                        uint64_t seed, uint32_t sample_budget,
                                                        uint64_t candidate_limit);
turbid::TurbidSamplingSettings parse_turbid_sampling_settings(const pybind11::dict& settings);

// Field readers: each leaves `out` (or returns the default) when the key is absent.
void read_object_to_world(const pybind11::dict& component, float out[12]);
void read_float_vector_field(const pybind11::dict& d, const char* key, float out[3]);
// The three numbers under `key` of a request read through its key table, when present.
void read_float_vector_field(const RequestReader& d, const char* key, float out[3]);
uint8_t read_sidedness(const pybind11::dict& component, uint8_t fallback);
int8_t read_closed_orientation(const pybind11::dict& component, int8_t fallback);
uint32_t read_contract_revision(const pybind11::dict& description);
uint64_t read_u64_field(const pybind11::dict& d, const char* key, uint64_t fallback);

}  // namespace vexa::py_api
