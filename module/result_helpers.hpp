#pragma once
// Conversions from native result records to Python values, shared by every back end's bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa::py_api {

pybind11::dict make_lane_record(const LaneDescriptor& lane);
pybind11::dict wrap_payload(pybind11::object payload, const LaneDescriptor& lane);
pybind11::dict wrap_turbid_sampling_debug(pybind11::object payload, const LaneDescriptor& lane);
OpticalOutputs parse_optical_outputs(const pybind11::handle& outputs, int32_t max_output_order);
pybind11::array_t<float> make_float32_array(const std::vector<int64_t>& shape, const std::vector<float>& values);
pybind11::dict optical_backward_result_to_dict(const OpticalBackwardResult& result);

// Wraps a Python callable (or None) as a ProgressCallback that takes the GIL to call it.
ProgressCallback make_progress_callback(const pybind11::object& progress);

}  // namespace vexa::py_api
