#pragma once
// Turbid registry and resident tables owned by every scene manager (filled by the Turbid core).
namespace vexa::turbid {

struct TurbidDomainRegistry {};
struct TurbidStateTable {};
struct TurbidFieldTable {};

}  // namespace vexa::turbid
