/*
 * Turns Python request dictionaries into the plain input records of the physiology,
 * photosynthesis, energy-balance and SIF routines, and their results back into NumPy arrays. A
 * request is read through a RequestReader under the interpreter lock, its array shapes are
 * checked, and non-owning views of the arrays are stored in the record. run_process then calls the
 * back end with the lock released, after which the result vectors are moved into the payload.
 * Because the record owns no array memory, the arrays and vectors behind it must stay alive and
 * unresized in the calling function until the run has ended.
 */
#pragma once
// Dictionary layer of the process chain: reads a request dict into the shared input record (validated where
// the back end's routine does not validate it first), runs the back end's routine and turns the result into
// {"payload", "_execution"}. One body per operation, instantiated per back end through a traits type that names
// the first argument and the native routines:
//
//   struct Backend {
//       using Target = ...;  // class of the first Python argument
//       static void solve_physiology(Target&, PhysiologySolveResult&, const PhysiologySolveInputs&);
//       static void photosynthesis_static(Target&, StaticPhotosynthesisResult&, const StaticPhotosynthesisInputs&);
//       static void photosynthesis_dynamic(Target&, DynamicPhotosynthesisResult&,
//                                          const DynamicPhotosynthesisInputs&);
//       static void energy_balance_process(Target&, EnergyBalanceProcessResult&, const EnergyBalanceProcessInputs&);
//       static void finalize_sif(Target&, SifFinalizationResult&, const SifFinalizationInputs&);
//       static void assemble_sif(Target&, SifAssemblyResult&, const SifAssemblyInputs&);
//   };
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "module/native_run.hpp"
#include "module/request_forms.hpp"
#include "module/result_helpers.hpp"
#include "physics/process_inputs.hpp"
#include "physics/process_results.hpp"

