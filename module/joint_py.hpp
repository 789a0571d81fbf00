#pragma once
// Python face of the joint thermo-physiology solve: the request reader and the result dictionary every back
// end's executor shares.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "physics/joint_records.hpp"
#include "scene/transport_records.hpp"

namespace vexa::py_api {

JointThermoPhysiologyRequest parse_joint_request(const pybind11::dict& request);
// `stopped_walks`: the solve's walks that ended where they could not go on (reported after the lane's keys).
pybind11::dict joint_result_to_dict(const JointThermoPhysiologyRequest& request,
                                    const JointThermoPhysiologyResult& result, const char* backend,
                                    const char* executor, const StoppedWalks& stopped_walks);

// The "residency" entry of a device lane's result: the lane's committed joint counters `c` as they stand once the
// solve is committed (a converged one) or dropped; the solve's dispatches and scalar downloads are added.
template <class Counters>
pybind11::dict joint_residency_to_dict(const Counters& c, bool converged, uint64_t iteration_dispatches,
                                       uint64_t scalar_downloads) {
    const uint64_t generation = c.joint_generation + (converged ? 1 : 0);
    pybind11::dict residency;
    residency["joint_generation"] = generation;
    residency["mesh_generation"] = generation;
    residency["turbid_generation"] = generation;
    residency["iteration_dispatches"] = c.iteration_dispatches + iteration_dispatches;
    residency["scalar_downloads"] = c.scalar_downloads + scalar_downloads;
    residency["element_downloads"] = c.element_downloads;
    return residency;
}

}  // namespace vexa::py_api
