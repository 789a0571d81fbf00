/*
 * Builds the host record for a device-run stage: a state with its spectral bands, marked device
 * authoritative, handed to install_turbid_state, whose token is returned. The radiation entry
 * takes the bands from its caller; the two later entries find the input token's state in the table
 * and copy its bands forward. Argument checks come before the install, so an input they refuse
 * leaves the table as it was.
 */
#include "turbid/turbid_stage_tokens.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "turbid/turbid_state_checks.hpp"

namespace vexa::turbid {

namespace {

void check_workflow_revision(uint64_t workflow_revision) {
    if (workflow_revision == 0) throw std::invalid_argument("workflow revision must be non-zero");
}

// The reference points into the table, so callers copy the spectrum out of it before
// install_turbid_state changes that table.
const TurbidState& stored_state(const TurbidStateTable& table, const TurbidStateToken& input) {
    const auto it = table.states.find(input.state_id);
    if (it == table.states.end()) raise_stale_turbid_state();
    return it->second;
}

}  // namespace

TurbidStateToken stage_resident_radiation_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                uint64_t workflow_revision, std::vector<float>&& wavelengths,
                                                std::vector<float>&& band_widths) {
    check_workflow_revision(workflow_revision);
    if (wavelengths.empty())
        throw std::invalid_argument(band_widths.empty() ? "device radiation-stage TurbidState requires spectral bands"
                                                        : "partial resident Turbid radiation spectrum");
    if (wavelengths.size() != band_widths.size())
        throw std::invalid_argument("Turbid radiation wavelength/band-width count mismatch");
    // Starting at minus infinity lets the first finite wavelength through. The comparison is
    // strict, so 400, 500, 500 fails at the third band, and NaN fails the finite test.
    float previous = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        if (!std::isfinite(wavelengths[i]) || !(wavelengths[i] > previous) || !std::isfinite(band_widths[i]) ||
            !(band_widths[i] > 0.0f))
            throw std::invalid_argument("Turbid radiation bands must be finite, increasing, and positive");
        previous = wavelengths[i];
    }
    TurbidState s;
    // Moved only after the checks above, so a refused call leaves the caller's vectors intact.
    s.spectrum.wavelengths = std::move(wavelengths);
    s.spectrum.band_widths = std::move(band_widths);
    s.device_authoritative = true;
    return install_turbid_state(table, record, std::move(s), kTurbidStageRadiation, workflow_revision);
}

TurbidStateToken stage_resident_static_physiology_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                        uint64_t workflow_revision, const TurbidStateToken& input) {
    check_workflow_revision(workflow_revision);
    if (input.stage != kTurbidStageRadiation)
        throw std::invalid_argument("StaticPhysiology requires a radiation-stage token");
    const TurbidState& source = stored_state(table, input);
    TurbidState s;
    s.spectrum = source.spectrum;
    s.device_authoritative = true;
    return install_turbid_state(table, record, std::move(s), kTurbidStageStaticPhysiology, workflow_revision);
}

TurbidStateToken stage_resident_energy_balance_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                     uint64_t workflow_revision, const TurbidStateToken& input) {
    check_workflow_revision(workflow_revision);
    // Static physiology is optional here: a radiation token is accepted directly.
    if (input.stage != kTurbidStageStaticPhysiology && input.stage != kTurbidStageRadiation)
        throw std::invalid_argument("EnergyBalance requires a static-physiology- or radiation-stage token");
    const TurbidState& source = stored_state(table, input);
    // Staging reuses a domain's state id, so finding the id does not prove the token is current;
    // the full comparison refuses one from an earlier revision.
    if (!turbid_state_tokens_equal(source.token, input)) raise_stale_turbid_state();
    check_turbid_state_consistency(source, record);
    TurbidState s;
    s.spectrum = source.spectrum;
    s.device_authoritative = true;
    return install_turbid_state(table, record, std::move(s), kTurbidStageEnergyBalance, workflow_revision);
}

}  // namespace vexa::turbid
