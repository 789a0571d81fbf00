#pragma once
// CPU joint thermo-physiology solve: alternates a longwave step (element temperatures published into the scene,
// absorbed longwave of every element by the Turbid-leaf reverse transport) with an element step (leaf energy
// balance, coupled with photosynthesis for Farquhar elements). The scene's thermal state is restored on every
// exit; the caller writes a converged result back.
#include "cpu/embree_scene_manager.hpp"
#include "physics/joint_records.hpp"

namespace vexa::embree {

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene);

}  // namespace vexa::embree
