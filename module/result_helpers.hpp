#pragma once
// Conversions from native result records to Python values, shared by every back end's bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "scene/transport_records.hpp"

namespace vexa::py_api {

// Hands a result vector over to a new array without copying: the array keeps the vector alive, so its
// pages (first touched by the runner's threads) are not written a second time.
template <class Vec>
pybind11::array_t<typename Vec::value_type> to_numpy(Vec&& v, std::vector<pybind11::ssize_t> shape) {
    using Owned = std::decay_t<Vec>;
    auto* owned = new Owned(std::move(v));
    pybind11::capsule keep(owned, [](void* p) { delete static_cast<Owned*>(p); });
    return pybind11::array_t<typename Owned::value_type>(shape, owned->data(), keep);
}

template <class Vec>
pybind11::array_t<typename Vec::value_type> to_numpy(Vec&& v) {
    const auto n = static_cast<pybind11::ssize_t>(v.size());
    return to_numpy(std::move(v), {n});
}

// The `_execution` record: exactly the lane's "backend", "workflow", "executor" and "native".
pybind11::dict make_lane_record(const LaneDescriptor& lane);
// Walks a run ended where they could not go on: any issue their RuntimeWarning, which gives the count by cause, and
// put the total under the result's top-level "stopped_walks"; with none the result keeps its usual keys.
// warn_stopped_walks only warns (results that are not dictionaries).
void report_stopped_walks(pybind11::dict& result, const StoppedWalks& n);
void warn_stopped_walks(const StoppedWalks& n);
// `result["_execution"]` from the lane, then its stopped walks reported.
void put_lane(pybind11::dict& result, const LaneDescriptor& lane);
pybind11::dict wrap_payload(pybind11::object payload, const LaneDescriptor& lane);
pybind11::dict wrap_turbid_sampling_debug(pybind11::object payload, const LaneDescriptor& lane);
OpticalOutputs parse_optical_outputs(const pybind11::handle& outputs, int32_t max_output_order);
pybind11::array_t<float> make_float32_array(const std::vector<int64_t>& shape, const std::vector<float>& values);
pybind11::dict optical_backward_result_to_dict(const OpticalBackwardResult& result);

// Forward-radiation and flux results as dictionaries: grids shaped by the result, per-band and per-element
// arrays by `num_bands`; entries a run left empty are left out ("leaf" also unless `per_leaf`).
// The forward result's arrays take over its vectors.
pybind11::dict forward_result_dict(OpticalForwardResult&& r, int32_t num_bands, bool per_leaf);
pybind11::dict flux_result_dict(const OpticalFluxResult& r, int32_t num_bands, bool decompose);
// The NVIDIA forward result, in that back end's key order.
pybind11::dict optix_forward_result_dict(const OpticalForwardResult& r, int32_t num_bands, bool per_leaf);

// A LiDAR result: "waveform" [num_pulses, num_bins, num_wavelengths] (zeros where the run filled none, as in direct
// mode), "points" [num_returns, 8], the counts and the lane. The waveform (tens of MB) is handed to its array, not
// copied under the interpreter lock; `r` is left without it.
pybind11::dict lidar_result_dict(LidarResult& r, int32_t num_pulses, int32_t num_wavelengths,
                                 const LaneDescriptor& lane);

// Wraps a Python callable (or None) as a ProgressCallback that takes the GIL to call it.
ProgressCallback make_progress_callback(const pybind11::object& progress);

}  // namespace vexa::py_api
