/*
 * Checks a TurbidState against its token and against the sample pool and description of its
 * domain. A host state is wrapped in a view over its own arrays, which then goes through the
 * value, token, revision and sample-id comparisons; a device state has no values on the host, so
 * only its identity, bands and sample provenance are compared. Per-sample checks run as scans, yet
 * the error thrown is the one an in-order pass would meet first.
 */
#include "turbid/turbid_state_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_parallel_scan.hpp"

namespace vexa::turbid {

namespace {

// The consistency check's labels differ from the field names in four capitalised entries.
const char* const kSampleLabels[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature", "An", "gs", "Ci", "Phi_f", "sensible_heat", "latent_heat",
    "emitted_longwave"};

void require_equal(uint64_t a, uint64_t b, const char* label) {
    if (a != b) throw std::invalid_argument(std::string(label) + " mismatch");
}

void require_buffer(const void* p, uint64_t count, uint64_t n, const char* label) {
    if (p == nullptr || count != n) throw std::invalid_argument(std::string(label) + " buffer length mismatch");
}

// Gathers element i of the fourteen arrays and its flag into one record. There is no bounds test,
// so check_turbid_state_side must have passed for the side first.
TurbidStateSample side_sample(const TurbidStateSoA& side, uint64_t i) {
    TurbidStateSample s;
    for (int k = 0; k < kTurbidStateFieldCount; ++k) s.values[k] = side.fields[k][i];
    s.converged = side.converged[i];
    return s;
}

}  // namespace

void check_turbid_state_side(const TurbidStateSoA& side, uint64_t n) {
    // A host record that broke its own invariant is refused instead of read past its arrays.
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        if (side.fields[k].size() != n)
            throw std::invalid_argument(std::string("Turbid state field count mismatch: ") + turbid_state_field_name(k));
    if (side.converged.size() != n) throw std::invalid_argument("Turbid convergence count mismatch");
}

std::vector<TurbidStateSample> turbid_state_samples(const TurbidStateSoA& side, uint64_t n) {
    check_turbid_state_side(side, n);
    std::vector<TurbidStateSample> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = side_sample(side, i);
    return out;
}

void validate_turbid_state_sample(const TurbidStateSample& s) {
    for (int k = 0; k < kTurbidStateFieldCount; ++k)
        if (!std::isfinite(s.values[k]))
            throw std::invalid_argument(std::string(kSampleLabels[k]) + " contains a non-finite value");
    if (s.converged > 1) throw std::invalid_argument("Turbid convergence flag must be zero or one");
}

// Each leaf side arrives either as an array of samples or, when its side pointer is set, as
// separate field arrays. The lengths of the second form are not tested here, so the caller runs
// check_turbid_state_side first, as check_turbid_state_consistency does.
void validate_turbid_state_view(const TurbidStateView& v) {
    if (v.contract_revision != 1) throw std::invalid_argument("incompatible Turbid contract revision");
    validate_turbid_state_token(v.token);
    const uint64_t n = v.sample_count;
    if (n == 0) throw std::invalid_argument("Turbid state must contain samples");
    check_native_index(n, "Turbid state sample");
    if (v.sample_ids == nullptr) throw std::invalid_argument("state sample_ids buffer length mismatch");
    require_buffer(v.p_sun, v.p_sun_count, n, "p_sun");
    if (v.sunlit_side == nullptr) require_buffer(v.sunlit, v.sunlit_count, n, "sunlit state");
    if (v.shaded_side == nullptr) require_buffer(v.shaded, v.shaded_count, n, "shaded state");
    // In order, each sample's id check precedes its own checks; the scans find that first fault side by side.
    const uint64_t repeated = first_missing_or_repeated_id(v.sample_ids, n);
    const auto check_sample = [&v](uint64_t i) {
        const float p = v.p_sun[i];
        // The finite test must come first: NaN would pass the range test below, as both of its
        // comparisons are false.
        if (!std::isfinite(p)) throw std::invalid_argument("p_sun contains a non-finite value");
        if (p < 0.0f || p > 1.0f) throw std::invalid_argument("p_sun must be within [0, 1]");
        validate_turbid_state_sample(v.sunlit_side ? side_sample(*v.sunlit_side, i) : v.sunlit[i]);
        validate_turbid_state_sample(v.shaded_side ? side_sample(*v.shaded_side, i) : v.shaded[i]);
    };
    // Only samples before the first bad id are scanned. If n is 10 and the id at 6 repeats, a bad
    // p_sun at 4 gives faulty = 4 and is reported; one at 6 or 8 is not reached, and the id error
    // is thrown instead.
    const uint64_t faulty = first_failing_index(repeated, check_sample);
    // The scan yields only an index, so the sample is checked again here to throw its own message.
    if (faulty < repeated) check_sample(faulty);
    if (repeated < n) throw std::invalid_argument("duplicate or missing stable state sample id");
}

// Unlike turbid_state_tokens_equal, this names the field that differs. Both tokens are validated
// before the comparison, so two unset revisions cannot pass as equal.
void check_turbid_state_view_token(const TurbidStateView& v, const TurbidStateToken& t) {
    validate_turbid_state_view(v);
    validate_turbid_state_token(t);
    const TurbidStateToken& a = v.token;
    require_equal(a.state_id, t.state_id, "state token id");
    require_equal(a.domain_id, t.domain_id, "state token domain id");
    if (a.stage != t.stage) throw std::invalid_argument("Turbid workflow stage mismatch");
    require_equal(a.workflow_revision, t.workflow_revision, "workflow revision");
    require_equal(a.domain_revision, t.domain_revision, "domain revision");
    require_equal(a.geometry_revision, t.geometry_revision, "geometry revision");
    require_equal(a.transport_revision, t.transport_revision, "transport revision");
    require_equal(a.property_revision, t.property_revision, "property revision");
    require_equal(a.illumination_revision, t.illumination_revision, "illumination revision");
    require_equal(a.microclimate_revision, t.microclimate_revision, "microclimate revision");
    require_equal(a.sampling_revision, t.sampling_revision, "sampling revision");
    require_equal(a.state_revision, t.state_revision, "state revision");
}

void check_turbid_state_domain_revisions(const TurbidStateToken& t, const TurbidDomainDescriptionView& d) {
    validate_turbid_state_token(t);
    require_equal(t.domain_revision, d.domain_revision, "domain revision");
    require_equal(t.geometry_revision, d.geometry_revision, "geometry revision");
    require_equal(t.transport_revision, d.transport_revision, "transport revision");
    require_equal(t.property_revision, d.property_revision, "property revision");
    require_equal(t.illumination_revision, d.illumination_revision, "illumination revision");
    require_equal(t.microclimate_revision, d.microclimate_revision, "microclimate revision");
}

// The pool is proved against the description before the state is compared with either. Once the
// view's token equals the given one, v.token stands for both in the later steps.
void check_turbid_state_against_pool(const TurbidStateView& v, const TurbidSamplePoolView& pool,
                                     const TurbidDomainDescriptionView& description, const TurbidStateToken& token) {
    validate_turbid_sample_pool(pool, description);
    check_turbid_state_view_token(v, token);
    check_turbid_state_domain_revisions(v.token, description);
    require_equal(pool.sampling_revision, v.token.sampling_revision, "sampling revision");
    // Must precede the id scan, which indexes pool.samples up to the state's count.
    if (v.sample_count != pool.sample_count)
        throw std::invalid_argument("Turbid state sample count is incompatible with sample pool");
    // The thrown std::exception only signals a mismatch to the scan; the useful message is thrown
    // afterwards. Ids are compared by position, so the same ids in another order are refused.
    if (first_failing_index(v.sample_count, [&](uint64_t i) {
            if (v.sample_ids[i] != pool.samples[i].sample_id) throw std::exception();
        }) < v.sample_count)
        throw std::invalid_argument("Turbid state stable sample ids do not match sample pool");
}

void check_turbid_state_consistency(const TurbidState& state, const TurbidDomainRecord& record) {
    const TurbidSampleSet& pool = record.pool;
    if (state.device_authoritative) {
        validate_turbid_state_token(state.token);
        // Equal sizes here keep the provenance loop below inside all three arrays.
        if (record.domain_id != state.domain_id || record.domain_id != state.token.domain_id ||
            state.sample_ids.size() != pool.samples.size() || state.leaf_area_weights.size() != pool.samples.size())
            throw std::invalid_argument("device TurbidState/domain identity mismatch");
        switch (state.token.stage) {
            case kTurbidStageRadiation:
                validate_turbid_radiation_bands(state.spectrum);
                if (!state.spectrum.absorbed_sw_direct_spectrum.empty() ||
                    !state.spectrum.absorbed_sw_diffuse_spectrum.empty())
                    throw std::invalid_argument("device TurbidState cannot retain host spectral samples");
                [[fallthrough]];
            case kTurbidStageStaticPhysiology:
            case kTurbidStageEnergyBalance:
                // Weights are compared exactly, without a tolerance; a NaN equals nothing and is
                // refused.
                for (size_t i = 0; i < pool.samples.size(); ++i)
                    if (state.sample_ids[i] != pool.samples[i].sample_id ||
                        !(state.leaf_area_weights[i] == pool.samples[i].weight))
                        throw std::invalid_argument("device TurbidState sample provenance mismatch");
                // The host checks below need p_sun and the per-side arrays, which a device state
                // does not hold.
                return;
            default:
                // A generic-stage token is valid in itself but ends here, because no device run
                // produces that stage.
                throw std::invalid_argument("unsupported device TurbidState workflow stage");
        }
    }
    const uint64_t n = state.sample_ids.size();
    // The view carries only pointers to the two sides, without their lengths, so the sizes are
    // proved before it is built.
    check_turbid_state_side(state.sunlit, n);
    check_turbid_state_side(state.shaded, n);
    validate_turbid_radiation_spectrum(state.spectrum, n);
    TurbidStateView v;
    v.token = state.token;
    v.sample_ids = state.sample_ids.data();
    v.sample_count = n;
    v.p_sun = state.p_sun.data();
    v.p_sun_count = state.p_sun.size();
    v.sunlit_side = &state.sunlit;
    v.shaded_side = &state.shaded;
    // The state's own token is passed as the expected one, so that comparison holds by itself; the
    // checks against the pool and the description do the work.
    check_turbid_state_against_pool(v, make_turbid_sample_pool_view(pool), record.description.view, state.token);
}

}  // namespace vexa::turbid
