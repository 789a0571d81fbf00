#pragma once
// A Turbid sample set as the sample dictionary of the sampling diagnostics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "turbid/turbid_sample_set.hpp"

namespace vexa::py_api {

pybind11::array_t<uint64_t> make_u64_array(const std::vector<int64_t>& shape, const std::vector<uint64_t>& values);
pybind11::dict turbid_samples_to_dict(const turbid::TurbidSampleSet& set);

}  // namespace vexa::py_api
