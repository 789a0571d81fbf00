/*
 * Turns native run results into the Python dictionaries that callers receive, and reads two Python
 * arguments, the requested output names and the progress callable, into native values. Result
 * builders place their arrays first, copied by make_float32_array or handed over with their
 * vector, and finish with put_lane, which adds the execution record and reports stopped walks.
 * That last step raises if Python turns warnings into errors, and the half-built dictionary is
 * then dropped. Lengths are checked against shapes before values are copied or handed over.
 * Callers hold the interpreter lock; the progress callback takes it itself.
 */
#include "module/result_helpers.hpp"

#include "scene/ray_geometry.hpp"
#include "scene/turbid_optics.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vexa::py_api {

namespace {

// The lookup gives null for a code it does not know; throwing here keeps a null pointer from being
// converted to a Python string.
const char* checked_backend_name(uint8_t code) {
    const char* name = native_backend_name(code);
    if (!name) throw std::runtime_error("unknown native backend identity");
    return name;
}

}  // namespace

// Both names are resolved before the dictionary is made, so an unknown code raises RuntimeError
// and no partial record comes out.
py::dict make_lane_record(const LaneDescriptor& lane) {
    const char* backend = checked_backend_name(lane.backend);
    const char* workflow = native_workflow_name(lane.workflow);
    if (!workflow) throw std::runtime_error("unknown native workflow identity");
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = workflow;
    d["executor"] = lane.executor;
    d["native"] = lane.native;
    return d;
}

void report_stopped_walks(py::dict& result, const StoppedWalks& n) {
    if (n.total() == 0) return;
    // The warning comes before the key is written: if a filter turns it into an exception, the
    // result is left without "stopped_walks".
    warn_stopped_walks(n);
    result["stopped_walks"] = n.total();
}

void put_lane(py::dict& result, const LaneDescriptor& lane) {
    result["_execution"] = make_lane_record(lane);
    report_stopped_walks(result, lane.stopped_walks);
}

void warn_stopped_walks(const StoppedWalks& n) {
    if (n.total() == 0) return;
    const std::string text = std::to_string(n.total()) + " walks ended where they could not go on (" +
                             std::to_string(n.faces_at_point) + " at more than " + std::to_string(kMaxFacesAtPoint) +
                             " faces at one point, " + std::to_string(n.media_at_once) + " in more than " +
                             std::to_string(kMaxActiveMedia) + " media at once)";
    // A nonzero return means the warning became a Python exception that is already set;
    // error_already_set carries it through the C++ frames to the caller.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

py::dict wrap_payload(py::object payload, const LaneDescriptor& lane) {
    py::dict d;
    d["payload"] = std::move(payload);
    put_lane(d, lane);
    return d;
}

// Builds its own record because the workflow name is fixed here: lane.workflow is not read, so its
// code cannot cause an error as it would in make_lane_record.
py::dict wrap_turbid_sampling_debug(py::object payload, const LaneDescriptor& lane) {
    py::dict execution;
    execution["backend"] = checked_backend_name(lane.backend);
    execution["workflow"] = "_turbid_sampling_debug";
    execution["executor"] = lane.executor;
    execution["native"] = lane.native;
    py::dict d;
    d["payload"] = std::move(payload);
    d["_execution"] = execution;
    report_stopped_walks(d, lane.stopped_walks);
    return d;
}

namespace {

// `kind` goes straight before the quoted type name: outputs=5 ends in "got 'int'", while
// outputs=[5] ends in "got an element of type 'int'".
[[noreturn]] void refuse_outputs(const py::handle& what, const char* kind) {
    throw py::type_error(std::string("outputs must be an iterable of output names (str): \"radiance\", "
                                     "\"standard_error\", \"event_aov\", \"scattering_order\"; got ") +
                         kind + "'" + py::type::handle_of(what).attr("__name__").cast<std::string>() + "'");
}

}  // namespace

// Reads the names into flags, so order and repeats make no difference. An empty iterable is
// accepted and leaves the flags at their defaults.
OpticalOutputs parse_optical_outputs(const py::handle& outputs, int32_t max_output_order) {
    OpticalOutputs out;
    if (!py::isinstance<py::iterable>(outputs)) refuse_outputs(outputs, "");
    // A lone name is an iterable of its letters: name it, not its first letter.
    if (PyUnicode_Check(outputs.ptr()) || PyBytes_Check(outputs.ptr()) || PyByteArray_Check(outputs.ptr()))
        throw py::value_error("outputs must be an iterable of output names, got the single string " +
                              py::repr(outputs).cast<std::string>() + ": give (" +
                              py::repr(outputs).cast<std::string>() + ",)");
    for (py::handle item : outputs) {
        std::string name;
        if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr())) {
            if (PyByteArray_Check(item.ptr())) {
                // The bytearray's size is passed along, so a zero byte inside it stays part of the
                // name and the comparison below fails instead of matching a shortened name.
                name.assign(PyByteArray_AsString(item.ptr()), static_cast<size_t>(PyByteArray_Size(item.ptr())));
            } else {
                name = item.cast<std::string>();
            }
        } else {
            refuse_outputs(item, "an element of type ");
        }
        // Accepted without setting a flag: optical_backward_result_to_dict puts the radiance under
        // "payload" whatever was asked for.
        if (name == "radiance") {
        } else if (name == "standard_error") {
            out.standard_error = true;
        } else if (name == "event_aov") {
            out.event_aov = true;
        } else if (name == "scattering_order") {
            out.scattering_order = true;
        } else {
            throw py::value_error("unknown optical output name: " + name);
        }
    }
    // The order limit is checked only when the scattering orders are asked for; with ("radiance",)
    // a limit of -1 passes and is stored as given.
    if (out.scattering_order && max_output_order < 0) throw py::value_error("max_output_order must be non-negative");
    out.max_output_order = max_output_order;
    return out;
}

