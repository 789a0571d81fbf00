#pragma once
// TurbidState records: per-sample sunlit and shaded quantities of one domain at one workflow stage, the token
// that names one revision of them, and the record-level checks every back end runs on them.
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::turbid {

// Quantity codes; the order is that of every per-field array, loop and device packing.
enum TurbidStateField : uint8_t {
    kTurbidAbsorbedSwTop = 0,
    kTurbidAbsorbedSwBottom = 1,
    kTurbidAbsorbedSwDirect = 2,
    kTurbidApar = 3,
    kTurbidAbsorbedLwTop = 4,
    kTurbidAbsorbedLwBottom = 5,
    kTurbidTemperature = 6,
    kTurbidAn = 7,
    kTurbidGs = 8,
    kTurbidCi = 9,
    kTurbidPhiF = 10,
    kTurbidSensibleHeat = 11,
    kTurbidLatentHeat = 12,
    kTurbidEmittedLongwave = 13,
};
constexpr int kTurbidStateFieldCount = 14;

enum TurbidWorkflowStage : uint8_t {
    kTurbidStageGeneric = 0,
    kTurbidStageRadiation = 1,
    kTurbidStageStaticPhysiology = 2,
    kTurbidStageEnergyBalance = 3,
};

// Handle of one revision of a domain's state (declaration order is the record's own).
struct TurbidStateToken {
    uint64_t state_id = 0;
    uint64_t domain_id = 0;
    uint8_t stage = 0;
    uint64_t workflow_revision = 1;
    uint64_t domain_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t state_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    uint64_t sampling_revision = 0;
};

// One leaf side: fourteen per-sample arrays in field-code order, then the convergence flags.
struct TurbidStateSoA {
    std::vector<float> fields[kTurbidStateFieldCount];
    std::vector<uint8_t> converged;
};

struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<float> absorbed_sw_direct_spectrum;   // [sample][band]
    std::vector<float> absorbed_sw_diffuse_spectrum;  // [sample][band]
};

struct TurbidStateInput {
    std::vector<float> p_sun;
    TurbidStateSoA sunlit;
    TurbidStateSoA shaded;
    TurbidRadiationSpectrum spectrum;
    uint8_t stage = kTurbidStageGeneric;
    uint64_t workflow_revision = 1;
};

struct TurbidState {
    uint64_t domain_id = 0;
    TurbidStateToken token;
    std::vector<uint64_t> sample_ids;
    std::vector<float> leaf_area_weights;
    std::vector<float> p_sun;
    TurbidStateSoA sunlit;
    TurbidStateSoA shaded;
    TurbidRadiationSpectrum spectrum;
    // The values live in a GPU back end's buffers; the host record holds identity and bands only.
    bool device_authoritative = false;
};

const char* turbid_state_field_name(uint8_t code);
uint8_t parse_turbid_state_field(const std::string& name);
const char* turbid_workflow_stage_name(uint8_t code);
uint8_t parse_turbid_workflow_stage(const std::string& name);

void validate_turbid_state_token(const TurbidStateToken& token);
bool turbid_state_tokens_equal(const TurbidStateToken& a, const TurbidStateToken& b);
void check_turbid_state_token_equal(const TurbidStateToken& expected, const TurbidStateToken& token);
[[noreturn]] void raise_stale_turbid_state();

TurbidState init_turbid_state();

void validate_turbid_state_soa(const TurbidStateSoA& side, uint64_t n);
void validate_turbid_radiation_bands(const TurbidRadiationSpectrum& spectrum);
void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& spectrum, uint64_t n);

}  // namespace vexa::turbid
