/*
 * Reduces a host Turbid state to leaf-area weighted statistics per owner, after proving that the
 * state and its domain's sample pool agree. The aggregation resolves a token to a state and the
 * state to its domain record, then has a default plan built and checked before it reads a sample.
 * The plan takes its weights from the state while the check recomputes them from the pool, so the
 * two sources are compared, not assumed equal. Plans and views borrow raw pointers, so the arrays
 * behind them must outlive the check. The weighted reduction at the end needs only plain vectors.
 */
#include "turbid/turbid_aggregation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "turbid/turbid_buffer_checks.hpp"

namespace vexa::turbid {

namespace {

// The default plan of a state over its domain's pool, with the arrays it points into.
struct DefaultPlan {
    std::vector<TurbidAggregationGroupId> groups;
    std::vector<uint32_t> indices;
    std::vector<float> weights;
    // Points into the three vectors above and into the pool's owner offsets. Moving the struct
    // keeps the vectors' heap buffers and so these pointers; a copy would still point into its
    // source.
    TurbidAggregationPlan plan;
};

// Gives each sample owner of the pool one group, lists the samples in their stored order and
// divides each state weight by its group's sum. State weights 1 and 3 in one group become 0.25 and
// 0.75.
DefaultPlan make_default_plan(const TurbidState& state, const TurbidDomainRecord& record) {
    DefaultPlan d;
    const TurbidSampleSet& pool = record.pool;
    for (const TurbidSampleOwner& o : pool.sample_owners) d.groups.push_back({o.instance_id, o.component_id});
    const uint64_t n = state.sample_ids.size();
    d.indices.resize(n);
    d.weights.resize(n);
    for (uint64_t j = 0; j < n; ++j) d.indices[j] = static_cast<uint32_t>(j);
    for (size_t g = 0; g + 1 < pool.owner_offsets.size(); ++g) {
        // The clamp to n keeps the loops inside the state's arrays when the pool's offsets run
        // past them; the plan check rejects such a count mismatch afterwards.
        const uint64_t lo = pool.owner_offsets[g], hi = std::min<uint64_t>(pool.owner_offsets[g + 1], n);
        double w = 0.0;
        for (uint64_t j = lo; j < hi; ++j) w += state.leaf_area_weights[j];
        // A group whose weights are all 0 gives 0/0 here, and the resulting NaN fails the finite
        // test of the plan validation.
        for (uint64_t j = lo; j < hi; ++j) d.weights[j] = static_cast<float>(state.leaf_area_weights[j] / w);
    }
    TurbidAggregationPlan& p = d.plan;
    p.token = state.token;
    p.sampling_revision = state.token.sampling_revision;
    p.source_sample_count = n;
    p.groups = d.groups.data();
    p.group_count = d.groups.size();
    p.group_offsets = pool.owner_offsets.data();
    p.group_offset_count = pool.owner_offsets.size();
    p.sample_indices = d.indices.data();
    p.sample_index_count = d.indices.size();
    p.normalized_weights = d.weights.data();
    p.weight_count = d.weights.size();
    return d;
}

}  // namespace

// Checks the plan on its own, without state or pool. Counts and null pointers come before the
// offsets, and the offsets before the loops that index through them.
void validate_turbid_aggregation_plan(const TurbidAggregationPlan& p) {
    if (p.contract_revision != 1) throw std::invalid_argument("incompatible Turbid contract revision");
    if (p.grouping != 0) throw std::invalid_argument("default Turbid aggregation must be instance-component");
    if (p.weighting != 0) throw std::invalid_argument("default Turbid aggregation must use leaf-area weights");
    validate_turbid_state_token(p.token);
    if (p.sampling_revision == 0) throw std::invalid_argument("sampling revision must be non-zero");
    if (p.sampling_revision != p.token.sampling_revision) throw std::invalid_argument("sampling revision mismatch");
    if (p.source_sample_count == 0 || p.group_count == 0)
        throw std::invalid_argument("Turbid aggregation requires source samples and groups");
    check_native_index(p.source_sample_count, "aggregation source sample");
    check_native_index(p.group_count, "aggregation group");
    // Equal counts are half of the exactly-once rule; the range and duplicate tests further down
    // supply the other half.
    if (p.sample_index_count != p.source_sample_count)
        throw std::invalid_argument("Turbid aggregation must assign every source sample exactly once");
    if (p.groups == nullptr) throw std::invalid_argument("aggregation groups buffer length mismatch");
    if (p.sample_indices == nullptr) throw std::invalid_argument("aggregation sample indices buffer length mismatch");
    if (p.normalized_weights == nullptr || p.weight_count != p.sample_index_count)
        throw std::invalid_argument("normalized leaf-area weights buffer length mismatch");
    const uint64_t offsets = check_size_overflow(p.group_count, "aggregation group offsets");
    check_buffer_offsets(p.group_offsets, p.group_offset_count, offsets, p.sample_index_count, "aggregation group sample");
    for (uint64_t g = 0; g < p.group_count; ++g) {
        if (p.groups[g].instance_id == kTurbidNone || p.groups[g].component_id == kTurbidNone)
            throw std::invalid_argument("Turbid aggregation group stable identifiers are missing");
        // Compares each group with the earlier ones, so the cost grows with the square of the
        // group count. Only a repeated pair is refused: two groups may share an instance id if
        // their component ids differ.
        for (uint64_t h = 0; h < g; ++h)
            if (p.groups[h].instance_id == p.groups[g].instance_id && p.groups[h].component_id == p.groups[g].component_id)
                throw std::invalid_argument("duplicate Turbid instance-component aggregation group");
    }
    // Shared by the groups, so a sample listed in two of them is caught as well as one listed
    // twice in the same group. With 4 samples, the indices 2, 0, 3, 1 pass, while 2, 0, 0, 1 fail
    // at the second 0.
    std::unordered_set<uint32_t> seen;
    seen.reserve(p.sample_index_count);
    for (uint64_t g = 0; g < p.group_count; ++g) {
        const uint64_t lo = p.group_offsets[g], hi = p.group_offsets[g + 1];
        if (lo == hi) throw std::invalid_argument("Turbid aggregation groups cannot be empty");
        double sum = 0.0;
        for (uint64_t e = lo; e < hi; ++e) {
            const uint32_t idx = p.sample_indices[e];
            if (idx >= p.source_sample_count) throw std::invalid_argument("Turbid aggregation sample index is out of range");
            if (!seen.insert(idx).second) throw std::invalid_argument("Turbid aggregation sample index is duplicated");
            const float w = p.normalized_weights[e];
            if (!std::isfinite(w)) throw std::invalid_argument("normalized leaf-area weights contains a non-finite value");
            if (w < 0.0f) throw std::invalid_argument("Turbid aggregation weight cannot be negative");
            sum += w;
        }
        // The tolerance is 2^-20, relative once the sum exceeds 1, which leaves room for
        // float-rounded weights. A sum of 0.9999995 passes and 1.000002 fails.
        if (std::fabs(sum - 1.0) > std::max(sum, 1.0) * 9.5367431640625e-7)
            throw std::invalid_argument("Turbid aggregation leaf-area weights must be normalized");
    }
}

// Checks the plan against the authoritative pool. The standalone validation has to run first,
// since the loops below trust its offsets and index range.
void check_turbid_aggregation_plan(const TurbidAggregationPlan& p, const TurbidStateView& state,
                                   const TurbidSamplePoolView& pool, const TurbidDomainDescriptionView& description) {
    validate_turbid_aggregation_plan(p);
    check_turbid_state_against_pool(state, pool, description, p.token);
    if (pool.sampling_revision != p.sampling_revision) throw std::invalid_argument("sampling revision mismatch");
    // Indices were only proven to be below source_sample_count; this equality makes them valid
    // positions in pool.samples too.
    if (pool.sample_count != p.source_sample_count)
        throw std::invalid_argument("Turbid aggregation source count is incompatible with sample pool");
    for (uint64_t g = 0; g < p.group_count; ++g) {
        const uint64_t lo = p.group_offsets[g], hi = p.group_offsets[g + 1];
        // The group's pool area must be complete before any share can be formed, hence the
        // separate second pass over the same entries.
        double W = 0.0;
        for (uint64_t e = lo; e < hi; ++e) {
            const TurbidLeafAreaSample& x = pool.samples[p.sample_indices[e]];
            if (x.instance_id != p.groups[g].instance_id || x.component_id != p.groups[g].component_id)
                throw std::invalid_argument("Turbid aggregation group does not match authoritative sample owner");
            W += x.weight;
        }
        double sum_b = 0.0, sum_f = 0.0, sum_err = 0.0, sum_t = 0.0;
        for (uint64_t e = lo; e < hi; ++e) {
            const double b = pool.samples[p.sample_indices[e]].weight / W;
            const float c = static_cast<float>(b);
            // A share so small that it rounds to 0 as a float would drop its sample from the
            // group, so it is refused; the negated comparison also catches NaN.
            if (!(c > 0.0f)) throw std::invalid_argument("authoritative Turbid leaf-area weight is not representable");
            const double u = std::nextafter(c, INFINITY), d = std::nextafter(c, 0.0f);
            // The allowed error is the float rounding error of the exact share plus two steps to
            // the farther neighbouring float. For a share of 0.25 the rounding error is 0 and the
            // larger step is 2^-25, so t is 2^-24, about 6e-8.
            const double t = std::fabs(static_cast<double>(c) - b) + 2.0 * std::max(u - c, static_cast<double>(c) - d);
            const double f = p.normalized_weights[e];
            // Shares are compared, not raw areas: state weights that differ from the pool's by one
            // common factor within a group still match.
            if (std::fabs(f - b) > t)
                throw std::invalid_argument("Turbid aggregation leaf-area weights do not match authoritative samples");
            sum_b += b;
            sum_f += f;
            sum_err += std::fabs(f - b);
            sum_t += t;
        }
        if (sum_err > sum_t || std::fabs(sum_f - sum_b) > sum_t)
            throw std::invalid_argument("Turbid aggregation leaf-area weights exceed group error bounds");
    }
}

// Wraps the state in a view, builds its default plan and checks both against the domain record; it
// returns nothing and throws on the first mismatch. The weight count is tested first because
// building the plan reads one weight per sample id.
void check_default_turbid_aggregation(const TurbidState& state, const TurbidDomainRecord& record) {
    const uint64_t n = state.sample_ids.size();
    if (state.leaf_area_weights.size() != n) throw std::invalid_argument("normalized leaf-area weights buffer length mismatch");
    // These converted arrays are locals because the view stores only their pointers; they have to
    // live until the plan check returns.
    const std::vector<TurbidStateSample> sunlit = turbid_state_samples(state.sunlit, n);
    const std::vector<TurbidStateSample> shaded = turbid_state_samples(state.shaded, n);
    TurbidStateView v;
    v.token = state.token;
    v.sample_ids = state.sample_ids.data();
    v.sample_count = n;
    v.p_sun = state.p_sun.data();
    v.p_sun_count = state.p_sun.size();
    v.sunlit = sunlit.data();
    v.sunlit_count = n;
    v.shaded = shaded.data();
    v.shaded_count = n;
    const DefaultPlan d = make_default_plan(state, record);
    check_turbid_aggregation_plan(d.plan, v, make_turbid_sample_pool_view(record.pool), record.description.view);
}

// Produces one group per sample owner, in pool order, with the moments in the order of the
// requested fields; a field requested twice appears twice.
std::vector<TurbidAggregationGroup> aggregate_turbid_state_host(const TurbidStateTable& table,
                                                                const TurbidStateToken& token,
                                                                const TurbidDomainRegistry& registry,
                                                                const std::vector<uint8_t>& fields) {
    if (fields.empty()) throw std::invalid_argument("Turbid aggregation fields cannot be empty");
    const TurbidState& s = lookup_turbid_state_token(table, token, registry);
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, s.domain_id);
    check_default_turbid_aggregation(s, record);
    const TurbidSampleSet& pool = record.pool;
    std::vector<TurbidAggregationGroup> out;
    for (size_t g = 0; g < pool.sample_owners.size(); ++g) {
        const uint64_t lo = pool.owner_offsets[g], hi = pool.owner_offsets[g + 1];
        TurbidAggregationGroup grp;
        grp.instance_id = pool.sample_owners[g].instance_id;
        grp.component_id = pool.sample_owners[g].component_id;
        double A = 0.0;
        for (uint64_t j = lo; j < hi; ++j) {
            // The area comes from the pool's weights, not from the state's copy, which the check
            // above has compared with them.
            A += static_cast<double>(pool.samples[j].weight);
            // A sample counts as converged only when both its sunlit and its shaded solution did.
            if (s.sunlit.converged[j] != 0 && s.shaded.converged[j] != 0) grp.converged += 1;
        }
        grp.leaf_area = A;
        grp.support = hi - lo;
        double P = 0.0;
        for (uint64_t j = lo; j < hi; ++j) P += (static_cast<double>(pool.samples[j].weight) / A) * s.p_sun[j];
        grp.p_sun = P;
        for (uint8_t f : fields) {
            double M = 0.0, S = 0.0, H = 0.0, Q = 0.0;
            for (uint64_t j = lo; j < hi; ++j) {
                // Each sample acts as a sunlit part of weight a * p and a shaded part of weight a
                // * (1 - p). The second moment therefore also holds the spread between the two
                // parts: a single sample with p 0.5, sunlit 300 and shaded 290 has mean 295,
                // second moment 87050 and variance 25.
                const double a = static_cast<double>(pool.samples[j].weight) / A, p = s.p_sun[j];
                const double sv = s.sunlit.fields[f][j], hv = s.shaded.fields[f][j];
                M += a * (p * sv + (1.0 - p) * hv);
                S += (a * p) * sv;
                H += (a * (1.0 - p)) * hv;
                Q += a * (p * sv * sv + (1.0 - p) * hv * hv);
            }
            TurbidFieldMoments m;
            m.field = f;
            m.mean = M;
            // S carries the factor p, so dividing by the group's sunlit fraction P turns it into a
            // mean over the sunlit area alone. With P at 0 there is no such area, and the raw sum
            // is kept to avoid dividing by 0; the shaded mean mirrors this at P = 1.
            m.sunlit_mean = P > 0.0 ? S / P : S;
            m.shaded_mean = P < 1.0 ? H / (1.0 - P) : H;
            m.second_moment = Q;
            const double var = Q - M * M;
            // Rounding can push Q - M * M slightly below 0 when the values are nearly equal, so
            // the variance is floored at 0.
            m.variance = var > 0.0 ? var : 0.0;
            grp.fields.push_back(m);
        }
        out.push_back(std::move(grp));
    }
    return out;
}

