/*
 * Answers point queries against a built field and fills in its per-band emission spectra. A query
 * picks one owner, by selector or by testing whose closed parts contain the point, goes to the
 * deepest cell there, then climbs parents until the orientation bin of the normal holds weight.
 * Two evaluators feed per-sample emission to one shared accumulator, which stores weighted means
 * for each cell and bin, ancestors included. The setters put the spectral parameters on the field
 * before the evaluators read them, and for a device-authoritative state they raise a flag instead
 * of computing on the host.
 */
#include "turbid/turbid_field_lookup.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_planck.hpp"

namespace vexa::turbid {

namespace {

// Joins a field owner to its scene owner on the instance, component and medium triple, since the
// sample owner is matched without an owner id. Returns null when no scene owner matches; the
// result points into the relations and lives only as long as they do.
const TurbidSceneOwner* relation_owner_of(const TurbidSceneRelations& r, const TurbidSampleOwner& o) {
    for (const TurbidSceneOwner& x : r.owners)
        if (x.instance_id == o.instance_id && x.component_id == o.component_id && x.medium_id == o.medium_id) return &x;
    return nullptr;
}

// Both faces of the box count as inside, so a point on a face shared by two owners passes for
// both.
bool inside_bounds(const TurbidFieldBounds& b, const float p[3]) {
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= b.min[a] && p[a] <= b.max[a])) return false;  // a NaN coordinate is outside
    return true;
}

// Spectral accumulation over every cell that holds a sample (its leaf and all ancestors); `emit` writes the
// sample's front and back emission per band.
template <class Emit>
void accumulate_spectra(TurbidField& field, const TurbidDomainRecord& record, uint64_t bands, Emit&& emit) {
    // Owner o of the field must be owner o of the sample pool, because the same index is used for
    // the cell offsets, the bounds and the pool's sample range.
    const uint64_t cells = field.cells.size();
    uint64_t count = 0;
    if (cells != 0 && bands != 0) {
        const uint64_t per_cell = kTurbidFieldBins * bands;
        // Dividing back exposes a wrapped product, and the second test keeps cells * per_cell from
        // wrapping. The enclosing check for zero cells or bands keeps the divisor from being zero.
        if (per_cell / kTurbidFieldBins != bands || cells > std::numeric_limits<uint64_t>::max() / per_cell)
            throw std::invalid_argument("Turbid spectral field size overflows size_t");
        count = cells * per_cell;
    }
    if (count > kNativeIndexLimit) throw std::invalid_argument("Turbid spectral field exceeds native device indexing");
    // Sums are kept in double and narrowed to float only after the division, so many small weights
    // do not lose precision. Weight has one entry per cell and bin, shared by all bands.
    std::vector<double> front(count, 0.0), back(count, 0.0), weight(cells * kTurbidFieldBins, 0.0);
    std::vector<double> ef(bands), eb(bands);
    const TurbidSampleSet& pool = record.pool;
    for (uint64_t o = 0; o < field.owners.size() && o + 1 < field.owner_cell_offsets.size(); ++o) {
        const uint64_t first = field.owner_cell_offsets[o], end = field.owner_cell_offsets[o + 1];
        // Keys are made from a path inside the owner's own bounds and a depth, so they can repeat
        // between owners; the map is therefore rebuilt for each one. Its values are indices into
        // the whole cell array, not offsets from the owner's first cell.
        std::unordered_map<uint64_t, uint32_t> by_key;
        by_key.reserve(end - first);
        for (uint64_t j = first; j < end; ++j) by_key.emplace(field.cells[j].cell_key, static_cast<uint32_t>(j));
        for (uint64_t a = pool.owner_offsets[o]; a < pool.owner_offsets[o + 1]; ++a) {
            const TurbidLeafAreaSample& x = pool.samples[a];
            // The bin depends on the normal alone, so a sample uses the same bin at every depth. A
            // zero normal throws here, before the field's source arrays are touched.
            const uint32_t bin = turbid_field_orientation_bin(x.normal);
            emit(a, ef.data(), eb.data());
            const double w = x.weight;
            // Walks from the root towards the leaf by recomputing the sample's key at each depth.
            // The first depth without a cell lies below the leaf, so the walk can stop there.
            for (uint32_t d = 0; d <= kTurbidFieldMaxDepth; ++d) {
                const auto it = by_key.find(turbid_field_cell_key(turbid_field_morton_code(x.position, field.owner_bounds[o], d), d));
                if (it == by_key.end()) break;
                // The cell index is the major part of the slot and the bin the minor part; bands
                // are then contiguous within a slot, giving the [cell][bin][band] order of the
                // stored arrays.
                const uint64_t slot = static_cast<uint64_t>(it->second) * kTurbidFieldBins + bin;
                weight[slot] += w;
                for (uint64_t b = 0; b < bands; ++b) {
                    front[slot * bands + b] += w * ef[b];
                    back[slot * bands + b] += w * eb[b];
                }
            }
        }
    }
    // The arrays are replaced only after every sample has been added, and start at zero so that
    // bins without weight read as no emission.
    field.spectral_source_front.assign(count, 0.0f);
    field.spectral_source_back.assign(count, 0.0f);
    for (uint64_t slot = 0; slot < weight.size(); ++slot) {
        if (!(weight[slot] > 0.0)) continue;
        for (uint64_t b = 0; b < bands; ++b) {
            // The stored value is a weighted mean, not a sum: weights 1 and 3 with emissions 10
            // and 20 give (10 + 60) / 4 = 17.5.
            field.spectral_source_front[slot * bands + b] = static_cast<float>(front[slot * bands + b] / weight[slot]);
            field.spectral_source_back[slot * bands + b] = static_cast<float>(back[slot * bands + b] / weight[slot]);
        }
    }
}

}  // namespace

