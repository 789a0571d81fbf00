#pragma once
// Flat tables a Turbid radiation run indexes: per owner (or per sample) the transport medium and instance, the
// media active at its samples (its own and those of the owners overlapping it), and per resident optical
// medium the leaf optics per band. The per-owner table serves device runs, which expand it per sample; the
// per-sample table feeds the CPU leaf reverse transport.
#include <cstdint>
#include <vector>

#include "turbid/domain_registry.hpp"
#include "turbid/turbid_process_contracts.hpp"

namespace vexa::turbid {

struct TurbidMediaOpticsTable {
    std::vector<int32_t> owner_transport_medium_ids, owner_transport_instance_ids;
    std::vector<uint32_t> active_offsets;  // owners + 1
    std::vector<int32_t> active_medium_ids, active_instance_ids;
    uint64_t expanded_count = 0;
    std::vector<float> medium_reflectance, medium_back_reflectance, medium_transmittance;  // media x bands
    std::vector<float> sky_radiance;
};

struct TurbidSampleOpticsTable {
    std::vector<float> sample_positions, sample_normals;  // samples x 3
    std::vector<int32_t> sample_transport_medium_ids, sample_transport_instance_ids;
    std::vector<uint32_t> active_offsets;  // samples + 1
    std::vector<int32_t> active_medium_ids, active_instance_ids;
    std::vector<float> medium_reflectance, medium_back_reflectance, medium_transmittance;
    std::vector<float> sky_radiance;
};

// Per owner: the owner itself, then the owners of the media its overlap list names, each once, in that order.
// `owner_media`: each owner's medium id; a named medium that no owner holds throws std::invalid_argument `unknown`.
std::vector<std::vector<uint32_t>> turbid_overlap_active_owners(const TurbidDomainDescriptionView& d,
                                                                const std::vector<uint64_t>& owner_media,
                                                                const char* unknown);

// The per-owner transport ids and flattened active lists of a device run (media and instances of each owner's
// active owners); `expanded_count` sums active-list length times the owner's sample count (`shape` names it in the
// shape check; std::overflow_error `overflow` beyond 32-bit indexing). The optics tables stay empty.
TurbidMediaOpticsTable turbid_owner_active_table(const TurbidDomainRecord& record,
                                                 const std::vector<int32_t>& transport_medium_ids,
                                                 const std::vector<int32_t>& transport_instance_ids,
                                                 const std::vector<std::vector<uint32_t>>& active_owners,
                                                 const char* shape, const char* overflow);

// `media` and `instances`: the scene's optical media and instances, which the owners' transport ids must name;
// `bands`: the scene's spectral bands, which the request's bands must equal (the run reads band j of every
// material, sun and sky block of the scene).
TurbidMediaOpticsTable build_turbid_radiation_media(const TurbidDomainRecord& record,
                                                    const TurbidRadiationContract& contract, uint64_t media,
                                                    uint64_t instances, uint64_t bands);
TurbidSampleOpticsTable build_turbid_radiation_media_embree(const TurbidDomainRecord& record,
                                                            const TurbidRadiationContract& contract, uint64_t media,
                                                            uint64_t instances, uint64_t bands);

// The radiation request's bands against the scene's: std::invalid_argument naming `wavelengths` when they differ.
void check_turbid_radiation_bands(uint64_t request_bands, uint64_t scene_bands);

// Every energy-balance owner's transport ids inside the scene's tables (a negative id names none):
// std::invalid_argument "Turbid transport medium ID is not resident in the scene" or "... instance ID ...".
void check_turbid_energy_balance_transport(const TurbidEnergyBalanceContract& contract, uint64_t media,
                                           uint64_t instances);

}  // namespace vexa::turbid