// Copies values in the order of the given positions, repeats included. No positions still yields
// one entry per field, with empty arrays.
TurbidStateSampleValues gather_turbid_state_fields(const TurbidState& state, const std::vector<uint64_t>& positions,
                                                   const std::vector<uint8_t>& fields) {
    TurbidStateSampleValues out;
    const uint64_t n = state.sample_ids.size();
    for (uint64_t i : positions) {
        // Tested before the field loop, so a bad position throws before any field value is read.
        if (i >= n || i >= state.p_sun.size()) throw std::out_of_range("Turbid state sample position is out of range");
        out.p_sun.push_back(state.p_sun[i]);
    }
    for (uint8_t f : fields) {
        TurbidStateFieldSamples e;
        e.field = f;
        for (uint64_t i : positions) {
            e.sunlit.push_back(state.sunlit.fields[f].at(i));
            e.shaded.push_back(state.shaded.fields[f].at(i));
        }
        out.fields.push_back(std::move(e));
    }
    return out;
}

void check_weighted_turbid_input(const std::vector<float>& values, const std::vector<float>& weights) {
    if (values.empty() || values.size() != weights.size())
        throw std::invalid_argument("weighted Turbid reduction requires equally-sized values/weights");
    double W = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]) || !std::isfinite(weights[i]) || !(weights[i] > 0.0f))
            throw std::invalid_argument("weighted Turbid reduction input must be finite and positive");
        W += weights[i];
    }
    // Reached only with positive finite weights, so the division by the total in the reduction is
    // defined.
    if (!(W > 0.0)) throw std::invalid_argument("weighted Turbid reduction area is zero");
}

