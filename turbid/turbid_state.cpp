/*
 * Translates state fields and workflow stages between codes and names, and checks tokens,
 * per-sample arrays and spectra for internal consistency. Faults are thrown as
 * std::invalid_argument at the first one found, so a check that returns has passed in full. The
 * array and spectrum checks take the sample count from the caller and compare sizes with it;
 * nothing here looks at a sample pool or state table.
 */
#include "turbid/turbid_state.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "turbid/turbid_buffer_checks.hpp"

namespace vexa::turbid {

namespace {

// Indexed by field code, so the order must follow TurbidStateField; a swap would mislabel values
// without any error.
const char* const kFieldNames[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
    "emitted_longwave"};
const char* const kStageNames[4] = {"generic", "radiation", "static_physiology", "energy_balance"};

void require_non_zero(uint64_t v, const char* label) {
    if (v == 0) throw std::invalid_argument(std::string(label) + " must be non-zero");
}

}  // namespace

const char* turbid_state_field_name(uint8_t code) {
    if (code >= kTurbidStateFieldCount) throw std::invalid_argument("unknown Turbid state field");
    return kFieldNames[code];
}

// Matches the whole name, case included: "an" gives 7, while "An" is refused.
uint8_t parse_turbid_state_field(const std::string& name) {
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        if (name == kFieldNames[k]) return static_cast<uint8_t>(k);
    throw std::invalid_argument("unknown Turbid state field: " + name);
}

const char* turbid_workflow_stage_name(uint8_t code) {
    // Energy balance, code 3, is the last entry of kStageNames, so this bound also keeps the index
    // inside the table.
    if (code > kTurbidStageEnergyBalance) throw std::invalid_argument("reserved Turbid workflow stage");
    return kStageNames[code];
}

uint8_t parse_turbid_workflow_stage(const std::string& name) {
    for (uint8_t k = 0; k < 4; ++k)
        if (name == kStageNames[k]) return k;
    throw std::invalid_argument("reserved Turbid workflow stage");
}

// Zero marks an id or revision that was not set, so a default-built token fails at its state id.
// Stage zero is the generic stage and passes.
void validate_turbid_state_token(const TurbidStateToken& t) {
    require_non_zero(t.state_id, "state token id");
    require_non_zero(t.domain_id, "state token domain id");
    if (t.stage > kTurbidStageEnergyBalance) throw std::invalid_argument("reserved Turbid workflow stage");
    require_non_zero(t.workflow_revision, "workflow revision");
    require_non_zero(t.domain_revision, "domain revision");
    require_non_zero(t.geometry_revision, "geometry revision");
    require_non_zero(t.transport_revision, "transport revision");
    require_non_zero(t.property_revision, "property revision");
    require_non_zero(t.illumination_revision, "illumination revision");
    require_non_zero(t.microclimate_revision, "microclimate revision");
    require_non_zero(t.sampling_revision, "sampling revision");
    require_non_zero(t.state_revision, "state revision");
}

// Compared field by field because the one-byte stage is followed by padding, whose bytes a memcmp
// would also compare.
bool turbid_state_tokens_equal(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_id == b.domain_id && a.stage == b.stage &&
           a.workflow_revision == b.workflow_revision && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision &&
           a.state_revision == b.state_revision;
}

void check_turbid_state_token_equal(const TurbidStateToken& expected, const TurbidStateToken& token) {
    if (!turbid_state_tokens_equal(expected, token)) raise_stale_turbid_state();
}

void raise_stale_turbid_state() {
    throw std::invalid_argument(
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

TurbidState init_turbid_state() { return TurbidState{}; }

// With n of zero, empty arrays pass. After the flag count, fields are tested one at a time in code
// order, size before values, so the error names the lowest faulty field.
void validate_turbid_state_soa(const TurbidStateSoA& side, uint64_t n) {
    if (side.converged.size() != n) throw std::invalid_argument("Turbid convergence count mismatch");
    for (int k = 0; k < kTurbidStateFieldCount; ++k) {
        const std::vector<float>& f = side.fields[k];
        if (f.size() != n) throw std::invalid_argument(std::string("Turbid state field count mismatch: ") + kFieldNames[k]);
        for (float v : f)
            if (!std::isfinite(v)) throw std::invalid_argument(std::string("non-finite Turbid state field: ") + kFieldNames[k]);
    }
    // The flags are bytes, so values from 2 to 255 are possible and are refused.
    for (uint8_t c : side.converged)
        if (c > 1) throw std::invalid_argument("Turbid convergence flag must be zero or one");
}

void validate_turbid_radiation_bands(const TurbidRadiationSpectrum& s) {
    // No bands at all is a valid spectrum here; the radiation staging refuses that case itself.
    if (s.wavelengths.empty()) {
        if (!s.band_widths.empty()) throw std::invalid_argument("partial resident Turbid radiation spectrum");
        return;
    }
    if (s.band_widths.size() != s.wavelengths.size())
        throw std::invalid_argument("Turbid radiation wavelength/band-width count mismatch");
    float previous = -std::numeric_limits<float>::infinity();
    for (size_t b = 0; b < s.wavelengths.size(); ++b) {
        const float w = s.wavelengths[b], width = s.band_widths[b];
        if (!std::isfinite(w) || !(w > previous) || !std::isfinite(width) || !(width > 0.0f))
            throw std::invalid_argument("Turbid radiation bands must be finite, increasing, and positive");
        previous = w;
    }
}

// Both flux arrays are flat, with the bands of one sample side by side: 3 samples of 4 bands need
// 12 values in each array, and sample 2, band 1 sits at 2 x 4 + 1 = 9.
void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& s, uint64_t n) {
    if (s.wavelengths.empty()) {
        if (!s.band_widths.empty() || !s.absorbed_sw_direct_spectrum.empty() || !s.absorbed_sw_diffuse_spectrum.empty())
            throw std::invalid_argument("partial resident Turbid radiation spectrum");
        return;
    }
    validate_turbid_radiation_bands(s);
    const uint64_t bands = s.wavelengths.size();
    // The division tests the product before it is formed, and n of zero is skipped to avoid
    // dividing by it. With n = 2^40 and 2^30 bands the product would wrap to 0 and match empty
    // arrays.
    if (n != 0 && bands > std::numeric_limits<uint64_t>::max() / n)
        throw std::invalid_argument("Turbid radiation spectrum size overflows size_t");
    const uint64_t m = n * bands;
    if (m > kNativeIndexLimit) throw std::invalid_argument("Turbid radiation spectrum exceeds native device indexing");
    if (s.absorbed_sw_direct_spectrum.size() != m || s.absorbed_sw_diffuse_spectrum.size() != m)
        throw std::invalid_argument("Turbid radiation spectral sample count mismatch");
    for (const std::vector<float>* a : {&s.absorbed_sw_direct_spectrum, &s.absorbed_sw_diffuse_spectrum})
        for (float v : *a)
            if (!std::isfinite(v) || v < 0.0f)
                throw std::invalid_argument("Turbid radiation branch flux must be finite and non-negative");
}

}  // namespace vexa::turbid
