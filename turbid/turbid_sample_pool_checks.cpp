/*
 * Checks that a pool of leaf-area samples is well formed and belongs to its domain description,
 * and throws at the first fault. A sample set is wrapped in a view, the view is tested on its own,
 * and only then are its owners and property ids compared with the description's components. Owner
 * offsets tie the arrays together: samples offsets[i] up to but excluding offsets[i + 1] belong to
 * owner i. Scans may run side by side, yet the error raised is the one a walk in index order would
 * meet first.
 */
#include "turbid/turbid_sample_pool_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "physics/cpu_threads.hpp"
#include "physics/process_inputs.hpp"
#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_parallel_scan.hpp"

namespace vexa::turbid {

namespace {

void require_finite_value(float v, const char* name) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " contains a non-finite value");
}

}  // namespace

// The view only borrows the set's arrays, so it holds until the set is destroyed or one of its
// vectors reallocates. The contract revision and the non-scientific flag keep their defaults,
// since a sample set has no such fields.
TurbidSamplePoolView make_turbid_sample_pool_view(const TurbidSampleSet& set) {
    TurbidSamplePoolView p;
    p.domain_revision = set.domain_revision;
    p.geometry_revision = set.geometry_revision;
    p.sampling_revision = set.sampling_revision;
    p.settings = set.settings;
    p.samples = set.samples.data();
    p.sample_count = set.samples.size();
    p.sample_owners = set.sample_owners.data();
    p.owner_count = set.sample_owners.size();
    p.owner_offsets = set.owner_offsets.data();
    p.owner_offset_count = set.owner_offsets.size();
    return p;
}

// Compares every owner with all earlier ones, so the cost grows with the square of the count.
// Instance and component ids must be unique as a pair, the medium id on its own: (1, 1, 5) and (1,
// 2, 6) may stand together, (1, 1, 5) and (1, 2, 5) may not.
void validate_turbid_sample_owners(const TurbidSampleOwner* owners, uint64_t count) {
    if (count == 0) throw std::invalid_argument("Turbid sample owners cannot be empty");
    check_native_index(count, "Turbid sample owner");
    if (owners == nullptr) throw std::invalid_argument("sample owners buffer length mismatch");
    for (uint64_t i = 0; i < count; ++i) {
        const TurbidSampleOwner& o = owners[i];
        if (o.instance_id == kTurbidNone || o.component_id == kTurbidNone || o.medium_id == kTurbidNone)
            throw std::invalid_argument("Turbid sample owner stable identifiers are missing");
        for (uint64_t j = 0; j < i; ++j) {
            if (owners[j].instance_id == o.instance_id && owners[j].component_id == o.component_id)
                throw std::invalid_argument("duplicate Turbid sample owner");
            if (owners[j].medium_id == o.medium_id)
                throw std::invalid_argument("duplicate Turbid sample owner medium id");
        }
    }
}

