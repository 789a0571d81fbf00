/*
 * Prepares the owners of a sampling request, turns drawn candidates into weighted leaf-area
 * samples and checks the finished set. Preparation validates the request, places each owner's mesh
 * in the world and builds one containment grid per triangle range, which owners placing the same
 * range share. A result is then started, filled by accepting chunks of candidates in index order,
 * and finished by validating the whole pool before the lane is recorded. Work inside a step may
 * run on several threads, while errors of owners and candidates are raised in their index order.
 */
#include "turbid/turbid_sampling.hpp"

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <stdexcept>
#include <unordered_set>

#include "physics/cpu_threads.hpp"
#include "turbid/turbid_boundary.hpp"
#include "turbid/turbid_sample_pool_checks.hpp"
#include "turbid/turbid_sampling_hash.hpp"

namespace vexa::turbid {

namespace {

// The range test comes before the cast because converting a double beyond the float range is
// undefined. The test after it rejects values that round to zero, such as 1e-50.
bool positive_float_representable(double x) {
    if (!(x > 0.0) || !std::isfinite(x) || x > 3.4028234663852886e38) return false;
    const float f = static_cast<float>(x);
    return f > 0.0f && std::isfinite(f);
}

// The inverse of a 3 x 4 row-major placement in double; false when its linear part is singular.
bool invert_placement(const float m[12], double out[12]) {
    // The inverse of the linear part is its adjugate divided by the determinant. On a zero or
    // non-finite determinant, out is left untouched.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                           (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                           (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) out[4 * r + k] = inv[3 * r + k];
        // The inverse translation is the original one carried through the inverted linear part and
        // negated: a scale of 2 with an x shift of 6 gives a scale of 0.5 and a shift of -3.
        out[4 * r + 3] = -(inv[3 * r] * m[3] + inv[3 * r + 1] * m[7] + inv[3 * r + 2] * m[11]);
    }
    return true;
}

// The placement of owner i: its world corners, the bounds it is drawn in, its volume and sample weight.
void place_owner(const TurbidSamplingRequest& r, uint64_t i, bool per_owner, TurbidSamplingOwner& o) {
    // Without per-owner offsets each owner places the whole shared mesh. The function writes only
    // to o, which lets the caller run it for different owners side by side.
    const TurbidDomainComponent& comp = r.components[i];
    uint64_t vb = 0, ve = r.vertex_count, tb = 0, te = r.triangle_count;
    if (per_owner) {
        vb = r.component_vertex_offsets.data[i];
        ve = r.component_vertex_offsets.data[i + 1];
        tb = r.component_triangle_offsets.data[i];
        te = r.component_triangle_offsets.data[i + 1];
    }
    o.component = comp;
    o.owner_tag = owner_tag(comp.instance_id, comp.component_id);
    o.stream_key = stream_key(r.settings.seed, comp.instance_id, comp.component_id);

    const float* m = comp.object_to_world;
    float world_min[3] = {0, 0, 0}, world_max[3] = {0, 0, 0}, object_min[3] = {0, 0, 0}, object_max[3] = {0, 0, 0};
    bool world_set = false;
    BoundingBoxAccumulator object_box;
    CompensatedSum volume_sum;
    uint64_t counted = 0;
    // Twelve floats per triangle: three corners of x, y, z and a zero pad.
    o.world_corners.reserve(static_cast<size_t>(12 * (te - tb)));
    for (uint64_t k = tb; k < te; ++k) {
        Vec3f c[3];
        for (int j = 0; j < 3; ++j) {
            const uint64_t g = r.triangles[3 * k + j];
            // The index is tested before the vertex is read, so an owner can neither borrow
            // another owner's vertices nor read beyond its range.
            if (g < vb || g >= ve)
                throw std::invalid_argument("Turbid owner triangle references another owner geometry");
            const float* p = r.vertices + 3 * g;
            c[j] = Vec3f{p[0], p[1], p[2]};
            float w[3];
            place_turbid_point(m, p, w);
            for (int a = 0; a < 3; ++a) {
                world_min[a] = world_set ? std::fmin(world_min[a], w[a]) : w[a];
                world_max[a] = world_set ? std::fmax(world_max[a], w[a]) : w[a];
                object_min[a] = world_set ? std::fmin(object_min[a], p[a]) : p[a];
                object_max[a] = world_set ? std::fmax(object_max[a], p[a]) : p[a];
            }
            world_set = true;
            o.world_corners.insert(o.world_corners.end(), {w[0], w[1], w[2], 0.0f});
            object_box.add(c[j]);
        }
        // Sums six times the signed volume in the mesh's own frame, where each triangle spans a
        // tetrahedron with one common reference point. The placement enters later through its
        // determinant.
        volume_sum.add(relative_triple_product(object_box.first, c[0], c[1], c[2]));
        ++counted;
    }
    // Bounds are the world box of the placed boundary, or its box in the mesh's own frame; candidates are
    // drawn in the world box either way.
    const auto matches = [&comp](const float* mn, const float* mx) {
        // The tolerance is relative with a floor: a bound of 200 may be off by 0.002, while bounds
        // of magnitude 1 or less may be off by 0.00001. The negated comparisons make a NaN count
        // as a mismatch.
        for (int a = 0; a < 3; ++a)
            if (!(std::fabs(mn[a] - comp.bounds_min[a]) <= std::fmax(std::fabs(comp.bounds_min[a]), 1.0f) * 1e-5f) ||
                !(std::fabs(mx[a] - comp.bounds_max[a]) <= std::fmax(std::fabs(comp.bounds_max[a]), 1.0f) * 1e-5f))
                return false;
        return true;
    };
    // Declared bounds that match the world box are kept as given. Bounds that match only the
    // mesh's own box are replaced in the owner's copy of the component, and the request stays
    // unchanged.
    if (!matches(world_min, world_max)) {
        if (!matches(object_min, object_max))
            throw std::invalid_argument("Turbid component bounds do not match closed triangle boundary");
        // Only the sampler reads a component's bounds: the scene relations take the placed boundary's box.
        std::copy(world_min, world_min + 3, o.component.bounds_min);
        std::copy(world_max, world_max + 3, o.component.bounds_max);
    }

    const double d = linear_part_determinant(m);
    // For a unit cube scaled by 2 the sum is 6 and the determinant 8, so the volume is 8 * 6 / 6 =
    // 8. A mirroring placement has a negative determinant, and closed_orientation must make up for
    // the sign or the test below fails.
    const double v = d * volume_sum.sum * static_cast<double>(comp.closed_orientation) / 6.0;
    const double ext = object_box.largest_extent();
    // An estimate of the rounding error in the volume, growing with the triangle count and the
    // cube of the largest extent. A volume not above it cannot be told from zero. An owner without
    // triangles has zero volume and fails as well.
    double tau = 0.0;
    if (counted > 0 && ext > 0.0 && std::isfinite(ext))
        tau = std::fabs(d) * volume_rounding_gamma(counted) * ext * ext * ext / 6.0;
    if (!std::isfinite(v) || !std::isfinite(tau) || !(v > tau))
        throw std::invalid_argument("Turbid closed triangle boundary is degenerate or has wrong orientation");
    o.volume = v;

    // Every sample of an owner stands for the same share of its leaf area: density 2 in volume 8
    // with a budget of 64 gives an area of 16 and a weight of 0.25.
    const double area = static_cast<double>(comp.leaf_area_density) * v;
    const double weight = area / static_cast<double>(r.settings.sample_budget);
    if (!positive_float_representable(area) || !positive_float_representable(weight))
        throw std::overflow_error(
            "Turbid target leaf area and sample weight must be finite, positive, and float-representable");
    o.sample_weight = static_cast<float>(weight);
}

}  // namespace

