#pragma once
// CPU-lane Turbid process drivers: each turns a domain, its contract and (for the later stages) the host state
// of the previous stage into the input of the next stage's state, every value computed on the host. The
// caller registers the input in a staged state table and commits.
#include "cpu/embree_scene_manager.hpp"
#include "turbid/turbid_process_assembly.hpp"
#include "turbid/turbid_process_contracts.hpp"

namespace vexa::embree {

turbid::TurbidStateInput run_turbid_radiation_embree(const EmbreeSceneManager& scene,
                                                     const turbid::TurbidDomainRecord& record,
                                                     const turbid::TurbidRadiationContract& contract);
turbid::TurbidStateInput run_turbid_static_physiology_embree(const EmbreeSceneManager& scene,
                                                             const turbid::TurbidDomainRecord& record,
                                                             const turbid::StaticPhysiologyContract& contract,
                                                             const turbid::TurbidState& source);
turbid::TurbidStateInput run_turbid_energy_balance_embree(const EmbreeSceneManager& scene,
                                                          const turbid::TurbidDomainRecord& record,
                                                          const turbid::TurbidEnergyBalanceContract& contract,
                                                          const turbid::TurbidState& source);

}  // namespace vexa::embree