// The match is exact and case-sensitive; any other text throws instead of falling back to a
// default kind.
uint8_t parse_turbid_field_source_kind(const std::string& text) {
    if (text == "source") return kTurbidFieldSource;
    if (text == "direct") return kTurbidFieldDirect;
    if (text == "diffuse") return kTurbidFieldDiffuse;
    throw std::invalid_argument("unknown Turbid field source kind: " + text);
}

// Adds up the signed solid angles of the part's triangles as seen from the point. For a closed,
// consistently wound surface the total is about 4 pi in size inside and 0 outside. A part without
// triangles contains nothing, and an index beyond the triangle or vertex array makes the answer
// false.
bool point_in_turbid_part(const TurbidSceneRelations& r, const TurbidScenePart& part, const float position[3]) {
    const double p[3] = {position[0], position[1], position[2]};
    // The box test skips the triangle loop for distant points and rejects NaN. The margin is added
    // in double because float would lose it: near 100 neighbouring floats are about 7.6e-6 apart,
    // more than 1e-6.
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= static_cast<double>(part.bounds_min[a]) - 1e-6 && p[a] <= static_cast<double>(part.bounds_max[a]) + 1e-6))
            return false;
    double total = 0.0;
    for (uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        double v[3][3];
        for (int k = 0; k < 3; ++k) {
            const size_t ti = static_cast<size_t>(3 * t + k);
            if (ti >= r.triangles.size()) return false;
            const size_t vi = static_cast<size_t>(r.triangles[ti]) * 3;
            if (vi + 2 >= r.vertices.size()) return false;
            // Vertices are taken relative to the point, which puts the viewpoint of the solid
            // angle at the origin.
            for (int a = 0; a < 3; ++a) v[k][a] = static_cast<double>(r.vertices[vi + a]) - p[a];
        }
        const double* A = v[0];
        const double* B = v[1];
        const double* C = v[2];
        const double la = std::sqrt(A[0] * A[0] + A[1] * A[1] + A[2] * A[2]);
        const double lb = std::sqrt(B[0] * B[0] + B[1] * B[1] + B[2] * B[2]);
        const double lc = std::sqrt(C[0] * C[0] + C[1] * C[1] + C[2] * C[2]);
        // A point on a vertex has no defined solid angle there, so it is counted as inside at
        // once.
        if (la <= 1e-6 || lb <= 1e-6 || lc <= 1e-6) return true;
        const double bxc[3] = {B[1] * C[2] - B[2] * C[1], B[2] * C[0] - B[0] * C[2], B[0] * C[1] - B[1] * C[0]};
        const double triple = A[0] * bxc[0] + A[1] * bxc[1] + A[2] * bxc[2];
        const double ab = A[0] * B[0] + A[1] * B[1] + A[2] * B[2];
        const double ac = A[0] * C[0] + A[1] * C[1] + A[2] * C[2];
        const double bc = B[0] * C[0] + B[1] * C[1] + B[2] * C[2];
        // This is the triangle solid angle formula in its atan2 form. The second argument turns
        // negative once a triangle covers more than pi, and atan2 keeps the right quadrant where a
        // plain arctangent of the ratio would not.
        total += 2.0 * std::atan2(triple, la * lb * lc + ab * lc + ac * lb + bc * la);
    }
    // The threshold is 2 pi, halfway between outside and inside. From the centre of a cube, 12
    // triangles of about 1.047 each add up to 12.566, which passes. The absolute value accepts
    // either winding direction.
    return std::fabs(total) > 6.283185307179586;
}