// Carries the point into the mesh's frame in double precision and asks the grid there. A negative
// answer leaves the point undecided, and then, as for an owner without a grid, the test over all
// world triangles decides.
bool turbid_owner_contains(const TurbidSamplingOwner& o, Vec3f p) {
    if (o.containment) {
        const double* m = o.world_to_object;
        const double q[3] = {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                             m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
        const int answer = turbid_containment_query(*o.containment, q, o.placed_rounding);
        if (answer >= 0) return answer == 1;
    }
    return turbid_boundary_contains(o.world_corners.data(), o.triangle_count(), o.component.closed_orientation, p);
}

// Packs an owner into 32-bit words: first the corner floats with their bit patterns copied
// unchanged, then the placed grid. A single zero word takes the grid's place when there is none.
std::vector<uint32_t> turbid_owner_device_words(const TurbidSamplingOwner& o) {
    std::vector<uint32_t> words(o.world_corners.size());
    if (!words.empty()) std::memcpy(words.data(), o.world_corners.data(), 4 * words.size());
    if (o.containment)
        append_turbid_placed_containment(words, *o.containment, o.world_to_object, o.placed_rounding);
    else
        words.push_back(0u);
    return words;
}

uint32_t turbid_candidate_chunk(uint32_t budget) {
    // Multiplied in 64 bits and capped: a budget of 2^30 would give 2^32, which wraps to zero in
    // 32 bits.
    const uint64_t c = 4ull * budget;
    return c > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(c);
}

uint32_t turbid_candidate_slice(const TurbidSamplingOwner& owner) {
    uint64_t triangles = owner.triangle_count() > 0 ? owner.triangle_count() : 1;
    // A grid query reads one cell's triangles (about 4 on a closed surface) and each of the candidates at the
    // surface, a few in a hundred, the whole boundary.
    if (owner.containment) triangles = std::min<uint64_t>(triangles, 16 + triangles / 32);
    const uint64_t n = kTurbidSliceTriangleTests / triangles;
    // At least 64 candidates per slice, so that a huge boundary does not shrink slices to nothing.
    return static_cast<uint32_t>(n < 64 ? 64 : n > kTurbidSliceCandidates ? kTurbidSliceCandidates : n);
}

PreparedTurbidSampling prepare_turbid_sampling(const TurbidSamplingRequest& r) {
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const TurbidContainment>> grids;
    validate_turbid_domain_description(r);
    validate_turbid_sampling_settings(r.settings);
    if (r.sampling_revision == 0) throw std::invalid_argument("sampling revision must be non-zero");
    const bool per_owner = validate_owner_geometry_offsets(r);
    PreparedTurbidSampling plan;
    plan.settings = r.settings;
    plan.domain_revision = r.domain_revision;
    plan.geometry_revision = r.geometry_revision;
    plan.sampling_revision = r.sampling_revision;
    if (r.candidate_limit != 0) {
        plan.candidate_limit = r.candidate_limit;
    } else {
        // The default allows 1024 candidates per budgeted sample, capped at the 32-bit maximum,
        // which is reached from a budget of 2^22.
        const uint64_t derived = 1024ull * r.settings.sample_budget;
        plan.candidate_limit = derived < 0xFFFFFFFFull ? static_cast<uint32_t>(derived) : 0xFFFFFFFFu;
    }
    if (plan.candidate_limit == 0) throw std::invalid_argument("Turbid candidate limit must be positive");

    // Each owner's boundary checks and placement (its world corners, bounds, volume and weight) are its own work,
    // done side by side; their errors are raised in the owners' order, each where a check in order would meet it.
    const size_t n = static_cast<size_t>(r.component_count);
    // Sized before the loop so that each thread writes only its own elements and nothing
    // reallocates. Exceptions may not leave an OpenMP region, hence one error slot per owner and
    // kind.
    plan.owners.resize(n);
    std::vector<std::exception_ptr> boundary_errors(n), placement_errors(n);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 8) if (n > 64)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const uint64_t i = static_cast<uint64_t>(k);
        try {
            validate_owner_boundaries(r, i, per_owner);
        } catch (...) {
            boundary_errors[i] = std::current_exception();
            continue;
        }
        try {
            place_owner(r, i, per_owner, plan.owners[i]);
        } catch (...) {
            placement_errors[i] = std::current_exception();
        }
    }
    std::unordered_set<uint32_t> tags, keys;
    std::vector<uint8_t> placed(n, 0);
    // For each owner the order is boundary error, tag collision, key collision, placement error.
    // If owner 3 failed its placement and owner 5 its boundary check, owner 3's error is raised.
    for (uint64_t i = 0; i < r.component_count; ++i) {
        if (boundary_errors[i]) std::rethrow_exception(boundary_errors[i]);
        const TurbidDomainComponent& comp = r.components[i];
        TurbidSamplingOwner& o = plan.owners[i];
        const uint32_t tag = owner_tag(comp.instance_id, comp.component_id);
        const uint32_t key = stream_key(r.settings.seed, comp.instance_id, comp.component_id);
        // The tag forms the upper half of every sample id, so two owners with one tag could
        // produce equal ids.
        if (!tags.insert(tag).second)
            throw std::invalid_argument("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
        if (!keys.insert(key).second)
            throw std::invalid_argument(
                "Turbid owner stream key collision; no correlated native sampling streams were launched");
        if (placement_errors[i]) std::rethrow_exception(placement_errors[i]);
        const float* m = comp.object_to_world;
        const uint64_t tb = per_owner ? r.component_triangle_offsets.data[i] : 0;
        const uint64_t te = per_owner ? r.component_triangle_offsets.data[i + 1] : r.triangle_count;
        // One grid per mesh range, whatever number of owners place it.
        placed[i] = invert_placement(m, o.world_to_object);
        // Only reserves the entry; emplacing a range that is already present changes nothing, so
        // its owners end up with one grid.
        if (placed[i]) grids.emplace(std::make_pair(tb, te), nullptr);
    }
    // The grids, each mesh range's on its own (a stand of distinct crowns has one per crown).
    std::vector<std::pair<const std::pair<uint64_t, uint64_t>, std::shared_ptr<const TurbidContainment>>*> todo;
    // Gives the parallel loop entries it can index. Map nodes keep their addresses, and no range
    // is added after this point.
    for (auto& g : grids) todo.push_back(&g);
    std::exception_ptr grid_error;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (todo.size() > 1)
    for (int64_t k = 0; k < static_cast<int64_t>(todo.size()); ++k) {
        const auto [tb, te] = todo[static_cast<size_t>(k)]->first;
        try {
            // Each iteration fills a different map entry, so only the shared error slot needs the
            // critical section.
            todo[static_cast<size_t>(k)]->second = build_turbid_containment(r.vertices, r.triangles + 3 * tb, te - tb);
        } catch (...) {
#pragma omp critical(turbid_grid_error)
            if (!grid_error) grid_error = std::current_exception();
        }
    }
    if (grid_error) std::rethrow_exception(grid_error);
    for (uint64_t i = 0; i < r.component_count; ++i) {
        TurbidSamplingOwner& o = plan.owners[i];
        const uint64_t tb = per_owner ? r.component_triangle_offsets.data[i] : 0;
        const uint64_t te = per_owner ? r.component_triangle_offsets.data[i + 1] : r.triangle_count;
        if (!placed[i]) continue;  // a singular placement: the full test answers
        const auto g = grids.find({tb, te});
        // The owner's shared pointer keeps the grid alive after the local map is gone. The
        // rounding allowance is computed per owner because it depends on the placement as well as
        // the grid.
        o.containment = g->second;
        o.placed_rounding = turbid_placed_rounding(o.component.object_to_world, o.world_to_object, *g->second);
    }
    return plan;
}

