#include "turbid/turbid_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "physics/cpu_threads.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_parallel_scan.hpp"

namespace vexa::turbid {

namespace {

// Equal state for field reuse and token checks: id, revision and the seven revisions of the domain.
bool same_field_state(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.state_revision == b.state_revision && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision;
}

uint64_t checked_mul(uint64_t a, uint64_t b, const char* label) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error(std::string(label) + " byte overflow");
    return a * b;
}

uint64_t checked_add(uint64_t a, uint64_t b) {
    if (b > std::numeric_limits<uint64_t>::max() - a) throw std::overflow_error("Turbid field resident byte overflow");
    return a + b;
}

// An owner's cells while its tree is built, in blocks that never move (growth never copies the large cells).
// The first 256 come from the heap, so owners with few cells stay small; an owner that grows past them takes
// its further cells in mappings of 4 MiB. Blocks of 256 (each its own mapping as well, being large) had the
// threads building owners side by side, and freeing them after the copy, take the process's address-space
// lock ten times as often, and wait on one another there. (Huge pages were slower: on one thread their
// faults compact memory.)
class FieldCellBlocks {
public:
    FieldCellBlocks() = default;
    FieldCellBlocks(const FieldCellBlocks&) = delete;
    FieldCellBlocks& operator=(const FieldCellBlocks&) = delete;
    FieldCellBlocks(FieldCellBlocks&& o) noexcept { swap(o); }
    FieldCellBlocks& operator=(FieldCellBlocks&& o) noexcept {
        FieldCellBlocks(std::move(o)).swap(*this);
        return *this;
    }
    ~FieldCellBlocks() {
        ::operator delete(first_);
        for (const Mapping& m : big_) unmap(m.base, m.bytes);
    }

    size_t size() const { return n_; }
    TurbidFieldCell& operator[](size_t i) {
        return i < kFirst ? first_[i] : big_[(i - kFirst) / kBig].cells[(i - kFirst) % kBig];
    }
    TurbidFieldCell& back() { return (*this)[n_ - 1]; }
    void emplace_back() {
        if (n_ == 0 && first_ == nullptr)
            first_ = static_cast<TurbidFieldCell*>(::operator new(kFirst * sizeof(TurbidFieldCell)));
        else if (n_ >= kFirst && (n_ - kFirst) == big_.size() * kBig)
            grow();
        new (&(*this)[n_]) TurbidFieldCell();
        ++n_;
    }
    template <class F>
    void for_each(F f) {
        for (size_t i = 0; i < n_; ++i) f((*this)[i]);
    }

private:
    static_assert(std::is_trivially_destructible<TurbidFieldCell>::value, "blocks free cells without destroying them");
    static constexpr size_t kFirst = 256;
    static constexpr size_t kBigBytes = size_t(4) << 20;
    static constexpr size_t kBig = kBigBytes / sizeof(TurbidFieldCell);
    struct Mapping {
        void* base;
        size_t bytes;
        TurbidFieldCell* cells;
    };

    void grow() {
        big_.reserve(big_.size() + 1);
        void* base = map(kBigBytes);
        big_.push_back(Mapping{base, kBigBytes, static_cast<TurbidFieldCell*>(base)});
    }
#if defined(_WIN32)
    static void* map(size_t bytes) { return ::operator new(bytes); }
    static void unmap(void* base, size_t) { ::operator delete(base); }
#else
    static void* map(size_t bytes) {
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        return base;
    }
    static void unmap(void* base, size_t bytes) { munmap(base, bytes); }
#endif
    void swap(FieldCellBlocks& o) noexcept {
        std::swap(first_, o.first_);
        big_.swap(o.big_);
        std::swap(n_, o.n_);
    }

    TurbidFieldCell* first_ = nullptr;
    std::vector<Mapping> big_;
    size_t n_ = 0;
};

// Recursive cell step of one owner.
struct TurbidFieldCellBuilder {
    TurbidField& field;
    const TurbidDomainRecord& record;
    const TurbidState& state;
    bool host_values;
    uint32_t owner;
    uint32_t leaf_cap;
    const TurbidFieldBounds& bounds;
    uint64_t owners;
    const std::vector<int32_t>& bins;     // orientation bin of each sample (negative: refused normal)
    FieldCellBlocks& cells;               // the owner's cells
    uint64_t prefix = 0;                  // cells of the owners before this one

