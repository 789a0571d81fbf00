#pragma once
// Point lookup in a TurbidField (owner selection, deepest cell, orientation fallback) and the thermal and SIF
// spectra evaluated per cell and orientation bin.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "turbid/turbid_field.hpp"

namespace vexa::turbid {

enum TurbidFieldSourceKind : uint8_t { kTurbidFieldSource = 0, kTurbidFieldDirect = 1, kTurbidFieldDiffuse = 2 };

struct TurbidFieldOwnerSelector {
    uint64_t owner_id = 0;
    uint64_t medium_id = 0;
    uint64_t resolved_alias_medium_id = kTurbidNone;  // all-ones: the authoritative, unshifted parts
};

struct TurbidFieldLookupResult {
    float value = 0.0f;
    uint32_t matched_depth = 0;
    uint32_t fallback_depth = 0;
};

uint8_t parse_turbid_field_source_kind(const std::string& text);
bool point_in_turbid_part(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float position[3]);
uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& registry,
                                   const float position[3], const std::optional<TurbidFieldOwnerSelector>& selector);
TurbidFieldLookupResult lookup_turbid_field_point(const TurbidFieldTable& table, const TurbidFieldToken& token,
                                                  const TurbidDomainRegistry& registry, const TurbidStateTable& states,
                                                  const float position[3], const float normal[3], uint8_t kind,
                                                  const std::optional<TurbidFieldOwnerSelector>& selector);
// The lookup after the token proof, for callers that prove the token once for many points.
TurbidFieldLookupResult lookup_turbid_field_checked(const TurbidField& field, const TurbidDomainRegistry& registry,
                                                    const float position[3], const float normal[3], uint8_t kind,
                                                    const std::optional<TurbidFieldOwnerSelector>& selector);

// Value errors (std::invalid_argument) built from the label; `unit_interval` checks (0, 1] without ordering,
// otherwise values must be positive and strictly increasing.
void validate_turbid_spectral_grid(const float* values, uint64_t count, int ndim, const std::string& label,
                                   bool unit_interval);
double planck_spectral_radiance_f64(double wavelength_nm, double temperature_k);

void set_turbid_field_thermal_spectrum(TurbidFieldTable& table, uint64_t field_id, const TurbidDomainRegistry& registry,
                                       const TurbidStateTable& states, std::vector<float> wavelengths,
                                       std::vector<float> emissivity);
void set_turbid_field_sif_spectrum(TurbidFieldTable& table, uint64_t field_id, const TurbidDomainRegistry& registry,
                                   const TurbidStateTable& states, std::vector<float> emission_wavelengths,
                                   std::vector<float> excitation_wavelengths, std::vector<float> front_matrix,
                                   std::vector<float> back_matrix);
void evaluate_turbid_field_thermal_spectrum(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state);
void evaluate_turbid_field_sif_spectrum(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state);

}  // namespace vexa::turbid
