/*
 * Builds a scene relation table from the registered domains when none is installed, and checks
 * that an installed table describes exactly those domains. Building turns each component into one
 * owner and one closed part, with vertices placed in world space and triangle indices rebased into
 * shared arrays. Checking runs the other way: it finds each component's owner by medium id, then
 * compares the owner's parts with the component's geometry. Both directions use the same slice and
 * placement helpers, which matters because vertices are compared for exact equality. Failures are
 * reported by exception.
 */
#include "turbid/domain_relations.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "turbid/turbid_hash.hpp"

namespace vexa::turbid {

namespace {

// Counted in whole vertices and triangles, so positions in the flat arrays are three times these
// values.
struct ComponentGeometry {
    uint64_t first_vertex = 0, vertex_count = 0, first_triangle = 0, triangle_count = 0;
};

// A component owns its slice when both per-component offset tables are present, else the whole geometry.
ComponentGeometry component_geometry(const OwnedTurbidDomainDescription& d, size_t i) {
    const size_t n = d.components.size();
    const uint64_t nv = d.vertices.size() / 3, nt = d.triangles.size() / 3;
    ComponentGeometry g{0, nv, 0, nt};
    // With offsets 0, 8, 20, component 1 starts at vertex 8 and has 12 vertices. If either table
    // is not of length n + 1, every component gets the full geometry.
    if (d.component_vertex_offsets.size() == n + 1 && d.component_triangle_offsets.size() == n + 1) {
        const uint64_t v0 = d.component_vertex_offsets[i], v1 = d.component_vertex_offsets[i + 1];
        const uint64_t t0 = d.component_triangle_offsets[i], t1 = d.component_triangle_offsets[i + 1];
        // The sampler has proven these tables; a broken one must still never read outside the arrays.
        if (v1 < v0 || v1 > nv || t1 < t0 || t1 > nt)
            throw std::invalid_argument("Turbid scene part geometry range is invalid");
        g = ComponentGeometry{v0, v1 - v0, t0, t1 - t0};
    }
    return g;
}

// Vertex v of the description placed by component c: the scene relations describe the geometry where the
// component puts it (world coordinates), as its bounds do.
void placed_vertex(const OwnedTurbidDomainDescription& d, const TurbidDomainComponent& c, uint64_t v, float w[3]) {
    place_turbid_point(c.object_to_world, &d.vertices[static_cast<size_t>(3 * v)], w);
}

// The tag is mixed in first, so owner and part ids are hashed from different inputs even when the
// other words agree. Callers with fewer words pad with 0.
uint64_t hash_words(uint64_t tag, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    uint64_t h = kTurbidFnvOffset;
    for (uint64_t w : {tag, a, b, c, d}) h = fnv1a_mix_u64(h, w);
    return h;
}

// Map iteration order is unspecified. Sorting fixes the order in which parts and vertices are
// appended, and with it their offsets and instance numbers.
std::vector<uint64_t> sorted_keys(const TurbidDomainRegistry& registry) {
    std::vector<uint64_t> keys;
    keys.reserve(registry.records_by_key.size());
    for (const auto& [key, record] : registry.records_by_key) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

constexpr uint64_t kOwnerTag = 0x6f776e6572ull;  // "owner"
constexpr uint64_t kPartTag = 0x70617274ull;     // "part"

}  // namespace

// Does nothing when owners are already present or no domain is registered, so an installed table
// is not replaced. The table is built locally and installed at the end; a throw on the way leaves
// the registry's relations unchanged.
void synthesize_turbid_relations(TurbidDomainRegistry& registry) {
    if (!registry.relations.owners.empty() || registry.records_by_key.empty()) return;
    TurbidSceneRelations table = init_turbid_scene_relations();
    std::unordered_set<uint64_t> owner_ids, part_ids;
    for (uint64_t key : sorted_keys(registry)) {
        const OwnedTurbidDomainDescription& d = registry.records_by_key.at(key).description;
        // Ends up no lower than the geometry revision of any domain: domains at 3 and 7 give at
        // least 7.
        table.relation_revision = std::max(table.relation_revision, d.view.geometry_revision);
        const size_t n = d.components.size();
        const bool per_component_overlaps = d.overlap_offsets.size() == n + 1;
        for (size_t i = 0; i < n; ++i) {
            const TurbidDomainComponent& c = d.components[i];
            // Ids are derived from the caller's identifiers, not from a counter, so rebuilding the
            // table for the same domains gives the same ids.
            const uint64_t owner_id = hash_words(kOwnerTag, key, c.instance_id, c.component_id, c.medium_id);
            if (!is_stable_turbid_identifier(owner_id))
                throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            const uint64_t part_id = hash_words(kPartTag, owner_id, c.geometry_id, 0, 0);
            if (!is_stable_turbid_identifier(part_id))
                throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            // Two components of one domain with equal instance, component and medium ids hash to
            // the same owner id and are rejected here, as is a chance collision of hashes.
            if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second)
                throw std::invalid_argument("Synthesized Turbid relation identity collision");
            table.owners.push_back(TurbidSceneOwner{owner_id, c.instance_id, c.component_id, c.medium_id, key});

            const ComponentGeometry g = component_geometry(d, i);
            // Both bases must be read before this component's data is appended, since they mark
            // where its part begins.
            const uint64_t base = table.vertices.size() / 3, first_triangle = table.triangles.size() / 3;
            // The inverted infinite box lets the first vertex set both corners. A component
            // without vertices leaves it inverted, but the volume check below rejects that part.
            float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
            for (uint64_t v = g.first_vertex; v < g.first_vertex + g.vertex_count; ++v) {
                float w[3];
                placed_vertex(d, c, v, w);
                table.vertices.insert(table.vertices.end(), w, w + 3);
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::fmin(lo[a], w[a]);
                    hi[a] = std::fmax(hi[a], w[a]);
                }
            }
            // Runs over single indices, three per triangle. If the slice starts at vertex 8 and
            // the table already holds 20 vertices, index 10 becomes 10 - 8 + 20 = 22.
            for (uint64_t t = g.first_triangle * 3; t < (g.first_triangle + g.triangle_count) * 3; ++t) {
                const uint64_t index = d.triangles[static_cast<size_t>(t)];
                // An index outside the component's slice is rebased out of the part and refused by validation.
                table.triangles.push_back(static_cast<uint32_t>(index - g.first_vertex + base));
            }

            TurbidScenePart p;
            p.part_id = part_id;
            p.owner_id = owner_id;
            p.medium_id = c.medium_id;
            p.alias_medium_id = c.related_medium_id;
            p.domain_key = key;
            // Read before the part is appended, so it equals the part's own position in the table,
            // starting at 0.
            p.backend_instance_id = static_cast<int32_t>(table.parts.size());
            // The sampler has held the component's bounds to this box within its tolerance; the part takes the box
            // itself, which the relation check compares to the ulp.
            std::copy(lo, lo + 3, p.bounds_min);
            std::copy(hi, hi + 3, p.bounds_max);
            p.vertex_offset = base;
            p.vertex_count = g.vertex_count;
            p.triangle_offset = first_triangle;
            p.triangle_count = g.triangle_count;
            double volume = 0.0;
            if (g.vertex_count > 0) {
                try {
                    // The absolute value drops the sign, so the winding direction does not affect
                    // the stored volume: sums of 6 and -6 both give 1.
                    volume = std::fabs(turbid_mesh_volume(table, base, first_triangle, g.triangle_count)) / 6.0;
                } catch (const std::out_of_range&) {
                    // Translated so that bad geometry reaches the caller as invalid_argument, like
                    // the other geometry errors here.
                    throw std::invalid_argument("Turbid scene part triangle crosses a geometry range");
                }
            }
            // Written as a negated comparison so that NaN fails along with zero. Parts without
            // vertices still have volume 0 and stop here too.
            if (!(volume > 0.0) || !std::isfinite(volume))
                throw std::invalid_argument("Synthesized Turbid relation part is not a closed volume");
            p.volume = volume;
            table.parts.push_back(p);

            if (per_component_overlaps)
                for (uint64_t k = d.overlap_offsets[i]; k < d.overlap_offsets[i + 1] && k < d.overlap_medium_ids.size(); ++k) {
                    const uint64_t other = d.overlap_medium_ids[static_cast<size_t>(k)];
                    // The smaller id goes first, so an overlap declared from both sides gives one
                    // pair: media 4 and 7 yield (4, 7) either way.
                    table.overlaps.push_back(TurbidSceneOverlap{std::min(other, c.medium_id), std::max(other, c.medium_id)});
                }
        }
    }
    // std::unique removes only neighbouring duplicates, so equal pairs must be brought together
    // first.
    std::sort(table.overlaps.begin(), table.overlaps.end(), [](const TurbidSceneOverlap& a, const TurbidSceneOverlap& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    table.overlaps.erase(std::unique(table.overlaps.begin(), table.overlaps.end(),
                                     [](const TurbidSceneOverlap& a, const TurbidSceneOverlap& b) {
                                         return a.first == b.first && a.second == b.second;
                                     }),
                         table.overlaps.end());
    install_turbid_scene_relations(registry, std::move(table));
}

// Proves a one-to-one match between components and owners, then compares geometry. The table is
// validated first because the loops below index its arrays through part offsets without further
// bounds checks.
void check_turbid_owner_coverage(const TurbidDomainRegistry& registry) {
    const TurbidSceneRelations& rel = registry.relations;
    validate_turbid_scene_relations(rel);
    uint64_t components = 0;
    for (const auto& [key, record] : registry.records_by_key) components += record.description.components.size();
    // With equal counts and the rule below that no owner is claimed twice, every owner ends up
    // matched to exactly one component.
    if (components != rel.owners.size()) throw std::invalid_argument("Turbid domain/relation owner coverage mismatch");

    // Owner media are unique (validated), so a medium names at most one owner.
    std::unordered_map<uint64_t, size_t> owner_by_medium;
    std::unordered_map<uint64_t, std::vector<size_t>> parts_by_owner;
    for (size_t i = 0; i < rel.owners.size(); ++i) owner_by_medium.emplace(rel.owners[i].medium_id, i);
    for (size_t i = 0; i < rel.parts.size(); ++i) parts_by_owner[rel.parts[i].owner_id].push_back(i);
    std::vector<bool> claimed(rel.owners.size(), false);
    uint64_t claimed_count = 0;

    for (uint64_t key : sorted_keys(registry)) {
        const OwnedTurbidDomainDescription& d = registry.records_by_key.at(key).description;
        for (size_t i = 0; i < d.components.size(); ++i) {
            const TurbidDomainComponent& c = d.components[i];
            const auto found = owner_by_medium.find(c.medium_id);
            if (found == owner_by_medium.end()) throw std::invalid_argument("Missing Turbid domain/relation owner coverage");
            const TurbidSceneOwner& owner = rel.owners[found->second];
            // The medium id only locates the candidate; the domain key, instance and component
            // must agree as well.
            if (owner.domain_key != key || owner.instance_id != c.instance_id || owner.component_id != c.component_id)
                throw std::invalid_argument("Missing Turbid domain/relation owner coverage");
            if (claimed[found->second]) throw std::invalid_argument("Duplicate Turbid domain/relation owner coverage");
            claimed[found->second] = true;
            ++claimed_count;

            const auto owned = parts_by_owner.find(owner.owner_id);
            if (owned == parts_by_owner.end()) throw std::invalid_argument("Turbid relation owner has no authoritative part");
            std::vector<size_t> parts = owned->second;
            // An owner may have several parts, and together they must cover the component's slice
            // in vertex order. A copy of the list is sorted, and parts with equal offsets keep
            // their table order.
            std::stable_sort(parts.begin(), parts.end(),
                             [&](size_t a, size_t b) { return rel.parts[a].vertex_offset < rel.parts[b].vertex_offset; });

            const ComponentGeometry g = component_geometry(d, i);
            // Vertices and triangles already covered by earlier parts. A component of 20 vertices
            // split into parts of 8 and 12 takes o from 0 to 8 to 20.
            uint64_t o = 0, m = 0;
            for (size_t pi : parts) {
                const TurbidScenePart& p = rel.parts[pi];
                // Comparing with what remains avoids overflow in a sum, and the subtractions
                // cannot wrap because earlier passes kept o and m within the component's counts.
                if (p.vertex_count > g.vertex_count - o || p.triangle_count > g.triangle_count - m)
                    throw std::invalid_argument("Turbid domain/relation geometry range mismatch");
                for (uint64_t j = 0; j < p.vertex_count; ++j) {
                    float w[3];
                    placed_vertex(d, c, g.first_vertex + o + j, w);
                    // The comparison has no tolerance, so a table whose vertices were rounded
                    // differently is refused. The negated form also makes NaN a mismatch.
                    for (int a = 0; a < 3; ++a)
                        if (!(rel.vertices[static_cast<size_t>((p.vertex_offset + j) * 3 + a)] == w[a]))
                            throw std::invalid_argument("Turbid domain/relation vertex mismatch");
                }
                for (uint64_t j = 0; j < p.triangle_count * 3; ++j) {
                    // Brings both indices to component-local numbering. For a part at table vertex
                    // 100 with o = 8, table index 103 becomes 11; in a slice starting at vertex
                    // 40, the description must then hold 51.
                    const uint64_t rebased = o + rel.triangles[static_cast<size_t>(p.triangle_offset * 3 + j)] - p.vertex_offset;
                    const uint64_t expected = static_cast<uint64_t>(d.triangles[static_cast<size_t>((g.first_triangle + m) * 3 + j)]) -
                                              g.first_vertex;
                    if (rebased != expected) throw std::invalid_argument("Turbid domain/relation triangle mismatch");
                }
                o += p.vertex_count;
                m += p.triangle_count;
            }
            // Parts that match but stop short would pass the loop, so full coverage of the slice
            // is checked separately.
            if (o != g.vertex_count || m != g.triangle_count)
                throw std::invalid_argument("Turbid domain/relation geometry range mismatch");
        }
    }
    if (claimed_count != rel.owners.size()) throw std::invalid_argument("Turbid relation table contains an unowned resident");
}

}  // namespace vexa::turbid
