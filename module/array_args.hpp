#pragma once
// Argument conversion helpers shared by the scene-manager bindings of every back end.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/vec3.hpp"
#include "scene/scene_description.hpp"

namespace vexa::py_api {

using StridedF32 = pybind11::array_t<float, pybind11::array::forcecast>;
using ContigF32 = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using StridedI32 = pybind11::array_t<int32_t, pybind11::array::forcecast>;
using ContigI32 = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

using ContigF64 = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// An array whose elements are real numbers (bool, integer or floating dtypes) as float32; strings, complex
// numbers, objects and dates are refused (TypeError "<call> <name> must hold real numbers, got an array of
// complex128"; "<name> ..." without a call), where a cast would have read '300' as 300, dropped an imaginary part or called float() on objects.
inline ContigF32 real_f32(const pybind11::object& values, const char* call, const char* name) {
    namespace py = pybind11;
    const py::array a = py::array::ensure(values);
    const std::string label = call && *call ? std::string(call) + " " + name : std::string(name);
    if (!a) throw py::type_error(label + " must be an array of real numbers");
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(label + " must hold real numbers, got an array of " +
                             (values.is_none() ? std::string("None") : py::str(a.dtype()).cast<std::string>()));
    return ContigF32::ensure(a);
}

// Coordinates (vertices, transforms) as the caller gave them. float32 (and narrower) arrays are read as float32.
// Other real numbers (float64 arrays, integer arrays, lists of Python floats) are read in double: the float32
// values are rounded from them once and the doubles kept (`exact`), which hold what float32 cannot far from the
// origin. Anything else goes through NumPy's cast to float32; what it cannot convert is refused (TypeError
// "<call> <name> must be an array of numbers").
struct GivenCoordinates {
    ContigF32 floats;
    ContigF64 exact;  // empty for float32 input
    bool has_exact = false;
    const double* exact_data() const { return has_exact ? exact.data() : nullptr; }
};


inline GivenCoordinates given_coordinates(const pybind11::object& values, const char* call, const char* name) {
    namespace py = pybind11;
    const py::array a = py::array::ensure(values);
    if (!a) throw py::type_error(std::string(call) + " " + name + " must be an array of numbers");
    const char kind = a.dtype().kind();
    GivenCoordinates g;
    if ((kind == 'f' && a.itemsize() > 4) || kind == 'i' || kind == 'u' || kind == 'b') {
        g.exact = ContigF64::ensure(a);
        if (!g.exact) throw py::type_error(std::string(call) + " " + name + " must be an array of numbers");
        g.has_exact = true;
        g.floats = ContigF32(std::vector<py::ssize_t>(g.exact.shape(), g.exact.shape() + g.exact.ndim()));
        float* f = g.floats.mutable_data();
        for (py::ssize_t i = 0; i < g.exact.size(); ++i) f[i] = rounded_float(g.exact.data()[i]);
        return g;
    }
    g.floats = real_f32(a, call, name);
    return g;
}

// Integer ids as int32: arrays (or lists) of an integer type whose values fit int32 arrive unchanged; other types
// are refused (TypeError "<name> must hold integer ids, got an array of float64"), as are values outside int32
// (ValueError "<name>[<i>] is 4294967295: ids must be integers from -2147483648 to 2147483647"), where a cast
// would have turned 0xFFFFFFFF into -1 and 0.9 into 0. An empty array of any type is no ids.
inline ContigI32 int32_ids(const pybind11::object& values, const char* name) {
    namespace py = pybind11;
    const py::array a = py::array::ensure(values);
    if (!a) throw py::type_error(std::string(name) + " must be an array of integer ids");
    const char kind = a.dtype().kind();
    if (a.size() > 0 && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(std::string(name) + " must hold integer ids, got an array of " +
                             py::str(a.dtype()).cast<std::string>());
    check_int32_array_values(a, name, "ids");
    return ContigI32(a);
}

// Vertex indices (or other int32 rows) of `call`'s argument `name`: integer arrays, or floats holding whole numbers,
// whose values fit int32 (check_int32_array_values' ValueError naming the element); bool, text and other arrays are a
// TypeError "<call> <name> must hold integers, got an array of bool". A cast took 2**32 + 1 as 1, 0.9 as 0 and
// True as 1.
inline StridedI32 int32_values(const pybind11::object& values, const char* call, const char* name) {
    namespace py = pybind11;
    const py::array a = py::array::ensure(values);
    const std::string label = std::string(call) + " " + name;
    if (!a) throw py::type_error(label + " must be an array of integers");
    const char kind = a.dtype().kind();
    if (a.size() > 0 && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(label + " must hold integers, got an array of " + py::str(a.dtype()).cast<std::string>());
    check_int32_array_values(a, label.c_str());
    return StridedI32::ensure(a);
}

// New one-dimensional array holding a copy of the values.
template <class T>
pybind11::array_t<T> array_1d(const std::vector<T>& v) {
    pybind11::array_t<T> a(static_cast<pybind11::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

inline void require_ndim(const pybind11::array& a, pybind11::ssize_t expected) {
    if (a.ndim() != expected)
        throw pybind11::value_error("array has incorrect number of dimensions: " + std::to_string(a.ndim()) +
                                    "; expected " + std::to_string(expected));
}

// "(3, 32)", "(5,)": an array's shape as Python prints it.
inline std::string shape_text(const pybind11::array& a) {
    std::string t = "(";
    for (pybind11::ssize_t i = 0; i < a.ndim(); ++i) t += (i ? ", " : "") + std::to_string(a.shape(i));
    return t + (a.ndim() == 1 ? ",)" : ")");
}

// A new array holding the values: no other Python object can write into it while a run reads it with the
// interpreter lock released (a conversion returns the caller's own array when that already fits).
template <class T, int Flags>
pybind11::array_t<T, Flags> own_copy(const pybind11::array_t<T, Flags>& a) {
    return pybind11::array_t<T, Flags>(std::vector<pybind11::ssize_t>(a.shape(), a.shape() + a.ndim()), a.data());
}

// Elements of any contiguous array in C order.
template <class T>
std::vector<T> flat_values(const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// Rows of an (N, 3) array read through its strides.
template <class Out, class T>
std::vector<Out> rows_of_three(const pybind11::array_t<T, pybind11::array::forcecast>& a) {
    auto r = a.template unchecked<2>();
    std::vector<Out> out(static_cast<size_t>(r.shape(0)));
    for (pybind11::ssize_t i = 0; i < r.shape(0); ++i) out[static_cast<size_t>(i)] = Out{r(i, 0), r(i, 1), r(i, 2)};
    return out;
}

// First three elements of a one-dimensional strided array (the direction of a sun, say).
inline Vec3f vec3_from_1d(const StridedF32& a, const char* name) {
    require_ndim(a, 1);
    if (a.shape(0) < 3) throw pybind11::value_error(std::string(name) + " must have at least three elements");
    auto r = a.unchecked<1>();
    return Vec3f{r(0), r(1), r(2)};
}

// Element `i` of the list argument `name` of `call` as a float32, or RuntimeError naming the element, its value and
// its type: "<call> <name>[<i>] is 'x' (str): <name> must be numbers that a float32 holds" (10**400 and None alike).
inline float list_float(const pybind11::handle& h, const char* call, const char* name, size_t i) {
    try {
        return h.cast<float>();
    } catch (const pybind11::cast_error&) {
    }
    std::string value = pybind11::repr(h).cast<std::string>();
    if (value.size() > 40) value = value.substr(0, 40) + "...";
    throw std::runtime_error(std::string(call) + " " + name + "[" + std::to_string(i) + "] is " + value + " (" +
                             pybind11::type::handle_of(h).attr("__name__").cast<std::string>() + "): " + name +
                             " must be numbers that a float32 holds");
}

// A sequence of numbers as floats: a NumPy array (or array-like) of real numbers, one-dimensional (real_f32), or
// any other sequence but text (list, tuple, range, array.array), each element by list_float, which names it.
// Anything else is refused: TypeError "<call> <name> must be a sequence of numbers (a list, a tuple or a
// one-dimensional array), got <type>"; arrays of other ranks ValueError "<call> <name> must be a one-dimensional
// array of numbers, got shape <shape>". At most `limit` values are read.
inline std::vector<float> number_sequence(const pybind11::object& values, const char* call, const char* name,
                                          size_t limit = static_cast<size_t>(-1)) {
    namespace py = pybind11;
    if (py::isinstance<py::array>(values) || py::hasattr(values, "__array__")) {
        const ContigF32 a = real_f32(values, call, name);
        if (a.ndim() != 1)
            throw py::value_error(std::string(call) + " " + name +
                                  " must be a one-dimensional array of numbers, got shape " + shape_text(a));
        return std::vector<float>(a.data(), a.data() + std::min<size_t>(limit, static_cast<size_t>(a.size())));
    }
    if (py::isinstance<py::str>(values) || py::isinstance<py::bytes>(values) || !PySequence_Check(values.ptr()))
        throw py::type_error(std::string(call) + " " + name +
                             " must be a sequence of numbers (a list, a tuple or a one-dimensional array), got " +
                             py::type::handle_of(values).attr("__name__").cast<std::string>());
    const py::sequence seq = values.cast<py::sequence>();
    std::vector<float> out;
    // The length is read again after each element: a conversion may change a list.
    for (size_t i = 0; i < limit && i < seq.size(); ++i) out.push_back(list_float(seq[i], call, name, i));
    return out;
}

// The sun or sky of a multiband energy-balance run, one rule on every back end: None or an empty array is absent
// (no sun; the scene's own sky), anything else one value per band in a one-dimensional array (std::invalid_argument
// "<name> must be 1D with length n_bands"). The caller checks n_bands first.
inline std::vector<float> multiband_band_values(const pybind11::object& values, int32_t n_bands, const char* name) {
    if (values.is_none()) return {};
    const ContigF32 a = real_f32(values, nullptr, name);
    if (a.size() == 0 && a.ndim() >= 1) return {};
    if (a.ndim() != 1 || a.size() != n_bands)
        throw std::invalid_argument(std::string(name) + " must be 1D with length n_bands");
    return std::vector<float>(a.data(), a.data() + a.size());
}

}  // namespace vexa::py_api