// Copies the values into a new array that owns its memory, so the vector may be freed afterwards.
// Values are taken in C order, last dimension fastest.
py::array_t<float> make_float32_array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d < 0 ? 0 : d);
    // Without this check the memcpy below could run past the array: shape {2, 3, 4} has room for
    // 24 floats, so 25 values raise length_error, which Python sees as ValueError.
    if (!values.empty() && values.size() != count) throw std::length_error("result values length mismatch");
    py::array_t<float> arr(dims);
    if (!values.empty()) std::memcpy(arr.mutable_data(), values.data(), values.size() * sizeof(float));
    return arr;
}

py::dict lidar_result_dict(LidarResult& r, int32_t num_pulses, int32_t num_wavelengths,
                           const LaneDescriptor& lane) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(num_pulses), static_cast<py::ssize_t>(r.n_bins),
                                         static_cast<py::ssize_t>(num_wavelengths)};
    size_t n = 1;
    for (py::ssize_t e : shape) n *= static_cast<size_t>(e < 0 ? 0 : e);
    // Checked before the move, so a mismatch throws while `r` still has its waveform.
    if (!r.waveform.empty() && r.waveform.size() != n) throw std::length_error("result values length mismatch");
    // Ownership passes in two steps: the unique_ptr frees the vector if making the capsule throws,
    // and release() follows only once the capsule exists. Releasing earlier could leak the vector,
    // and not releasing would free it twice.
    auto held = std::make_unique<std::vector<float>>(std::move(r.waveform));
    std::vector<float>* values = held.get();
    const py::capsule owner(values, [](void* v) { delete static_cast<std::vector<float>*>(v); });
    held.release();  // the capsule owns it now
    if (values->empty()) {
        // Filling a large block needs no Python call, so other threads may run meanwhile. No
        // Python code can reach the vector yet, as its capsule is still local.
        const py::gil_scoped_release release;
        values->assign(n, 0.0f);
    }
    // data() is read after the fill because assign may allocate new memory. Passing `owner` as the
    // base makes the array refer to the vector's memory instead of copying it.
    py::array_t<float> waveform(shape, values->data(), owner);
    py::dict d;
    d["waveform"] = waveform;
    // With no returns the shape is (0, 8), so callers can still index the columns.
    d["points"] = make_float32_array({r.n_returns, 8}, r.points);
    d["num_bins"] = r.n_bins;
    d["num_returns"] = r.n_returns;
    put_lane(d, lane);
    return d;
}

