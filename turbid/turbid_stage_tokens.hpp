#pragma once
// Stage tokens of resident (device) Turbid process runs: the host record that names a run's per-sample result
// held in device buffers, staged in a copy of the scene manager's TurbidStateTable before the back end's
// all-or-nothing commit. One state per domain: staging replaces the domain's current state under its id.
#include <cstdint>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::turbid {

TurbidStateToken stage_resident_radiation_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                uint64_t workflow_revision, std::vector<float>&& wavelengths,
                                                std::vector<float>&& band_widths);
TurbidStateToken stage_resident_static_physiology_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                        uint64_t workflow_revision, const TurbidStateToken& input);
TurbidStateToken stage_resident_energy_balance_state(TurbidStateTable& table, const TurbidDomainRecord& record,
                                                     uint64_t workflow_revision, const TurbidStateToken& input);

}  // namespace vexa::turbid