namespace vexa::py_api::process_chain {

namespace py = pybind11;

// Row-major, gap-free array of T. With forcecast, pybind11 converts other element types and copies
// strided or transposed input, so data() and size() together describe the whole array in index
// order.
template <class T>
using Contig = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Item access (KeyError when missing) and forced conversion of numbers (TypeError naming the key for text,
// complex or object values); always an array of its own, which the routine reads without the interpreter lock while
// other threads may change the caller's.
template <class T>
Contig<T> read_array(const RequestReader& request, const char* key) {
    // This may still be the caller's own object, when its type and layout already fit, so it
    // cannot be returned as the private copy.
    const Contig<T> given = request.array<T>(key);
    // Building an array from a shape and a pointer without a base object makes pybind11 allocate
    // new memory and copy the values. Passing a base here would turn the result back into an alias
    // of the caller's memory.
    return Contig<T>(std::vector<py::ssize_t>(given.shape(), given.shape() + given.ndim()), given.data());
}

// The caller's own array where it already fits, for per-element inputs that enter only arithmetic: a value another
// thread writes meanwhile can change that element's answer but never which memory the routine touches, as with
// NumPy's own loops, which read their operands with the lock released. Copying them cost a physiology call as much
// as its solve; ids, counts and every small table are still read_array's copies.
template <class T>
Contig<T> read_values(const RequestReader& request, const char* key) {
    // The returned handle holds a reference, so borrowed memory stays allocated even if the caller
    // removes the key from the dictionary during the run. A float32 row-major array is borrowed,
    // whereas a float64 one arrives as a converted array of its own.
    return request.array<T>(key);
}

// The objects a routine on `target` holds while it runs (its scene manager or simulator).
template <class Target>
HeldObjectList process_objects(const Target& target) {
    // The list holds the address of the target and nothing else. A routine that came to use a
    // second shared object would need that object listed too.
    return {&target};
}

// The back end's routine on copies of its inputs, without the interpreter lock.
template <class Target, class F>
void run_process(Target& target, F&& f) {
    // The callable runs without the lock, so it may touch C++ memory but must not create, change
    // or release Python objects. The callers' lambdas capture target, result and inputs by
    // reference and build the payload after this returns.
    without_gil(process_objects(target), f);
}

// read_array, then a rank check at once: "<key> must be rank one".
template <class T>
Contig<T> require_rank_one_array(const RequestReader& request, const char* key) {
    Contig<T> a = read_array<T>(request, key);
    // The rank has to be tested here because view_of keeps just the total size: an array of shape
    // [2, 3] would otherwise pass as six elements.
    if (a.ndim() != 1) throw py::value_error(std::string(key) + " must be rank one");
    return a;
}

// The view drops the shape and keeps a pointer with the element count. Positions of shape [4, 3]
// become 12 values, with component j of sample i at i * 3 + j, so the record must carry the
// dimensions separately. The view does not own the memory: the array passed in must be a named
// object that outlives the run, not a temporary.
template <class T>
ArrayView<T> view_of(const Contig<T>& a) {
    return ArrayView<T>{a.data(), static_cast<uint64_t>(a.size())};
}

template <class T>
T read_scalar(const RequestReader& request, const char* key) {
    return request.scalar<T>(key);
}

// The outer radiation-closure controls shared by the dynamic photosynthesis and energy-balance requests.
template <class Inputs>
void read_closure_controls(const RequestReader& request, Inputs& in) {
    // Inputs is matched by field names alone, so a record used here needs these four fields. No
    // range is tested at this point; both callers hand the filled record to their validate
    // function afterwards.
    in.n_samples = read_scalar<int32_t>(request, "n_samples");
    in.max_iterations = read_scalar<int32_t>(request, "max_iterations");
    in.convergence_tolerance = read_scalar<float>(request, "convergence_tolerance");
    in.damping = read_scalar<float>(request, "damping");
}

// Solves leaf physiology for elements with a two-dimensional apar array and one value per element
// for the other inputs. The dynamic_energy_balance flag decides both which keys the request must
// hold and which keys the payload gets. The arrays are borrowed where possible, so the input views
// may point straight into the caller's memory.
template <class Backend>
py::dict solve_physiology(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::physiology);
    // The position in this list is the link to the record: entry k is stored through
    // element_views[k] below. Both lists must change together, because the targets share one type
    // and a swapped pair would compile and feed, say, jmax25 values into vcmax25.
    static const char* const kElementKeys[] = {"co2",     "relative_humidity", "vpd",  "pressure",
                                               "wind",    "vcmax25",           "jmax25", "rd25",
                                               "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    // These keys are read just when the dynamic energy balance is on, so a request without it may
    // omit them. The order must match energy_views below.
    static const char* const kEnergyKeys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                              "vapor_pressure",     "emissivity",        "sidedness",
                                              "leaf_width",         "stomata_sides"};
    Contig<float> apar = read_values<float>(request, "apar");
    Contig<float> temperature = read_values<float>(request, "temperature");
    // The vector keeps the array handles alive for the run; the views stored in the record point
    // into the arrays these handles refer to.
    std::vector<Contig<float>> element;
    for (const char* key : kElementKeys) element.push_back(read_values<float>(request, key));
    // The rank is tested before shape(0) and shape(1) are used, since pybind11 raises an index
    // error for an axis that does not exist. The first axis of apar then sets the element count
    // that temperature has to match.
    if (apar.ndim() != 2) throw py::value_error("apar must have shape [element, band]");
    if (temperature.ndim() != 1 || temperature.shape(0) != apar.shape(0))
        throw py::value_error("temperature must have shape [element] matching apar");

    PhysiologySolveInputs in;
    in.n_elements = static_cast<int32_t>(apar.shape(0));
    in.n_bands = static_cast<int32_t>(apar.shape(1));
    in.apar = view_of(apar);
    in.temperature = view_of(temperature);
    FloatView* element_views[] = {&in.co2,     &in.relative_humidity, &in.vpd,  &in.pressure,
                                  &in.wind,    &in.vcmax25,           &in.jmax25, &in.rd25,
                                  &in.ball_berry_slope, &in.ball_berry_intercept, &in.quantum_yield};
    // Only the rank is looked at here. The lengths are not compared with n_elements in this
    // function and are left to the back end's own validation.
    for (size_t k = 0; k < element.size(); ++k) {
        if (element[k].ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
        *element_views[k] = view_of(element[k]);
    }
    in.max_iterations = read_scalar<int32_t>(request, "max_iterations");
    in.tolerance = read_scalar<float>(request, "tolerance");
    bool dynamic = false;
    // A missing flag means false, unlike the other scalars here, which are read without a presence
    // test.
    if (request.contains("dynamic_energy_balance")) dynamic = read_scalar<bool>(request, "dynamic_energy_balance");
    in.dynamic_energy_balance = dynamic;
    // Declared outside the branch so that the arrays read inside it still exist when the routine
    // runs. If it stays empty, the matching views in the record keep their defaults.
    std::vector<Contig<float>> energy;
    if (dynamic) {
        for (const char* key : kEnergyKeys) energy.push_back(read_values<float>(request, key));
        FloatView* energy_views[] = {&in.absorbed_shortwave, &in.absorbed_longwave, &in.air_temperature,
                                     &in.vapor_pressure,     &in.emissivity,        &in.sidedness,
                                     &in.leaf_width,         &in.stomata_sides};
        // Pairs energy[k] with energy_views[k], as above; index 6, for example, carries leaf_width
        // in both lists.
        for (size_t k = 0; k < energy.size(); ++k) {
            if (energy[k].ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
            *energy_views[k] = view_of(energy[k]);
        }
    }
    // The back end's routine validates the inputs before anything else (a second pass here cost the whole
    // call a tenth of its time).

    PhysiologySolveResult result;
    // The result is an ordinary local that the routine fills without the lock; it becomes Python
    // objects from the next line on, when the lock is held again.
    run_process(target, [&] { Backend::solve_physiology(target, result, in); });
    py::dict payload;
    // The vectors are given up by move, so none of them may be read again after its line. The lane
    // is not moved and can still be read at the end.
    payload["an"] = to_numpy(std::move(result.an));
    payload["gs"] = to_numpy(std::move(result.gs));
    payload["ci"] = to_numpy(std::move(result.ci));
    payload["phi_f"] = to_numpy(std::move(result.phi_f));
    payload["converged"] = to_numpy(std::move(result.converged));
    // Without the dynamic balance these four keys are absent from the payload rather than present
    // and empty, so Python code has to test the flag or the key.
    if (dynamic) {
        payload["temperature"] = to_numpy(std::move(result.temperature));
        payload["net_radiation"] = to_numpy(std::move(result.net_radiation));
        payload["sensible_heat"] = to_numpy(std::move(result.sensible_heat));
        payload["latent_heat"] = to_numpy(std::move(result.latent_heat));
    }
    return wrap_payload(std::move(payload), result.lane);
}

// Runs static photosynthesis from absorbed spectra, with per-element inputs borrowed and tables
// copied. A table entry is picked through material_ids, so leaf parameters such as vcmax25 are
// given per material here, not per element as in solve_physiology.
template <class Backend>
py::dict execute_photosynthesis_process_static(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::static_photosynthesis);
    Contig<float> top = read_values<float>(request, "absorbed_top");
    Contig<float> bottom = read_values<float>(request, "absorbed_bottom");
    Contig<float> direct = read_values<float>(request, "absorbed_direct");
    Contig<float> wavelengths = read_array<float>(request, "wavelengths");
    Contig<float> sunlit_fraction = read_values<float>(request, "sunlit_fraction");
    // Ids select which memory is read, so they must be a private copy. With a borrowed array
    // another thread could replace an id after the routine had validated it, and the lookup would
    // then leave the tables.
    Contig<int32_t> material_ids = read_array<int32_t>(request, "material_ids");
    Contig<uint8_t> material_active = read_array<uint8_t>(request, "material_active");
    Contig<uint8_t> material_fluorescent = read_array<uint8_t>(request, "material_fluorescent");
    Contig<float> temperature_sunlit = read_values<float>(request, "temperature_sunlit");
    Contig<float> temperature_shaded = read_values<float>(request, "temperature_shaded");
    Contig<float> vcmax25 = read_array<float>(request, "vcmax25");
    Contig<float> jmax25 = read_array<float>(request, "jmax25");
    Contig<float> rd25 = read_array<float>(request, "rd25");
    Contig<float> slope = read_array<float>(request, "ball_berry_slope");
    Contig<float> intercept = read_array<float>(request, "ball_berry_intercept");
    Contig<float> quantum_yield = read_array<float>(request, "quantum_yield");
    // The rank tests come first and && stops at the first failure, so shape(1) is not requested
    // from an array of lower rank. Two spectra of shape [10, 200] with a third of [10, 100] fail
    // the last comparison.
    const bool shapes_ok = top.ndim() == 2 && bottom.ndim() == 2 && direct.ndim() == 2 &&
                           bottom.shape(0) == top.shape(0) && bottom.shape(1) == top.shape(1) &&
                           direct.shape(0) == top.shape(0) && direct.shape(1) == top.shape(1);
    if (!shapes_ok) throw py::value_error("absorbed spectra must share shape [element, band]");

    StaticPhotosynthesisInputs in;
    in.n_elements = static_cast<int32_t>(top.shape(0));
    in.n_bands = static_cast<int32_t>(top.shape(1));
    // The length of material_active defines the material count. The other material tables are not
    // compared with it here; that is left to the routine's validation.
    in.n_materials = static_cast<int32_t>(material_active.size());
    in.absorbed_top = view_of(top);
    in.absorbed_bottom = view_of(bottom);
    in.absorbed_direct = view_of(direct);
    in.wavelengths = view_of(wavelengths);
    in.sunlit_fraction = view_of(sunlit_fraction);
    in.material_ids = view_of(material_ids);
    in.material_active = view_of(material_active);
    in.material_fluorescent = view_of(material_fluorescent);
    // The sunlit temperature goes into the field without a suffix, and the shaded one into its own
    // field. Exchanging the two would compile, as both are float views.
    in.element_temperature = view_of(temperature_sunlit);
    in.element_temperature_shaded = view_of(temperature_shaded);
    in.vcmax25 = view_of(vcmax25);
    in.jmax25 = view_of(jmax25);
    in.rd25 = view_of(rd25);
    in.ball_berry_slope = view_of(slope);
    in.ball_berry_intercept = view_of(intercept);
    in.quantum_yield = view_of(quantum_yield);
    in.co2 = read_scalar<float>(request, "co2");
    in.relative_humidity = read_scalar<float>(request, "relative_humidity");
    in.max_iterations = read_scalar<int32_t>(request, "max_iterations");
    in.tolerance = read_scalar<float>(request, "tolerance");
    // The back end's routine validates the inputs before anything else.

    StaticPhotosynthesisResult r;
    run_process(target, [&] { Backend::photosynthesis_static(target, r, in); });
    const py::ssize_t n = in.n_elements;
    // Takes the vector by reference and moves from it, so out may be called once per field. The
    // explicit shape {n} makes each of these outputs one-dimensional with one value per element.
    const auto out = [n](auto& v) { return to_numpy(std::move(v), {n}); };
    py::dict payload;
    payload["temperature"] = out(r.temperature);
    payload["an"] = out(r.an);
    payload["gs"] = out(r.gs);
    payload["phi_f"] = out(r.phi_f);
    payload["apar"] = out(r.apar);
    payload["temperature_sunlit"] = out(r.temperature_sunlit);
    payload["temperature_shaded"] = out(r.temperature_shaded);
    payload["sunlit_fraction"] = out(r.sunlit_fraction);
    payload["apar_sunlit"] = out(r.apar_sunlit);
    payload["apar_shaded"] = out(r.apar_shaded);
    payload["an_sunlit"] = out(r.an_sunlit);
    payload["an_shaded"] = out(r.an_shaded);
    payload["active_mask"] = out(r.active_mask);
    payload["converged"] = out(r.converged);
    return wrap_payload(std::move(payload), r.lane);
}

// Computes the fluorescence yield per element and the absorbed spectra reduced to selected bands.
// Yields come per material, with an optional per-element array beside them. Unlike the two
// functions above, this one runs the shared validation itself before the lock is released.
template <class Backend>
py::dict finalize_sif_process(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::sif_finalization);
    Contig<float> top = read_array<float>(request, "absorbed_top");
    Contig<float> bottom = read_array<float>(request, "absorbed_bottom");
    Contig<int32_t> material_ids = read_array<int32_t>(request, "material_ids");
    Contig<float> material_phi_f = read_array<float>(request, "material_phi_f");
    Contig<int32_t> selected = read_array<int32_t>(request, "selected_band_indices");
    // The || chain tests both ranks before it compares shapes, so an array of wrong rank gives
    // this message and not pybind11's index error.
    if (top.ndim() != 2 || bottom.ndim() != 2 || top.shape(0) != bottom.shape(0) || top.shape(1) != bottom.shape(1))
        throw py::value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    if (material_ids.ndim() != 1 || material_ids.shape(0) != top.shape(0))
        throw py::value_error("material_ids must have shape [element]");
    if (material_phi_f.ndim() != 1 || selected.ndim() != 1)
        throw py::value_error("material_phi_f and selected_band_indices must be rank one");

    SifFinalizationInputs in;
    in.n_elements = static_cast<int32_t>(top.shape(0));
    in.n_bands = static_cast<int32_t>(top.shape(1));
    // The number of selected bands, not n_bands, sets the width of the output spectra. Ten
    // elements with 200 bands and three selected indices give outputs of shape [10, 3].
    in.n_selected_bands = static_cast<int32_t>(selected.size());
    in.n_materials = static_cast<int32_t>(material_phi_f.size());
    in.absorbed_top = view_of(top);
    in.absorbed_bottom = view_of(bottom);
    in.material_ids = view_of(material_ids);
    in.material_phi_f = view_of(material_phi_f);
    in.selected_band_indices = view_of(selected);
    // Declared before the branch because the record will hold a view into it until the run ends;
    // as a local of the inner block it would release its reference too early.
    Contig<float> element_phi_f;
    if (request.contains("element_phi_f")) {
        py::object value = request.item("element_phi_f");
        // A missing key and an explicit None are treated alike: the view keeps its default. The
        // test has to come before the conversion below, which expects numbers.
        if (!value.is_none()) {
            // Borrowed where it fits, as read_values does, while the other arrays of this request
            // are copies.
            element_phi_f = request.array<float>("element_phi_f");
            if (element_phi_f.ndim() != 1) throw py::value_error("element_phi_f must have shape [element]");
            in.element_phi_f = view_of(element_phi_f);
        }
    }
    // The checks above cover ranks and matching shapes. The record is validated as a whole once
    // the optional view is set, so this call has to stay below that branch.
    validate_sif_finalization_inputs(in);

    SifFinalizationResult r;
    run_process(target, [&] { Backend::finalize_sif(target, r, in); });
    const py::ssize_t n = in.n_elements, ns = in.n_selected_bands;
    py::dict payload;
    payload["phi_f"] = to_numpy(std::move(r.phi_f), {n});
    // The flat result is shaped as element rows with one column per selected band. The total must
    // equal n * ns, which ties these shapes to the counts passed in the record.
    payload["absorbed_top"] = to_numpy(std::move(r.absorbed_top), {n, ns});
    payload["absorbed_bottom"] = to_numpy(std::move(r.absorbed_bottom), {n, ns});
    return wrap_payload(std::move(payload), r.lane);
}

template <class Backend>
py::dict assemble_sif_source(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::sif_assembly);
    Contig<float> positions = read_array<float>(request, "positions");
    Contig<float> normals = read_array<float>(request, "normals");
    Contig<int32_t> instance_ids = read_array<int32_t>(request, "instance_ids");
    Contig<int32_t> grid_dims = read_array<int32_t>(request, "grid_dims");
    Contig<float> source = read_array<float>(request, "source");
    Contig<float> direct_source = read_array<float>(request, "direct_source");
    Contig<float> bounds_min = read_array<float>(request, "bounds_min");
    Contig<float> bounds_max = read_array<float>(request, "bounds_max");
    // The second axis must be exactly 3, because the flattened view no longer shows where one
    // point ends and the next begins. An array of shape [3, S] is therefore rejected unless S is
    // itself 3.
    if (positions.ndim() != 2 || normals.ndim() != 2 || positions.shape(1) != 3 || normals.shape(1) != 3 ||
        positions.shape(0) != normals.shape(0))
        throw py::value_error("positions and normals must have matching shape [sample, 3]");
    const py::ssize_t S = positions.shape(0);
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != S)
        throw py::value_error("instance_ids must have shape [sample]");
    if (grid_dims.ndim() != 2 || grid_dims.shape(1) != 3) throw py::value_error("grid_dims must have shape [instance, 3]");
    // One row of grid_dims per instance fixes I, which the two bounds arrays must then match.
    const py::ssize_t I = grid_dims.shape(0);
    if (bounds_min.ndim() != 2 || bounds_max.ndim() != 2 || bounds_min.shape(0) != I || bounds_max.shape(0) != I ||
        bounds_min.shape(1) != 3 || bounds_max.shape(1) != 3)
        throw py::value_error("bounds arrays must have shape [instance, 3]");
    // Bands come first and samples second, the reverse of the [element, band] spectra elsewhere in
    // this layer. With 5 bands and 100 samples the view has 500 values, and band b of sample s
    // lies at b * 100 + s.
    if (source.ndim() != 2 || direct_source.ndim() != 2 || source.shape(1) != S ||
        direct_source.shape(0) != source.shape(0) || direct_source.shape(1) != source.shape(1))
        throw py::value_error("source arrays must have matching shape [band, sample]");

    SifAssemblyInputs in;
    in.cell_stride = read_scalar<int32_t>(request, "cell_stride");
    in.theta_bins = read_scalar<int32_t>(request, "theta_bins");
    in.phi_bins = read_scalar<int32_t>(request, "phi_bins");
    in.n_instances = static_cast<int32_t>(I);
    in.n_samples = static_cast<int32_t>(S);
    // The band count comes from axis 0 here, in line with the band-major layout; axis 1 would give
    // the sample count.
    in.n_bands = static_cast<int32_t>(source.shape(0));
    in.positions = view_of(positions);
    in.normals = view_of(normals);
    in.instance_ids = view_of(instance_ids);
    in.grid_dims = view_of(grid_dims);
    in.source_band_major = view_of(source);
    in.direct_source_band_major = view_of(direct_source);
    in.bounds_min = view_of(bounds_min);
    in.bounds_max = view_of(bounds_max);
    // The stride, the bin counts and the contents of instance_ids and grid_dims have not been
    // examined up to here; just ranks and shapes have. The record is therefore validated before
    // the routine receives it.
    validate_sif_assembly_inputs(in);

    SifAssemblyResult r;
    run_process(target, [&] { Backend::assemble_sif(target, r, in); });
    py::dict payload;
    payload["spatial_field"] = to_numpy(std::move(r.spatial_field));
    payload["orientation_field"] = to_numpy(std::move(r.orientation_field));
    payload["joint_field"] = to_numpy(std::move(r.joint_field));
    payload["direct_joint_field"] = to_numpy(std::move(r.direct_joint_field));
    payload["spatial_counts"] = to_numpy(std::move(r.spatial_counts));
    payload["orientation_counts"] = to_numpy(std::move(r.orientation_counts));
    payload["joint_counts"] = to_numpy(std::move(r.joint_counts));
    return wrap_payload(std::move(payload), r.lane);
}

