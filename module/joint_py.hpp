#pragma once
// Python face of the joint thermo-physiology solve: the request reader and the result dictionary every back
// end's executor shares.
#include <pybind11/pybind11.h>

#include "physics/joint_records.hpp"

namespace vexa::py_api {

JointThermoPhysiologyRequest parse_joint_request(const pybind11::dict& request);
pybind11::dict joint_result_to_dict(const JointThermoPhysiologyRequest& request,
                                    const JointThermoPhysiologyResult& result, const char* backend,
                                    const char* executor);

}  // namespace vexa::py_api
