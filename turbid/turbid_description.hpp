#pragma once
// Turbid domain descriptions: placed components (closed boundaries filled with a statistical leaf medium),
// the sampling settings, the non-owning view every consumer reads and the registry's owning copy.
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::turbid {

// All bits set: an absent identifier or relation.
constexpr uint64_t kTurbidNone = ~0ull;
constexpr uint32_t kTurbidMaxSampleBudget = 4194303u;  // 2^22 - 1 accepted samples per owner

enum LeafAngleDistribution : uint8_t {
    kLeafAngleSpherical = 0,
    kLeafAnglePlanophile = 1,
    kLeafAngleErectophile = 2,
    kLeafAnglePlagiophile = 3,
    kLeafAngleExtremophile = 4,
    kLeafAngleUniform = 5,
};

enum TurbidSamplingQuality : uint8_t { kTurbidQualityPreview = 0, kTurbidQualityStandard = 1, kTurbidQualityHigh = 2 };

struct TurbidDomainComponent {
    uint64_t instance_id = kTurbidNone;
    uint64_t component_id = kTurbidNone;
    uint64_t medium_id = kTurbidNone;
    float object_to_world[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    float leaf_area_density = 0.0f;
    float leaf_length = 0.0f;
    float leaf_width = 0.0f;
    uint8_t sidedness = 2;
    uint8_t leaf_angle_distribution = 0;
    uint8_t boundary_geometry_kind = 0;
    uint64_t geometry_id = kTurbidNone;
    int8_t closed_orientation = 1;
    uint64_t parent_medium_id = kTurbidNone;
    uint64_t related_medium_id = kTurbidNone;
    uint64_t property_ids[4] = {0, 0, 0, 0};
};

struct TurbidSamplingSettings {
    uint8_t quality = kTurbidQualityStandard;
    uint32_t sample_budget = 4096;
    uint64_t seed = 0;
    uint32_t orientation_theta_bins = 4;
    uint32_t orientation_phi_bins = 8;
    uint32_t max_samples_per_leaf_cell = 64;
};

struct U64Span {
    const uint64_t* data = nullptr;
    uint64_t size = 0;
};

struct TurbidDomainDescriptionView {
    uint64_t domain_key = 0;
    uint32_t contract_revision = 1;
    uint8_t discrete_medium = 0;
    uint64_t domain_revision = 1;
    uint64_t geometry_revision = 1;
    uint64_t transport_revision = 1;
    uint64_t property_revision = 1;
    uint64_t illumination_revision = 1;
    uint64_t microclimate_revision = 1;
    const TurbidDomainComponent* components = nullptr;
    uint64_t component_count = 0;
    U64Span overlap_offsets;
    U64Span overlap_medium_ids;
    TurbidSamplingSettings settings;
    uint64_t sampling_revision = 1;
    const float* vertices = nullptr;  // x, y, z per vertex
    uint64_t vertex_count = 0;
    const uint32_t* triangles = nullptr;  // three vertex indices per triangle
    uint64_t triangle_count = 0;
    U64Span component_vertex_offsets;
    U64Span component_triangle_offsets;
    U64Span component_part_offsets;
    U64Span part_vertex_offsets;
    U64Span part_triangle_offsets;
    uint32_t candidate_limit = 0;  // 0: derived from the sample budget
};

// Every sampler reads its input through the description view.
using TurbidSamplingRequest = TurbidDomainDescriptionView;

// The registry's copy: owns every array the view points into.
struct OwnedTurbidDomainDescription {
    std::vector<TurbidDomainComponent> components;
    std::vector<uint64_t> overlap_offsets;
    std::vector<uint64_t> overlap_medium_ids;
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
    std::vector<uint64_t> component_vertex_offsets;
    std::vector<uint64_t> component_triangle_offsets;
    std::vector<uint64_t> component_part_offsets;
    std::vector<uint64_t> part_vertex_offsets;
    std::vector<uint64_t> part_triangle_offsets;
    TurbidDomainDescriptionView view;

    OwnedTurbidDomainDescription() = default;
    OwnedTurbidDomainDescription(const OwnedTurbidDomainDescription& other);
    OwnedTurbidDomainDescription(OwnedTurbidDomainDescription&& other) noexcept;
    OwnedTurbidDomainDescription& operator=(const OwnedTurbidDomainDescription& other);
    OwnedTurbidDomainDescription& operator=(OwnedTurbidDomainDescription&& other) noexcept;
};

// A boundary point placed by a component's `object_to_world`: ((x m0 + y m1) + z m2) + t per row, in single
// precision; the sampler's world corners and the scene relations' parts are placed by this one rule.
inline void place_turbid_point(const float m[12], const float* p, float w[3]) {
    for (int r = 0; r < 3; ++r) w[r] = ((p[0] * m[4 * r] + p[1] * m[4 * r + 1]) + p[2] * m[4 * r + 2]) + m[4 * r + 3];
}

// Vertices of one boundary range (a part, else a component's slice, else the whole geometry) that lie at one
// position are one vertex: meshes whose faces carry their own corners (as make_sphere and many exporters give
// them) are closed by position. Triangle indices move to the range's first vertex at that position; the vertex
// array is kept (a vertex no triangle uses is allowed), and a triangle whose corners would merge keeps its own
// indices (it is refused as degenerate).
void weld_turbid_boundary_positions(OwnedTurbidDomainDescription& o);

uint8_t parse_turbid_sampling_quality(const std::string& name);
uint8_t parse_leaf_angle_distribution(const std::string& name);
uint32_t turbid_quality_sample_budget(uint8_t quality);
TurbidSamplingSettings make_turbid_sampling_settings(uint8_t quality, uint32_t sample_budget, uint64_t seed);

// Returns the orientation bin count (theta x phi bins).
uint64_t validate_turbid_sampling_settings(const TurbidSamplingSettings& settings);
void validate_turbid_domain_description(const TurbidDomainDescriptionView& view);

OwnedTurbidDomainDescription make_owned_turbid_domain_description(const TurbidDomainDescriptionView& view);
void copy_turbid_domain_description(OwnedTurbidDomainDescription& target, const OwnedTurbidDomainDescription& source);
void move_turbid_domain_description(OwnedTurbidDomainDescription& target, OwnedTurbidDomainDescription& source);
// Points the view's spans at the owned vectors.
void refresh_turbid_description_view(OwnedTurbidDomainDescription& owned);

}  // namespace vexa::turbid