// The iteration summary of a closure result.
template <class Result>
void put_closure_summary(py::dict& payload, const Result& r) {
    // The explicit Python types give the caller a plain int, bool and float whatever the C++ types
    // of the fields are. Result is matched by these three names, so both closure results must keep
    // them.
    payload["iterations"] = py::int_(r.iterations);
    payload["converged"] = py::bool_(r.converged);
    payload["final_max_temperature_change"] = py::float_(r.final_max_temperature_change);
}

// Runs photosynthesis coupled to the outer radiation closure. In contrast to the static variant,
// the leaf parameters are per element and there is no material table. The arrays are copied
// through require_rank_one_array, so changes the caller makes during the run have no effect on it.
template <class Backend>
py::dict execute_photosynthesis_process_dynamic(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::dynamic_photosynthesis);
    // Entry k is stored through views[k] below, so the two lists need the same order and length.
    // Index 7, for example, is vcmax25 in both. An entry added here alone would make the loop read
    // past the end of views.
    static const char* const kFloatKeys[] = {
        "apar",          "absorbed_shortwave", "initial_temperature", "emissivity",      "sidedness",
        "leaf_width",    "stomata_sides",      "vcmax25",             "jmax25",          "rd25",
        "ball_berry_slope", "ball_berry_intercept", "quantum_yield",  "sunlit_fraction", "apar_sunlit",
        "apar_shaded",   "shortwave_sunlit",   "shortwave_shaded"};
    Contig<uint8_t> active = require_rank_one_array<uint8_t>(request, "active");
    Contig<uint8_t> fluorescent = require_rank_one_array<uint8_t>(request, "fluorescent");
    std::vector<Contig<float>> arrays;
    // The sunlit and shaded arrays are read whatever the value of conditional, so a request has to
    // supply them in both cases.
    for (const char* key : kFloatKeys) arrays.push_back(require_rank_one_array<float>(request, key));

    DynamicPhotosynthesisInputs in;
    // The length of active defines the element count. The lengths of the other arrays are not
    // compared with it here; the record goes to the validate function for that stage.
    in.n_elements = static_cast<int32_t>(active.size());
    in.active = view_of(active);
    in.fluorescent = view_of(fluorescent);
    FloatView* views[] = {&in.apar,          &in.absorbed_shortwave, &in.initial_temperature, &in.emissivity,
                          &in.sidedness,     &in.leaf_width,         &in.stomata_sides,       &in.vcmax25,
                          &in.jmax25,        &in.rd25,               &in.ball_berry_slope,    &in.ball_berry_intercept,
                          &in.quantum_yield, &in.sunlit_fraction,    &in.apar_sunlit,         &in.apar_shaded,
                          &in.shortwave_sunlit, &in.shortwave_shaded};
    for (size_t k = 0; k < arrays.size(); ++k) *views[k] = view_of(arrays[k]);
    in.conditional = read_scalar<bool>(request, "conditional");
    in.co2 = read_scalar<float>(request, "co2");
    in.relative_humidity = read_scalar<float>(request, "relative_humidity");
    in.air_temperature = read_scalar<float>(request, "air_temperature");
    in.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    in.pressure = read_scalar<float>(request, "pressure");
    in.wind = read_scalar<float>(request, "wind");
    in.sky_lw_radiance = read_scalar<float>(request, "sky_lw_radiance");
    // Sets the sample count, iteration limit, tolerance and damping of the outer closure. The
    // physiology_ fields below are a second, separate limit and tolerance, so changing one pair
    // leaves the other as it was.
    read_closure_controls(request, in);
    in.physiology_max_iterations = read_scalar<int32_t>(request, "physiology_max_iterations");
    in.physiology_tolerance = read_scalar<float>(request, "physiology_tolerance");
    // Has to follow the last assignment to the record, since a field set later would reach the
    // routine without having been validated.
    validate_dynamic_photosynthesis_inputs(in);

    DynamicPhotosynthesisResult r;
    run_process(target, [&] { Backend::photosynthesis_dynamic(target, r, in); });
    py::dict payload;
    payload["temperature"] = to_numpy(std::move(r.temperature));
    payload["an"] = to_numpy(std::move(r.an));
    payload["gs"] = to_numpy(std::move(r.gs));
    payload["ci"] = to_numpy(std::move(r.ci));
    payload["phi_f"] = to_numpy(std::move(r.phi_f));
    payload["apar"] = to_numpy(std::move(r.apar));
    payload["temperature_sunlit"] = to_numpy(std::move(r.temperature_sunlit));
    payload["temperature_shaded"] = to_numpy(std::move(r.temperature_shaded));
    payload["sunlit_fraction"] = to_numpy(std::move(r.sunlit_fraction));
    payload["apar_sunlit"] = to_numpy(std::move(r.apar_sunlit));
    payload["apar_shaded"] = to_numpy(std::move(r.apar_shaded));
    payload["an_sunlit"] = to_numpy(std::move(r.an_sunlit));
    payload["an_shaded"] = to_numpy(std::move(r.an_shaded));
    payload["absorbed_longwave_top"] = to_numpy(std::move(r.absorbed_longwave_top));
    payload["absorbed_longwave_bottom"] = to_numpy(std::move(r.absorbed_longwave_bottom));
    payload["absorbed_longwave"] = to_numpy(std::move(r.absorbed_longwave));
    payload["emitted_longwave"] = to_numpy(std::move(r.emitted_longwave));
    payload["net_radiation"] = to_numpy(std::move(r.net_radiation));
    payload["sensible_heat"] = to_numpy(std::move(r.sensible_heat));
    payload["latent_heat"] = to_numpy(std::move(r.latent_heat));
    payload["active_mask"] = to_numpy(std::move(r.active_mask));
    payload["element_converged"] = to_numpy(std::move(r.element_converged));
    // Reads scalar fields of r, which the moves above have not touched.
    put_closure_summary(payload, r);
    return wrap_payload(std::move(payload), r.lane);
}