py::dict optical_backward_result_to_dict(const OpticalBackwardResult& r) {
    const std::vector<int64_t> shape{r.height, r.width, r.n_bands};
    py::dict d;
    d["payload"] = make_float32_array(shape, r.radiance);
    if (!r.standard_error.empty()) d["standard_error"] = make_float32_array(shape, r.standard_error);
    if (!r.event_aov.empty()) {
        // The cast on the first factor makes the whole product size_t, so a large image does not
        // overflow 32-bit arithmetic.
        const size_t n = static_cast<size_t>(r.height) * r.width * r.n_bands;
        if (r.event_aov.size() != kEventPlanes * n) throw std::length_error("event_aov length mismatch");
        // The order of the keys gives each plane its meaning, so it must follow the order in which
        // the planes are stored; a change to kEventPlanes needs a matching change here.
        static const char* const keys[kEventPlanes] = {"surface", "medium", "environment", "emission"};
        py::dict ev;
        for (int k = 0; k < kEventPlanes; ++k) {
            // The planes lie one after another, each a full image. For a 2 x 3 image with 4 bands
            // n is 24, so k = 1 ("medium") takes floats 24 to 47.
            std::vector<float> plane(r.event_aov.begin() + k * n, r.event_aov.begin() + (k + 1) * n);
            ev[keys[k]] = make_float32_array(shape, plane);
        }
        d["event_aov"] = ev;
    }
    // The order index is the leading dimension, so entry [k] of the array is one whole image.
    if (!r.scattering_order.empty())
        d["scattering_order"] = make_float32_array({r.n_orders, r.height, r.width, r.n_bands}, r.scattering_order);
    put_lane(d, r.lane);
    return d;
}

ProgressCallback make_progress_callback(const py::object& progress) {
    // None gives an empty callback, so no lock is taken for progress nobody listens to.
    if (progress.is_none()) return {};
    // Copies of the callback share one reference, dropped with the lock held: a run may copy or drop its copy
    // while the lock is released.
    std::shared_ptr<py::object> fn(new py::object(progress), [](py::object* p) {
        // Deleting the object drops a Python reference, which needs the lock, and the last copy
        // may go away on a thread that does not hold it.
        const py::gil_scoped_acquire gil;
        delete p;
    });
    return [fn](int64_t done, int64_t total, double elapsed_ms) {
        // The lock is held until the call's return value, which is ignored, has been released too.
        // A Python exception leaves as error_already_set into the code that reported the progress.
        const py::gil_scoped_acquire gil;
        (*fn)(done, total, elapsed_ms);
    };
}

// ---- forward photon results ----

