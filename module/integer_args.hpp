#pragma once
// Number arguments of every binding, one rule.
// Integers: a Python int (bool included) or an object with __index__ (a NumPy integer, a 0-d integer array); a float,
// a NumPy float, a 0-d float array, Fraction or Decimal is a TypeError, where pybind11's converting caster truncated
// them (np.float32(2.7) read as 2). A Python integer that the native type cannot hold (2**31 for an int32 count, -1
// for an unsigned one, 2**63 for an int64) is refused with OverflowError "<value> is outside the range of a 32-bit
// integer argument (-2147483648 to 2147483647)" (64-bit likewise), where pybind11 answered TypeError
// ("incompatible function arguments") as for an argument of the wrong type. A 64-bit unsigned id keeps pybind11's
// TypeError for a value out of its range.
// Floats: any real number (int, float, NumPy scalar, 0-d array, Fraction, Decimal); a complex number is a TypeError,
// where NumPy's complex scalars converted with their imaginary part dropped.
// Arrays: an array argument of floats takes arrays of real numbers only (bool, integer, floating dtypes); text,
// complex and object arrays are a TypeError, where NumPy's cast read '0.3' as 0.3 and dropped imaginary parts. An
// int32 array argument takes integer arrays whose values fit int32 and float arrays of whole numbers in that range;
// other values are a ValueError naming the element ("int32 array element [1] is 4294967297: values must be integers
// from -2147483648 to 2147483647"), where the cast wrapped 2**32 + 1 to 1 and cut 0.9 to 0.
// The build includes this header first in every source of the module (the specializations must be seen before any
// use of the casters they replace).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vexa::py_api {

template <class T, bool RefuseRangeAsOverflow = true>
class checked_integer_caster {
public:
    bool load(pybind11::handle src, bool /*convert*/) {
        if (!src || PyFloat_Check(src.ptr()) || !(PyLong_Check(src.ptr()) || PyIndex_Check(src.ptr()))) return false;
        pybind11::object as_int = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(src.ptr()));
        if (!as_int) {  // a 0-d float array has the slot and refuses
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        bool in_range = true;
        if constexpr (std::numeric_limits<T>::is_signed) {
            const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            in_range = overflow == 0 && v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
                       v <= static_cast<long long>(std::numeric_limits<T>::max());
            if (in_range) value = static_cast<T>(v);
        } else {
            const long long sign = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (overflow < 0 || (overflow == 0 && sign < 0)) {
                in_range = false;
            } else {
                const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    in_range = false;
                } else {
                    in_range = v <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
                    if (in_range) value = static_cast<T>(v);
                }
            }
        }
        if (in_range) return true;
        if constexpr (RefuseRangeAsOverflow) refuse(as_int);
        return false;
    }
    static pybind11::handle cast(T src, pybind11::return_value_policy, pybind11::handle) {
        if constexpr (std::numeric_limits<T>::is_signed) return PyLong_FromLongLong(static_cast<long long>(src));
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }
    PYBIND11_TYPE_CASTER(T, pybind11::detail::io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

private:
    [[noreturn]] static void refuse(const pybind11::object& as_int) {
        std::string v = pybind11::str(as_int).cast<std::string>();
        if (v.size() > 40) v = v.substr(0, 40) + "...";
        const bool wide = sizeof(T) > 4;
        std::string range;
        if (std::numeric_limits<T>::is_signed)
            range = wide ? "64-bit integer argument (-9223372036854775808 to 9223372036854775807)"
                         : "32-bit integer argument (-2147483648 to 2147483647)";
        else
            range = wide ? "64-bit unsigned integer argument (0 to 18446744073709551615)"
                         : "32-bit unsigned integer argument (0 to 4294967295)";
        throw std::overflow_error(v + " is outside the range of a " + range);
    }
};

inline bool is_complex_number(pybind11::handle src) {
    if (PyComplex_Check(src.ptr())) return true;
    if (PyFloat_Check(src.ptr()) || PyLong_Check(src.ptr())) return false;
    // NumPy's complex64 and 0-d complex arrays are no Python complex; their dtype says so.
    if (!PyObject_HasAttrString(src.ptr(), "dtype")) return false;
    pybind11::object dt = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttrString(src.ptr(), "dtype"));
    if (!dt) {
        PyErr_Clear();
        return false;
    }
    pybind11::object kind = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttrString(dt.ptr(), "kind"));
    if (!kind) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0;
}

