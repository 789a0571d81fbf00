#pragma once
// The keys each request dictionary takes, one table per dictionary, and the reader that holds a request to its
// table: a key the table does not name is refused (unless the dictionary is open, as a token returned by one call
// and passed to the next is), a value of the wrong kind is a TypeError that names its key. The tables are what the
// readers read: a reader that asks for a key its table does not list is a fault of this module, caught at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

namespace vexa::py_api {

namespace py = pybind11;

enum class KeyKind { number, integer, flag, numbers, integers, flags, mapping, sequence, text };

struct RequestKey {
    const char* name;
    KeyKind kind;
    bool optional = false;  // may be absent (or is read only under another key's setting)
};

struct RequestForm {
    const char* label;  // how texts name the dictionary
    const RequestKey* keys;
    size_t count;
    bool open;  // keys beside the table are ignored
    const RequestKey* begin() const { return keys; }
    const RequestKey* end() const { return keys + count; }
};

namespace forms {
extern const RequestForm physiology, static_photosynthesis, dynamic_photosynthesis, energy_balance, sif_finalization,
    sif_assembly, turbid_radiation, turbid_radiation_owner, static_physiology, static_physiology_owner,
    turbid_energy_balance, turbid_energy_balance_owner, joint, joint_microclimate, turbid_description,
    turbid_component, turbid_config, turbid_batch_element, turbid_scene_relations, turbid_scene_owner,
    turbid_scene_part, turbid_state_token, turbid_field_channels;
}  // namespace forms

// A request dictionary read through its form.
class RequestReader {
public:
    RequestReader(const py::dict& request, const RequestForm& form);

    const py::dict& dict() const { return request_; }
    const RequestForm& form() const { return form_; }
    bool contains(const char* key) const;
    // The item under `key` (the dictionary's KeyError when absent).
    py::object item(const char* key) const;

    template <class T>
    T scalar(const char* key) const {
        return cast_item<T>(key);
    }

    // The value under `key` as a C-contiguous array of T, converted by NumPy where it is not one already; text,
    // complex and object values are refused, and so are fractions under a key of integers (ids, indices).
    template <class T>
    py::array_t<T, py::array::c_style | py::array::forcecast> array(const char* key) const {
        return py::array_t<T, py::array::c_style | py::array::forcecast>(numeric_array(key));
    }
    // The item under `key` once its elements are numbers of the key's kind.
    py::object numeric_array(const char* key) const;

    // The values under `key` as a std::vector<T> (a sequence of numbers), TypeError naming the key otherwise.
    template <class T>
    std::vector<T> values(const char* key) const {
        return cast_item<std::vector<T>>(key);
    }

    // The mapping under `key`, through the dictionary constructor where it is not a dict.
    py::dict mapping(const char* key) const;

    [[noreturn]] void throw_wrong_type(const char* key, const py::handle& value) const;
    // The conversion's own error (an integer out of range) with the key in front of its text.
    [[noreturn]] static void throw_named(const char* key, py::error_already_set& e);

private:
    // The item under `key` cast to T; every failure names the key (TypeError for a wrong type).
    template <class T>
    T cast_item(const char* key) const {
        const py::object value = item(key);
        try {
            return value.cast<T>();
        } catch (const py::cast_error&) {
            throw_wrong_type(key, value);
        } catch (py::error_already_set& e) {
            throw_named(key, e);
        } catch (const std::overflow_error& e) {
            throw std::overflow_error(std::string(key) + ": " + e.what());
        }
    }

    const RequestKey& declared(const char* key) const;

    const py::dict& request_;
    const RequestForm& form_;
};

// Whether `value` is an array of numbers (bool, integer, float) NumPy can convert without losing its meaning: text,
// complex, object and structured values are not, nor fractions where `integral`.
bool numeric_kind(const py::handle& value, bool integral);

// The test hook listing every form: {label: {"open": bool, "keys": [(name, kind, optional), ...]}}.
void register_request_forms(py::module_& m);

}  // namespace vexa::py_api