// Runs the energy balance on elements whose properties are given per material. The tables are
// first spread into one vector per property, indexed by element, so the routine needs no material
// ids. The closure then runs on those vectors, and the largest temperature change of its
// iterations is returned as a history.
template <class Backend>
py::dict execute_energy_balance_process(typename Backend::Target& target, const py::dict& dict) {
    const RequestReader request(dict, forms::energy_balance);
    static const char* const kTableKeys[] = {"material_initial_temperature", "material_emissivity",
                                             "material_sidedness",           "material_sensible_derivative",
                                             "material_latent_coefficient",  "material_ground_heat",
                                             "material_sw_albedo"};
    // A copy, so the ids that are range-checked in the loop below are the same ones used for the
    // lookups there.
    Contig<int32_t> material_ids = read_array<int32_t>(request, "primitive_material_ids");
    Contig<uint8_t> material_active = read_array<uint8_t>(request, "material_active");
    // An empty table is refused because it would leave no valid id for an element to use.
    if (material_ids.ndim() != 1 || material_active.ndim() != 1 || material_active.size() == 0)
        throw py::value_error("energy-balance material tables must be nonempty rank one arrays");
    std::vector<Contig<float>> tables;
    for (const char* key : kTableKeys) tables.push_back(require_rank_one_array<float>(request, key));
    // The active flags define the material count. The float tables must match it exactly, which
    // lets a single range check per element cover the lookups in all of them.
    const py::ssize_t n_materials = material_active.size();
    for (const Contig<float>& t : tables)
        if (t.size() != n_materials) throw py::value_error("energy-balance material tables must have equal length");

    const py::ssize_t n = material_ids.size();
    std::vector<uint8_t> active(static_cast<size_t>(n));
    // One inner vector per table, created at full length. They must not be resized after the views
    // are taken below, since a reallocation would leave the record pointing at freed memory. With
    // n equal to zero the vectors are empty and the loop does not run.
    std::vector<std::vector<float>> element(tables.size(), std::vector<float>(static_cast<size_t>(n)));
    const int32_t* ids = material_ids.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const int32_t m = ids[i];
        // data()[m] does no bounds check, so this test has to precede the lookups. With 3
        // materials the ids 0 to 2 pass, while -1 and 3 raise.
        if (m < 0 || m >= n_materials) throw py::value_error("primitive material id is outside material tables");
        active[static_cast<size_t>(i)] = material_active.data()[m];
        // Spreads the tables over the elements: ids {1, 0, 1} with emissivities {0.9, 0.95} give
        // {0.95, 0.9, 0.95}.
        for (size_t k = 0; k < tables.size(); ++k) element[k][static_cast<size_t>(i)] = tables[k].data()[m];
    }
    // Both shortwave arrays must be in the request and have rank one even when
    // precomputed_shortwave is false.
    Contig<float> sw_top = require_rank_one_array<float>(request, "absorbed_shortwave_top");
    Contig<float> sw_bottom = require_rank_one_array<float>(request, "absorbed_shortwave_bottom");

    EnergyBalanceProcessInputs in;
    in.n_elements = static_cast<int32_t>(n);
    // Built by hand because active is a std::vector, while view_of takes a NumPy array.
    in.active = FlagView{active.data(), static_cast<uint64_t>(n)};
    // The order follows kTableKeys, which also set the order of the element vectors. The pairing
    // is by index alone, so a property added to one list has to be added to the other at the same
    // place.
    FloatView* views[] = {&in.initial_temperature, &in.emissivity,         &in.sidedness, &in.sensible_derivative,
                          &in.latent_coefficient,  &in.ground_heat,        &in.sw_albedo};
    for (size_t k = 0; k < element.size(); ++k)
        *views[k] = FloatView{element[k].data(), static_cast<uint64_t>(n)};
    in.precomputed_shortwave = read_scalar<bool>(request, "precomputed_shortwave");
    in.absorbed_shortwave_top = view_of(sw_top);
    in.absorbed_shortwave_bottom = view_of(sw_bottom);
    in.air_temperature = read_scalar<float>(request, "air_temperature");
    in.vapor_pressure = read_scalar<float>(request, "vapor_pressure");
    in.sky_lw_radiance = read_scalar<float>(request, "sky_lw_radiance");
    in.sw_direct = read_scalar<float>(request, "sw_direct");
    in.sw_diffuse_radiance = read_scalar<float>(request, "sw_diffuse_radiance");
    // The direction is passed on as three separate components and is not normalised at this point.
    in.sun_dir_x = read_scalar<float>(request, "sun_dir_x");
    in.sun_dir_y = read_scalar<float>(request, "sun_dir_y");
    in.sun_dir_z = read_scalar<float>(request, "sun_dir_z");
    // Fills the outer closure limits; newton_max_iterations and newton_tolerance are read
    // separately and have fields of their own.
    read_closure_controls(request, in);
    in.newton_max_iterations = read_scalar<int32_t>(request, "newton_max_iterations");
    in.newton_tolerance = read_scalar<float>(request, "newton_tolerance");
    validate_energy_balance_process_inputs(in);

    EnergyBalanceProcessResult r;
    run_process(target, [&] { Backend::energy_balance_process(target, r, in); });
    py::list history;
    for (size_t k = 0; k < r.history.size(); ++k) {
        py::dict entry;
        // Iterations are numbered from one: changes {2.0, 0.3} become the entries {1, 2.0} and {2,
        // 0.3}. An empty history gives an empty list.
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(r.history[k]);
        history.append(std::move(entry));
    }
    py::dict payload;
    // The vectors are moved out one by one, so a new key that needs an already moved field must be
    // handled before that field's line.
    payload["temperature"] = to_numpy(std::move(r.temperature));
    payload["absorbed_shortwave_top"] = to_numpy(std::move(r.absorbed_shortwave_top));
    payload["absorbed_shortwave_bottom"] = to_numpy(std::move(r.absorbed_shortwave_bottom));
    payload["absorbed_shortwave"] = to_numpy(std::move(r.absorbed_shortwave));
    payload["absorbed_longwave_top"] = to_numpy(std::move(r.absorbed_longwave_top));
    payload["absorbed_longwave_bottom"] = to_numpy(std::move(r.absorbed_longwave_bottom));
    payload["absorbed_longwave"] = to_numpy(std::move(r.absorbed_longwave));
    payload["emitted_longwave"] = to_numpy(std::move(r.emitted_longwave));
    payload["net_radiation"] = to_numpy(std::move(r.net_radiation));
    payload["sensible_heat"] = to_numpy(std::move(r.sensible_heat));
    payload["latent_heat"] = to_numpy(std::move(r.latent_heat));
    payload["ground_heat"] = to_numpy(std::move(r.ground_heat));
    payload["active_mask"] = to_numpy(std::move(r.active_mask));
    payload["element_converged"] = to_numpy(std::move(r.element_converged));
    put_closure_summary(payload, r);
    payload["history"] = std::move(history);
    // The history list travels inside the payload, while the lane is passed beside it for the
    // wrapper to report.
    return wrap_payload(std::move(payload), r.lane);
}