// Returns an index into field.owners. With a selector the named owner must belong to the field's
// domain and contain the point; without one, exactly one owner must contain it. Every other
// outcome throws, so a caller never receives a guessed owner.
uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& registry,
                                   const float position[3], const std::optional<TurbidFieldOwnerSelector>& selector) {
    const TurbidSceneRelations& rel = registry.relations;
    if (selector) {
        const TurbidFieldOwnerSelector& s = *selector;
        // An alias equal to the medium itself is refused; a selector without an alias has to carry
        // kTurbidNone.
        if (!is_stable_turbid_identifier(s.owner_id) || !is_stable_turbid_identifier(s.medium_id) ||
            s.resolved_alias_medium_id == 0 || s.resolved_alias_medium_id == s.medium_id)
            throw std::invalid_argument("Turbid field owner selection requires stable owner and medium IDs");
        const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, field.domain_id);
        const TurbidSceneOwner* owner = nullptr;
        for (const TurbidSceneOwner& o : rel.owners)
            if (o.owner_id == s.owner_id) {
                owner = &o;
                break;
            }
        if (owner == nullptr || owner->medium_id != s.medium_id || owner->domain_key != record.description.view.domain_key)
            throw std::invalid_argument("Turbid field owner selector does not belong to this domain");
        // Separates an alias that the owner does not have from a point that merely lies outside
        // the parts carrying it, so the two cases raise different errors.
        if (s.resolved_alias_medium_id != kTurbidNone) {
            bool known = false;
            for (const TurbidScenePart& p : rel.parts)
                known = known || (p.owner_id == owner->owner_id && p.alias_medium_id == s.resolved_alias_medium_id);
            if (!known) throw std::invalid_argument("Turbid field resolved alias does not belong to its owner");
        }
        // Only parts with exactly the selected alias count. With kTurbidNone these are the parts
        // without an alias, so a point lying solely in an aliased part is refused.
        bool inside = false;
        for (const TurbidScenePart& p : rel.parts)
            if (p.owner_id == owner->owner_id && p.alias_medium_id == s.resolved_alias_medium_id &&
                point_in_turbid_part(rel, p, position)) {
                inside = true;
                break;
            }
        if (!inside) throw std::invalid_argument("Turbid field lookup lies outside the selected authoritative part union");
        // The scene owner is translated to its position in this field, as the two owner lists are
        // separate and need not share indices.
        for (uint32_t i = 0; i < field.owners.size(); ++i) {
            const TurbidSampleOwner& o = field.owners[i];
            if (o.instance_id == owner->instance_id && o.component_id == owner->component_id && o.medium_id == owner->medium_id)
                return i;
        }
        throw std::invalid_argument("Turbid field selector has no resident owner");
    }
    if (field.owners.empty()) throw std::invalid_argument("Turbid field lookup is outside every field owner");
    uint32_t found = 0, count = 0;
    for (uint32_t i = 0; i < field.owners.size() && i < field.owner_bounds.size(); ++i) {
        // The cheap box test comes first, so the solid angle sums run only for owners whose bounds
        // hold the point.
        if (!inside_bounds(field.owner_bounds[i], position)) continue;
        const TurbidSceneOwner* owner = relation_owner_of(rel, field.owners[i]);
        if (owner == nullptr) continue;
        bool inside = false;
        // Unlike the selector path, any part of the owner will do, whatever its alias. Stopping at
        // the first hit makes overlapping parts of one owner count once.
        for (const TurbidScenePart& p : rel.parts)
            if (p.owner_id == owner->owner_id && point_in_turbid_part(rel, p, position)) {
                inside = true;
                break;
            }
        if (!inside) continue;
        // The loop goes on after the first hit because a second containing owner has to be noticed
        // and reported as ambiguous.
        if (count++ == 0) found = i;
    }
    if (count == 0) throw std::invalid_argument("Turbid field lookup is outside every field owner");
    if (count > 1) throw std::invalid_argument("Turbid field lookup is ambiguous without a stable owner/medium selector");
    return found;
}

