#pragma once
// Integer arguments of every binding, one rule: a Python integer that the native 32-bit type cannot hold (2**31, -1
// for an unsigned count, 2**63) is refused with OverflowError "<value> is outside the range of a 32-bit integer
// argument (-2147483648 to 2147483647)", where pybind11 answered TypeError ("incompatible function arguments") as for
// an argument of the wrong type. Anything that is no integer (a float, a string) is still a TypeError.
// The build includes this header first in every source of the module (the specializations must be seen before any
// use of the casters they replace).
#include <pybind11/pybind11.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace vexa::py_api {

template <class T>
class checked_integer_caster {
    using wide_caster = pybind11::detail::type_caster<long long>;

public:
    bool load(pybind11::handle src, bool convert) {
        if (!src) return false;
        wide_caster wide;
        if (!wide.load(src, convert)) {
            if (is_integer(src)) refuse(src);
            return false;
        }
        const long long v = static_cast<long long>(wide);
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max()))
            refuse(src);
        value = static_cast<T>(v);
        return true;
    }
    static pybind11::handle cast(T src, pybind11::return_value_policy policy, pybind11::handle parent) {
        return wide_caster::cast(static_cast<long long>(src), policy, parent);
    }
    PYBIND11_TYPE_CASTER(T, pybind11::detail::io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

private:
    // A Python int or an object with __index__ (a NumPy integer), never a float.
    static bool is_integer(pybind11::handle src) {
        return !PyFloat_Check(src.ptr()) && (PyLong_Check(src.ptr()) || PyIndex_Check(src.ptr()));
    }
    [[noreturn]] static void refuse(pybind11::handle src) {
        std::string v;
        {
            pybind11::object as_int = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(src.ptr()));
            if (!as_int) PyErr_Clear();
            v = pybind11::str(as_int ? as_int : pybind11::reinterpret_borrow<pybind11::object>(src)).cast<std::string>();
        }
        if (v.size() > 40) v = v.substr(0, 40) + "...";
        throw std::overflow_error(v + " is outside the range of a " +
                                  (std::numeric_limits<T>::is_signed ? std::string("32-bit integer argument (") +
                                                                           "-2147483648 to 2147483647)"
                                                                     : std::string("32-bit unsigned integer "
                                                                                   "argument (0 to 4294967295)")));
    }
};

}  // namespace vexa::py_api

namespace pybind11::detail {
template <>
class type_caster<int> : public vexa::py_api::checked_integer_caster<int> {};
template <>
class type_caster<unsigned int> : public vexa::py_api::checked_integer_caster<unsigned int> {};
}  // namespace pybind11::detail
