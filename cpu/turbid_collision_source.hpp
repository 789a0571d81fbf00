#pragma once
// Resident Turbid source fields at leaf collisions of the CPU backward tracer: which field serves an instance
// (thermal or SIF kind) and its spectral value at a collision point, leaf normal, band and leaf side.
#include <cstdint>

#include "physics/vec3.hpp"
#include "turbid/turbid_tables.hpp"

namespace vexa::embree {

const turbid::TurbidField* find_turbid_source_field(const turbid::TurbidFieldTable& fields,
                                                    const turbid::TurbidDomainRegistry& registry,
                                                    const turbid::TurbidStateTable& states, int32_t instance_id,
                                                    uint32_t kind);
float lookup_turbid_collision_source(const turbid::TurbidFieldTable& fields, const turbid::TurbidDomainRegistry& registry,
                                     const turbid::TurbidStateTable& states, int32_t instance_id, Vec3f position,
                                     Vec3f normal, uint32_t kind, uint64_t band, bool back_side);

// Steps after the field is found: owner, deepest cell, orientation fallback, value.
float turbid_collision_source_value(const turbid::TurbidField* field, const turbid::TurbidDomainRegistry& registry,
                                    int32_t instance_id, Vec3f position, Vec3f normal, uint64_t band, bool back_side);

class EmbreeSceneManager;
// The tracer's hook: when a resident source field of `kind` serves the instance, its value for every band
// (a per-thread buffer valid until the thread's next call); null when no such field serves it.
const double* turbid_collision_emission(const EmbreeSceneManager& scene, int32_t instance_id, Vec3f position,
                                        Vec3f normal, uint32_t kind, bool back_side, int32_t bands);

}  // namespace vexa::embree
