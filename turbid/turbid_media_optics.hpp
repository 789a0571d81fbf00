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

// `media` and `instances`: the scene's optical media and instances, which the owners' transport ids must name.
TurbidMediaOpticsTable build_turbid_radiation_media(const TurbidDomainRecord& record,
                                                    const TurbidRadiationContract& contract, uint64_t media,
                                                    uint64_t instances);
TurbidSampleOpticsTable build_turbid_radiation_media_embree(const TurbidDomainRecord& record,
                                                            const TurbidRadiationContract& contract, uint64_t media,
                                                            uint64_t instances);

}  // namespace vexa::turbid