    bool fits(uint64_t count) const {
        return turbid_field_resident_bytes(prefix + count, owners) <= field.memory_budget;
    }

    void accumulate(TurbidFieldCell& cell, const std::vector<uint32_t>& samples) const {
        const uint8_t* ch = field.channels;
        for (uint32_t a : samples) {
            const TurbidLeafAreaSample& x = record.pool.samples[a];
            TurbidFieldBin& b = cell.bins[bins[a] >= 0 ? static_cast<uint32_t>(bins[a]) : turbid_field_orientation_bin(x.normal)];
            const float p = state.p_sun[a];
            const double w = x.weight, pd = p;
            double v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = static_cast<double>(state.shaded.fields[ch[c]][a]) * (1.0 - pd) +
                       static_cast<double>(p * state.sunlit.fields[ch[c]][a]);
            const double hs = state.shaded.fields[ch[0]][a], ss = state.sunlit.fields[ch[0]][a];
            b.weight += w;
            b.source += w * v[0];
            b.direct += w * v[1];
            b.diffuse += w * v[2];
            b.source_second_moment += w * ((1.0 - pd) * hs * hs + pd * ss * ss);
            b.sample_count += 1;
        }
    }

    void step(const std::vector<uint32_t>& samples, uint64_t code, uint32_t depth, uint32_t parent) {
        if (!fits(cells.size() + 1))
            throw std::invalid_argument("Turbid field memory budget cannot hold the next cell");
        const uint32_t index = static_cast<uint32_t>(cells.size());
        cells.emplace_back();
        {
            TurbidFieldCell& c = cells.back();
            c.cell_key = turbid_field_cell_key(code, depth);
            c.morton_code = code;
            c.parent_index = parent;
            c.owner_index = owner;
            c.depth = depth;
            c.sample_count = static_cast<uint32_t>(samples.size());
            c.leaf = 1;
            if (host_values) accumulate(c, samples);
        }
        if (samples.size() <= leaf_cap) return;
        if (depth >= kTurbidFieldMaxDepth)
            throw std::invalid_argument("Turbid field depth cannot satisfy its leaf sample cap");
        std::vector<uint32_t> split[8];
        for (uint32_t a : samples)
            split[turbid_field_morton_code(record.pool.samples[a].position, bounds, depth + 1) & 7u].push_back(a);
        uint64_t non_empty = 0;
        for (const auto& s : split) non_empty += s.empty() ? 0 : 1;
        if (!fits(cells.size() + non_empty))
            throw std::invalid_argument("Turbid field memory budget cannot satisfy leaf sample cap");
        cells[index].leaf = 0;
        for (uint32_t o = 0; o < 8; ++o)
            if (!split[o].empty()) {
                cells[index].children[o] = static_cast<uint32_t>(cells.size());
                step(split[o], (code << 3) | o, depth + 1, index);
            }
    }
};

// Sizes `cells` to `count` value-initialised cells. Their pages are first touched side by side before the one
// thread that initialises the vector walks them: faulting in the cells of a large field (hundreds of megabytes)
// on that thread was a fifth of the build on 8 threads.
void size_field_cells(std::vector<TurbidFieldCell>& cells, size_t count) {
    cells.clear();
    cells.reserve(count);
    const size_t bytes = count * sizeof(TurbidFieldCell);
    unsigned char* storage = reinterpret_cast<unsigned char*>(cells.data());
    constexpr int64_t kPage = 4096;
    const int64_t pages = static_cast<int64_t>(bytes) / kPage;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(static) if (pages >= 1024)
    for (int64_t k = 0; k < pages; ++k) storage[k * kPage] = 0;  // raw storage, before any cell lives there
    cells.resize(count);
}

void record_fallback_probe(TurbidField& field, const TurbidFieldCell& leaf, uint32_t bin) {
    const TurbidFieldBounds& b = field.owner_bounds[leaf.owner_index];
    uint64_t coord[3] = {0, 0, 0};
    for (uint32_t k = 1; k <= leaf.depth; ++k) {
        const uint64_t octant = (leaf.morton_code >> (3 * (leaf.depth - k))) & 7u;
        for (int a = 0; a < 3; ++a) coord[a] = 2 * coord[a] + ((octant >> a) & 1u);
    }
    const double scale = std::ldexp(1.0, -static_cast<int>(leaf.depth));
    for (int a = 0; a < 3; ++a)
        field.fallback_probe_position[a] = static_cast<float>((static_cast<double>(coord[a]) + 0.5) * scale *
                                                                  (b.max[a] - b.min[a]) +
                                                              b.min[a]);
    double n[3];
    turbid_field_bin_centre(bin, n);
    for (int a = 0; a < 3; ++a) field.fallback_probe_normal[a] = static_cast<float>(n[a]);
}

}  // namespace

