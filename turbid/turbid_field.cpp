/*
 * Builds and keeps octree fields over a domain's leaf samples: for each owner a tree of cells
 * whose orientation bins hold weighted sums of three chosen state channels. A build checks the
 * state token, returns the domain's present field if its inputs match, and otherwise derives owner
 * boxes, plans the trees, lays them into one cell array and fills the bins. Planning comes before
 * the cells are written, so the byte budget is settled first. Fields are handed out as tokens,
 * which the token lookup refuses once the field revision or the state has moved on. Pruning,
 * change counts and snapshots work on the same table.
 */
#include "turbid/turbid_field.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "physics/cpu_threads.hpp"
#include "scene/transport_records.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_parallel_scan.hpp"

namespace vexa::turbid {

namespace {

// Equal state for field reuse and token checks: id, revision and the seven revisions of the domain.
bool same_field_state(const TurbidStateToken& a, const TurbidStateToken& b) {
    // One differing revision is enough: build_turbid_field then rebuilds instead of reusing, and
    // lookup_turbid_field_token refuses the token.
    return a.state_id == b.state_id && a.state_revision == b.state_revision && a.domain_revision == b.domain_revision &&
           a.geometry_revision == b.geometry_revision && a.transport_revision == b.transport_revision &&
           a.property_revision == b.property_revision && a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision;
}

uint64_t checked_mul(uint64_t a, uint64_t b, const char* label) {
    // Dividing keeps the test itself from overflowing, and a zero `a` skips the division. With a =
    // b = 2^32 the quotient is 2^32 - 1, less than b, so it throws.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error(std::string(label) + " byte overflow");
    return a * b;
}

uint64_t checked_add(uint64_t a, uint64_t b) {
    // Compares against the room left above `a`, since a + b would already have wrapped by the time
    // it could be tested.
    if (b > std::numeric_limits<uint64_t>::max() - a) throw std::overflow_error("Turbid field resident byte overflow");
    return a + b;
}

// Ctrl-C during a long build. Only the calling thread may run the interpreter's signal check: it polls at each
// check made outside a team, and as the team's thread 0 inside one. A team keeps the exception until it ends
// (the other threads stop at their next check), so the build rethrows it instead of taking it for an owner's
// failure.
class TurbidFieldInterrupt {
public:
    // Carries no cause; it only unwinds a thread's work once a stop is recorded. The original
    // exception is held in `error_` and comes back through rethrow().
    struct Stopped {};
    // Samples of work between two checks: a few milliseconds.
    static constexpr uint64_t kSamples = uint64_t{1} << 16;

    void check() {
        // Outside a parallel region omp_get_thread_num() is 0 as well, so the same test covers
        // serial code. Once stopped, the poll is not repeated, which keeps the first exception.
        if (omp_get_thread_num() == 0 && !stopped_.load(std::memory_order_acquire)) {
            try {
                poll_interrupt();
            } catch (...) {
                // Stored before the flag is released, so a thread that sees the flag with acquire
                // order in rethrow() also sees the complete exception pointer.
                error_ = std::current_exception();
                stopped_.store(true, std::memory_order_release);
            }
        }
        // Relaxed order is enough here because the flag only ends the work; `error_` is not read
        // on this path.
        if (stopped_.load(std::memory_order_relaxed)) throw Stopped{};
    }
    // Adds `n` samples to a thread's count of work (`done`) and checks once a slice of them is done.
    void work(uint64_t& done, uint64_t n) {
        done += n;
        // The count restarts at zero, not at the remainder: one call with a million samples makes
        // one check, not fifteen.
        if (done >= kSamples) {
            done = 0;
            check();
        }
    }
    void rethrow() const {
        // Does nothing when no stop was recorded. Call it after a team has ended, since an
        // exception may not cross the edge of an OpenMP region.
        if (stopped_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
    }

private:
    // Goes from false to true once and is not reset, so an object serves a single build.
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
};

// An owner's tree as its cells' headers, built before any cell is written. Each cell's samples are a range of the
// owner's sample list, which every split partitions in place and stably (ascending sample order within each
// cell, as the sums below need to stay the same in any thread count).
struct TurbidFieldTreeCell {
    // Three bits per level, the root being 0. The root and its first octant both have code 0, so a
    // code identifies a cell only together with its depth.
    uint64_t morton_code = 0;
    // Parent and child indices count from the owner's own root; write_owner_cells shifts them to
    // their place in the field's array.
    uint32_t parent_index = kTurbidFieldNoParent;
    uint32_t depth = 0;
    uint32_t first = 0;  // the cell's samples: list[first, first + sample_count)
    uint32_t sample_count = 0;
    uint32_t children[8] = {kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent,
                            kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent, kTurbidFieldNoParent};
};

// The cells stand in depth-first order: the root is cell 0, a parent precedes its children, and
// children follow in octant order. Both build passes give the same order.
struct TurbidFieldOwnerTree {
    std::vector<uint32_t> samples;  // pool indices, cell by cell
    std::vector<TurbidFieldTreeCell> cells;
};

// Recursive cell step of one owner: the tree only, checked against the budget as its cells are added.
struct TurbidFieldTreeBuilder {
    const TurbidField& field;
    const TurbidDomainRecord& record;
    uint32_t leaf_cap;
    const TurbidFieldBounds& bounds;
    // Number of owners in the whole field, as their fixed bytes count against the budget even
    // while a single tree is being built.
    uint64_t owners;
    TurbidFieldOwnerTree& tree;
    TurbidFieldInterrupt& interrupt;
    // Zero when owners are built side by side, the running total when they are built in order.
    uint64_t prefix = 0;                  // cells of the owners before this one
    uint64_t done = 0;                    // samples split since the last interrupt check
    std::vector<uint32_t> scratch{};      // a split's samples in octant order
    std::vector<uint8_t> octants{};

