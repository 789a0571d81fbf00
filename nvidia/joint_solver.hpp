#pragma once
// The NVIDIA lane of the joint thermo-physiology solve: the shared iteration with both longwave traces on the OptiX
// Turbid-leaf reverse transport (the Turbid owners read from their resident domain) and the element state on the
// device, published and stepped by the joint kernels. The record restores the scene's thermal inputs when it dies,
// unless a converged solve was committed.
#include <cstdint>
#include <memory>

#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "turbid/joint_solve.hpp"

namespace vexa::optix {

struct JointSolveRecord {
    JointThermoPhysiologyResult result;
    CUdeviceptr values = 0;  // 20 x n final element values, owned until committed
    uint64_t iteration_dispatches = 0, scalar_downloads = 0;
    std::unique_ptr<joint::JointSceneThermalBackup<SceneManager>> restore;

    JointSolveRecord() = default;
    JointSolveRecord(const JointSolveRecord&) = delete;
    JointSolveRecord& operator=(const JointSolveRecord&) = delete;
    ~JointSolveRecord();
};

void solve_joint_thermo_physiology_optix(JointSolveRecord& out, Simulator& sim, SceneManager& scene,
                                         const JointThermoPhysiologyRequest& request);

}  // namespace vexa::optix
