#pragma once
// The CPU lane of the joint thermo-physiology solve (the shared solve of turbid/joint_solve.hpp on the host
// Turbid-leaf reverse transport). Its entry restores the scene's thermal state on every exit; the caller writes a
// converged result back.
#include "physics/joint_records.hpp"

namespace vexa {

namespace embree {

class EmbreeSceneManager;

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene);

}  // namespace embree

}  // namespace vexa