    bool fits(uint64_t count) const {
        // Counts the whole field's bytes, not just the cells, so `count` has to include the cells
        // this tree already has.
        return turbid_field_resident_bytes(prefix + count, owners) <= field.memory_budget;
    }

    // The cell holds samples [first, first + count) of the list.
    void step(uint32_t first, uint32_t count, uint64_t code, uint32_t depth, uint32_t parent) {
        // The work is proportional to the samples handled at each level, so large cells near the
        // root reach an interrupt check sooner than small ones.
        interrupt.work(done, count);
        if (!fits(tree.cells.size() + 1))
            throw std::invalid_argument("Turbid field memory budget cannot hold the next cell");
        // The index is kept rather than a reference, because the recursion below appends to the
        // same vector and may move its storage.
        const uint32_t index = static_cast<uint32_t>(tree.cells.size());
        tree.cells.emplace_back();
        {
            TurbidFieldTreeCell& c = tree.cells.back();
            c.morton_code = code;
            c.parent_index = parent;
            c.depth = depth;
            c.first = first;
            c.sample_count = count;
        }
        // Tested before the depth limit, so a cell at the greatest depth is accepted as long as it
        // is within the cap.
        if (count <= leaf_cap) return;
        // Reached when more samples than the cap share one deepest cell, for instance at the same
        // position; further splitting is not allowed, so the build is refused.
        if (depth >= kTurbidFieldMaxDepth)
            throw std::invalid_argument("Turbid field depth cannot satisfy its leaf sample cap");
        uint32_t* list = tree.samples.data() + first;
        octants.resize(count);
        uint32_t start[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (uint32_t k = 0; k < count; ++k) {
            // The code one level deeper ends in the sample's octant within this cell. It is kept
            // per sample so that counting and placing use the same value without computing it
            // twice.
            octants[k] = static_cast<uint8_t>(
                turbid_field_morton_code(record.pool.samples[list[k]].position, bounds, depth + 1) & 7u);
            // Counts go one slot up, so that the running sum below turns them into start offsets
            // in the same array.
            start[octants[k] + 1] += 1;
        }
        uint64_t non_empty = 0;
        for (uint32_t o = 0; o < 8; ++o) non_empty += start[o + 1] != 0 ? 1 : 0;
        // Looks ahead at all direct children together, so a split that cannot fit is refused
        // before the first child is descended into.
        if (!fits(tree.cells.size() + non_empty))
            throw std::invalid_argument("Turbid field memory budget cannot satisfy leaf sample cap");
        // With 3 samples in octant 0 and 2 in octant 2, the array becomes 0, 3, 3, 5, 5, 5, 5, 5,
        // 5: octant 2 owns [3, 5) and octant 1 is empty.
        for (uint32_t o = 0; o < 8; ++o) start[o + 1] += start[o];
        scratch.resize(count);
        uint32_t put[8];
        std::copy(start, start + 8, put);
        // Taking the samples in their present order is what makes the partition stable. `put`
        // advances while `start` stays intact for the recursion.
        for (uint32_t k = 0; k < count; ++k) scratch[put[octants[k]]++] = list[k];
        // After this copy neither `scratch` nor `octants` is needed again at this level, which is
        // why all levels can share them: a child overwrites both.
        std::copy(scratch.begin(), scratch.begin() + count, list);
        for (uint32_t o = 0; o < 8; ++o)
            if (start[o + 1] != start[o]) {
                // The child's index is the size before it is appended, so the link has to be
                // written ahead of the recursive call. Empty octants keep the no-parent marker and
                // get no cell.
                tree.cells[index].children[o] = static_cast<uint32_t>(tree.cells.size());
                step(first + start[o], start[o + 1] - start[o], (code << 3) | o, depth + 1, index);
            }
    }

    void build(const TurbidSampleSet& pool, uint64_t owner, const std::vector<int32_t>& bins, bool host_values) {
        interrupt.check();
        // Clearing first lets the in-order pass reuse a tree that the parallel pass left complete
        // or half built.
        tree.samples.clear();
        tree.cells.clear();
        const uint64_t begin = pool.owner_offsets[owner], end = pool.owner_offsets[owner + 1];
        tree.samples.reserve(end - begin);
        for (uint64_t a = begin; a < end; ++a) tree.samples.push_back(static_cast<uint32_t>(a));
        // Comes before the normals are looked at, so a budget too small for the root is reported
        // ahead of a normal without orientation.
        if (!fits(1)) throw std::invalid_argument("Turbid field memory budget cannot hold the next cell");
        // A sample whose normal has no orientation is refused when the root's values would first take it.
        if (host_values)
            for (uint64_t a = begin; a < end; ++a)
                if (bins[a] < 0) turbid_field_orientation_bin(pool.samples[a].normal);
        // An owner without samples still gets a root, as a leaf with a count of 0. Later code
        // relies on this when it takes the cell at each owner's offset as its root.
        step(0, static_cast<uint32_t>(end - begin), 0, 0, kTurbidFieldNoParent);
    }
};

// Writes an owner's cells where they live (`out`): headers, links moved by the cells before the owner (`base`),
// and, with host values, bins summed over each cell's samples. The samples are taken in ascending order, each
// added to every cell on its path down the tree, so every cell sums its samples in the order of the pool.
void write_owner_cells(TurbidFieldCell* out, const TurbidFieldOwnerTree& tree, uint32_t owner, uint32_t base,
                       const TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state,
                       const std::vector<int32_t>& bins, bool host_values, TurbidFieldInterrupt& interrupt) {
    interrupt.check();
    for (size_t k = 0; k < tree.cells.size(); ++k) {
        const TurbidFieldTreeCell& t = tree.cells[k];
        TurbidFieldCell c;
        // Takes the depth along with the code because codes repeat between depths.
        c.cell_key = turbid_field_cell_key(t.morton_code, t.depth);
        c.morton_code = t.morton_code;
        // The marker must pass through unshifted; adding `base` would turn it into an
        // ordinary-looking index.
        c.parent_index = t.parent_index == kTurbidFieldNoParent ? kTurbidFieldNoParent : t.parent_index + base;
        c.owner_index = owner;
        c.depth = t.depth;
        c.sample_count = t.sample_count;
        // A cell counts as a leaf until one child link is found.
        c.leaf = 1;
        for (uint32_t o = 0; o < 8; ++o)
            if (t.children[o] != kTurbidFieldNoParent) {
                c.children[o] = t.children[o] + base;
                c.leaf = 0;
            }
        // Assigns the whole cell, bins included, before the sums below start adding to them.
        out[k] = c;
    }
    // When values are not taken from the host, the headers and links are all that is written.
    if (!host_values || tree.cells.empty()) return;
    const TurbidSampleSet& pool = record.pool;
    const TurbidFieldBounds& bounds = field.owner_bounds[owner];
    // The three channel numbers select, in this order, what is summed as source, direct and
    // diffuse; the first also gives the second moment.
    const uint8_t* ch = field.channels;
    uint64_t done = 0;
    for (uint64_t a = pool.owner_offsets[owner]; a < pool.owner_offsets[owner + 1]; ++a) {
        interrupt.work(done, 1);
        const float p = state.p_sun[a];
        const double w = pool.samples[a].weight, pd = p;
        // Mean of the shaded and sunlit values by sunlit fraction: p = 0.25, shaded 2 and sunlit
        // 10 give 0.75 * 2 + 0.25 * 10 = 4. The sunlit product is formed before it is widened to
        // double, so regrouping the casts can change the last bits.
        double v[3];
        for (int q = 0; q < 3; ++q)
            v[q] = static_cast<double>(state.shaded.fields[ch[q]][a]) * (1.0 - pd) +
                   static_cast<double>(p * state.sunlit.fields[ch[q]][a]);
        const double hs = state.shaded.fields[ch[0]][a], ss = state.sunlit.fields[ch[0]][a];
        // Mixes the squares, not the square of the mean: the same numbers give 0.75 * 4 + 0.25 *
        // 100 = 28, against 4 squared = 16, so the spread between sunlit and shaded leaves is
        // kept.
        const double m2 = (1.0 - pd) * hs * hs + pd * ss * ss;
        // Cannot be negative here: with host values, the tree build has already thrown for a
        // sample whose bin is below 0.
        const uint32_t bin = static_cast<uint32_t>(bins[a]);
        // One code at the greatest depth serves the whole descent. This needs the code at a
        // smaller depth to be its leading bits, as step() chose octants from codes at each depth.
        const uint64_t code = turbid_field_morton_code(pool.samples[a].position, bounds, kTurbidFieldMaxDepth);
        uint32_t k = 0;
        for (;;) {
            // The root is included, so an owner's root bins sum all of its samples.
            TurbidFieldBin& b = out[k].bins[bin];
            b.weight += w;
            b.source += w * v[0];
            b.direct += w * v[1];
            b.diffuse += w * v[2];
            b.source_second_moment += w * m2;
            b.sample_count += 1;
            const TurbidFieldTreeCell& t = tree.cells[k];
            // At the greatest depth no octant is left in the code, and the unsigned shift below
            // would wrap.
            if (t.depth >= kTurbidFieldMaxDepth) break;
            // Picks three bits from the top down: at depth 0 the leading octant, at depth 1 the
            // next one.
            const uint32_t next = t.children[(code >> (3 * (kTurbidFieldMaxDepth - t.depth - 1))) & 7u];
            if (next == kTurbidFieldNoParent) break;
            k = next;
        }
    }
}

void record_fallback_probe(TurbidField& field, const TurbidFieldCell& leaf, uint32_t bin) {
    const TurbidFieldBounds& b = field.owner_bounds[leaf.owner_index];
    uint64_t coord[3] = {0, 0, 0};
    // Replays the path from the root, where bit 0 of an octant halves x, bit 1 y and bit 2 z. Code
    // 10 at depth 2 is octant 1, then 2: the integer coordinates become x = 2, y = 1, z = 0.
    for (uint32_t k = 1; k <= leaf.depth; ++k) {
        const uint64_t octant = (leaf.morton_code >> (3 * (leaf.depth - k))) & 7u;
        for (int a = 0; a < 3; ++a) coord[a] = 2 * coord[a] + ((octant >> a) & 1u);
    }
    const double scale = std::ldexp(1.0, -static_cast<int>(leaf.depth));
    // Maps the cell's centre into the owner's box. The example above, at scale 1/4, lies at
    // fractions 0.625, 0.375 and 0.125 of the extents.
    for (int a = 0; a < 3; ++a)
        field.fallback_probe_position[a] = static_cast<float>((static_cast<double>(coord[a]) + 0.5) * scale *
                                                                  (b.max[a] - b.min[a]) +
                                                              b.min[a]);
    double n[3];
    turbid_field_bin_centre(bin, n);
    for (int a = 0; a < 3; ++a) field.fallback_probe_normal[a] = static_cast<float>(n[a]);
}

}  // namespace

// Each owner costs one owner record and one box, and the offsets take one entry more than there
// are owners. The same formula serves the checks during the build and the final figure, so the two
// cannot drift apart.
uint64_t turbid_field_resident_bytes(uint64_t cells, uint64_t owners) {
    const uint64_t c = checked_mul(cells, kTurbidFieldCellBytes, "Turbid field cell");
    const uint64_t o = checked_mul(owners, kTurbidFieldOwnerBytes, "Turbid field owner");
    const uint64_t b = checked_mul(owners, kTurbidFieldBoundsBytes, "Turbid field bounds");
    // Guards the owners + 1 below, which would wrap to 0 and pass the multiplication check.
    if (owners == std::numeric_limits<uint64_t>::max()) throw std::overflow_error("Turbid field owner offsets byte overflow");
    const uint64_t f = checked_mul(owners + 1, kTurbidFieldOffsetBytes, "Turbid field owner offsets");
    return checked_add(checked_add(checked_add(c, o), b), f);
}

uint32_t turbid_field_orientation_bin(const float normal[3]) {
    const int32_t bin = turbid_field_orientation_bin_hd(normal);
    // The underlying function reports a normal without orientation as a negative bin, which lets
    // parallel loops use it without throwing; this wrapper turns that into an exception.
    if (bin < 0) throw std::invalid_argument("Turbid field lookup normal is zero");
    return static_cast<uint32_t>(bin);
}

TurbidField init_turbid_field() { return TurbidField{}; }

TurbidFieldToken turbid_field_token(const TurbidField& f) {
    return TurbidFieldToken{f.field_id, f.domain_id, f.state_token, f.field_revision};
}

// Throws unconditionally. The lookups depend on that, as they dereference their iterators straight
// after the check that calls it.
void raise_stale_turbid_field() {
    throw std::invalid_argument("Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

void compute_turbid_field_owner_bounds(TurbidField& field, const TurbidDomainRecord& record,
                                       const TurbidSceneRelations& relations) {
    // Boxes are appended in the order of `field.owners`, so both arrays share one owner index.
    field.owner_bounds.clear();
    const uint64_t key = record.description.view.domain_key;
    for (const TurbidSampleOwner& o : field.owners) {
        const TurbidSceneOwner* rel = nullptr;
        // All three identifiers and the domain key have to agree, since the relations may cover
        // other domains of the scene; the first match is taken.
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
                // The first part replaces the box outright, so its initial contents never enter
                // the result: parts spanning x 2 to 3 and 5 to 6 give 2 to 6.
                b.min[a] = any ? std::min(b.min[a], p.bounds_min[a]) : p.bounds_min[a];
                b.max[a] = any ? std::max(b.max[a], p.bounds_max[a]) : p.bounds_max[a];
            }
            any = true;
        }
        if (!any) throw std::invalid_argument("Turbid field owner has no authoritative geometry part");
        field.owner_bounds.push_back(b);
    }
}

namespace {

// Runs in a fixed order: validate, find the orientation bins, plan the trees, lay out and write
// the cells, then scan the leaves. Interrupts leave as Stopped or as the original exception, which
// the public wrapper sorts out.
void build_field_topology(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state,
                          bool host_values, TurbidFieldInterrupt& interrupt) {
    const TurbidSampleSet& pool = record.pool;
    // The orientation bin function receives only the normal, so it can serve just one layout.
    if (pool.settings.orientation_theta_bins != 4 || pool.settings.orientation_phi_bins != 8)
        throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
    const uint64_t owners = field.owners.size();
    // Owner o's samples are [owner_offsets[o], owner_offsets[o + 1]), hence one offset more than
    // owners; the boxes must have been computed beforehand.
    if (pool.owner_offsets.size() != owners + 1 || field.owner_bounds.size() != owners)
        throw std::invalid_argument("sample owner offsets buffer length mismatch");
    // Checked only with host values, because `p_sun` is not read otherwise.
    if (host_values && (state.p_sun.size() != pool.samples.size()))
        throw std::invalid_argument("Turbid state sample count is incompatible with sample pool");
    field.cells.clear();
    field.owner_cell_offsets.assign(1, 0);
    // There is at least one cell per owner, so this refuses a hopeless budget before any tree is
    // built.
    if (turbid_field_resident_bytes(owners, owners) > field.memory_budget)
        throw std::invalid_argument("Turbid field memory budget cannot hold mandatory roots");
    // Each sample enters a cell at every depth down to its leaf: its orientation bin is found once, in slices
    // with an interrupt check between two of them.
    std::vector<int32_t> bins(host_values ? pool.samples.size() : 0);
    // 16 times 65536 gives slices of 1048576 samples. The loop does not run at all without host
    // values, as `bins` is then empty.
    const int64_t slice = static_cast<int64_t>(TurbidFieldInterrupt::kSamples) * 16;
    for (int64_t first = 0; first < static_cast<int64_t>(bins.size()); first += slice) {
        interrupt.check();
        const int64_t last = std::min<int64_t>(first + slice, static_cast<int64_t>(bins.size()));
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) \
    schedule(static) if (last - first >= kTurbidParallelMinimum)
        // A normal without orientation is stored as a negative bin instead of throwing inside the
        // team; the tree build raises the error later.
        for (int64_t a = first; a < last; ++a) bins[a] = turbid_field_orientation_bin_hd(pool.samples[a].normal);
    }
    // Owners are independent: build their trees side by side, each against the budget alone. When every owner
    // succeeds and all cells together fit, every check of the in-order build passes as well (its counts only
    // grow towards the total); otherwise the in-order build below reproduces the first failure exactly.
    std::vector<TurbidFieldOwnerTree> trees(owners);
    // Holds int rather than bool because std::vector<bool> packs its elements into shared words,
    // which threads could not write independently.
    std::vector<int> failed(owners, 0);
    const uint32_t leaf_cap = pool.settings.max_samples_per_leaf_cell;
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (owners > 1)
    for (int64_t o = 0; o < static_cast<int64_t>(owners); ++o) {
        try {
            TurbidFieldTreeBuilder b{field, record, leaf_cap, field.owner_bounds[o], owners, trees[o], interrupt};
            b.build(pool, static_cast<uint64_t>(o), bins, host_values);
        } catch (...) {
            // An exception must not leave the parallel region. Its text is dropped, as the
            // in-order pass raises the proper one again; an interrupt lands here too and is picked
            // out by the rethrow after the loop.
            failed[o] = 1;
        }
    }
    // Has to precede the look at `failed`, or an interrupted build would count as failed owners
    // and start over in order.
    interrupt.rethrow();
    uint64_t total = 0;
    bool ok = true;
    for (uint64_t o = 0; o < owners; ++o) {
        ok = ok && !failed[o];
        total += trees[o].cells.size();
    }
    // Owners can pass alone and still fail together: with room for 10 cells and two trees of 6,
    // each fits but 12 do not. The in-order pass then throws within the second owner, where the
    // first one's 6 cells count as prefix.
    if (!ok || turbid_field_resident_bytes(total, owners) > field.memory_budget) {
        total = 0;
        for (uint64_t o = 0; o < owners; ++o) {
            TurbidFieldTreeBuilder b{field, record, leaf_cap, field.owner_bounds[o], owners, trees[o], interrupt, total};
            b.build(pool, o, bins, host_values);
            total += trees[o].cells.size();
        }
    }
    // Owners' cells in owner order, each written once where it lives (its pages first touched by the thread
    // that writes it).
    for (uint64_t o = 0; o < owners; ++o)
        field.owner_cell_offsets.push_back(field.owner_cell_offsets.back() + trees[o].cells.size());
    // The final count is known, so the array is allocated once and the appends below do not move
    // it.
    field.cells.reserve(field.owner_cell_offsets.back());
    for (uint64_t i = 0; i < field.owner_cell_offsets.back(); ++i) field.cells.emplace_back(TurbidUnwrittenCell{});
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) if (owners > 1)
    for (int64_t o = 0; o < static_cast<int64_t>(owners); ++o) {
        // Owners write to disjoint ranges of the array, so no locking is needed.
        const uint32_t base = static_cast<uint32_t>(field.owner_cell_offsets[o]);
        try {
            write_owner_cells(field.cells.data() + base, trees[o], static_cast<uint32_t>(o), base, field, record,
                              state, bins, host_values, interrupt);
        } catch (const TurbidFieldInterrupt::Stopped&) {
        }
        // Frees the plan as soon as its cells are written, so not all trees stay in memory beside
        // the finished array.
        trees[o] = TurbidFieldOwnerTree();
    }
    interrupt.rethrow();
    field.resident_bytes = field.minimum_resident_bytes = turbid_field_resident_bytes(field.cells.size(), owners);
    // The planning passes have already kept the total within the budget, so reaching this means a
    // broken invariant rather than bad input, hence logic_error.
    if (field.resident_bytes > field.memory_budget)
        throw std::logic_error("Turbid field final resident bytes exceed its hard budget");
    field.host_plan_cell_count = 0;
    interrupt.check();
    // Leaf bins that fall back to an ancestor, counted side by side; the probe is the first one in cell order.
    uint32_t max_leaf = 0;
    // Starting at the cell count, one past the last index, makes it the neutral value for the
    // minimum.
    uint64_t fallbacks = 0, first_cell = field.cells.size();
    const auto fallback_bin = [&field](const TurbidFieldCell& c, uint32_t bin) {
        // A bin with weight of its own needs no fallback; otherwise the walk goes up to the
        // nearest ancestor with weight. If even the root has none, there is nothing to fall back
        // to and the bin is not counted.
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
        // A root that is itself a leaf has no ancestor, and without host values the bins have not
        // been summed.
        if (!host_values || c.parent_index == kTurbidFieldNoParent) continue;
        for (uint32_t bin = 0; bin < kTurbidFieldBins; ++bin)
            if (fallback_bin(c, bin)) {
                fallbacks += 1;
                first_cell = std::min<uint64_t>(first_cell, static_cast<uint64_t>(i));
            }
    }
    field.max_leaf_samples = max_leaf;
    // A probe from an earlier count on the same field is kept. The test must therefore run before
    // the new fallbacks are added below.
    if (fallbacks != 0 && field.ancestor_fallback_count == 0) {
        const TurbidFieldCell& c = field.cells[first_cell];
        // The search ends because `first_cell` was recorded for having at least one such bin.
        uint32_t bin = 0;
        while (!fallback_bin(c, bin)) ++bin;
        record_fallback_probe(field, c, bin);
    }
    field.ancestor_fallback_count += fallbacks;
    if (host_values) {
        // Each root already holds its owner's full sums, so adding the roots' bins gives the field
        // total; adding other cells would count samples again.
        field.integrated_source = 0.0;
        for (uint64_t o = 0; o < owners; ++o)
            for (const TurbidFieldBin& b : field.cells[field.owner_cell_offsets[o]].bins) field.integrated_source += b.source;
        field.topology_source = "native.host";
    } else {
        field.topology_source = "native.host-topology.device-values";
    }
}

}  // namespace

void build_turbid_field_topology(TurbidField& field, const TurbidDomainRecord& record, const TurbidState& state,
                                 bool host_values) {
    // Lives outside the try block so that the recorded exception is still there when the handler
    // needs it.
    TurbidFieldInterrupt interrupt;
    try {
        build_field_topology(field, record, state, host_values, interrupt);
    } catch (const TurbidFieldInterrupt::Stopped&) {
        // Checks made outside a team arrive here as Stopped; that type is thrown only after a
        // cause was recorded, so this call throws the original exception.
        interrupt.rethrow();
    }
}

std::vector<float> turbid_field_spectral_identity(const TurbidField& f) {
    if (f.spectral_kind == kTurbidSpectralNone) return {};
    std::vector<float> id{static_cast<float>(f.spectral_kind)};
    for (const std::vector<float>* v :
         {&f.wavelengths, &f.emissivity, &f.excitation_wavelengths, &f.sif_front_matrix, &f.sif_back_matrix}) {
        // Each list is preceded by its length, so differently divided lists cannot look alike.
        // Wavelengths {450, 550} and emissivity {0.98}, the rest empty, give kind, 2, 450, 550, 1,
        // 0.98, 0, 0, 0.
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
    // The channels are compared in order, since swapping them changes which sum each one feeds. On
    // a match the revision stays as it is, so tokens already handed out remain good.
    if (old != nullptr && same_field_state(old->state_token, state_token) && old->channels[0] == channels[0] &&
        old->channels[1] == channels[1] && old->channels[2] == channels[2] && old->memory_budget == memory_budget)
        return turbid_field_token(*old);

    // The new field is assembled aside, so a failure before the table is touched leaves the old
    // field in place.
    TurbidField f = init_turbid_field();
    f.domain_id = state.domain_id;
    f.state_token = state_token;
    std::copy(channels, channels + 3, f.channels);
    f.memory_budget = memory_budget;
    f.owners = record.pool.sample_owners;
    compute_turbid_field_owner_bounds(f, record, registry.relations);
    if (old != nullptr) {
        // One more step would wrap to 0, a revision the token lookup refuses.
        if (old->field_revision == ~uint64_t{0}) throw std::overflow_error("Turbid field revision overflow");
        // A rebuild keeps the id and raises the revision: after field 7 goes from revision 2 to 3,
        // a token holding 2 is stale.
        f.field_id = old->field_id;
        f.field_revision = old->field_revision + 1;
    } else {
        f.field_id = allocate_turbid_field_id();
        f.field_revision = 1;
    }
    if (device_topology) {
        // Repeats the layout check because this branch does not go through the host build, which
        // has its own. No cells are made here.
        if (record.pool.settings.orientation_theta_bins != 4 || record.pool.settings.orientation_phi_bins != 8)
            throw std::invalid_argument("Task 7 TurbidField requires the default 4 x 8 orientation layout");
        f.device_topology = 1;
        f.host_plan_cell_count = 0;
        f.topology_source = "vulkan.slang.pending";
    } else {
        // A state that is authoritative on the device gets its tree from the host but no summed
        // bins.
        build_turbid_field_topology(f, record, state, !state.device_authoritative);
    }
    // Taken while `f` still holds its contents; they are moved into the table below.
    const TurbidFieldToken token = turbid_field_token(f);
    // `old` points into this table and must not be used after the erase. The new field goes in
    // under the same id.
    if (old != nullptr) table.fields.erase(old->field_id);
    table.field_by_domain[f.domain_id] = f.field_id;
    table.fields[f.field_id] = std::move(f);
    return token;
}

const TurbidField& lookup_turbid_field_token(const TurbidFieldTable& table, const TurbidFieldToken& token,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states) {
    // Field revisions start at 1, so a zero cannot name a built field and is refused without a
    // search.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) raise_stale_turbid_field();
    const auto it = table.fields.find(token.field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    const TurbidField& f = it->second;
    if (f.domain_id != token.domain_id || f.field_revision != token.field_revision ||
        !same_field_state(f.state_token, token.state_token))
        raise_stale_turbid_field();
    // A token that matches its field is still refused when the state behind it is no longer
    // current, so both tables have to agree.
    const TurbidState& s = lookup_turbid_state_token(states, token.state_token, registry);
    if (s.domain_id != token.domain_id) raise_stale_turbid_field();
    return f;
}

const TurbidField& lookup_turbid_field_by_id(const TurbidFieldTable& table, uint64_t field_id,
                                             const TurbidDomainRegistry& registry, const TurbidStateTable& states) {
    const auto it = table.fields.find(field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    // The token is made from the stored field itself, so the field comparisons match and the check
    // that can still fail is mainly the one on the state.
    return lookup_turbid_field_token(table, turbid_field_token(it->second), registry, states);
}

// Checks only that the id exists, not that the state is current, and gives write access; use the
// token lookup where staleness matters.
TurbidField& find_turbid_field(TurbidFieldTable& table, uint64_t field_id) {
    const auto it = table.fields.find(field_id);
    if (it == table.fields.end()) raise_stale_turbid_field();
    return it->second;
}

std::vector<uint64_t> sorted_turbid_field_ids(const TurbidFieldTable& table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.fields.size());
    for (const auto& kv : table.fields) ids.push_back(kv.first);
    // Ascending ids make loops over fields independent of the table's own iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<TurbidObservationCellRow> pack_turbid_observation_rows(const TurbidField& field) {
    std::vector<TurbidObservationCellRow> rows(field.cells.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TurbidFieldCell& c = field.cells[i];
        // The 64-bit code is split into a low and a high word: 0x0000000500000003 becomes 3 and 5.
        // Row i describes cell i, so parent indices address rows too, with -1 for a root.
        rows[i] = TurbidObservationCellRow{static_cast<uint32_t>(c.morton_code), static_cast<uint32_t>(c.morton_code >> 32),
                                           c.parent_index == kTurbidFieldNoParent ? -1 : static_cast<int32_t>(c.parent_index),
                                           static_cast<int32_t>(c.owner_index), c.depth, c.sample_count};
    }
    return rows;
}

// Applies its checks without throwing, unlike the lookups, so stale fields can be removed in one
// sweep.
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
            // The state may still exist under the same id but have moved on, so its current token
            // is compared with the one the field was built from.
            keep = key != registry.keys_by_id.end() && turbid_state_tokens_equal(f.state_token, st.token);
            if (keep) {
                const auto rec = registry.records_by_key.find(key->second);
                keep = rec != registry.records_by_key.end();
                if (keep) {
                    const TurbidDomainRecord& r = rec->second;
                    const TurbidDomainDescriptionView& d = r.description.view;
                    const TurbidStateToken& t = st.token;
                    // The state itself must also still match the domain's record, revision by
                    // revision and in its number of samples.
                    keep = r.domain_id == st.domain_id && d.domain_revision == t.domain_revision &&
                           d.geometry_revision == t.geometry_revision && d.transport_revision == t.transport_revision &&
                           d.property_revision == t.property_revision &&
                           d.illumination_revision == t.illumination_revision &&
                           d.microclimate_revision == t.microclimate_revision &&
                           r.pool.sampling_revision == t.sampling_revision &&
                           st.sample_ids.size() == r.pool.samples.size();
                    // The identifiers are compared by position, as state values are read by the
                    // sample's index in the pool; a reordered pool would pair values with the
                    // wrong samples.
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
        // The domain's entry is dropped only if it names this field; an entry pointing to another
        // field stays.
        if (d != table.field_by_domain.end() && d->second == it->first) table.field_by_domain.erase(d);
        // Erasing returns the next iterator, which is why this path does not advance it as the
        // keep path does.
        it = table.fields.erase(it);
    }
}

// Counts staged fields that are new or have another revision. With live {1: rev 1, 2: rev 4} and
// staged {2: rev 5, 3: rev 1} the result is 2; field 1, present only in live, is not counted.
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
        // The live field passes the checked lookup as well, so a stale one raises instead of being
        // counted.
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
        // Throws on a stale field, so prune the table before taking a snapshot if its states may
        // have changed.
        const TurbidField& f = lookup_turbid_field_by_id(table, id, registry, states);
        snap.fields.push_back({id, f.domain_id, f.field_revision, f.field_revision});
    }
    return snap;
}

}  // namespace vexa::turbid