// The dtype kind of what NumPy makes of `src` without casting ('f', 'U', 'c', 'O', ...), 0 when it makes no array.
inline char array_kind(pybind11::handle src) {
    pybind11::array a = pybind11::array::ensure(src);
    if (!a) {
        PyErr_Clear();
        return 0;
    }
    return a.dtype().kind();
}

// Values an int32 array would take by a cast, checked first: integer values outside int32 and floats that are no
// whole number in its range are a ValueError "<name>[<i>] is <v>: <what> must be integers from -2147483648 to
// 2147483647" ("int32 array element [<i>] ..." without a name).
inline void check_int32_array_values(const pybind11::array& a, const char* name = nullptr,
                                     const char* what = "values") {
    namespace py = pybind11;
    auto refuse = [&](py::ssize_t i, const std::string& v) {
        throw py::value_error((name ? std::string(name) : std::string("int32 array element ")) + "[" +
                              std::to_string(i) + "] is " + v + ": " + what +
                              " must be integers from -2147483648 to 2147483647");
    };
    const char kind = a.dtype().kind();
    if (kind == 'f') {
        // Floats holding whole numbers (np.zeros(1)) arrive as those integers; anything else would be cut.
        const auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        for (py::ssize_t i = 0; i < d.size(); ++i) {
            const double v = d.data()[i];
            if (!(v == std::floor(v) && v >= -2147483648.0 && v <= 2147483647.0))
                refuse(i, py::str(py::float_(v)).cast<std::string>());
        }
    } else if (kind == 'u' && a.itemsize() >= 4) {
        const auto u = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        for (py::ssize_t i = 0; i < u.size(); ++i)
            if (u.data()[i] > 2147483647ull) refuse(i, std::to_string(u.data()[i]));
    } else if (kind == 'i' && a.itemsize() > 4) {
        const auto w = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        for (py::ssize_t i = 0; i < w.size(); ++i)
            if (w.data()[i] < -2147483648LL || w.data()[i] > 2147483647LL) refuse(i, std::to_string(w.data()[i]));
    }
}

// The label an array argument's refusals carry ("set_sensor cam_xform"), as a type: `"set_sensor cam_xform"_arg`.
template <char... Cs>
struct ArgLabel {
    static constexpr char text[sizeof...(Cs) + 1] = {Cs..., '\0'};
};
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-string-literal-operator-template"
#endif
template <class C, C... Cs>
constexpr ArgLabel<Cs...> operator""_arg() {
    return {};
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// An array argument that names itself when it refuses a value: None, text, complex, object or bool (for integers)
// arrays are a TypeError "<label> must be an array of real numbers, got None" / "<label> must hold real numbers, got
// an array of complex128", an int32 value out of range or no whole number a ValueError "<label>[<i>] is 0.9: values
// must be integers from -2147483648 to 2147483647". Plain array arguments refuse these too, but with pybind11's
// "incompatible function arguments", which names none.
template <class Label, class Array>
struct Named : Array {
    Named() = default;
    explicit Named(Array a) : Array(std::move(a)) {}
};

template <class Array>
Array named_array(pybind11::handle src, const char* label) {
    namespace py = pybind11;
    using T = typename Array::value_type;
    const std::string who(label);
    if (src.is_none()) throw py::type_error(who + " must be an array of real numbers, got None");
    if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
        throw py::type_error(who + " must be an array of real numbers, got " +
                             py::str(py::type::handle_of(src).attr("__name__")).cast<std::string>());
    py::array given = py::array::ensure(src);
    if (!given) {
        PyErr_Clear();
        throw py::type_error(who + " must be an array of real numbers, got " +
                             py::str(py::type::handle_of(src).attr("__name__")).cast<std::string>());
    }
    const char kind = given.dtype().kind();
    const bool real = kind == 'i' || kind == 'u' || kind == 'f' || (std::is_floating_point_v<T> && kind == 'b');
    if (!real && given.size() > 0)
        throw py::type_error(who + (std::is_floating_point_v<T> ? " must hold real numbers" : " must hold integers") +
                             ", got an array of " + py::str(given.dtype()).cast<std::string>());
    if constexpr (!std::is_floating_point_v<T>) check_int32_array_values(given, label);
    Array out = Array::ensure(given);
    if (!out) {
        PyErr_Clear();
        throw py::type_error(who + " must be an array of real numbers");
    }
    return out;
}

}  // namespace vexa::py_api

