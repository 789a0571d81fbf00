// The key tables of the request dictionaries and their reader.
#include "module/request_forms.hpp"

#include <cstring>
#include <stdexcept>

namespace vexa::py_api {

namespace {

using K = KeyKind;
// Fills the third field of a RequestKey row; rows that leave it out get false. RequestReader does
// not act on the mark: a missing key is noticed only when item() looks it up, so code that reads
// an optional key has to ask contains() first.
constexpr bool kOptional = true;

// N is deduced from the array itself, so the stored count follows the table when rows are added or
// removed. Only a pointer to the rows is kept, so the table must have static storage, as the
// constexpr arrays here do.
template <size_t N>
constexpr RequestForm form(const char* label, const RequestKey (&keys)[N], bool open) {
    return RequestForm{label, keys, N, open};
}

// Short kind names for the _request_forms listing. Error texts use kind_text instead. The switch
// has no default, so a compiler that checks enum switches can point out a new KeyKind without a
// case; the return after it covers values outside the enumerators.
const char* kind_name(KeyKind kind) {
    switch (kind) {
        case K::number: return "number";
        case K::integer: return "integer";
        case K::flag: return "flag";
        case K::numbers: return "numbers";
        case K::integers: return "integers";
        case K::flags: return "flags";
        case K::mapping: return "mapping";
        case K::sequence: return "sequence";
        case K::text: return "text";
    }
    return "?";
}

// Phrases that complete "<key> must be ..., not <type>" in throw_wrong_type. The integer phrase
// says "in range" because pybind11 reports an int too large for the target type as the same cast
// failure as a wrong type: 2**40 read as a 32-bit integer gives "must be an integer in range, not
// int".
const char* kind_text(KeyKind kind) {
    switch (kind) {
        case K::number: return "a real number";
        case K::integer: return "an integer in range";
        case K::flag: return "a bool";
        case K::numbers: return "an array of real numbers";
        case K::integers: return "an array of integers";
        case K::flags: return "an array of flags";
        case K::mapping: return "a mapping";
        case K::sequence: return "a sequence";
        case K::text: return "a str";
    }
    return "?";
}

// Gives the bare class name without its module, so a NumPy array reads as "ndarray" and None as
// "NoneType".
std::string type_name(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Process chain. Static and dynamic photosynthesis ignore keys beside their tables.
constexpr RequestKey kPhysiology[] = {
    {"apar", K::numbers}, {"temperature", K::numbers}, {"co2", K::numbers}, {"relative_humidity", K::numbers},
    {"vpd", K::numbers}, {"pressure", K::numbers}, {"wind", K::numbers}, {"vcmax25", K::numbers},
    {"jmax25", K::numbers}, {"rd25", K::numbers}, {"ball_berry_slope", K::numbers},
    {"ball_berry_intercept", K::numbers}, {"quantum_yield", K::numbers}, {"max_iterations", K::integer},
    {"tolerance", K::number}, {"dynamic_energy_balance", K::flag, kOptional},
    {"absorbed_shortwave", K::numbers, kOptional}, {"absorbed_longwave", K::numbers, kOptional},
    {"air_temperature", K::numbers, kOptional}, {"vapor_pressure", K::numbers, kOptional},
    {"emissivity", K::numbers, kOptional}, {"sidedness", K::numbers, kOptional},
    {"leaf_width", K::numbers, kOptional}, {"stomata_sides", K::numbers, kOptional}};

// A key's kind belongs to its form, not to its name: co2 and relative_humidity are single numbers
// here but arrays in kPhysiology. Moving a reader from one form to the other therefore means
// changing how these keys are read.
constexpr RequestKey kStaticPhotosynthesis[] = {
    {"absorbed_top", K::numbers}, {"absorbed_bottom", K::numbers}, {"absorbed_direct", K::numbers},
    {"wavelengths", K::numbers}, {"sunlit_fraction", K::numbers}, {"material_ids", K::integers},
    {"material_active", K::flags}, {"material_fluorescent", K::flags}, {"temperature_sunlit", K::numbers},
    {"temperature_shaded", K::numbers}, {"vcmax25", K::numbers}, {"jmax25", K::numbers}, {"rd25", K::numbers},
    {"ball_berry_slope", K::numbers}, {"ball_berry_intercept", K::numbers}, {"quantum_yield", K::numbers},
    {"co2", K::number}, {"relative_humidity", K::number}, {"max_iterations", K::integer}, {"tolerance", K::number}};

// No row is optional, so the sunlit and shaded arrays are declared as required whatever
// "conditional" holds. The outer loop and the physiology solve have separate iteration limits and
// tolerances under separate keys.
constexpr RequestKey kDynamicPhotosynthesis[] = {
    {"active", K::flags}, {"fluorescent", K::flags}, {"apar", K::numbers}, {"absorbed_shortwave", K::numbers},
    {"initial_temperature", K::numbers}, {"emissivity", K::numbers}, {"sidedness", K::numbers},
    {"leaf_width", K::numbers}, {"stomata_sides", K::numbers}, {"vcmax25", K::numbers}, {"jmax25", K::numbers},
    {"rd25", K::numbers}, {"ball_berry_slope", K::numbers}, {"ball_berry_intercept", K::numbers},
    {"quantum_yield", K::numbers}, {"sunlit_fraction", K::numbers}, {"apar_sunlit", K::numbers},
    {"apar_shaded", K::numbers}, {"shortwave_sunlit", K::numbers}, {"shortwave_shaded", K::numbers},
    {"conditional", K::flag}, {"co2", K::number}, {"relative_humidity", K::number}, {"air_temperature", K::number},
    {"vapor_pressure", K::number}, {"pressure", K::number}, {"wind", K::number}, {"sky_lw_radiance", K::number},
    {"n_samples", K::integer}, {"max_iterations", K::integer}, {"convergence_tolerance", K::number},
    {"damping", K::number}, {"physiology_max_iterations", K::integer}, {"physiology_tolerance", K::number}};

// The sun direction comes as three separate scalars, unlike the Turbid radiation contract, which
// takes one sun_direction array. The form is closed, so sending sun_direction here is refused as
// an unknown key.
constexpr RequestKey kEnergyBalance[] = {
    {"primitive_material_ids", K::integers}, {"material_active", K::flags},
    {"material_initial_temperature", K::numbers}, {"material_emissivity", K::numbers},
    {"material_sidedness", K::numbers}, {"material_sensible_derivative", K::numbers},
    {"material_latent_coefficient", K::numbers}, {"material_ground_heat", K::numbers},
    {"material_sw_albedo", K::numbers}, {"absorbed_shortwave_top", K::numbers},
    {"absorbed_shortwave_bottom", K::numbers}, {"precomputed_shortwave", K::flag}, {"air_temperature", K::number},
    {"vapor_pressure", K::number}, {"sky_lw_radiance", K::number}, {"sw_direct", K::number},
    {"sw_diffuse_radiance", K::number}, {"sun_dir_x", K::number}, {"sun_dir_y", K::number}, {"sun_dir_z", K::number},
    {"n_samples", K::integer}, {"max_iterations", K::integer}, {"convergence_tolerance", K::number},
    {"damping", K::number}, {"newton_max_iterations", K::integer}, {"newton_tolerance", K::number}};

// element_phi_f is the one key that may be absent; reading it without a contains() test raises
// KeyError for requests that leave it out.
constexpr RequestKey kSifFinalization[] = {
    {"absorbed_top", K::numbers}, {"absorbed_bottom", K::numbers}, {"material_ids", K::integers},
    {"material_phi_f", K::numbers}, {"selected_band_indices", K::integers},
    {"element_phi_f", K::numbers, kOptional}};

// grid_dims is a key of integers, so when read through array() a list such as [4.0, 4.0, 2.0] is
// refused even though its values are whole.
constexpr RequestKey kSifAssembly[] = {
    {"positions", K::numbers}, {"normals", K::numbers}, {"instance_ids", K::integers}, {"grid_dims", K::integers},
    {"source", K::numbers}, {"direct_source", K::numbers}, {"bounds_min", K::numbers}, {"bounds_max", K::numbers},
    {"cell_stride", K::integer}, {"theta_bins", K::integer}, {"phi_bins", K::integer}};

// Turbid process contracts and their owner entries.
constexpr RequestKey kTurbidRadiation[] = {
    {"contract_revision", K::integer}, {"workflow_revision", K::integer}, {"wavelengths", K::numbers},
    {"band_widths", K::numbers}, {"direct_irradiance", K::numbers}, {"sky_radiance", K::numbers},
    {"sun_direction", K::numbers}, {"rays_per_sample", K::integer}, {"max_depth", K::integer},
    {"seed", K::integer}, {"owners", K::sequence}};

// Describes one entry of the "owners" sequence. The outer form only declares that a sequence is
// there, so each entry needs a RequestReader of its own for its keys to be checked.
constexpr RequestKey kTurbidRadiationOwner[] = {
    {"instance_id", K::integer}, {"component_id", K::integer}, {"medium_id", K::integer},
    {"transport_medium_id", K::integer}, {"transport_instance_id", K::integer}, {"reflectance", K::numbers},
    {"back_reflectance", K::numbers}, {"transmittance", K::numbers}};

// The closed check covers the top level only. Keys inside radiation_token or inside an owner entry
// are not looked at until those are read through their own forms.
constexpr RequestKey kStaticPhysiology[] = {
    {"contract_revision", K::integer}, {"workflow_revision", K::integer}, {"radiation_token", K::mapping},
    {"max_iterations", K::integer}, {"tolerance", K::number}, {"owners", K::sequence}};

// active and fluorescent are single integers per owner here, while the photosynthesis requests
// carry them as arrays of flags.
constexpr RequestKey kStaticPhysiologyOwner[] = {
    {"vcmax25", K::number}, {"jmax25", K::number}, {"rd25", K::number}, {"ball_berry_slope", K::number},
    {"ball_berry_intercept", K::number}, {"quantum_yield", K::number}, {"active", K::integer},
    {"fluorescent", K::integer}, {"temperature_sunlit", K::number}, {"temperature_shaded", K::number},
    {"co2", K::number}, {"relative_humidity", K::number}};

// The token key is source_token here and radiation_token in the static-physiology contract. Both
// forms are closed, so a token sent under the other contract's name raises ValueError.
constexpr RequestKey kTurbidEnergyBalance[] = {
    {"contract_revision", K::integer}, {"workflow_revision", K::integer}, {"source_token", K::mapping},
    {"air_temperature", K::number}, {"vapor_pressure", K::number}, {"pressure", K::number}, {"wind", K::number},
    {"sky_lw_radiance", K::number}, {"rays_per_sample", K::integer}, {"max_depth", K::integer},
    {"max_iterations", K::integer}, {"convergence_tolerance", K::number}, {"damping", K::number},
    {"newton_max_iterations", K::integer}, {"newton_tolerance", K::number}, {"owners", K::sequence}};

// Owners are named by their transport ids alone. An entry copied from the radiation contract with
// its instance_id, component_id or medium_id is refused, because this form is closed.
constexpr RequestKey kTurbidEnergyBalanceOwner[] = {
    {"transport_medium_id", K::integer}, {"transport_instance_id", K::integer}, {"active", K::integer},
    {"emissivity", K::number}, {"sidedness", K::number}, {"leaf_width", K::number}, {"stomata_sides", K::number},
    {"sensible_derivative", K::number}, {"latent_coefficient", K::number}, {"ground_heat", K::number}};

// Joint thermo-physiology.
constexpr RequestKey kJoint[] = {
    {"stable_ids", K::integers}, {"representation_codes", K::integers}, {"mode_codes", K::integers},
    {"local_indices", K::integers}, {"farquhar_indices", K::integers}, {"areas", K::numbers},
    {"dynamic", K::integers}, {"domain_ids", K::integers}, {"owner_ids", K::integers},
    {"transport_medium_ids", K::integers}, {"transport_instance_ids", K::integers},
    {"terrain_primitive_indices", K::integers}, {"initial_temperature", K::numbers},
    {"initial_temperature_sunlit", K::numbers}, {"initial_temperature_shaded", K::numbers},
    {"sunlit_fraction", K::numbers}, {"emissivity", K::numbers}, {"sidedness", K::numbers},
    {"sensible_derivative", K::numbers}, {"latent_coefficient", K::numbers}, {"ground_heat", K::numbers},
    {"absorbed_shortwave", K::numbers}, {"absorbed_shortwave_sunlit", K::numbers},
    {"absorbed_shortwave_shaded", K::numbers}, {"apar", K::numbers}, {"apar_sunlit", K::numbers},
    {"apar_shaded", K::numbers}, {"leaf_width", K::numbers}, {"stomata_sides", K::numbers},
    {"vcmax25", K::numbers}, {"jmax25", K::numbers}, {"rd25", K::numbers}, {"ball_berry_slope", K::numbers},
    {"ball_berry_intercept", K::numbers}, {"quantum_yield", K::numbers}, {"max_iterations", K::integer},
    {"convergence_tolerance", K::number}, {"energy_tolerance", K::number}, {"physiology_tolerance", K::number},
    {"damping", K::number}, {"microclimate", K::mapping}, {"vapor_pressure", K::number},
    {"sky_lw_radiance", K::number}, {"rays_per_element", K::integer}, {"max_depth", K::integer}};

// Read from the joint request's "microclimate" mapping. The wind key is wind_speed here, not wind
// as in the other requests.
constexpr RequestKey kJointMicroclimate[] = {{"air_temperature", K::number}, {"co2", K::number},
                                             {"relative_humidity", K::number}, {"pressure", K::number},
                                             {"wind_speed", K::number}};

// Turbid domain descriptions, their components and the sampling settings: keys beside the tables are ignored.
constexpr RequestKey kTurbidDescription[] = {
    {"components", K::sequence}, {"vertices", K::numbers}, {"triangles", K::integers},
    {"component_vertex_offsets", K::integers, kOptional}, {"component_triangle_offsets", K::integers, kOptional},
    {"component_part_offsets", K::integers, kOptional}, {"part_vertex_offsets", K::integers, kOptional},
    {"part_triangle_offsets", K::integers, kOptional}, {"overlap_offsets", K::integers, kOptional},
    {"overlap_medium_ids", K::integers, kOptional}, {"contract_revision", K::integer, kOptional},
    {"domain_key", K::integer, kOptional}, {"domain_revision", K::integer, kOptional},
    {"geometry_revision", K::integer, kOptional}, {"transport_revision", K::integer, kOptional},
    {"property_revision", K::integer, kOptional}, {"illumination_revision", K::integer, kOptional},
    {"microclimate_revision", K::integer, kOptional}, {"sampling_revision", K::integer, kOptional}};

// Because this form is open, a misspelled optional key passes unnoticed: "sidednes" raises
// nothing, and contains("sidedness") simply answers false.
constexpr RequestKey kTurbidComponent[] = {
    {"instance_id", K::integer}, {"component_id", K::integer}, {"medium_id", K::integer},
    {"geometry_id", K::integer}, {"object_to_world", K::numbers, kOptional}, {"bounds_min", K::numbers, kOptional},
    {"bounds_max", K::numbers, kOptional}, {"leaf_area_density", K::number}, {"leaf_length", K::number},
    {"leaf_width", K::number}, {"sidedness", K::integer, kOptional}, {"leaf_angle_distribution", K::text},
    {"closed_orientation", K::integer, kOptional}, {"property_ids", K::integers, kOptional}};

// This form is open but has no optional rows, so a misspelled setting shows up as a KeyError for
// the correct name when that name is read.
constexpr RequestKey kTurbidConfig[] = {
    {"quality", K::text}, {"sample_budget", K::integer}, {"seed", K::integer},
    {"orientation_theta_bins", K::integer}, {"orientation_phi_bins", K::integer},
    {"max_samples_per_leaf_cell", K::integer}};

// A batch element of a Turbid domain batch build (its other keys are ignored), and the scene relations a batch
// may carry, with their owner and part entries.
constexpr RequestKey kTurbidBatchElement[] = {
    {"request", K::mapping}, {"config", K::mapping}, {"scene_relations", K::mapping, kOptional}};

constexpr RequestKey kTurbidSceneRelations[] = {
    {"contract_revision", K::integer}, {"relation_revision", K::integer}, {"owners", K::sequence},
    {"parts", K::sequence}, {"overlaps", K::numbers}, {"vertices", K::numbers}, {"triangles", K::integers}};

// All five ids are required, and the form is closed, so extra data cannot travel along in an owner
// entry.
constexpr RequestKey kTurbidSceneOwner[] = {{"owner_id", K::integer}, {"instance_id", K::integer},
                                            {"component_id", K::integer}, {"medium_id", K::integer},
                                            {"domain_key", K::integer}};

// shift and the two bounds may be absent and need a contains() test; volume and the offset and
// count pairs are required.
constexpr RequestKey kTurbidScenePart[] = {
    {"part_id", K::integer}, {"owner_id", K::integer}, {"medium_id", K::integer}, {"alias_medium_id", K::integer},
    {"domain_key", K::integer}, {"backend_instance_id", K::integer}, {"shift", K::numbers, kOptional},
    {"bounds_min", K::numbers, kOptional}, {"bounds_max", K::numbers, kOptional}, {"volume", K::number},
    {"vertex_offset", K::integer}, {"vertex_count", K::integer}, {"triangle_offset", K::integer},
    {"triangle_count", K::integer}};

// A state token as every Turbid call returns it (the lane keys beside these are ignored) and the channels of a
// field build (keys beside them are ignored).
constexpr RequestKey kTurbidStateToken[] = {
    {"state_id", K::integer}, {"domain_id", K::integer}, {"stage", K::text}, {"workflow_revision", K::integer},
    {"domain_revision", K::integer}, {"geometry_revision", K::integer}, {"transport_revision", K::integer},
    {"property_revision", K::integer}, {"illumination_revision", K::integer},
    {"microclimate_revision", K::integer}, {"sampling_revision", K::integer}, {"state_revision", K::integer}};

// Each channel value is text. Read as a std::string, a None does not mean "no channel" but raises
// "source must be a str, not NoneType".
constexpr RequestKey kTurbidFieldChannels[] = {{"source", K::text}, {"direct", K::text}, {"diffuse", K::text}};

}  // namespace

namespace forms {
// The extern declarations in the header give these const objects external linkage; without them
// each would be private to this file. Their initializers are constant expressions, so the forms
// are ready before any dynamic initialization runs. The last argument is true for an open form.
const RequestForm physiology = form("physiology request", kPhysiology, false);
const RequestForm static_photosynthesis = form("static photosynthesis request", kStaticPhotosynthesis, true);
const RequestForm dynamic_photosynthesis = form("dynamic photosynthesis request", kDynamicPhotosynthesis, true);
const RequestForm energy_balance = form("energy-balance request", kEnergyBalance, false);
const RequestForm sif_finalization = form("SIF finalization request", kSifFinalization, false);
const RequestForm sif_assembly = form("SIF assembly request", kSifAssembly, false);
const RequestForm turbid_radiation = form("Turbid radiation contract", kTurbidRadiation, false);
const RequestForm turbid_radiation_owner = form("Turbid radiation owner", kTurbidRadiationOwner, false);
const RequestForm static_physiology = form("static-physiology contract", kStaticPhysiology, false);
const RequestForm static_physiology_owner = form("static-physiology owner", kStaticPhysiologyOwner, false);
const RequestForm turbid_energy_balance = form("Turbid energy-balance contract", kTurbidEnergyBalance, false);
const RequestForm turbid_energy_balance_owner =
    form("Turbid energy-balance owner", kTurbidEnergyBalanceOwner, false);
const RequestForm joint = form("joint request", kJoint, false);
const RequestForm joint_microclimate = form("joint microclimate", kJointMicroclimate, false);
const RequestForm turbid_description = form("Turbid domain description", kTurbidDescription, true);
const RequestForm turbid_component = form("Turbid domain component", kTurbidComponent, true);
const RequestForm turbid_config = form("Turbid sampling config", kTurbidConfig, true);
const RequestForm turbid_batch_element = form("Turbid domain batch element", kTurbidBatchElement, true);
const RequestForm turbid_scene_relations = form("Turbid scene relations", kTurbidSceneRelations, false);
const RequestForm turbid_scene_owner = form("Turbid scene owner", kTurbidSceneOwner, false);
const RequestForm turbid_scene_part = form("Turbid scene part", kTurbidScenePart, false);
const RequestForm turbid_state_token = form("Turbid state token", kTurbidStateToken, true);
const RequestForm turbid_field_channels = form("Turbid field channels", kTurbidFieldChannels, true);
}  // namespace forms

namespace {

// Feeds only the _request_forms hook. Nothing ties this list to the definitions above, so a new
// form has to be added by hand or the hook will not show it.
const RequestForm* const kForms[] = {
    &forms::physiology,          &forms::static_photosynthesis,       &forms::dynamic_photosynthesis,
    &forms::energy_balance,      &forms::sif_finalization,            &forms::sif_assembly,
    &forms::turbid_radiation,    &forms::turbid_radiation_owner,      &forms::static_physiology,
    &forms::static_physiology_owner, &forms::turbid_energy_balance,   &forms::turbid_energy_balance_owner,
    &forms::joint,               &forms::joint_microclimate,        &forms::turbid_description,
    &forms::turbid_component,    &forms::turbid_config,             &forms::turbid_batch_element,
    &forms::turbid_scene_relations, &forms::turbid_scene_owner,     &forms::turbid_scene_part,
    &forms::turbid_state_token,  &forms::turbid_field_channels};

// Joins the names in table order for the unknown-key message; the field channels give "source,
// direct, diffuse". The empty test keeps a separator from appearing before the first name.
std::string key_list(const RequestForm& form) {
    std::string text;
    for (const RequestKey& k : form) text += (text.empty() ? "" : ", ") + std::string(k.name);
    return text;
}

}  // namespace

// The reader keeps references to both arguments and copies neither, so the dictionary must outlive
// it. Store the result of mapping() in a named variable before building a reader on it; a
// temporary would be gone by the first lookup.
RequestReader::RequestReader(const py::dict& request, const RequestForm& form) : request_(request), form_(form) {
    if (form.open) return;
    for (const auto& entry : request) {
        bool known = false;
        // A key that is not a str cannot match a table name, so it stays unknown and is shown by
        // its repr.
        if (py::isinstance<py::str>(entry.first)) {
            const std::string key = entry.first.cast<std::string>();
            for (const RequestKey& k : form) known = known || key == k.name;
        }
        // Stops at the first unknown key in the dictionary's order. A joint microclimate holding
        // "wind" gives: unknown key 'wind' in the joint microclimate; it takes: air_temperature,
        // co2, relative_humidity, pressure, wind_speed.
        if (!known)
            throw py::value_error("unknown key " + py::repr(entry.first).cast<std::string>() + " in the " +
                                  form.label + "; it takes: " + key_list(form));
    }
}

// Compares text rather than pointers, since equal literals from different places need not share an
// address. The returned row lies in a static table, so the reference stays valid after the reader
// is gone.
const RequestKey& RequestReader::declared(const char* key) const {
    for (const RequestKey& k : form_)
        if (std::strcmp(k.name, key) == 0) return k;
    // A mistake in the calling C++ code, not in the request, so it is a logic_error, which
    // pybind11 passes to Python as RuntimeError rather than as a ValueError or TypeError.
    throw std::logic_error(std::string("the ") + form_.label + " reader asks for the undeclared key " + key);
}

// The row that declared() returns is dropped; the call is there to catch an undeclared name even
// when the answer would be false. A key whose value is None counts as present.
bool RequestReader::contains(const char* key) const {
    declared(key);
    return request_.contains(key);
}

// The lookup happens when the subscript proxy is converted to py::object on return. cast_item
// calls this outside its try block, so the KeyError goes through as it is, without the key prefix
// that conversion errors get.
py::object RequestReader::item(const char* key) const {
    declared(key);
    return request_[py::str(key)];
}

// A dict comes back as the same object, so changes to it reach the caller's data; other mappings
// are copied into a new dict. The test for "keys" is needed because Python's dict constructor also
// accepts a list of pairs, which is not a mapping.
py::dict RequestReader::mapping(const char* key) const {
    const py::object value = item(key);
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    if (!py::hasattr(value, "keys")) throw_wrong_type(key, value);
    return py::dict(value);
}

// The wanted kind comes from the form's row and the found type from the value: a list under
// max_depth gives "max_depth must be an integer in range, not list".
void RequestReader::throw_wrong_type(const char* key, const py::handle& value) const {
    throw py::type_error(std::string(key) + " must be " + kind_text(declared(key).kind) + ", not " +
                         type_name(value));
}

// Keeps the exception's type and changes only its text, so an OverflowError stays an
// OverflowError. The new error must be set before the throw, because error_already_set picks up
// whatever Python error is pending when it is constructed.
void RequestReader::throw_named(const char* key, py::error_already_set& e) {
    const std::string text = std::string(key) + ": " + py::str(e.value()).cast<std::string>();
    PyErr_SetString(e.type().ptr(), text.c_str());
    throw py::error_already_set();
}

// Decides by the dtype NumPy picks for the whole value, not element by element. [1, 2.0] becomes a
// float array and fails when integral is set, although both values are whole; [True, False] passes
// either way.
bool numeric_kind(const py::handle& value, bool integral) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return false;
    // The value's own element kind, as NumPy reads it before any forced conversion.
    const py::array natural = py::array::ensure(value);
    // NumPy could not make an array of the value. Clearing the error state lets the caller raise
    // its own TypeError with no older error left pending.
    if (!natural) {
        PyErr_Clear();
        return false;
    }
    // NumPy gives an empty list a float dtype, so without this exit [] would be refused under
    // every key of integers or flags.
    if (natural.size() == 0) return true;
    const char kind = natural.dtype().kind();
    // Booleans and signed or unsigned integers suit both settings; floats pass only where
    // fractions are allowed, and every other dtype kind is refused.
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    return kind == 'f' && !integral;
}

// Must run before the conversion in array(): forcecast would quietly turn 1.7 into 1 for an
// integer T. It returns the original object, not the array made for the test, so array() does the
// one conversion to T.
py::object RequestReader::numeric_array(const char* key) const {
    py::object value = item(key);
    // Here the declared kind decides what is accepted, with flags held to the same rule as
    // integers. In scalar() and values() the C++ type T decides, and the kind only words the
    // error.
    const KeyKind kind = declared(key).kind;
    if (!numeric_kind(value, kind == K::integers || kind == K::flags)) throw_wrong_type(key, value);
    return value;
}

// Builds new Python objects on each call, so a test that changes the result does not touch the
// tables.
void register_request_forms(py::module_& m) {
    m.def(
        "_request_forms",
        [] {
            py::dict out;
            for (const RequestForm* f : kForms) {
                py::list keys;
                // The tuples follow table order, the same order in which the unknown-key message
                // lists the names.
                for (const RequestKey& k : *f) keys.append(py::make_tuple(k.name, kind_name(k.kind), k.optional));
                py::dict entry;
                entry["open"] = f->open;
                entry["keys"] = keys;
                // The label is the dictionary key, so labels must be unique across forms; a
                // repeated one would replace the earlier entry without an error.
                out[f->label] = entry;
            }
            return out;
        },
        "Test hook: the keys of every request dictionary, as its reader declares them.");
}

}  // namespace vexa::py_api
