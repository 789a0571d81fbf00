#pragma once
// Scene-wide table of where every Turbid medium lives: owners (one per placed component), the closed
// triangle parts that bound them (periodic aliases included) and the global overlap pairs between media.
#include <cstdint>
#include <vector>

namespace vexa::turbid {

struct TurbidSceneOwner {
    uint64_t owner_id = 0;
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    uint64_t medium_id = 0;
    uint64_t domain_key = 0;
};
static_assert(sizeof(TurbidSceneOwner) == 40);

#pragma pack(push, 1)
// Packed: the fingerprint reads the 120 bytes of a part with no gaps.
struct TurbidScenePart {
    uint64_t part_id = 0;
    uint64_t owner_id = 0;
    uint64_t medium_id = 0;
    uint64_t alias_medium_id = ~uint64_t{0};
    uint64_t domain_key = 0;
    int32_t backend_instance_id = 0;
    float shift[3] = {0, 0, 0};
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    double volume = 0.0;
    uint64_t vertex_offset = 0;
    uint64_t vertex_count = 0;
    uint64_t triangle_offset = 0;
    uint64_t triangle_count = 0;
};
#pragma pack(pop)
static_assert(sizeof(TurbidScenePart) == 120);

struct TurbidSceneOverlap {
    uint64_t first = 0;
    uint64_t second = 0;
};
static_assert(sizeof(TurbidSceneOverlap) == 16);

struct TurbidSceneRelations {
    uint32_t contract_revision = 1;
    uint64_t relation_revision = 1;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<TurbidSceneOverlap> overlaps;
    std::vector<float> vertices;     // x, y, z triples
    std::vector<uint32_t> triangles; // absolute vertex-index triples
    uint64_t fingerprint = 0;

    TurbidSceneRelations() = default;
    TurbidSceneRelations(const TurbidSceneRelations&) = default;
    TurbidSceneRelations& operator=(const TurbidSceneRelations&) = default;
    // A moved-from table keeps its scalars and is left with empty vectors.
    TurbidSceneRelations(TurbidSceneRelations&& o) noexcept { *this = std::move(o); }
    TurbidSceneRelations& operator=(TurbidSceneRelations&& o) noexcept;
};

TurbidSceneRelations init_turbid_scene_relations();

// Throws std::invalid_argument at the first violated rule; reads only.
void validate_turbid_scene_relations(const TurbidSceneRelations& r);
uint64_t turbid_scene_relations_fingerprint(const TurbidSceneRelations& r);
// Six times the signed volume of the triangles [first, first + count) seen from the anchor vertex, in f64
// with Neumaier compensation; an index outside the tables throws std::out_of_range.
double turbid_mesh_volume(const TurbidSceneRelations& r, uint64_t anchor_vertex, uint64_t first_triangle,
                          uint64_t triangle_count);

// Validates and fingerprints `next`, gives it its relation revision against `current` and moves it into
// `current`. `next` is left empty whether the call succeeds or throws.
void install_turbid_scene_relations(TurbidSceneRelations& current, TurbidSceneRelations&& next);

}  // namespace vexa::turbid