std::vector<float> pack_weighted_reduction_state(const std::vector<float>& values, const std::vector<float>& weights) {
    check_weighted_turbid_input(values, weights);
    const size_t n = values.size();
    // Arrays of n values lie one after another. For n = 2 the buffer holds 60 floats, with sunlit
    // values at 14 and 15, shaded at 42 and 43 and weights at 58 and 59.
    std::vector<float> packed(30 * n, 0.0f);
    // Sunlit and shaded carry the same value, so the even split cancels out: 0.5 * v + 0.5 * v is
    // v again.
    std::fill(packed.begin(), packed.begin() + n, 0.5f);
    std::copy(values.begin(), values.end(), packed.begin() + 7 * n);   // sunlit temperature
    std::copy(values.begin(), values.end(), packed.begin() + 21 * n);  // shaded temperature
    std::copy(weights.begin(), weights.end(), packed.begin() + 29 * n);
    return packed;
}

// Values 10 and 20 with weights 1 and 3 give mean 17.5, second moment 325 and variance 18.75.
// There is no sunlit/shaded split in the input, so the three means are equal.
TurbidFieldMoments weighted_turbid_reduction(const std::vector<float>& values, const std::vector<float>& weights) {
    check_weighted_turbid_input(values, weights);
    double sum = 0.0;
    for (float w : weights) sum += w;
    double M = 0.0, Q = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double a = weights[i] / sum, v = values[i];
        M += a * v;
        Q += (a * v) * v;
    }
    TurbidFieldMoments m;
    m.mean = m.sunlit_mean = m.shaded_mean = M;
    m.second_moment = Q;
    m.variance = Q - M * M > 0.0 ? Q - M * M : 0.0;
    return m;
}

}  // namespace vexa::turbid
