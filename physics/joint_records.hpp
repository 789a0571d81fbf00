#pragma once
// Result of a scene manager's last joint thermo-physiology solve (filled by the joint solver).
namespace vexa {

struct JointThermoPhysiologyResult {};

}  // namespace vexa