// Resolves the token against the registry and states, then shares the checked path, which takes an
// already resolved field and does no token check itself.
TurbidFieldLookupResult lookup_turbid_field_point(const TurbidFieldTable& table, const TurbidFieldToken& token,
                                                  const TurbidDomainRegistry& registry, const TurbidStateTable& states,
                                                  const float position[3], const float normal[3], uint8_t kind,
                                                  const std::optional<TurbidFieldOwnerSelector>& selector) {
    return lookup_turbid_field_checked(lookup_turbid_field_token(table, token, registry, states), registry, position,
                                       normal, kind, selector);
}

TurbidFieldLookupResult lookup_turbid_field_checked(const TurbidField& field, const TurbidDomainRegistry& registry,
                                                    const float position[3], const float normal[3], uint8_t kind,
                                                    const std::optional<TurbidFieldOwnerSelector>& selector) {
    const uint32_t o = select_turbid_field_owner(field, registry, position, selector);
    // An owner with an empty cell range has no root to start from, so it must be refused before
    // the descent.
    if (o + 1 >= field.owner_cell_offsets.size() || field.owner_cell_offsets[o] >= field.owner_cell_offsets[o + 1])
        throw std::invalid_argument("Turbid field orientation has no populated ancestor");
    uint32_t cell = turbid_field_deepest_cell(field.cells.data(), field.owner_cell_offsets[o],
                                              field.owner_cell_offsets[o + 1], position, field.owner_bounds[o]);
    const uint32_t bin = turbid_field_orientation_bin(normal);
    TurbidFieldLookupResult r;
    r.matched_depth = field.cells[cell].depth;
    // A cell may hold samples but none facing this way, so the search widens to its ancestors. If
    // the deepest cell has depth 5 and the bin is first filled at depth 3, matched_depth is 5 and
    // fallback_depth is 3; they are equal when no climb was needed. Running out of parents throws.
    while (!(field.cells[cell].bins[bin].weight > 0.0)) {
        if (field.cells[cell].parent_index == kTurbidFieldNoParent)
            throw std::invalid_argument("Turbid field orientation has no populated ancestor");
        cell = field.cells[cell].parent_index;
    }
    const TurbidFieldBin& b = field.cells[cell].bins[bin];
    // Bins hold weighted sums, so dividing by the weight gives the mean. A kind outside the three
    // known values yields 0.
    const double sum = kind == kTurbidFieldSource ? b.source : kind == kTurbidFieldDirect ? b.direct
                                                         : kind == kTurbidFieldDiffuse ? b.diffuse : 0.0;
    r.value = static_cast<float>(sum / b.weight);
    r.fallback_depth = field.cells[cell].depth;
    return r;
}

// Has two modes: with unit_interval the values must lie in (0, 1] and may come in any order or
// repeat; without it they must be positive and strictly increasing, as for a wavelength axis.
void validate_turbid_spectral_grid(const float* values, uint64_t count, int ndim, const std::string& label,
                                   bool unit_interval) {
    if (ndim != 1 || count == 0) throw std::invalid_argument(label + " must be a non-empty one-dimensional array");
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (!std::isfinite(v) || !(v > 0.0f) || (unit_interval && v > 1.0f))
            throw std::invalid_argument(label + " contains a value outside its domain");
        if (!unit_interval && i > 0 && !(v > values[i - 1]))
            throw std::invalid_argument(label + " must be strictly increasing");
    }
}

double planck_spectral_radiance_f64(double wavelength_nm, double temperature_k) {
    return turbid_planck_radiance(wavelength_nm, temperature_k);
}

// The state's arrays are indexed by the sample's position in the domain pool, the same index the
// accumulator passes in. Front and back receive the same emission.
void evaluate_turbid_field_thermal_spectrum(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state) {
    const uint64_t bands = field.wavelengths.size();
    const std::vector<float>& t_sun = state.sunlit.fields[kTurbidTemperature];
    const std::vector<float>& t_shade = state.shaded.fields[kTurbidTemperature];
    accumulate_spectra(field, record, bands, [&](uint64_t a, double* front, double* back) {
        const double p = state.p_sun[a];
        for (uint64_t b = 0; b < bands; ++b) {
            // A single emissivity applies to every band.
            const double eps = field.emissivity.size() == 1 ? field.emissivity[0] : field.emissivity[b];
            const double lam = field.wavelengths[b];
            // Radiances are mixed, not temperatures, because Planck's law is not linear in
            // temperature. With p = 0.25, radiances 8 and 4 and emissivity 0.5 the result is (2 +
            // 3) * 0.5 = 2.5.
            front[b] = back[b] = (p * planck_spectral_radiance_f64(lam, t_sun[a]) +
                                  (1.0 - p) * planck_spectral_radiance_f64(lam, t_shade[a])) * eps;
        }
    });
}