void start_turbid_sample_set(TurbidSampleSet& result, const PreparedTurbidSampling& plan) {
    result.domain_revision = plan.domain_revision;
    result.geometry_revision = plan.geometry_revision;
    result.sampling_revision = plan.sampling_revision;
    result.settings = plan.settings;
    result.samples.clear();
    result.sample_owners.clear();
    result.candidates_tested.clear();
    result.samples.reserve(plan.owners.size() * static_cast<size_t>(plan.settings.sample_budget));
    // Offsets begin with the leading zero and gain one end per owner: 3 owners with a budget of 4
    // finish as 0, 4, 8, 12.
    result.owner_offsets.assign(1, 0);
}

// Appends the chunk's accepted candidates until the owner's budget is full and returns the new
// accepted total. The caller must pass accepted no greater than budget, since their unsigned
// difference sets how far to look.
uint32_t accept_turbid_chunk(std::vector<TurbidLeafAreaSample>& samples, const TurbidSamplingOwner& owner,
                             uint32_t first, const TurbidSamplingCandidate* candidates, uint32_t count,
                             uint32_t accepted, uint32_t budget, bool parallel) {
    // The inside proofs of accepted candidates are independent: they are computed in parallel for the part of
    // the chunk that the walk below can reach (up to the candidate that fills the budget), then the candidates
    // are taken strictly in index order, so the outcome does not depend on the threads.
    uint32_t reach = 0;
    // If 2 samples are wanted and the statuses run accepted, rejected, accepted, accepted, reach
    // becomes 3. The walk below stops at the same candidate, so it never reads past the end of
    // inside.
    for (uint32_t wanted = budget - accepted; reach < count && wanted > 0; ++reach)
        if (candidates[reach].status == kCandidateAccepted) --wanted;
    std::vector<uint8_t> inside(reach, 0);
    // A team costs more to wake than a few thousand grid queries take (a stand's small budgets, one owner after
    // the other on a device lane); a slice that asks few of them runs on this thread.
    const uint64_t work = static_cast<uint64_t>(reach) * (owner.containment ? 16 : owner.triangle_count());
    // With a grid, the threshold of 65536 is met from 4096 candidates on.
    const bool team = parallel && work >= (uint64_t{1} << 16);
    for_each_turbid_candidate_slice(owner, reach, [&](uint32_t offset, uint32_t count) {
        const int64_t begin = offset, end = static_cast<int64_t>(offset) + count;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (team)
        for (int64_t j = begin; j < end; ++j) {
            const TurbidSamplingCandidate& c = candidates[j];
            if (c.status != kCandidateAccepted) continue;
            const Vec3f p{c.position[0], c.position[1], c.position[2]};
            // Left at zero here; the walk raises the error for non-finite data, in index order and
            // outside the parallel region.
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
            // A device sampler decides by the full test: where the grid disagrees, the full test holds.
            inside[static_cast<size_t>(j)] =
                turbid_owner_contains(owner, p) ||
                        turbid_boundary_contains(owner.world_corners.data(), owner.triangle_count(),
                                                 owner.component.closed_orientation, p)
                    ? 1
                    : 0;
        }
    });
    const TurbidDomainComponent& comp = owner.component;
    for (uint32_t j = 0; j < count && accepted < budget; ++j) {
        const TurbidSamplingCandidate& c = candidates[j];
        // Index, status and finiteness are checked for rejected candidates too, as far as the walk
        // gets.
        if (c.candidate_index != static_cast<uint32_t>(first + j))
            throw std::runtime_error(
                "Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
        if (c.status > kCandidateLadFailed)
            throw std::runtime_error(
                "Turbid downloaded candidate status is outside the native ABI. No fallback was performed.");
        for (int a = 0; a < 3; ++a)
            if (!std::isfinite(c.position[a]) || !std::isfinite(c.normal[a]))
                throw std::runtime_error(
                    "Turbid downloaded candidate contains non-finite data. No fallback was performed.");
        if (c.status == kCandidateAccepted) {
            const double len2 = double(c.normal[0]) * c.normal[0] + double(c.normal[1]) * c.normal[1] +
                                double(c.normal[2]) * c.normal[2];
            if (!(std::fabs(len2 - 1.0) <= 1e-4))
                throw std::runtime_error(
                    "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.");
            if (!inside[j])
                throw std::runtime_error(
                    "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed.");
            TurbidLeafAreaSample s;
            // Tag 7 and candidate index 5 give 7 * 2^32 + 5 = 30064771077, so an id depends on the
            // owner and its stream position, not on the sample's place in the pool.
            s.sample_id = (static_cast<uint64_t>(owner.owner_tag) << 32) | c.candidate_index;
            for (int a = 0; a < 3; ++a) {
                s.position[a] = c.position[a];
                s.normal[a] = c.normal[a];
            }
            s.weight = owner.sample_weight;
            s.instance_id = comp.instance_id;
            s.component_id = comp.component_id;
            s.medium_id = comp.medium_id;
            for (int k = 0; k < 4; ++k) s.property_ids[k] = comp.property_ids[k];
            samples.push_back(s);
            ++accepted;
        } else if (c.status == kCandidateLadFailed) {
            // Raised only when the walk gets here: a failed candidate after the one that fills the
            // budget has no effect. Rejected candidates are simply passed over.
            throw std::runtime_error(
                "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.");
        }
    }
    return accepted;
}

void finish_turbid_sample_set(TurbidSampleSet& result, const TurbidSamplingRequest& request,
                              const LaneDescriptor& lane) {
    if (!lane.native || lane.executor.empty())
        throw std::runtime_error("Turbid native sampling execution identity is invalid");
    // Validated before the lane is written, so when a check throws, result.lane still holds what
    // it held before.
    validate_turbid_sample_pool(make_turbid_sample_pool_view(result), request);
    result.lane.backend = lane.backend;
    result.lane.workflow = lane.workflow;
    result.lane.executor = lane.executor;
    result.lane.native = lane.native;
}

}  // namespace vexa::turbid