// Named<"..."_arg-type, Array> as a parameter type.
#define VEXA_NAMED(Array, label) ::vexa::py_api::Named<decltype(label##_arg), Array>

namespace pybind11::detail {
template <class Label, class Array>
struct pyobject_caster<vexa::py_api::Named<Label, Array>> {
    using type = vexa::py_api::Named<Label, Array>;
    bool load(handle src, bool convert) {
        // Without conversions (the first pass over overloads) only an array that needs none is taken.
        if (!convert && !Array::check_(src)) return false;
        value = type(vexa::py_api::named_array<Array>(src, Label::text));
        return true;
    }
    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, make_caster<Array>::name);
};

template <>
class type_caster<int> : public vexa::py_api::checked_integer_caster<int> {};
template <>
class type_caster<unsigned int> : public vexa::py_api::checked_integer_caster<unsigned int> {};
template <>
class type_caster<long> : public vexa::py_api::checked_integer_caster<long> {};
template <>
class type_caster<long long> : public vexa::py_api::checked_integer_caster<long long> {};
template <>
class type_caster<unsigned long> : public vexa::py_api::checked_integer_caster<unsigned long, false> {};

template <class T>
class vexa_real_caster {
public:
    bool load(handle src, bool convert) {
        if (!src || vexa::py_api::is_complex_number(src)) return false;
        if (!convert && !PyFloat_Check(src.ptr()) && !PyLong_Check(src.ptr())) return false;
        double v = PyFloat_AsDouble(src.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<T>(v);
        return true;
    }
    static handle cast(T src, return_value_policy, handle) { return PyFloat_FromDouble(static_cast<double>(src)); }
    PYBIND11_TYPE_CASTER(T, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
};
template <>
class type_caster<float> : public vexa_real_caster<float> {};
template <>
class type_caster<double> : public vexa_real_caster<double> {};

// Arrays of numbers taken through NumPy's cast: the source's own dtype is checked first (see the header comment).
template <class T, int Flags>
struct vexa_checked_array_caster {
    using type = array_t<T, Flags>;
    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        array given = array::ensure(src);
        if (!given) {
            PyErr_Clear();
            return false;
        }
        const char kind = given.dtype().kind();
        if constexpr (std::is_floating_point_v<T>) {
            if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return false;
        } else {
            if (kind != 'i' && kind != 'u' && kind != 'f') return false;
            vexa::py_api::check_int32_array_values(given);
        }
        value = type::ensure(given);
        return static_cast<bool>(value);
    }
    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};
template <>
struct pyobject_caster<array_t<float, array::forcecast>> : vexa_checked_array_caster<float, array::forcecast> {};
template <>
struct pyobject_caster<array_t<float, array::c_style | array::forcecast>>
    : vexa_checked_array_caster<float, array::c_style | array::forcecast> {};
template <>
struct pyobject_caster<array_t<double, array::forcecast>> : vexa_checked_array_caster<double, array::forcecast> {};
template <>
struct pyobject_caster<array_t<double, array::c_style | array::forcecast>>
    : vexa_checked_array_caster<double, array::c_style | array::forcecast> {};
template <>
struct pyobject_caster<array_t<int32_t, array::forcecast>> : vexa_checked_array_caster<int32_t, array::forcecast> {};
template <>
struct pyobject_caster<array_t<int32_t, array::c_style | array::forcecast>>
    : vexa_checked_array_caster<int32_t, array::c_style | array::forcecast> {};
}  // namespace pybind11::detail
