// The NVIDIA joint thermo-physiology executor (_execute_joint_thermo_physiology_optix): the solve, the result
// dictionary with the scene manager's joint-state counters, and the commit of a converged solve; otherwise the
// scene's thermal inputs are put back.
#include "module/joint_py.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "nvidia/joint_solver.hpp"

namespace py = pybind11;

namespace vexa::py_api {

void register_joint_thermo_physiology_optix(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_optix",
          [](optix::Simulator& sim, optix::SceneManager& scene, const py::dict& request) {
              const JointThermoPhysiologyRequest r = parse_joint_request(request);
              // The request is already parsed into r, and both objects stay held until the lambda
              // returns, which covers the solve and the commit after it.
              const ObjectHold hold({&scene, &sim});
              const optix::SimulatorRunScope busy(sim.running);
              // Collecting first brings the guard's count up to date before the baseline is read,
              // so walks stopped in earlier runs are not charged to this solve. The second
              // collection after the solve does the same for the closing count.
              scene.collect_stopped_walks();
              const StoppedWalks before = scene.run_guard().stopped_walks();
              optix::JointSolveRecord record;
              without_gil({&scene, &sim}, [&] { optix::solve_joint_thermo_physiology_optix(record, sim, scene, r); });
              scene.collect_stopped_walks();
              py::dict d = joint_result_to_dict(r, record.result, "optix", "optix.cuda.joint_thermo_physiology",
                                                scene.run_guard().stopped_walks() - before);
              const bool converged = record.result.status.converged;
              // Built before the commit, because joint_residency_to_dict adds the new generation
              // and this solve's counts itself. After the commit they would be counted twice.
              d["residency"] = joint_residency_to_dict(scene.joint_generation, converged, record.iteration_dispatches,
                                                       record.scalar_downloads);
              if (converged) {
                  // The result is moved into the scene here, so everything taken from
                  // record.result, including the converged flag, has to be read above.
                  scene.commit_joint_generation(std::move(record.result), record.values, record.iteration_dispatches,
                                                record.scalar_downloads);
                  // The values now belong to the commit, so the record gives them up. Without
                  // keep() the scene's earlier thermal inputs would be put back, as they are after
                  // an unconverged solve.
                  record.values = 0;
                  record.restore->keep();
              }
              return d;
          });
}

}  // namespace vexa::py_api