uint64_t turbid_field_resident_bytes(uint64_t cells, uint64_t owners) {
    const uint64_t c = checked_mul(cells, kTurbidFieldCellBytes, "Turbid field cell");
    const uint64_t o = checked_mul(owners, kTurbidFieldOwnerBytes, "Turbid field owner");
    const uint64_t b = checked_mul(owners, kTurbidFieldBoundsBytes, "Turbid field bounds");
    if (owners == std::numeric_limits<uint64_t>::max()) throw std::overflow_error("Turbid field owner offsets byte overflow");
    const uint64_t f = checked_mul(owners + 1, kTurbidFieldOffsetBytes, "Turbid field owner offsets");
    return checked_add(checked_add(checked_add(c, o), b), f);
}

uint32_t turbid_field_orientation_bin(const float normal[3]) {
    const int32_t bin = turbid_field_orientation_bin_hd(normal);
    if (bin < 0) throw std::invalid_argument("Turbid field lookup normal is zero");
    return static_cast<uint32_t>(bin);
}

TurbidField init_turbid_field() { return TurbidField{}; }

TurbidFieldToken turbid_field_token(const TurbidField& f) {
    return TurbidFieldToken{f.field_id, f.domain_id, f.state_token, f.field_revision};
}

void raise_stale_turbid_field() {
    throw std::invalid_argument("Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

void compute_turbid_field_owner_bounds(TurbidField& field, const TurbidDomainRecord& record,
                                       const TurbidSceneRelations& relations) {
    field.owner_bounds.clear();
    const uint64_t key = record.description.view.domain_key;
    for (const TurbidSampleOwner& o : field.owners) {
        const TurbidSceneOwner* rel = nullptr;
        for (const TurbidSceneOwner& r : relations.owners)
            if (r.instance_id == o.instance_id && r.component_id == o.component_id && r.medium_id == o.medium_id &&
                r.domain_key == key) {
                rel = &r;
                break;
            }
        if (rel == nullptr) throw std::invalid_argument("Turbid field owner has no authoritative scene relation");
        TurbidFieldBounds b;
        bool any = false;
        for (const TurbidScenePart& p : relations.parts) {
            if (p.owner_id != rel->owner_id) continue;
            for (int a = 0; a < 3; ++a) {
                b.min[a] = any ? std::min(b.min[a], p.bounds_min[a]) : p.bounds_min[a];
                b.max[a] = any ? std::max(b.max[a], p.bounds_max[a]) : p.bounds_max[a];
            }
            any = true;
        }
        if (!any) throw std::invalid_argument("Turbid field owner has no authoritative geometry part");
        field.owner_bounds.push_back(b);
    }
}

void build_turbid_field_topology(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state,
                                 bool host_values) {
    const TurbidSampleSet& pool = record.pool;
    if (pool.settings.orientation_theta_bins != 4 || pool.settings.orientation_phi_bins != 8)
        throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
    const uint64_t owners = field.owners.size();
    if (pool.owner_offsets.size() != owners + 1 || field.owner_bounds.size() != owners)
        throw std::invalid_argument("sample owner offsets buffer length mismatch");
    if (host_values && (state.p_sun.size() != pool.samples.size()))
        throw std::invalid_argument("Turbid state sample count is incompatible with sample pool");
    field.cells.clear();
    field.owner_cell_offsets.assign(1, 0);
    if (turbid_field_resident_bytes(owners, owners) > field.memory_budget)
        throw std::invalid_argument("Turbid field memory budget cannot hold mandatory roots");
    auto owner_samples = [&](uint64_t o) {
        std::vector<uint32_t> samples;
        samples.reserve(pool.owner_offsets[o + 1] - pool.owner_offsets[o]);
        for (uint64_t a = pool.owner_offsets[o]; a < pool.owner_offsets[o + 1]; ++a) samples.push_back(static_cast<uint32_t>(a));
        return samples;
    };
    // Each sample enters a cell at every depth down to its leaf: its orientation bin is found once.
    std::vector<int32_t> bins(host_values ? pool.samples.size() : 0);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) if (static_cast<int64_t>(bins.size()) >= kTurbidParallelMinimum)
    for (int64_t a = 0; a < static_cast<int64_t>(bins.size()); ++a)
        bins[a] = turbid_field_orientation_bin_hd(pool.samples[a].normal);
    // Owners are independent: build them side by side, each against the budget alone. When every owner
    // succeeds and all cells together fit, every check of the in-order build passes as well (its counts only
    // grow towards the total); otherwise the in-order build below reproduces the first failure exactly.
    std::vector<FieldCellBlocks> parts(owners);
    std::vector<int> failed(owners, 0);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (owners > 1)
    for (int64_t o = 0; o < static_cast<int64_t>(owners); ++o) {
        try {
            TurbidFieldCellBuilder b{field, record, state, host_values, static_cast<uint32_t>(o),
                                     pool.settings.max_samples_per_leaf_cell, field.owner_bounds[o], owners, bins, parts[o], 0};
            b.step(owner_samples(static_cast<uint64_t>(o)), 0, 0, kTurbidFieldNoParent);
        } catch (...) {
            failed[o] = 1;
        }
    }
    uint64_t total = 0;
    bool ok = true;
    for (uint64_t o = 0; o < owners; ++o) {
        ok = ok && !failed[o];
        total += parts[o].size();
    }
    if (!ok || turbid_field_resident_bytes(total, owners) > field.memory_budget) {
        parts.clear();
        parts.resize(owners);
        total = 0;
        for (uint64_t o = 0; o < owners; ++o) {
            TurbidFieldCellBuilder b{field, record, state, host_values, static_cast<uint32_t>(o),
                                     pool.settings.max_samples_per_leaf_cell, field.owner_bounds[o], owners, bins, parts[o],
                                     total};
            b.step(owner_samples(o), 0, 0, kTurbidFieldNoParent);
            total += parts[o].size();
        }
    }
    // Owners' cells in owner order, their links moved by the cells before them.
    for (uint64_t o = 0; o < owners; ++o) field.owner_cell_offsets.push_back(field.owner_cell_offsets.back() + parts[o].size());
    size_field_cells(field.cells, field.owner_cell_offsets.back());
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (owners > 1)
    for (int64_t o = 0; o < static_cast<int64_t>(owners); ++o) {
        const uint32_t base = static_cast<uint32_t>(field.owner_cell_offsets[o]);
        TurbidFieldCell* out = field.cells.data() + base;
        parts[o].for_each([&](TurbidFieldCell& c) {
            if (c.parent_index != kTurbidFieldNoParent) c.parent_index += base;
            for (uint32_t& k : c.children)
                if (k != kTurbidFieldNoParent) k += base;
            *out++ = c;
        });
        parts[o] = FieldCellBlocks();
    }
    field.resident_bytes = field.minimum_resident_bytes = turbid_field_resident_bytes(field.cells.size(), owners);
    if (field.resident_bytes > field.memory_budget)
        throw std::logic_error("Turbid field final resident bytes exceed its hard budget");
    field.host_plan_cell_count = 0;
    // Leaf bins that fall back to an ancestor, counted side by side; the probe is the first one in cell order.
    uint32_t max_leaf = 0;
    uint64_t fallbacks = 0, first_cell = field.cells.size();
    const auto fallback_bin = [&field](const TurbidFieldCell& c, uint32_t bin) {
        if (c.bins[bin].weight > 0.0) return false;
        uint32_t a = c.parent_index;
        while (a != kTurbidFieldNoParent && !(field.cells[a].bins[bin].weight > 0.0)) a = field.cells[a].parent_index;
        return a != kTurbidFieldNoParent;
    };
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) reduction(max : max_leaf) reduction(+ : fallbacks) \
    reduction(min : first_cell) if (static_cast<int64_t>(field.cells.size()) >= kTurbidParallelMinimum)
    for (int64_t i = 0; i < static_cast<int64_t>(field.cells.size()); ++i) {
        const TurbidFieldCell& c = field.cells[i];
        if (!c.leaf) continue;
        max_leaf = std::max(max_leaf, c.sample_count);
        if (!host_values || c.parent_index == kTurbidFieldNoParent) continue;
        for (uint32_t bin = 0; bin < kTurbidFieldBins; ++bin)
            if (fallback_bin(c, bin)) {
                fallbacks += 1;
                first_cell = std::min<uint64_t>(first_cell, static_cast<uint64_t>(i));
            }
    }
    field.max_leaf_samples = max_leaf;
    if (fallbacks != 0 && field.ancestor_fallback_count == 0) {
        const TurbidFieldCell& c = field.cells[first_cell];
        uint32_t bin = 0;
        while (!fallback_bin(c, bin)) ++bin;
        record_fallback_probe(field, c, bin);
    }
    field.ancestor_fallback_count += fallbacks;
    if (host_values) {
        field.integrated_source = 0.0;
        for (uint64_t o = 0; o < owners; ++o)
            for (const TurbidFieldBin& b : field.cells[field.owner_cell_offsets[o]].bins) field.integrated_source += b.source;
        field.topology_source = "native.host";
    } else {
        field.topology_source = "native.host-topology.device-values";
    }
}