// Registration of one back end's functions under their suffixed names, in this order: leaf processes,
// coupled processes, SIF processes.
template <class Backend>
void register_leaf_processes(py::module_& m, const char* suffix, const char* target_name) {
    // Appending to the name makes a temporary string, whose c_str() lasts until the end of the
    // m.def statement. That is long enough, as pybind11 keeps its own copy of function names.
    const std::string s(suffix);
    // Taking the address instantiates the template for this Backend. Registering one group
    // therefore requires just the routines that group calls, and a missing or mismatched one shows
    // up as a compile error.
    m.def(("solve_physiology_" + s).c_str(), &solve_physiology<Backend>, py::arg(target_name), py::arg("request"));
    m.def(("execute_photosynthesis_process_static_" + s).c_str(), &execute_photosynthesis_process_static<Backend>,
          py::arg(target_name), py::arg("request"));
}

template <class Backend>
void register_coupled_processes(py::module_& m, const char* suffix, const char* target_name) {
    const std::string s(suffix);
    // No call guard that drops the interpreter lock may be added here: the body handles Python
    // objects before and after the run and releases the lock itself in between.
    m.def(("execute_photosynthesis_process_dynamic_" + s).c_str(), &execute_photosynthesis_process_dynamic<Backend>,
          py::arg(target_name), py::arg("request"));
    m.def(("execute_energy_balance_process_" + s).c_str(), &execute_energy_balance_process<Backend>,
          py::arg(target_name), py::arg("request"));
}

template <class Backend>
void register_sif_processes(py::module_& m, const char* suffix, const char* target_name) {
    const std::string s(suffix);
    // The target name becomes a Python keyword, so changing it breaks callers who pass that
    // argument by name; the same holds for "request".
    m.def(("finalize_sif_process_" + s).c_str(), &finalize_sif_process<Backend>, py::arg(target_name),
          py::arg("request"));
    m.def(("assemble_sif_source_" + s).c_str(), &assemble_sif_source<Backend>, py::arg(target_name),
          py::arg("request"));
}

}  // namespace vexa::py_api::process_chain
