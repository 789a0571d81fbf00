#pragma once
// Resident Turbid processes of the NVIDIA lane: radiation (the Turbid-leaf reverse transport on a resident
// domain's samples), static physiology and energy balance, each staging its new state in device buffers that
// an all-or-nothing commit hands to the scene manager's resident state table.
#include <cstdint>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "turbid/turbid_aggregation.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "turbid/turbid_process_contracts.hpp"
#include "turbid/turbid_state_table.hpp"

namespace vexa::optix {

// A run's new radiation state: the staged table holding it, its groups and its four device buffers, which the
// record owns (and frees when it dies) until a commit takes them over.
struct StagedTurbidRadiation {
    turbid::TurbidStateTable states;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidRadiationGroup> groups;
    CUdeviceptr values = 0, convergence = 0, direct_spectra = 0, diffuse_spectra = 0;
    int32_t band_count = 0;

    StagedTurbidRadiation() = default;
    StagedTurbidRadiation(StagedTurbidRadiation&& o) noexcept;
    StagedTurbidRadiation(const StagedTurbidRadiation&) = delete;
    StagedTurbidRadiation& operator=(const StagedTurbidRadiation&) = delete;
    StagedTurbidRadiation& operator=(StagedTurbidRadiation&&) = delete;
    ~StagedTurbidRadiation() { release_staged_turbid_radiation(*this); }
    friend void release_staged_turbid_radiation(StagedTurbidRadiation& s) noexcept;
};

// The new static-physiology or energy-balance state of a run (two device buffers, owned as above).
struct StagedTurbidProcessState {
    turbid::TurbidStateTable states;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidAggregationGroup> groups;
    CUdeviceptr values = 0, convergence = 0;

    StagedTurbidProcessState() = default;
    StagedTurbidProcessState(StagedTurbidProcessState&& o) noexcept;
    StagedTurbidProcessState(const StagedTurbidProcessState&) = delete;
    StagedTurbidProcessState& operator=(const StagedTurbidProcessState&) = delete;
    StagedTurbidProcessState& operator=(StagedTurbidProcessState&&) = delete;
    ~StagedTurbidProcessState() { release_staged_turbid_process_state(*this); }
    friend void release_staged_turbid_process_state(StagedTurbidProcessState& s) noexcept;
};

void release_staged_turbid_radiation(StagedTurbidRadiation& s) noexcept;
void release_staged_turbid_process_state(StagedTurbidProcessState& s) noexcept;

StagedTurbidRadiation run_turbid_radiation_optix(Simulator& sim, const SceneManager& scene,
                                                 const turbid::TurbidDomainRecord& record,
                                                 const turbid::TurbidRadiationContract& contract);
StagedTurbidProcessState run_turbid_static_physiology_optix(const SceneManager& scene,
                                                            const turbid::TurbidDomainRecord& record,
                                                            const turbid::StaticPhysiologyContract& contract,
                                                            const turbid::TurbidStateToken& radiation);
// The longwave owner tables of the energy balance: each owner's transport medium and instance, and its active set
// (the owner, then its overlap partners in the domain's overlap lists).
turbid::TurbidMediaOpticsTable turbid_energy_balance_active_table(const turbid::TurbidDomainRecord& record,
                                                                  const turbid::TurbidEnergyBalanceContract& contract);
StagedTurbidProcessState run_turbid_energy_balance_optix(Simulator& sim, const SceneManager& scene,
                                                         const turbid::TurbidDomainRecord& record,
                                                         const turbid::TurbidEnergyBalanceContract& contract,
                                                         const turbid::TurbidStateToken& source);

// Hand the staged buffers to the scene manager; on failure they stay with the staged record.
void commit_staged_turbid_radiation(SceneManager& scene, StagedTurbidRadiation& staged);
void commit_staged_turbid_process_state(SceneManager& scene, StagedTurbidProcessState& staged);

// The seven per-sample arrays of the Turbid-leaf transport that a resident domain's samples expand into.
struct ResidentRadiationSampleOutputs {
    CUdeviceptr positions, normals, medium_ids, instance_ids, active_offsets, active_medium_ids, active_instance_ids;
};

// Each sample takes its owner's medium, instance and active-media list (`owner_active_count` entries in all).
void unpack_resident_radiation_samples(CUdeviceptr samples, CUdeviceptr owner_offsets, uint32_t n, uint32_t groups,
                                       const int32_t* owner_medium_ids, const int32_t* owner_instance_ids,
                                       const int32_t* owner_active_offsets, const int32_t* owner_active_medium_ids,
                                       const int32_t* owner_active_instance_ids, uint32_t owner_active_count,
                                       const ResidentRadiationSampleOutputs& out);

// The transport's irradiances as a radiation-stage state in the four buffers of `out` (the values buffer cleared
// by the caller), and the per-owner groups (ids left 0): leaf area, support and p_sun (the transport's, unclamped)
// of band 0 and the mean spectra; a group whose weights sum to zero is empty (0). Optics are owner-major, G x B;
// `rays_per_sample` is the transport's.
std::vector<turbid::TurbidRadiationGroup> assemble_resident_radiation_state(
    const TurbidLeafRrtDeviceResult& r, CUdeviceptr samples, CUdeviceptr owner_offsets, const ResidentStateBuffers& out,
    int32_t n, int32_t groups, int32_t bands, uint32_t rays_per_sample, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance);

}  // namespace vexa::optix
