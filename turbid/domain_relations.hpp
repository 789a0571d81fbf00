#pragma once
// Ties the scene relations to the registry's domains: synthesis from the descriptions when a batch
// supplies none, and the coverage proof that runs before every batch commit.
#include "turbid/domain_registry.hpp"

namespace vexa::turbid {

// Builds and installs relations when the registry's table has no owners and it holds a domain.
void synthesize_turbid_relations(TurbidDomainRegistry& registry);
// Throws std::invalid_argument unless relations and domains describe the same owners and geometry.
void check_turbid_owner_coverage(const TurbidDomainRegistry& registry);

}  // namespace vexa::turbid
