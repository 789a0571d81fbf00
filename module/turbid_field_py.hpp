/*
 * Turns Python calls into changes of a scene's field table and into point lookups. A build parses
 * its state token, copies the live table, adds a field to the copy with the interpreter lock
 * released, packages the result dictionary, and last hands the copy to the scene's commit. The
 * thermal and SIF builds follow the same path with fixed channels, and attach a spectrum to the
 * staged field before the commit. The host lookup resolves its token once, then reads the one
 * field for all points in parallel. A call scope on the scene covers each of these calls, and the
 * builds release it just before committing.
 */
#pragma once
// Python face of TurbidFields: token and channel dictionaries, the assembly, lookup and diagnostic
// dictionaries, and the field functions as templates over a back-end lane. A lane supplies kBackend,
// kFieldExecutor, kLookupExecutor, kThermalExecutor, kSifExecutor; guard() (the scene's run guard); registry();
// states(); fields(); inject(stage); commit_field(staged); field_snapshot(); kDeviceTopology.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/turbid_state_py.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_parallel_scan.hpp"

namespace vexa::py_api {

using TurbidF32Array = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

turbid::TurbidFieldToken parse_turbid_field_token(const pybind11::dict& d);
// The builders pass their own executor name here. The thermal and SIF builders then overwrite the
// "workflow" entry of the returned dictionary.
pybind11::dict turbid_field_assembly_to_dict(const turbid::TurbidFieldToken& t, const char* backend, const char* executor);
// Writes exactly three codes, the array length that the field build takes.
void parse_turbid_field_channels(const pybind11::dict& d, uint8_t channels[3]);
pybind11::dict turbid_field_residency_to_dict(const turbid::TurbidFieldResidencySnapshot& s);
pybind11::dict turbid_field_dump_to_dict(const turbid::TurbidField& f, const turbid::TurbidFieldResidencySnapshot& s);
// The values come back as a vector the caller owns, which the source builders later move into the
// staged field. unit_interval is true for emissivities and false for the wavelength grids.
std::vector<float> turbid_spectral_grid(const TurbidF32Array& a, const std::string& label, bool unit_interval);
// Per-point selectors, or none when all three arrays are None.
std::optional<std::vector<turbid::TurbidFieldOwnerSelector>> parse_turbid_field_selectors(
    const pybind11::object& owner_ids, const pybind11::object& medium_ids, const pybind11::object& alias_ids, size_t n);
// Rank and finiteness of the lookup queries; returns N.
size_t check_turbid_field_queries(const TurbidF32Array& positions, const TurbidF32Array& normals);

// The field lane of a scene manager: `Names` gives the lane's constants (kBackend, the executors,
// kDeviceTopology) and kRegistry, the manager's domain registry member.
template <class Scene, class Names>
struct TurbidFieldLane : Names {
    // A reference, so the lane can be passed by value to the builders without copying the scene.
    // The scene must outlive every copy of the lane.
    Scene& scene;
    explicit TurbidFieldLane(Scene& s) : scene(s) {}
    const SceneRunGuard& guard() const { return scene.run_guard(); }
    // kRegistry is a pointer to member, applied to this scene. Each manager can therefore name or
    // type its registry member as it likes and still share this struct.
    const turbid::TurbidDomainRegistry& registry() { return scene.*Names::kRegistry; }
    const turbid::TurbidStateTable& states() { return scene.turbid_states; }
    // Read-only view of the live table. The builders copy it and return their change through
    // commit_field instead of editing it here.
    const turbid::TurbidFieldTable& fields() { return scene.turbid_fields; }
    // The builders call this after packaging and before the commit, so a failure raised here ends
    // the call while the new field exists in the staged copy alone.
    void inject(const char* stage) { scene.inject_commit_failure(stage); }
    void commit_field(turbid::TurbidFieldTable& staged) { scene.commit_turbid_field(staged); }
};

// The commit of a field build, with the interpreter lock released: on Vulkan it makes the programs' pipelines and
// assembles the field on the device. The call still holds the scene, so other threads' changes are refused.
template <class Lane>
void commit_turbid_field_without_gil(Lane& lane, turbid::TurbidFieldTable& staged) {
    // The lambda borrows lane and staged by reference. Both are locals of the waiting builder, so
    // they live until the commit returns.
    without_gil({&lane.scene}, [&] { lane.commit_field(staged); });
}

// The result of a lookup on `Lane`: the field token and the values and depths of the points.
template <class Lane>
pybind11::dict turbid_field_lookup_to_dict(const pybind11::dict& token_dict, const pybind11::array_t<float>& values,
                                           const pybind11::array_t<uint32_t>& matched,
                                           const pybind11::array_t<uint32_t>& fallback) {
    // The token entry is the caller's own dictionary object, not one rebuilt from the parsed
    // token, and the arrays are stored by reference without copying their data.
    pybind11::dict d;
    d["field_token"] = token_dict;
    d["values"] = values;
    d["matched_depth"] = matched;
    d["fallback_depth"] = fallback;
    d["backend"] = Lane::kBackend;
    d["workflow"] = "turbid_field_lookup";
    d["executor"] = Lane::kLookupExecutor;
    d["native"] = true;
    return d;
}

// Builds a field from a state token and three chosen channels, then commits it. Everything that
// can refuse the request, from parsing to packaging, runs against the local staged table. An
// exception there drops the copy, and commit_field is never reached.
template <class Lane>
pybind11::dict build_turbid_field_py(Lane lane, const pybind11::dict& state_token, const pybind11::dict& channels,
                                     uint64_t memory_budget) {
    // Taken before any argument is parsed and released by hand right before the commit. On an
    // early exception its destructor ends it.
    TurbidCallScope call(lane.scene);
    const turbid::TurbidStateToken token = parse_turbid_state_token(state_token);
    uint8_t codes[3];
    parse_turbid_field_channels(channels, codes);
    turbid::TurbidFieldTable staged;
    // The table copy and the assembly may be long, so both run without the interpreter lock. The
    // lambda must touch no Python object, which is why the token and channel codes were parsed
    // into plain values first.
    const turbid::TurbidFieldToken t = without_gil({&lane.scene}, [&] {
        staged = lane.fields();
        return turbid::build_turbid_field(staged, lane.registry(), lane.states(), token, codes, memory_budget,
                                          Lane::kDeviceTopology);
    });
    // Packaged before the commit because creating Python objects can throw. Done afterwards, a
    // failure would leave a committed field whose token the caller never received.
    pybind11::dict result = turbid_field_assembly_to_dict(t, Lane::kBackend, Lane::kFieldExecutor);
    lane.inject("field_packaging");
    call.release();
    commit_turbid_field_without_gil(lane, staged);
    return result;
}

// Host lookup: the token is proven once per call, even for no points (the tables cannot change during the call).
template <class Lane>
pybind11::dict lookup_turbid_field_host_py(Lane lane, const pybind11::dict& token_dict, const TurbidF32Array& positions,
                                           const TurbidF32Array& normals, const std::string& kind,
                                           const pybind11::object& owner_ids, const pybind11::object& medium_ids,
                                           const pybind11::object& alias_ids) {
    namespace py = pybind11;
    TurbidCallScope call(lane.scene);
    // Must come before the copies below, which read 3 * n floats from each array on the strength
    // of this check.
    const size_t n = check_turbid_field_queries(positions, normals);
    const turbid::TurbidFieldToken token = parse_turbid_field_token(token_dict);
    const uint8_t k = turbid::parse_turbid_field_source_kind(kind);
    const auto selectors = parse_turbid_field_selectors(owner_ids, medium_ids, alias_ids, n);
    // Allocated while the interpreter lock is held, since NumPy allocation needs it. The workers
    // later write through raw pointers into these arrays.
    py::array_t<float> values(static_cast<py::ssize_t>(n));
    py::array_t<uint32_t> matched(static_cast<py::ssize_t>(n)), fallback(static_cast<py::ssize_t>(n));
    // Copies: the points are read without the interpreter lock.
    const std::vector<float> position_values(positions.data(), positions.data() + 3 * n);
    const std::vector<float> normal_values(normals.data(), normals.data() + 3 * n);
    const float* p = position_values.data();
    const float* q = normal_values.data();
    // Resolved with the lock held and before the loop, so a refused token raises before a point is
    // looked up. The reference points into the scene's table, which the call scope keeps in place.
    const turbid::TurbidField& field =
        turbid::lookup_turbid_field_token(lane.fields(), token, lane.registry(), lane.states());
    const turbid::TurbidDomainRegistry& registry = lane.registry();
    float* value_out = values.mutable_data();
    uint32_t* matched_out = matched.mutable_data();
    uint32_t* fallback_out = fallback.mutable_data();
    // Points are independent and read only the proven field: looked up side by side, the refusal of the first
    // refused point (in order) is raised, as one by one.
    const auto lookup = [&](uint64_t i) {
        // Stays empty when the caller gave no id arrays. Otherwise point i has its own selector,
        // which is why the parser was told n.
        std::optional<turbid::TurbidFieldOwnerSelector> sel;
        if (selectors) sel = (*selectors)[i];
        const turbid::TurbidFieldLookupResult r =
            turbid::lookup_turbid_field_checked(field, registry, p + 3 * i, q + 3 * i, k, sel);
        // Each index writes its own three slots and nothing else, so the workers need no locking.
        // Point 2, for example, reads floats 6 to 8 of each input and writes element 2 of each
        // output.
        value_out[i] = r.value;
        matched_out[i] = r.matched_depth;
        fallback_out[i] = r.fallback_depth;
    };
    // Returns n when no point was refused.
    const uint64_t refused = without_gil({&lane.scene}, [&] { return turbid::first_failing_index(n, lookup); });
    // Runs the refused point again on the calling thread with the lock held, so that its own
    // exception reaches Python. If points 5 and 9 of 12 are refused, the index is 5 and the
    // message is that of point 5.
    if (refused < n) lookup(refused);
    return turbid_field_lookup_to_dict<Lane>(token_dict, values, matched, fallback);
}

// Builds a field whose channels all carry temperature and attaches wavelengths and emissivities to
// it. The spectrum goes into the staged table, so field and spectrum reach the scene in one
// commit.
template <class Lane>
pybind11::dict build_turbid_thermal_source_py(Lane lane, const pybind11::dict& state_token,
                                              const TurbidF32Array& wavelengths, const TurbidF32Array& emissivity,
                                              uint64_t memory_budget) {
    namespace py = pybind11;
    TurbidCallScope call(lane.scene);
    const turbid::TurbidStateToken token = parse_turbid_state_token(state_token);
    if (token.stage != turbid::kTurbidStageStaticPhysiology && token.stage != turbid::kTurbidStageEnergyBalance)
        throw py::value_error(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    std::vector<float> wl = turbid_spectral_grid(wavelengths, "thermal wavelengths", false);
    std::vector<float> eps = turbid_spectral_grid(emissivity, "thermal emissivity", true);
    // One emissivity stands for all wavelengths. With 5 wavelengths, 1 or 5 emissivities pass and
    // 3 are refused.
    if (eps.size() != 1 && eps.size() != wl.size())
        throw py::value_error("thermal emissivity must be scalar or match wavelength count");
    turbid::TurbidFieldTable staged;
    // The field build takes three channels, so the single quantity fills every slot.
    const uint8_t temperature[3] = {turbid::kTurbidTemperature, turbid::kTurbidTemperature, turbid::kTurbidTemperature};
    const turbid::TurbidFieldToken t = without_gil({&lane.scene}, [&] {
        staged = lane.fields();
        return turbid::build_turbid_field(staged, lane.registry(), lane.states(), token, temperature, memory_budget,
                                          Lane::kDeviceTopology);
    });
    py::dict result = turbid_field_assembly_to_dict(t, Lane::kBackend, Lane::kThermalExecutor);
    result["workflow"] = "turbid_thermal_source";
    result["state_token"] = state_token;
    // The arrays copy the data of wl and eps. They have to be made before the vectors are moved
    // into the staged field below, or they would be built from emptied vectors.
    result["wavelengths"] = py::array_t<float>(static_cast<py::ssize_t>(wl.size()), wl.data());
    result["emissivity"] = py::array_t<float>(static_cast<py::ssize_t>(eps.size()), eps.data());
    // field_id is the id the build has just returned, so this finds the new field in the staged
    // table.
    turbid::set_turbid_field_thermal_spectrum(staged, t.field_id, lane.registry(), lane.states(), std::move(wl),
                                              std::move(eps));
    lane.inject("thermal_source_packaging");
    call.release();
    commit_turbid_field_without_gil(lane, staged);
    return result;
}

// Builds a fluorescence source: a field on fixed channels, plus a front and a back matrix over
// emission and excitation wavelengths. As in the thermal build, the spectrum is attached before
// the commit.
template <class Lane>
pybind11::dict build_turbid_sif_source_py(Lane lane, const pybind11::dict& state_token,
                                          const TurbidF32Array& emission, const TurbidF32Array& excitation,
                                          const TurbidF32Array& front, const TurbidF32Array& back,
                                          uint64_t memory_budget) {
    namespace py = pybind11;
    TurbidCallScope call(lane.scene);
    const turbid::TurbidStateToken token = parse_turbid_state_token(state_token);
    if (token.stage != turbid::kTurbidStageStaticPhysiology)
        throw py::value_error("Turbid SIF source requires a static physiology state token");
    std::vector<float> em = turbid_spectral_grid(emission, "SIF emission wavelengths", false);
    std::vector<float> ex = turbid_spectral_grid(excitation, "SIF excitation wavelengths", false);
    // The rank test comes first because shape(1) throws on an array with fewer axes. The copies
    // below take their length from the grids, so a smaller matrix let through here would be read
    // past its end.
    for (const TurbidF32Array* m : {&front, &back})
        if (m->ndim() != 2 || static_cast<size_t>(m->shape(0)) != em.size() || static_cast<size_t>(m->shape(1)) != ex.size())
            throw py::value_error("SIF matrices must have shape [emission, excitation]");
    // Row-major, one row per emission wavelength. With 3 emission and 2 excitation wavelengths
    // there are 6 values, and emission 1 with excitation 0 is element 2.
    std::vector<float> fm(front.data(), front.data() + em.size() * ex.size());
    std::vector<float> bm(back.data(), back.data() + em.size() * ex.size());
    // Tests the copies, so the values checked are the very ones stored in the field.
    for (const std::vector<float>* m : {&fm, &bm})
        for (float v : *m)
            if (!std::isfinite(v) || v < 0.0f) throw py::value_error("SIF matrices must be finite and non-negative");
    turbid::TurbidFieldTable staged;
    // The order matters: the first slot is the yield channel and the other two both carry
    // kTurbidApar.
    const uint8_t channels[3] = {turbid::kTurbidPhiF, turbid::kTurbidApar, turbid::kTurbidApar};
    const turbid::TurbidFieldToken t = without_gil({&lane.scene}, [&] {
        staged = lane.fields();
        return turbid::build_turbid_field(staged, lane.registry(), lane.states(), token, channels, memory_budget,
                                          Lane::kDeviceTopology);
    });
    py::dict result = turbid_field_assembly_to_dict(t, Lane::kBackend, Lane::kSifExecutor);
    result["workflow"] = "turbid_sif_source";
    result["state_token"] = state_token;
    // Copied out before em and ex are moved into the staged field.
    result["emission_wavelengths"] = py::array_t<float>(static_cast<py::ssize_t>(em.size()), em.data());
    result["excitation_wavelengths"] = py::array_t<float>(static_cast<py::ssize_t>(ex.size()), ex.data());
    turbid::set_turbid_field_sif_spectrum(staged, t.field_id, lane.registry(), lane.states(), std::move(em),
                                          std::move(ex), std::move(fm), std::move(bm));
    lane.inject("sif_source_packaging");
    call.release();
    commit_turbid_field_without_gil(lane, staged);
    return result;
}

}  // namespace vexa::py_api