namespace {

void put_array(py::dict& d, const char* key, const std::vector<int64_t>& shape, const std::vector<float>& values) {
    d[key] = make_float32_array(shape, values);
}

// The same array without a copy: it takes over the vector.
void hand_over(py::dict& d, const char* key, const std::vector<int64_t>& shape, std::vector<float>&& values) {
    size_t count = 1;
    for (int64_t n : shape) count *= static_cast<size_t>(n < 0 ? 0 : n);
    // Empty or mismatched vectors take the copying path, whose length check raises the same error
    // as for other arrays. Only a vector that fits its shape exactly is given away.
    if (values.empty() || values.size() != count) return put_array(d, key, shape, values);
    d[key] = to_numpy(std::move(values), std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

// Rounds down, and the later length check catches a remainder: 12 values in 4 bands give 3 rows,
// while 13 also give 3 rows, but 3 x 4 is not 13 and length_error follows. Zero bands give 0 rows,
// which a non-empty vector fails too.
int64_t rows_of(const std::vector<float>& v, int32_t bands) {
    return bands > 0 ? static_cast<int64_t>(v.size()) / bands : 0;
}

}  // namespace

py::dict forward_result_dict(OpticalForwardResult&& r, int32_t num_bands, bool per_leaf) {
    const std::vector<int64_t> grid_shape{r.nz, r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    py::dict d;
    hand_over(d, "grid", grid_shape, std::move(r.grid));
    // rows_of may read r.leaf beside std::move(r.leaf) in one call: hand_over takes a reference,
    // so the vector is emptied only inside it, after the arguments are evaluated.
    if (per_leaf && !r.leaf.empty()) hand_over(d, "leaf", {rows_of(r.leaf, num_bands), B}, std::move(r.leaf));
    if (!r.brf.empty()) hand_over(d, "brf", {rows_of(r.brf, num_bands), B}, std::move(r.brf));
    if (!r.albedo.empty()) hand_over(d, "albedo", {B}, std::move(r.albedo));
    if (!r.terrain.empty()) hand_over(d, "terrain", {B}, std::move(r.terrain));
    if (!r.escaped.empty()) hand_over(d, "escaped", {B}, std::move(r.escaped));
    if (!r.incident.empty()) hand_over(d, "incident", {B}, std::move(r.incident));
    if (!r.grid_direct.empty()) hand_over(d, "grid_direct", grid_shape, std::move(r.grid_direct));
    if (!r.grid_diffuse.empty()) hand_over(d, "grid_diffuse", grid_shape, std::move(r.grid_diffuse));
    put_lane(d, r.lane);
    return d;
}

// Copies where forward_result_dict hands over, so `r` stays intact. Dictionaries keep insertion
// order, so moving a line here changes the key order that callers see.
py::dict optix_forward_result_dict(const OpticalForwardResult& r, int32_t num_bands, bool per_leaf) {
    const std::vector<int64_t> grid_shape{r.nz, r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    py::dict d;
    put_array(d, "grid", grid_shape, r.grid);
    if (!r.grid_direct.empty()) put_array(d, "grid_direct", grid_shape, r.grid_direct);
    if (!r.grid_diffuse.empty()) put_array(d, "grid_diffuse", grid_shape, r.grid_diffuse);
    if (per_leaf && !r.leaf.empty()) put_array(d, "leaf", {rows_of(r.leaf, num_bands), B}, r.leaf);
    if (!r.brf.empty()) put_array(d, "brf", {rows_of(r.brf, num_bands), B}, r.brf);
    if (!r.albedo.empty()) put_array(d, "albedo", {B}, r.albedo);
    if (!r.terrain.empty()) put_array(d, "terrain", {B}, r.terrain);
    if (!r.escaped.empty()) put_array(d, "escaped", {B}, r.escaped);
    if (!r.incident.empty()) put_array(d, "incident", {B}, r.incident);
    put_lane(d, r.lane);
    return d;
}

py::dict flux_result_dict(const OpticalFluxResult& r, int32_t num_bands, bool decompose) {
    // Flux maps have no vertical dimension, and "grid" below shares this shape: with ny = 10, nx =
    // 20 and 3 bands, a filled map must hold exactly 600 values.
    const std::vector<int64_t> map_shape{r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    py::dict d;
    put_array(d, "downwelling", map_shape, r.downwelling);
    put_array(d, "upwelling", map_shape, r.upwelling);
    // The flag alone decides on these two keys, unlike the entries below, which appear when their
    // vectors are filled.
    if (decompose) {
        put_array(d, "downwelling_direct", map_shape, r.downwelling_direct);
        put_array(d, "downwelling_diffuse", map_shape, r.downwelling_diffuse);
    }
    if (!r.grid.empty()) put_array(d, "grid", map_shape, r.grid);
    if (!r.leaf.empty()) put_array(d, "leaf", {rows_of(r.leaf, num_bands), B}, r.leaf);
    // Shape {B} asks for exactly one value per band; any other non-zero length raises
    // length_error.
    if (!r.terrain.empty()) put_array(d, "terrain", {B}, r.terrain);
    if (!r.escaped.empty()) put_array(d, "escaped", {B}, r.escaped);
    if (!r.incident.empty()) put_array(d, "incident", {B}, r.incident);
    if (!r.grid_direct.empty()) put_array(d, "grid_direct", map_shape, r.grid_direct);
    if (!r.grid_diffuse.empty()) put_array(d, "grid_diffuse", map_shape, r.grid_diffuse);
    put_lane(d, r.lane);
    return d;
}

}  // namespace vexa::py_api
