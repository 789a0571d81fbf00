#include "turbid/turbid_stage_tokens.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_state_checks.hpp"

namespace vexa::turbid {

namespace {

void check_workflow_revision(uint64_t workflow_revision) {
    if (workflow_revision == 0) throw std::invalid_argument("workflow revision must be non-zero");
}

const TurbidState& stored_state(const TurbidStateTable& table, const TurbidStateToken& input) {
    const auto it = table.states.find(input.state_id);
    if (it == table.states.end()) raise_stale_turbid_state();
    return it->second;
}

// Steps shared by the three stages once the inputs are checked: identity, token, proof, install.
TurbidStateToken install_resident_state(TurbidStateTable& table, const TurbidDomainRecord& record, TurbidState&& s,
                                        uint8_t stage, uint64_t workflow_revision) {
    s.domain_id = record.domain_id;
    s.device_authoritative = true;
    s.sample_ids.reserve(record.pool.samples.size());
    s.leaf_area_weights.reserve(record.pool.samples.size());
    for (const TurbidLeafAreaSample& x : record.pool.samples) {
        s.sample_ids.push_back(x.sample_id);
        s.leaf_area_weights.push_back(x.weight);
    }
    TurbidStateToken& t = s.token;
    const auto cur = table.current_state_by_domain.find(record.domain_id);
    const TurbidState* current = nullptr;
    if (cur != table.current_state_by_domain.end()) {
        const auto it = table.states.find(cur->second);
        if (it != table.states.end()) current = &it->second;
    }
    if (current == nullptr) {
        t.state_id = allocate_turbid_state_id();
        t.state_revision = 1;
    } else {
        if (current->token.state_revision == ~uint64_t{0}) throw std::overflow_error("Turbid state revision overflow");
        t.state_id = current->token.state_id;
        t.state_revision = current->token.state_revision + 1;
    }
    const TurbidDomainDescriptionView& d = record.description.view;
    t.domain_id = record.domain_id;
    t.stage = stage;
    t.workflow_revision = workflow_revision;
    t.domain_revision = d.domain_revision;
    t.geometry_revision = d.geometry_revision;
    t.transport_revision = d.transport_revision;
    t.property_revision = d.property_revision;
    t.illumination_revision = d.illumination_revision;
    t.microclimate_revision = d.microclimate_revision;
    t.sampling_revision = record.pool.sampling_revision;
    check_turbid_state_consistency(s, record);
    if (cur != table.current_state_by_domain.end()) table.states.erase(cur->second);
    const TurbidStateToken token = t;
    table.current_state_by_domain[record.domain_id] = token.state_id;
    table.states.emplace(token.state_id, std::move(s));
    return token;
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
    float previous = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < wavelengths.size(); ++i) {
        if (!std::isfinite(wavelengths[i]) || !(wavelengths[i] > previous) || !std::isfinite(band_widths[i]) ||
            !(band_widths[i] > 0.0f))
            throw std::invalid_argument("Turbid radiation bands must be finite, increasing, and positive");
        previous = wavelengths[i];
    }
    TurbidState s;
    s.spectrum.wavelengths = std::move(wavelengths);
    s.spectrum.band_widths = std::move(band_widths);
    return install_resident_state(table, record, std::move(s), kTurbidStageRadiation, workflow_revision);
}

TurbidStateToken stage_resident_static_physiology_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                        uint64_t workflow_revision, const TurbidStateToken& input) {
    check_workflow_revision(workflow_revision);
    if (input.stage != kTurbidStageRadiation)
        throw std::invalid_argument("StaticPhysiology requires a radiation-stage token");
    const TurbidState& source = stored_state(table, input);
    TurbidState s;
    s.spectrum = source.spectrum;
    return install_resident_state(table, record, std::move(s), kTurbidStageStaticPhysiology, workflow_revision);
}

TurbidStateToken stage_resident_energy_balance_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                     uint64_t workflow_revision, const TurbidStateToken& input) {
    check_workflow_revision(workflow_revision);
    if (input.stage != kTurbidStageStaticPhysiology && input.stage != kTurbidStageRadiation)
        throw std::invalid_argument("EnergyBalance requires a static-physiology- or radiation-stage token");
    const TurbidState& source = stored_state(table, input);
    if (!turbid_state_tokens_equal(source.token, input)) raise_stale_turbid_state();
    check_turbid_state_consistency(source, record);
    TurbidState s;
    s.spectrum = source.spectrum;
    return install_resident_state(table, record, std::move(s), kTurbidStageEnergyBalance, workflow_revision);
}

}  // namespace vexa::turbid