std::vector<float> turbid_field_spectral_identity(const TurbidField& f) {
    if (f.spectral_kind == kTurbidSpectralNone) return {};
    std::vector<float> id{static_cast<float>(f.spectral_kind)};
    for (const std::vector<float>* v :
         {&f.wavelengths, &f.emissivity, &f.excitation_wavelengths, &f.sif_front_matrix, &f.sif_back_matrix}) {
        id.push_back(static_cast<float>(v->size()));
        id.insert(id.end(), v->begin(), v->end());
    }
    return id;
}

TurbidFieldToken build_turbid_field(TurbidFieldTable& table, const TurbidDomainRegistry& registry,
                                    const TurbidStateTable& states, const TurbidStateToken& state_token,
                                    const uint8_t channels[3], uint64_t memory_budget, bool device_topology) {
    if (memory_budget == 0) throw std::invalid_argument("Turbid field memory budget must be positive");
    const TurbidState& state = lookup_turbid_state_token(states, state_token, registry);
    const TurbidDomainRecord& record = lookup_turbid_domain_handle(registry, state.domain_id);
    const TurbidField* old = nullptr;
    const auto idx = table.field_by_domain.find(state.domain_id);
    if (idx != table.field_by_domain.end()) {
        const auto it = table.fields.find(idx->second);
        if (it != table.fields.end()) old = &it->second;
    }
    if (old != nullptr && same_field_state(old->state_token, state_token) && old->channels[0] == channels[0] &&
        old->channels[1] == channels[1] && old->channels[2] == channels[2] && old->memory_budget == memory_budget)
        return turbid_field_token(*old);

    TurbidField f = init_turbid_field();
    f.domain_id = state.domain_id;
    f.state_token = state_token;
    std::copy(channels, channels + 3, f.channels);
    f.memory_budget = memory_budget;
    f.owners = record.pool.sample_owners;
    compute_turbid_field_owner_bounds(f, record, registry.relations);
    if (old != nullptr) {
        if (old->field_revision == ~uint64_t{0}) throw std::overflow_error("Turbid field revision overflow");
        f.field_id = old->field_id;
        f.field_revision = old->field_revision + 1;
    } else {
        f.field_id = allocate_turbid_field_id();
        f.field_revision = 1;
    }
    if (device_topology) {
        if (record.pool.settings.orientation_theta_bins != 4 || record.pool.settings.orientation_phi_bins != 8)
            throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
        f.device_topology = 1;
        f.host_plan_cell_count = 0;
        f.topology_source = "vulkan.slang.pending";
    } else {
        build_turbid_field_topology(f, record, state, !state.device_authoritative);
    }
    const TurbidFieldToken token = turbid_field_token(f);
    if (old != nullptr) table.fields.erase(old->field_id);
    table.field_by_domain[f.domain_id] = f.field_id;
    table.fields[f.field_id] = std::move(f);
    return token;
}