void validate_turbid_sample_pool_view(const TurbidSamplePoolView& p) {
    if (p.contract_revision != 1) throw std::invalid_argument("incompatible Turbid contract revision");
    if (p.non_scientific_samples)
        throw std::invalid_argument("Turbid samples must be scientific leaf-area integration points");
    if (p.domain_revision == 0) throw std::invalid_argument("domain revision must be non-zero");
    if (p.geometry_revision == 0) throw std::invalid_argument("geometry revision must be non-zero");
    if (p.sampling_revision == 0) throw std::invalid_argument("sampling revision must be non-zero");
    validate_turbid_sampling_settings(p.settings);
    if (p.owner_count == 0 || p.sample_count == 0)
        throw std::invalid_argument("Turbid sample pool must contain owners and accepted samples");
    // The sample count is fixed by the settings: 3 owners with a budget of 4 need exactly 12
    // samples.
    const uint64_t accepted = checked_shape_product({p.owner_count, p.settings.sample_budget}, "Turbid accepted samples");
    check_native_index(accepted, "Turbid accepted samples");
    if (p.sample_count != accepted)
        throw std::invalid_argument("Turbid sample count must equal the accepted budget per owner");
    if (accepted != 0 && p.samples == nullptr) throw std::invalid_argument("samples buffer length mismatch");
    validate_turbid_sample_owners(p.sample_owners, p.owner_count);
    const uint64_t expected = check_size_overflow(p.owner_count, "sample owner offsets");
    check_buffer_offsets(p.owner_offsets, p.owner_offset_count, expected, p.sample_count, "sample owner");

    // The in-order walk stops at the first owner whose range breaks the budget or at the first faulty sample
    // before it; each sample's id check precedes its own checks. The scans find that same fault side by side.
    uint64_t limit = p.sample_count, bad_owner = p.owner_count;
    // The total can be right while the split is wrong: with a budget of 4, offsets 0, 4, 7, 12
    // cover 12 samples, but owner 1 has only 3. Then bad_owner is 1 and limit is 4, so owner 0's
    // samples are still checked before that fault is reported.
    for (uint64_t i = 0; i < p.owner_count && bad_owner == p.owner_count; ++i)
        if (p.owner_offsets[i + 1] - p.owner_offsets[i] != p.settings.sample_budget) {
            bad_owner = i;
            limit = p.owner_offsets[i];
        }
    std::vector<uint64_t> ids(static_cast<size_t>(limit));
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) if (static_cast<int64_t>(limit) >= kTurbidParallelMinimum)
    for (int64_t k = 0; k < static_cast<int64_t>(limit); ++k) ids[k] = p.samples[k].sample_id;
    const uint64_t repeated = first_missing_or_repeated_id(ids.data(), limit);
    std::vector<uint64_t>().swap(ids);
    const auto check_sample = [&p](uint64_t k) {
        const uint64_t* end = p.owner_offsets + p.owner_count + 1;
        // The first offset above k ends the range of k's owner, hence the step back by one: with
        // offsets 0, 4, 8, sample 4 finds the 8 at index 2 and belongs to owner 1.
        const TurbidSampleOwner& o = p.sample_owners[std::upper_bound(p.owner_offsets, end, k) - p.owner_offsets - 1];
        const TurbidLeafAreaSample& s = p.samples[k];
        if (s.instance_id != o.instance_id || s.component_id != o.component_id || s.medium_id != o.medium_id)
            throw std::invalid_argument("Turbid sample does not match its stable owner");
        for (int a = 0; a < 3; ++a) {
            require_finite_value(s.position[a], "sample position");
            require_finite_value(s.normal[a], "sample normal");
        }
        require_finite_value(s.weight, "sample leaf-area weight");
        if (!(s.weight > 0.0f)) throw std::invalid_argument("sample leaf-area weight must be positive");
        const float tolerance = 0.0001f;
        const float len2 = s.normal[0] * s.normal[0] + s.normal[1] * s.normal[1] + s.normal[2] * s.normal[2];
        // The tolerance applies to the squared length, so the length itself may differ from 1 by
        // about 0.00005.
        if (!(std::fabs(len2 - 1.0f) <= tolerance)) throw std::invalid_argument("sample leaf normal must be normalized");
    };
    // Samples from the repeated id onward need no scan, since the id fault precedes theirs. With
    // that id at 5, a fault at 3 wins and the second call of check_sample raises its message; with
    // none below 5, the id error is thrown.
    const uint64_t faulty = first_failing_index(std::min(limit, repeated), check_sample);
    if (repeated < limit && repeated <= faulty) throw std::invalid_argument("duplicate or missing stable sample id");
    if (faulty < limit) check_sample(faulty);
    if (bad_owner < p.owner_count)
        throw std::invalid_argument("each Turbid owner must contain its accepted sample budget");
}

// Both inputs are validated on their own first, because the comparisons below index components,
// owners and offsets without further checks.
void validate_turbid_sample_pool(const TurbidSamplePoolView& p, const TurbidDomainDescriptionView& d) {
    validate_turbid_domain_description(d);
    validate_turbid_sample_pool_view(p);
    if (d.domain_revision != p.domain_revision) throw std::invalid_argument("domain revision mismatch");
    if (d.geometry_revision != p.geometry_revision) throw std::invalid_argument("geometry revision mismatch");
    if (p.owner_count != d.component_count)
        throw std::invalid_argument("Turbid sample owners must match domain components");
    // In order: each component's owner, then its samples' property ids.
    uint64_t limit = p.sample_count, bad_owner = d.component_count;
    // A mismatch at owner 2 limits the property scan to the samples of owners 0 and 1, whose
    // faults would come earlier in order.
    for (uint64_t i = 0; i < d.component_count && bad_owner == d.component_count; ++i) {
        const TurbidDomainComponent& c = d.components[i];
        const TurbidSampleOwner& o = p.sample_owners[i];
        if (c.instance_id != o.instance_id || c.component_id != o.component_id || c.medium_id != o.medium_id) {
            bad_owner = i;
            limit = p.owner_offsets[i];
        }
    }
    const uint64_t faulty = first_failing_index(limit, [&](uint64_t k) {
        const uint64_t* end = p.owner_offsets + p.owner_count + 1;
        const TurbidDomainComponent& c = d.components[std::upper_bound(p.owner_offsets, end, k) - p.owner_offsets - 1];
        if (std::memcmp(p.samples[k].property_ids, c.property_ids, sizeof(c.property_ids)) != 0)
            throw std::invalid_argument("Turbid sample property ids do not match domain component");
    });
    if (faulty < limit) throw std::invalid_argument("Turbid sample property ids do not match domain component");
    if (bad_owner < d.component_count)
        throw std::invalid_argument("Turbid sample owner is incompatible with domain descriptor");
}

}  // namespace vexa::turbid