void evaluate_turbid_field_sif_spectrum(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state) {
    const uint64_t bands = field.wavelengths.size(), k_bands = field.excitation_wavelengths.size();
    const std::vector<float>& phi_sun = state.sunlit.fields[kTurbidPhiF];
    const std::vector<float>& phi_shade = state.shaded.fields[kTurbidPhiF];
    // Scratch space shared by all samples; each call overwrites it in full before reading it.
    std::vector<double> t(k_bands);
    accumulate_spectra(field, record, bands, [&](uint64_t a, double* front, double* back) {
        const double p = state.p_sun[a];
        for (uint64_t k = 0; k < k_bands; ++k)
            t[k] = p * phi_sun[a] * state.spectrum.absorbed_sw_direct_spectrum[a * k_bands + k] +
                   (1.0 - p) * phi_shade[a] * state.spectrum.absorbed_sw_diffuse_spectrum[a * k_bands + k];
        // Each matrix has one row per emission band and one column per excitation band, so an
        // output band is the dot product of its row with t.
        for (uint64_t m = 0; m < bands; ++m) {
            double f = 0.0, g = 0.0;
            for (uint64_t k = 0; k < k_bands; ++k) {
                f += field.sif_front_matrix[m * k_bands + k] * t[k];
                g += field.sif_back_matrix[m * k_bands + k] * t[k];
            }
            front[m] = f;
            back[m] = g;
        }
    });
}

void set_turbid_field_thermal_spectrum(TurbidFieldTable& table, uint64_t field_id, const TurbidDomainRegistry& registry,
                                       const TurbidStateTable& states, std::vector<float> wavelengths,
                                       std::vector<float> emissivity) {
    TurbidField& f = find_turbid_field(table, field_id);
    // The sizes must be compared before the vectors are moved into the field, since a moved-from
    // vector no longer tells its length.
    if (emissivity.size() != 1 && emissivity.size() != wavelengths.size())
        throw std::invalid_argument("thermal emissivity must be scalar or match wavelength count");
    f.spectral_kind = kTurbidSpectralThermal;
    f.wavelengths = std::move(wavelengths);
    f.emissivity = std::move(emissivity);
    // A field carries one kind of spectrum at a time, so the parameters of the other kind are
    // dropped.
    f.excitation_wavelengths.clear();
    f.sif_front_matrix.clear();
    f.sif_back_matrix.clear();
    const TurbidState& state = lookup_turbid_state_token(states, f.state_token, registry);
    // The host does not evaluate a state whose authoritative values are on the device; the flag
    // records that the source still has to be produced there.
    if (state.device_authoritative) {
        f.device_spectral_source_required = 1;
        return;
    }
    evaluate_turbid_field_thermal_spectrum(f, lookup_turbid_domain_handle(registry, state.domain_id), state);
}

void set_turbid_field_sif_spectrum(TurbidFieldTable& table, uint64_t field_id, const TurbidDomainRegistry& registry,
                                   const TurbidStateTable& states, std::vector<float> emission_wavelengths,
                                   std::vector<float> excitation_wavelengths, std::vector<float> front_matrix,
                                   std::vector<float> back_matrix) {
    TurbidField& f = find_turbid_field(table, field_id);
    const uint64_t cells = emission_wavelengths.size() * excitation_wavelengths.size();
    if (front_matrix.size() != cells || back_matrix.size() != cells)
        throw std::invalid_argument("SIF matrices must have shape [emission, excitation]");
    f.spectral_kind = kTurbidSpectralSif;
    f.wavelengths = std::move(emission_wavelengths);
    f.emissivity.clear();
    f.excitation_wavelengths = std::move(excitation_wavelengths);
    f.sif_front_matrix = std::move(front_matrix);
    f.sif_back_matrix = std::move(back_matrix);
    const TurbidState& state = lookup_turbid_state_token(states, f.state_token, registry);
    if (state.device_authoritative) {
        f.device_spectral_source_required = 1;
        return;
    }
    // The evaluator strides through the absorbed spectra by the excitation count, so a different
    // band count would read the wrong samples. Only the count is compared, not the wavelengths
    // themselves, and only on the host path.
    if (state.spectrum.wavelengths.empty() || state.spectrum.wavelengths.size() != f.excitation_wavelengths.size())
        throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
    evaluate_turbid_field_sif_spectrum(f, lookup_turbid_domain_handle(registry, state.domain_id), state);
}

}  // namespace vexa::turbid