const TurbidField& lookup_turbid_field_token(const TurbidFieldTable& table, const TurbidFieldToken& token,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states) {
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) raise_stale_turbid_field();
    const auto it = table.fields.find(token.field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    const TurbidField& f = it->second;
    if (f.domain_id != token.domain_id || f.field_revision != token.field_revision ||
        !same_field_state(f.state_token, token.state_token))
        raise_stale_turbid_field();
    const TurbidState& s = lookup_turbid_state_token(states, token.state_token, registry);
    if (s.domain_id != token.domain_id) raise_stale_turbid_field();
    return f;
}

const TurbidField& lookup_turbid_field_by_id(const TurbidFieldTable& table, uint64_t field_id,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states) {
    const auto it = table.fields.find(field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    return lookup_turbid_field_token(table, turbid_field_token(it->second), registry, states);
}

TurbidField& find_turbid_field(TurbidFieldTable& table, uint64_t field_id) {
    const auto it = table.fields.find(field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    return it->second;
}

std::vector<uint64_t> sorted_turbid_field_ids(const TurbidFieldTable& table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.fields.size());
    for (const auto& kv : table.fields) ids.push_back(kv.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<TurbidObservationCellRow> pack_turbid_observation_rows(const TurbidField& field) {
    std::vector<TurbidObservationCellRow> rows(field.cells.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TurbidFieldCell& c = field.cells[i];
        rows[i] = TurbidObservationCellRow{static_cast<uint32_t>(c.morton_code), static_cast<uint32_t>(c.morton_code >> 32),
                                           c.parent_index == kTurbidFieldNoParent ? -1 : static_cast<int32_t>(c.parent_index),
                                           static_cast<int32_t>(c.owner_index), c.depth, c.sample_count};
    }
    return rows;
}

void prune_stale_turbid_fields(TurbidFieldTable& table, const TurbidDomainRegistry& registry,
                               const TurbidStateTable& states) {
    for (auto it = table.fields.begin(); it != table.fields.end();) {
        const TurbidField& f = it->second;
        bool keep = registry.keys_by_id.count(f.domain_id) != 0;
        const auto s = states.states.find(f.state_token.state_id);
        keep = keep && s != states.states.end();
        if (keep) {
            const TurbidState& st = s->second;
            const auto key = registry.keys_by_id.find(st.domain_id);
            keep = key != registry.keys_by_id.end() && turbid_state_tokens_equal(f.state_token, st.token);
            if (keep) {
                const auto rec = registry.records_by_key.find(key->second);
                keep = rec != registry.records_by_key.end();
                if (keep) {
                    const TurbidDomainRecord& r = rec->second;
                    const TurbidDomainDescriptionView& d = r.description.view;
                    const TurbidStateToken& t = st.token;
                    keep = r.domain_id == st.domain_id && d.domain_revision == t.domain_revision &&
                           d.geometry_revision == t.geometry_revision && d.transport_revision == t.transport_revision &&
                           d.property_revision == t.property_revision &&
                           d.illumination_revision == t.illumination_revision &&
                           d.microclimate_revision == t.microclimate_revision &&
                           r.pool.sampling_revision == t.sampling_revision &&
                           st.sample_ids.size() == r.pool.samples.size();
                    for (size_t i = 0; keep && i < st.sample_ids.size(); ++i)
                        keep = st.sample_ids[i] == r.pool.samples[i].sample_id;
                }
            }
        }
        if (keep) {
            ++it;
            continue;
        }
        const auto d = table.field_by_domain.find(f.domain_id);
        if (d != table.field_by_domain.end() && d->second == it->first) table.field_by_domain.erase(d);
        it = table.fields.erase(it);
    }
}

uint64_t count_changed_turbid_fields(const TurbidFieldTable& live, const TurbidFieldTable& staged,
                                     const TurbidDomainRegistry& registry, const TurbidStateTable& states) {
    uint64_t changed = 0;
    for (uint64_t id : sorted_turbid_field_ids(staged)) {
        const TurbidField& s = lookup_turbid_field_by_id(staged, id, registry, states);
        const auto l = live.fields.find(id);
        if (l == live.fields.end()) {
            changed += 1;
            continue;
        }
        const TurbidField& r = lookup_turbid_field_by_id(live, id, registry, states);
        if (r.field_revision != s.field_revision) changed += 1;
    }
    return changed;
}

TurbidFieldResidencySnapshot snapshot_host_turbid_fields(const TurbidFieldTable& table,
                                                         const TurbidDomainRegistry& registry,
                                                         const TurbidStateTable& states,
                                                         const TurbidFieldResidencyCounters& counters) {
    TurbidFieldResidencySnapshot snap;
    snap.counters = counters;
    for (uint64_t id : sorted_turbid_field_ids(table)) {
        const TurbidField& f = lookup_turbid_field_by_id(table, id, registry, states);
        snap.fields.push_back({id, f.domain_id, f.field_revision, f.field_revision});
    }
    return snap;
}

}  // namespace vexa::turbid
