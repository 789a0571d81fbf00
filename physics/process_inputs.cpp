/*
 * Checks the inputs of the physiology, photosynthesis, energy balance and SIF processes and works
 * out the overflow-checked array sizes that their dimensions imply. The validators go from counts
 * to lengths to values: a count must be positive before it is cast to unsigned and multiplied, a
 * length must match before an element is read, and a value is judged finite before it is judged in
 * range. Physiology and static photosynthesis gather their large scans in a ScanPass, which
 * reports only when run; the other validators throw at the first fault they meet. The inputs are
 * only read, and a validator that returns has found no fault.
 */
#include "physics/process_inputs.hpp"
#include "physics/cpu_threads.hpp"
#include "physics/named_checks.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vexa {

namespace {

// The largest signed 32-bit integer, 2^31 - 1. require_device_index compares with `>`, so a count
// of exactly this value still passes.
constexpr uint64_t kMaxDeviceIndex = 2147483647ull;

// The shape, length and finiteness checks here all end in this throw, so their faults reach the
// caller as std::invalid_argument. ScanPass::run throws std::logic_error instead for too many
// entries, since that is a mistake in the calling code and not in the input.
[[noreturn]] void fail(const std::string& text) { throw std::invalid_argument(text); }

// True when pred holds for every index in [0, n). Large scans are split over threads, in blocks taken one at a
// time (a thread that the system sets aside holds back no fixed share); which index fails first does not change
// any message, and callers that need the first failing index look it up serially.
constexpr uint64_t kParallelScan = 1u << 16;
// The block size for both every() and ScanPass::run, 16384 elements. At the threshold of 65536
// elements a scan therefore splits into four blocks.
constexpr int kScanBlock = 1 << 14;
template <class Pred>
bool every(uint64_t n, Pred pred) {
    // The short path can stop at the first failure. The threaded path cannot, because an OpenMP
    // loop may not be left early, so it visits all n elements even when the first one is bad.
    if (n < kParallelScan) {
        for (uint64_t i = 0; i < n; ++i)
            if (!pred(i)) return false;
        return true;
    }
    // A flag combined by `|` gives the same answer in whatever order the threads finish. pred runs
    // on several threads at once, so it must not write shared state or throw.
    int bad = 0;
    const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, kScanBlock) reduction(| : bad)
    for (int64_t i = 0; i < count; ++i) bad |= pred(static_cast<uint64_t>(i)) ? 0 : 1;
    return bad == 0;
}

// The scans of one validation, run by one team: every team a call starts waits for its slowest thread to be
// given a core, and on a loaded machine one team per scanned array cost the whole call more than the solve.
// Entries are judged in the order they were added, so the first failing one names the same fault as the scans
// one after the other did; its action throws.
class ScanPass {
public:
    // Adds a scan without running it. pred is copied, but what it points to or references must
    // live until run(), and the array must already be known to hold n elements. The fail action
    // must throw: if it returned, run() would go on to the next entry and the fault would go
    // unreported.
    template <class Pred>
    void scan(uint64_t n, Pred pred, std::function<void()> fail) {
        entries_.push_back({n,
                            [pred](uint64_t begin, uint64_t end) {
                                // An integer sum with no exit: the loop vectorizes where pred has no branch (a
                                // bool `&=` or a `&&` in pred keeps it one element at a time).
                                uint32_t bad = 0;
                                for (uint64_t i = begin; i < end; ++i) bad |= static_cast<uint32_t>(!pred(i));
                                return bad == 0;
                            },
                            true, std::move(fail)});
    }
    // Adds a condition whose result is already known, so that it takes its turn in the reporting
    // order among the scans. It has length 0 and no predicate, so it costs the scan loops nothing.
    void require(bool ok, std::function<void()> fail) { entries_.push_back({0, nullptr, ok, std::move(fail)}); }
    // Works in two phases: first the scans mark failing entries in a bit mask, then the entries
    // are walked in the order they were added and the first marked one throws. Running all scans
    // before reporting is what lets them share one team without changing which fault is named.
    void run() const {
        // Entry k owns bit k of the 64-bit mask, and shifting by 64 or more would be undefined.
        // The largest pass here, physiology with the dynamic energy balance, adds 31 entries;
        // static photosynthesis adds 10.
        if (entries_.size() > 64) throw std::logic_error("too many scans in one validation pass");
        uint64_t longest = 0;
        // The longest entry alone decides between the serial and the threaded path, so one large
        // spectrum brings the short per-element arrays into the threaded loop too.
        for (const Entry& e : entries_) longest = std::max(longest, e.n);
        uint64_t bad = 0;
        if (longest < kParallelScan) {
            // An entry without a predicate is passed over here; its verdict is already in `ok` and
            // is read in the last loop.
            for (size_t k = 0; k < entries_.size(); ++k)
                if (entries_[k].all && !entries_[k].all(0, entries_[k].n)) bad |= uint64_t{1} << k;
        } else {
            // Rounds up so that a partial last block is counted. For longest = 100000 this gives
            // (100000 + 16383) / 16384 = 7 blocks, the last one covering 98304 to 99999.
            const int64_t blocks = static_cast<int64_t>((longest + kScanBlock - 1) / kScanBlock);
#pragma omp parallel for num_threads(vexa::openmp_thread_count()) schedule(dynamic, 1) reduction(| : bad)
            for (int64_t b = 0; b < blocks; ++b) {
                // A block is the same index range in every entry. An entry with 20000 elements is
                // scanned in block 0 and in block 1 up to its own end, and is skipped from block 2
                // on, which begins at 32768.
                const uint64_t begin = static_cast<uint64_t>(b) * kScanBlock;
                for (size_t k = 0; k < entries_.size(); ++k) {
                    const Entry& e = entries_[k];
                    // Inside the loop `bad` is the thread's own copy, so a thread stops scanning
                    // an entry once it has seen it fail itself, while other threads may still go
                    // on with it. Only the verdict per entry matters, so the extra work does not
                    // change the result.
                    if (!e.all || begin >= e.n || ((bad >> k) & 1u)) continue;
                    if (!e.all(begin, std::min<uint64_t>(e.n, begin + kScanBlock))) bad |= uint64_t{1} << k;
                }
            }
        }
        // Runs after the threads have joined, since an exception must not leave an OpenMP region.
        // The walk goes by entry number and not by time of discovery, so the message is the same
        // for any thread count.
        for (size_t k = 0; k < entries_.size(); ++k)
            if (!entries_[k].ok || ((bad >> k) & 1u)) entries_[k].fail();
    }

private:
    // Either a scan, with `all` set and `ok` true, or a settled condition, with `all` empty and n
    // = 0. `all` judges a half-open range [begin, end), so the indirect call is paid once per
    // block and not once per element.
    struct Entry {
        uint64_t n;
        std::function<bool(uint64_t, uint64_t)> all;  // empty: a condition known when added
        bool ok;
        std::function<void()> fail;
    };
    // The position in this vector is both the entry's bit in the mask and its rank when faults are
    // reported.
    std::vector<Entry> entries_;
};

// std::isfinite for floats as one comparison, which vectorizes (NaN compares false).
inline bool finite_value(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// Queues the finiteness check for a later run(), where require_finite_view would scan and throw at
// once. The pointer and the name are kept as they are and not copied, so the array and the text
// must outlive the pass; the names used here are string literals.
void scan_finite(ScanPass& pass, const FloatView& v, uint64_t count, const char* name) {
    const float* values = v.data;
    pass.scan(count, [values](uint64_t i) { return finite_value(values[i]); },
              [name] { fail(std::string(name) + " contains a non-finite value"); });
}

// Finds the smallest failing index serially, because the threaded scans tell only that some index
// failed. Returns n when nothing fails, so a caller may index with the result only after a scan
// with the same predicate has failed.
template <class Pred>
uint64_t first_failing(uint64_t n, Pred pred) {
    uint64_t i = 0;
    while (i < n && pred(i)) ++i;
    return i;
}

// Must come before any read of the view, since the scans index up to the expected count and not up
// to v.count. The match is exact, so an array that is too long is refused as well, and so is an
// absent one.
template <class T>
void require_length(const ArrayView<T>& v, uint64_t expected, const char* name) {
    if (!v.present() || v.count != expected) fail(std::string(name) + " buffer length mismatch");
}

void require_finite_view(const FloatView& v, uint64_t expected, const char* name) {
    require_finite(v.data, expected, name);
}

// Separate from the overflow check in checked_shape_product: a product can fit 64 bits and still
// be too large here, such as 50000 x 50000 = 2500000000.
void require_device_index(uint64_t value, const char* name) {
    if (value > kMaxDeviceIndex) fail(std::string(name) + " exceeds native device indexing");
}

bool finite(float v) { return std::isfinite(v); }
// `&` evaluates both comparisons without a branch, which keeps the scans that call this
// vectorizable. NaN fails both comparisons and so counts as outside the range.
bool in_unit(float v) { return (v >= 0.0f) & (v <= 1.0f); }
bool is_flag(uint8_t v) { return v == 0 || v == 1; }

}  // namespace

// Multiplies the dimensions and throws before a product would wrap, since a wrapped size could
// match a buffer that is far too short. An empty list gives 1. Callers must rule out negative
// counts first: cast to uint64_t, -1 becomes a huge dimension.
uint64_t checked_shape_product(std::initializer_list<uint64_t> dims, const std::string& name) {
    uint64_t product = 1;
    bool first = true;
    for (uint64_t d : dims) {
        if (first) {
            product = d;
            first = false;
            continue;
        }
        // Dividing the maximum tests for overflow without causing one. With product 2^40 and d =
        // 2^30 the quotient is 2^34 - 1, which is less than 2^40, so it throws. The test on zero
        // keeps the division defined.
        if (d != 0 && product > std::numeric_limits<uint64_t>::max() / d) fail(name + " size overflows size_t");
        product *= d;
    }
    return product;
}

// Scans and throws at once, over threads when count reaches the parallel threshold. It does not
// check the pointer or the length, so the caller must have done that.
void require_finite(const float* values, uint64_t count, const std::string& name) {
    if (!every(count, [values](uint64_t i) { return finite_value(values[i]); }))
        fail(name + " contains a non-finite value");
}

// Returns elements x bands, the length that validate_physiology_solve_inputs demands of apar. The
// band count is judged first here but second there, so with both counts at zero the two functions
// name different faults.
uint64_t physiology_request_dims(const PhysiologySolveInputs& in) {
    if (in.n_bands <= 0) fail("n_bands must be positive");
    if (in.n_elements <= 0) fail("n_elements must be positive");
    return checked_shape_product({uint64_t(in.n_elements), uint64_t(in.n_bands)}, "APAR");
}

uint64_t photosynthesis_spectrum_dims(const StaticPhotosynthesisInputs& in) {
    if (in.n_elements <= 0) fail("photosynthesis n_elements must be positive");
    if (in.n_bands <= 0) fail("photosynthesis n_bands must be positive");
    return checked_shape_product({uint64_t(in.n_elements), uint64_t(in.n_bands)}, "photosynthesis spectrum");
}

uint64_t sif_process_spectrum_dims(const SifFinalizationInputs& in) {
    if (in.n_elements <= 0) fail("SIF n_elements must be positive");
    if (in.n_bands <= 0) fail("SIF n_bands must be positive");
    return checked_shape_product({uint64_t(in.n_elements), uint64_t(in.n_bands)}, "SIF process spectrum");
}

// Does not check n_bands on its own: the selected count must be at least 1 and at most n_bands,
// which together force n_bands to be positive.
uint64_t sif_selected_spectrum_dims(const SifFinalizationInputs& in) {
    if (in.n_elements <= 0) fail("SIF n_elements must be positive");
    if (in.n_selected_bands < 1 || in.n_selected_bands > in.n_bands)
        fail("SIF selected-band count must be in [1, n_bands]");
    return checked_shape_product({uint64_t(in.n_elements), uint64_t(in.n_selected_bands)}, "SIF selected spectrum");
}

// Both bin counts are judged together before the casts, so that a zero or negative count never
// reaches the product.
uint64_t sif_orientation_dims(const SifAssemblyInputs& in) {
    require_named({{"theta_bins", in.theta_bins > 0}, {"phi_bins", in.phi_bins > 0}},
                  "SIF orientation dimensions must be positive");
    return checked_shape_product({uint64_t(in.theta_bins), uint64_t(in.phi_bins)}, "SIF orientation");
}

// The orientation product is itself overflow-checked and then enters as a single factor, so the
// chain is covered throughout. For 2 instances, a stride of 10, 4 x 8 bins and 5 bands the result
// is 2 x 10 x 32 x 5 = 3200.
uint64_t sif_joint_field_dims(const SifAssemblyInputs& in) {
    if (in.n_instances <= 0) fail("n_instances must be positive");
    if (in.cell_stride <= 0) fail("SIF cell_stride must be positive");
    const uint64_t bins = sif_orientation_dims(in);
    if (in.n_bands <= 0) fail("n_bands must be positive");
    return checked_shape_product({uint64_t(in.n_instances), uint64_t(in.cell_stride), bins, uint64_t(in.n_bands)},
                                 "SIF joint field");
}

// Adds the material count to the checks of photosynthesis_spectrum_dims. The device index limit is
// not applied to the returned size here; validate_static_photosynthesis_inputs does that.
uint64_t static_photosynthesis_device_spectrum(const StaticPhotosynthesisInputs& in) {
    if (in.n_elements < 1) fail("photosynthesis n_elements must be positive");
    const uint64_t spectrum = photosynthesis_spectrum_dims(in);
    if (in.n_bands < 1) fail("photosynthesis n_bands must be positive");
    if (in.n_materials < 1) fail("photosynthesis n_materials must be positive");
    return spectrum;
}

// Returns both spectrum lengths, over all bands and over the selected ones. Neither is held
// against the device index limit here, which validate_sif_finalization_inputs does.
SifFinalizationSizes sif_finalization_device_sizes(const SifFinalizationInputs& in) {
    if (in.n_elements < 1) fail("SIF n_elements must be positive");
    SifFinalizationSizes sizes;
    // Taken first because it settles that n_bands is positive, the upper limit that the
    // selected-band count is compared with next.
    sizes.spectrum = sif_process_spectrum_dims(in);
    if (in.n_selected_bands < 1 || in.n_selected_bands > in.n_bands)
        fail("SIF selected-band count must be in [1, n_bands]");
    sizes.selected = sif_selected_spectrum_dims(in);
    if (in.n_materials < 1) fail("SIF n_materials must be positive");
    return sizes;
}

// Order of faults: counts and scalars, then the lengths of apar and the element arrays, all thrown
// at once; then, from the pass, finiteness, the dynamic arrays, negative apar and the element
// domains. Changing the order in which entries are added changes which message a request with
// several faults gets.
void validate_physiology_solve_inputs(const PhysiologySolveInputs& in) {
    if (in.n_elements < 1) fail("n_elements must be positive");
    if (in.n_bands < 1) fail("n_bands must be positive");
    const uint64_t n = uint64_t(in.n_elements);
    const uint64_t spectrum = checked_shape_product({n, uint64_t(in.n_bands)}, "APAR");
    if (in.max_iterations < 1) fail("max_iterations must be positive");
    if (!(finite(in.tolerance) && in.tolerance > 0.0f)) fail("tolerance must be finite and positive");

    // Points to the view inside the request and copies no data. The lambdas below may therefore
    // copy a Named freely, as long as the request outlives the pass.
    struct Named {
        const FloatView* view;
        const char* name;
    };
    const Named element_fields[] = {
        {&in.temperature, "temperature"}, {&in.co2, "co2"},
        {&in.relative_humidity, "relative_humidity"}, {&in.vpd, "vpd"},
        {&in.pressure, "pressure"}, {&in.wind, "wind"},
        {&in.vcmax25, "vcmax25"}, {&in.jmax25, "jmax25"},
        {&in.rd25, "rd25"}, {&in.ball_berry_slope, "ball_berry_slope"},
        {&in.ball_berry_intercept, "ball_berry_intercept"}, {&in.quantum_yield, "quantum_yield"},
    };
    // These lengths are thrown immediately and not queued, because the scans added next read up to
    // the expected count without looking at the view's own.
    require_length(in.apar, spectrum, "apar");
    for (const Named& f : element_fields) require_length(*f.view, n, f.name);
    ScanPass pass;
    scan_finite(pass, in.apar, spectrum, "apar");
    for (const Named& f : element_fields) scan_finite(pass, *f.view, n, f.name);

    const Named dynamic_fields[] = {
        {&in.absorbed_shortwave, "absorbed_shortwave"}, {&in.absorbed_longwave, "absorbed_longwave"},
        {&in.air_temperature, "air_temperature"}, {&in.vapor_pressure, "vapor_pressure"},
        {&in.emissivity, "emissivity"}, {&in.sidedness, "sidedness"},
        {&in.leaf_width, "leaf_width"}, {&in.stomata_sides, "stomata_sides"},
    };
    // Stays true without the dynamic energy balance, where the eight arrays are not looked at.
    // Once false, it keeps the later scans that would read those arrays out of the pass.
    bool lengths_ok = true;
    if (in.dynamic_energy_balance) {
        for (const Named& f : dynamic_fields) {
            const bool ok = f.view->present() && f.view->count == n;
            lengths_ok = lengths_ok && ok;
            // Queued and not thrown here, so that a non-finite value in apar or an element field,
            // added earlier, is still reported first. `f` is captured by value because the loop
            // reference is gone when run() calls this.
            pass.require(ok, [&in, f, n] { require_length(*f.view, n, f.name); });
        }
        // A short array is never scanned: its length fault comes first.
        if (lengths_ok)
            for (const Named& f : dynamic_fields) scan_finite(pass, *f.view, n, f.name);
    }
    // `&` rather than `&&` throughout: every operand is read anyway, and the scans vectorize.
    const auto element_ok = [&](uint64_t i) {
        // NaN makes these comparisons false too, but the finiteness entries were added earlier, so
        // a NaN is reported as non-finite and not as out of range.
        return (in.temperature[i] > 0.0f) & (in.co2[i] > 0.0f) & (in.pressure[i] > 0.0f) & (in.vpd[i] >= 0.0f) &
               (in.wind[i] >= 0.0f) & (in.vcmax25[i] >= 0.0f) & (in.jmax25[i] >= 0.0f) & (in.rd25[i] >= 0.0f) &
               (in.ball_berry_slope[i] >= 0.0f) & (in.ball_berry_intercept[i] >= 0.0f) &
               in_unit(in.relative_humidity[i]) & in_unit(in.quantum_yield[i]);
    };
    // Only with the dynamic energy balance, whose arrays are absent otherwise.
    const auto dynamic_ok = [&](uint64_t i) {
        // Emissivity needs both of its comparisons because zero is excluded here, which in_unit
        // would let through.
        return (in.absorbed_shortwave[i] >= 0.0f) & (in.absorbed_longwave[i] >= 0.0f) &
               (in.air_temperature[i] > 0.0f) & (in.vapor_pressure[i] >= 0.0f) & (in.emissivity[i] > 0.0f) &
               (in.emissivity[i] <= 1.0f) & (in.sidedness[i] > 0.0f) & (in.leaf_width[i] > 0.0f) &
               (in.stomata_sides[i] > 0.0f);
    };
    // An element is fully tested before the next one: the first failing element decides the message.
    const auto both_ok = [&](uint64_t i) { return element_ok(i) & dynamic_ok(i); };
    // Builds the fail action for whichever predicate the scan uses. `ok` is captured by value
    // since it is a parameter that ends when this lambda returns; the rest refers to variables of
    // the enclosing function, which are alive during run().
    const auto domain_fault = [&](auto ok) {
        return [&, ok] {
            // Safe to index with, since the action runs only after the same predicate has failed
            // for some element below n. The full list of names is then checked for that one
            // element only.
            const uint64_t i = first_failing(n, ok);
            require_named_at({{"temperature", in.temperature[i] > 0.0f},
                              {"co2", in.co2[i] > 0.0f},
                              {"pressure", in.pressure[i] > 0.0f},
                              {"vpd", in.vpd[i] >= 0.0f},
                              {"wind", in.wind[i] >= 0.0f},
                              {"vcmax25", in.vcmax25[i] >= 0.0f},
                              {"jmax25", in.jmax25[i] >= 0.0f},
                              {"rd25", in.rd25[i] >= 0.0f},
                              {"ball_berry_slope", in.ball_berry_slope[i] >= 0.0f},
                              {"ball_berry_intercept", in.ball_berry_intercept[i] >= 0.0f},
                              {"relative_humidity", in_unit(in.relative_humidity[i])},
                              {"quantum_yield", in_unit(in.quantum_yield[i])}},
                             i, "physiology input is outside its physical domain");
            // Reached only when the dynamic balance is on. With element_ok as the predicate, the
            // failing condition is among the twelve above and has thrown already, so the dynamic
            // arrays, which may be absent in that case, are not read.
            require_named_at({{"absorbed_shortwave", in.absorbed_shortwave[i] >= 0.0f},
                              {"absorbed_longwave", in.absorbed_longwave[i] >= 0.0f},
                              {"air_temperature", in.air_temperature[i] > 0.0f},
                              {"vapor_pressure", in.vapor_pressure[i] >= 0.0f},
                              {"emissivity", in.emissivity[i] > 0.0f && in.emissivity[i] <= 1.0f},
                              {"sidedness", in.sidedness[i] > 0.0f},
                              {"leaf_width", in.leaf_width[i] > 0.0f},
                              {"stomata_sides", in.stomata_sides[i] > 0.0f}},
                             i, "dynamic physiology input is outside its physical domain");
        };
    };
    // If a dynamic array has the wrong length, a fault is already queued and run() will throw, so
    // the domain scans are left out and no short array is indexed.
    if (lengths_ok) {
        // Added before the element scan, so a negative apar is reported ahead of, say, a
        // temperature of zero.
        pass.scan(spectrum, [&in](uint64_t i) { return in.apar[i] >= 0.0f; }, [] { fail("apar cannot be negative"); });
        // One combined scan and not two: if element 3 has a bad leaf_width and element 7 a bad
        // co2, element 3 is reported. Two scans in a row would report the co2 of element 7 first.
        if (in.dynamic_energy_balance) pass.scan(n, both_ok, domain_fault(both_ok));
        else pass.scan(n, element_ok, domain_fault(element_ok));
    }
    // Nothing queued above has been judged or thrown before this call.
    pass.run();
}

// Counts, lengths and the finiteness of the material arrays are thrown at once, the large arrays
// and the scalars are judged in one pass, and the material ranges come last. A bad element is
// therefore reported before a material that is out of range.
void validate_static_photosynthesis_inputs(const StaticPhotosynthesisInputs& in) {
    if (in.n_elements < 1) fail("photosynthesis n_elements must be positive");
    if (in.n_bands < 1) fail("photosynthesis n_bands must be positive");
    if (in.n_materials < 1) fail("photosynthesis n_materials must be positive");
    const uint64_t n = uint64_t(in.n_elements), nb = uint64_t(in.n_bands), nm = uint64_t(in.n_materials);
    const uint64_t spectrum = checked_shape_product({n, nb}, "photosynthesis spectrum");
    // Bounds the spectrum even though it fits 64 bits. The other arrays need no such call: n and
    // nb are factors of a product of positive numbers and so cannot exceed it.
    require_device_index(spectrum, "photosynthesis spectrum");

    require_length(in.absorbed_top, spectrum, "absorbed_top");
    require_length(in.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(in.absorbed_direct, spectrum, "absorbed_direct");
    require_length(in.wavelengths, nb, "wavelengths");
    require_length(in.sunlit_fraction, n, "sunlit_fraction");
    require_length(in.material_ids, n, "material_ids");
    require_length(in.material_active, nm, "material_active");
    require_length(in.material_fluorescent, nm, "material_fluorescent");
    require_length(in.element_temperature, n, "element_temperature");
    require_length(in.element_temperature_shaded, n, "element_temperature_shaded");

    const std::pair<const FloatView*, const char*> materials[] = {
        {&in.vcmax25, "vcmax25"}, {&in.jmax25, "jmax25"},
        {&in.rd25, "rd25"}, {&in.ball_berry_slope, "ball_berry_slope"},
        {&in.ball_berry_intercept, "ball_berry_intercept"}, {&in.quantum_yield, "quantum_yield"},
    };
    // Indexed by material and not by element, so their length is nm. They are scanned right here,
    // outside the pass, so a non-finite material value is reported before any fault in the
    // spectra.
    for (const auto& f : materials) {
        require_length(*f.first, nm, f.second);
        require_finite_view(*f.first, nm, f.second);
    }
    ScanPass pass;
    scan_finite(pass, in.absorbed_top, spectrum, "absorbed_top");
    scan_finite(pass, in.absorbed_bottom, spectrum, "absorbed_bottom");
    scan_finite(pass, in.absorbed_direct, spectrum, "absorbed_direct");
    scan_finite(pass, in.wavelengths, nb, "wavelengths");
    scan_finite(pass, in.sunlit_fraction, n, "sunlit_fraction");
    scan_finite(pass, in.element_temperature, n, "element_temperature");
    scan_finite(pass, in.element_temperature_shaded, n, "element_temperature_shaded");

    // Evaluated now, reported in turn: a non-finite value in one of the seven arrays queued above
    // still comes first.
    const bool scalars_ok = finite(in.co2) && in.co2 > 0.0f && finite(in.relative_humidity) &&
                            in_unit(in.relative_humidity) && in.max_iterations > 0 && finite(in.tolerance) &&
                            in.tolerance > 0.0f;
    // The list repeats the conditions of scalars_ok to find the name. The two must stay
    // equivalent: a condition present only in scalars_ok would fail the entry without the list
    // finding anything to throw for.
    pass.require(scalars_ok, [&in] {
        require_named({{"co2", finite(in.co2) && in.co2 > 0.0f},
                       {"relative_humidity", finite(in.relative_humidity) && in_unit(in.relative_humidity)},
                       {"max_iterations", in.max_iterations > 0},
                       {"tolerance", finite(in.tolerance) && in.tolerance > 0.0f}},
                      "photosynthesis scalar input is outside its physical domain");
    });
    // One scan over three arrays of equal length, so the lowest bad index decides the message and,
    // at that index, the names are judged in the order top, bottom, direct.
    pass.scan(
        spectrum,
        [&in](uint64_t i) {
            return (in.absorbed_top[i] >= 0.0f) & (in.absorbed_bottom[i] >= 0.0f) & (in.absorbed_direct[i] >= 0.0f);
        },
        [&in, spectrum] {
            // The same test as in the scan, run again serially to get the index. If one is changed
            // the other must follow, or the search could reach the end and the reads below would
            // go past the arrays.
            const uint64_t i = first_failing(spectrum, [&in](uint64_t k) {
                return (in.absorbed_top[k] >= 0.0f) & (in.absorbed_bottom[k] >= 0.0f) & (in.absorbed_direct[k] >= 0.0f);
            });
            require_named_at({{"absorbed_top", in.absorbed_top[i] >= 0.0f},
                              {"absorbed_bottom", in.absorbed_bottom[i] >= 0.0f},
                              {"absorbed_direct", in.absorbed_direct[i] >= 0.0f}},
                             i, "photosynthesis absorbed spectra cannot be negative");
        });
    pass.scan(
        n,
        [&in](uint64_t i) {
            // Accepts -1 as the only negative id. With 3 materials the valid ids are -1, 0, 1 and
            // 2, so code that indexes a material array with an id has to handle -1 first.
            const int32_t m = in.material_ids[i];
            return (m >= -1) & (m < in.n_materials) & in_unit(in.sunlit_fraction[i]) &
                   (in.element_temperature[i] > 0.0f) & (in.element_temperature_shaded[i] > 0.0f);
        },
        [&in, n] {
            // Must match the scan's predicate above, for the same reason as in the spectrum scan:
            // the index it yields is used to read the arrays.
            const auto ok = [&in](uint64_t i) {
                const int32_t m = in.material_ids[i];
                return (m >= -1) & (m < in.n_materials) & in_unit(in.sunlit_fraction[i]) &
                       (in.element_temperature[i] > 0.0f) & (in.element_temperature_shaded[i] > 0.0f);
            };
            const uint64_t i = first_failing(n, ok);
            require_named_at({{"material_ids", in.material_ids[i] >= -1 && in.material_ids[i] < in.n_materials},
                              {"sunlit_fraction", in_unit(in.sunlit_fraction[i])},
                              {"temperature_sunlit", in.element_temperature[i] > 0.0f},
                              {"temperature_shaded", in.element_temperature_shaded[i] > 0.0f}},
                             i, "photosynthesis element input is outside its domain");
        });
    pass.run();
    // Runs serially after the pass. The lengths were checked at the start and the six float arrays
    // are known to be finite, so a range test is enough; infinity would otherwise pass the tests
    // for >= 0.
    for (uint64_t k = 0; k < nm; ++k) {
        require_named_at({{"material_active", is_flag(in.material_active[k])},
                          {"material_fluorescent", is_flag(in.material_fluorescent[k])},
                          {"vcmax25", in.vcmax25[k] >= 0.0f},
                          {"jmax25", in.jmax25[k] >= 0.0f},
                          {"rd25", in.rd25[k] >= 0.0f},
                          {"ball_berry_slope", in.ball_berry_slope[k] >= 0.0f},
                          {"ball_berry_intercept", in.ball_berry_intercept[k] >= 0.0f},
                          {"quantum_yield", in_unit(in.quantum_yield[k])}},
                         k, "photosynthesis material input is outside its domain");
    }
}

// Uses no ScanPass: each check throws where it stands. The order is lengths and finiteness field
// by field, then the scalars, then the ranges element by element, so a bad scalar is reported
// before an element that is out of range.
void validate_dynamic_photosynthesis_inputs(const DynamicPhotosynthesisInputs& in) {
    if (in.n_elements < 1) fail("dynamic photosynthesis n_elements must be positive");
    const uint64_t n = uint64_t(in.n_elements);
    require_length(in.active, n, "active");
    require_length(in.fluorescent, n, "fluorescent");
    const std::pair<const FloatView*, const char*> fields[] = {
        {&in.apar, "apar"}, {&in.absorbed_shortwave, "absorbed_shortwave"},
        {&in.initial_temperature, "initial_temperature"}, {&in.emissivity, "emissivity"},
        {&in.sidedness, "sidedness"}, {&in.leaf_width, "leaf_width"},
        {&in.stomata_sides, "stomata_sides"}, {&in.vcmax25, "vcmax25"},
        {&in.jmax25, "jmax25"}, {&in.rd25, "rd25"},
        {&in.ball_berry_slope, "ball_berry_slope"}, {&in.ball_berry_intercept, "ball_berry_intercept"},
        {&in.quantum_yield, "quantum_yield"},
    };
    // Length and finiteness are settled for one field before the next is looked at. A NaN in apar
    // is therefore reported even if a later field has the wrong length.
    for (const auto& f : fields) {
        require_length(*f.first, n, f.second);
        require_finite_view(*f.first, n, f.second);
    }
    const std::pair<const FloatView*, const char*> conditional_fields[] = {
        {&in.sunlit_fraction, "sunlit_fraction"}, {&in.apar_sunlit, "apar_sunlit"},
        {&in.apar_shaded, "apar_shaded"}, {&in.shortwave_sunlit, "shortwave_sunlit"},
        {&in.shortwave_shaded, "shortwave_shaded"},
    };
    // Without the conditional flag these five arrays may be absent or of any length, which is why
    // the loop at the end must test the same flag before it reads them.
    if (in.conditional)
        for (const auto& f : conditional_fields) {
            require_length(*f.first, n, f.second);
            require_finite_view(*f.first, n, f.second);
        }
    // Needed besides the range list that follows: positive infinity would satisfy a test such as
    // co2 > 0, and a NaN would be reported as a range fault.
    require_named({{"co2", finite(in.co2)},
                   {"relative_humidity", finite(in.relative_humidity)},
                   {"air_temperature", finite(in.air_temperature)},
                   {"vapor_pressure", finite(in.vapor_pressure)},
                   {"pressure", finite(in.pressure)},
                   {"wind", finite(in.wind)},
                   {"sky_lw_radiance", finite(in.sky_lw_radiance)},
                   {"convergence_tolerance", finite(in.convergence_tolerance)},
                   {"damping", finite(in.damping)},
                   {"physiology_tolerance", finite(in.physiology_tolerance)}},
                  "dynamic photosynthesis scalar must be finite");
    // Damping lies in (0, 1]: zero is refused and exactly 1 is allowed. The three integer counts
    // appear only in this list, as they need no finiteness check.
    require_named({{"co2", in.co2 > 0.0f},
                   {"relative_humidity", in_unit(in.relative_humidity)},
                   {"air_temperature", in.air_temperature > 0.0f},
                   {"vapor_pressure", in.vapor_pressure >= 0.0f},
                   {"pressure", in.pressure > 0.0f},
                   {"wind", in.wind >= 0.0f},
                   {"sky_lw_radiance", in.sky_lw_radiance >= 0.0f},
                   {"n_samples", in.n_samples > 0},
                   {"max_iterations", in.max_iterations > 0},
                   {"convergence_tolerance", in.convergence_tolerance > 0.0f},
                   {"damping", in.damping > 0.0f && in.damping <= 1.0f},
                   {"physiology_max_iterations", in.physiology_max_iterations > 0},
                   {"physiology_tolerance", in.physiology_tolerance > 0.0f}},
                  "dynamic photosynthesis scalar is outside its domain");
    // A plain serial loop, so the first bad element decides the message, and within it the order
    // of the names. Sidedness must lie in [1, 2], narrower than the physiology validator, which
    // asks only for a positive value.
    for (uint64_t i = 0; i < n; ++i) {
        require_named_at({{"active", is_flag(in.active[i])},
                          {"fluorescent", is_flag(in.fluorescent[i])},
                          {"apar", in.apar[i] >= 0.0f},
                          {"absorbed_shortwave", in.absorbed_shortwave[i] >= 0.0f},
                          {"initial_temperature", in.initial_temperature[i] > 0.0f},
                          {"emissivity", in_unit(in.emissivity[i])},
                          {"sidedness", in.sidedness[i] >= 1.0f && in.sidedness[i] <= 2.0f},
                          {"leaf_width", in.leaf_width[i] > 0.0f},
                          {"stomata_sides", in.stomata_sides[i] > 0.0f},
                          {"vcmax25", in.vcmax25[i] >= 0.0f},
                          {"jmax25", in.jmax25[i] >= 0.0f},
                          {"rd25", in.rd25[i] >= 0.0f},
                          {"ball_berry_slope", in.ball_berry_slope[i] >= 0.0f},
                          {"ball_berry_intercept", in.ball_berry_intercept[i] >= 0.0f},
                          {"quantum_yield", in_unit(in.quantum_yield[i])}},
                         i, "dynamic photosynthesis element is outside its domain");
        // Judged per element after the main list, so for one element a fault in the fields above
        // hides one in the conditional fields.
        if (in.conditional)
            require_named_at({{"sunlit_fraction", in_unit(in.sunlit_fraction[i])},
                              {"apar_sunlit", in.apar_sunlit[i] >= 0.0f},
                              {"apar_shaded", in.apar_shaded[i] >= 0.0f},
                              {"shortwave_sunlit", in.shortwave_sunlit[i] >= 0.0f},
                              {"shortwave_shaded", in.shortwave_shaded[i] >= 0.0f}},
                             i, "conditional photosynthesis input is outside its domain");
    }
}

// Goes through lengths with finiteness, scalars, and then elements, as the dynamic photosynthesis
// validator does, and throws at the first fault. ground_heat is checked for finiteness only, so
// either sign is accepted.
void validate_energy_balance_process_inputs(const EnergyBalanceProcessInputs& in) {
    if (in.n_elements < 1) fail("energy balance n_elements must be positive");
    const uint64_t n = uint64_t(in.n_elements);
    require_length(in.active, n, "active");
    const std::pair<const FloatView*, const char*> fields[] = {
        {&in.initial_temperature, "initial_temperature"}, {&in.emissivity, "emissivity"},
        {&in.sidedness, "sidedness"}, {&in.sensible_derivative, "sensible_derivative"},
        {&in.latent_coefficient, "latent_coefficient"}, {&in.ground_heat, "ground_heat"},
        {&in.sw_albedo, "sw_albedo"},
    };
    for (const auto& f : fields) {
        require_length(*f.first, n, f.second);
        require_finite_view(*f.first, n, f.second);
    }
    // The two shortwave arrays are checked, and later read, only under this flag. The sw_direct,
    // sw_diffuse_radiance, sun direction and sw_albedo checks apply whether or not it is set.
    if (in.precomputed_shortwave) {
        require_length(in.absorbed_shortwave_top, n, "absorbed_shortwave_top");
        require_length(in.absorbed_shortwave_bottom, n, "absorbed_shortwave_bottom");
        require_finite_view(in.absorbed_shortwave_top, n, "absorbed_shortwave_top");
        require_finite_view(in.absorbed_shortwave_bottom, n, "absorbed_shortwave_bottom");
    }
    require_named({{"air_temperature", finite(in.air_temperature)},
                   {"vapor_pressure", finite(in.vapor_pressure)},
                   {"sky_lw_radiance", finite(in.sky_lw_radiance)},
                   {"sw_direct", finite(in.sw_direct)},
                   {"sw_diffuse_radiance", finite(in.sw_diffuse_radiance)},
                   {"sun_dir_x", finite(in.sun_dir_x)},
                   {"sun_dir_y", finite(in.sun_dir_y)},
                   {"sun_dir_z", finite(in.sun_dir_z)},
                   {"convergence_tolerance", finite(in.convergence_tolerance)},
                   {"damping", finite(in.damping)},
                   {"newton_tolerance", finite(in.newton_tolerance)}},
                  "energy balance scalar must be finite");
    // The squared length, which spares a square root. The direction need not be normalized: (0, 0,
    // 0.5) gives 0.25 and passes, while (0, 0, 1e-7) gives about 1e-14 and is refused by the limit
    // of 1e-12, that is, a length of about 1e-6.
    const float sun2 = in.sun_dir_x * in.sun_dir_x + in.sun_dir_y * in.sun_dir_y + in.sun_dir_z * in.sun_dir_z;
    require_named({{"air_temperature", in.air_temperature > 0.0f},
                   {"vapor_pressure", in.vapor_pressure >= 0.0f},
                   {"sky_lw_radiance", in.sky_lw_radiance >= 0.0f},
                   {"sw_direct", in.sw_direct >= 0.0f},
                   {"sw_diffuse_radiance", in.sw_diffuse_radiance >= 0.0f},
                   {"n_samples", in.n_samples > 0},
                   {"sun_dir_x, sun_dir_y, sun_dir_z", sun2 > 1e-12f},
                   {"max_iterations", in.max_iterations > 0},
                   {"convergence_tolerance", in.convergence_tolerance > 0.0f},
                   {"damping", in.damping > 0.0f && in.damping <= 1.0f},
                   {"newton_max_iterations", in.newton_max_iterations > 0},
                   {"newton_tolerance", in.newton_tolerance > 0.0f}},
                  "energy balance scalar is outside its domain");
    // Relies on the finiteness checks above, since infinity would pass tests such as
    // sensible_derivative >= 0. The shortwave arrays have their own list because they may be
    // absent.
    for (uint64_t i = 0; i < n; ++i) {
        require_named_at({{"active", is_flag(in.active[i])},
                          {"initial_temperature", in.initial_temperature[i] > 0.0f},
                          {"emissivity", in_unit(in.emissivity[i])},
                          {"sidedness", in.sidedness[i] >= 1.0f && in.sidedness[i] <= 2.0f},
                          {"sensible_derivative", in.sensible_derivative[i] >= 0.0f},
                          {"latent_coefficient", in.latent_coefficient[i] >= 0.0f},
                          {"sw_albedo", in_unit(in.sw_albedo[i])}},
                         i, "energy balance element is outside its domain");
        if (in.precomputed_shortwave)
            require_named_at({{"absorbed_shortwave_top", in.absorbed_shortwave_top[i] >= 0.0f},
                              {"absorbed_shortwave_bottom", in.absorbed_shortwave_bottom[i] >= 0.0f}},
                             i, "energy balance element is outside its domain");
    }
}

// Both spectrum sizes are computed and limited before any buffer is looked at. The value checks
// then run serially in the order spectra, material yields, elements, band selection, and the first
// fault throws.
void validate_sif_finalization_inputs(const SifFinalizationInputs& in) {
    if (in.n_elements < 1) fail("SIF n_elements must be positive");
    if (in.n_bands < 1) fail("SIF n_bands must be positive");
    if (in.n_selected_bands < 1 || in.n_selected_bands > in.n_bands)
        fail("SIF selected-band count must be in [1, n_bands]");
    if (in.n_materials < 1) fail("SIF n_materials must be positive");
    const uint64_t n = uint64_t(in.n_elements);
    const uint64_t spectrum = checked_shape_product({n, uint64_t(in.n_bands)}, "SIF process spectrum");
    require_device_index(spectrum, "SIF process spectrum");
    const uint64_t selected = checked_shape_product({n, uint64_t(in.n_selected_bands)}, "SIF selected spectrum");
    require_device_index(selected, "SIF selected spectrum");

    require_length(in.absorbed_top, spectrum, "absorbed_top");
    require_length(in.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(in.material_ids, n, "material_ids");
    require_length(in.material_phi_f, uint64_t(in.n_materials), "material_phi_f");
    require_length(in.selected_band_indices, uint64_t(in.n_selected_bands), "selected_band_indices");
    require_finite_view(in.absorbed_top, spectrum, "absorbed_top");
    require_finite_view(in.absorbed_bottom, spectrum, "absorbed_bottom");
    require_finite_view(in.material_phi_f, uint64_t(in.n_materials), "material_phi_f");
    // This array is optional. If it is absent its count must be zero as well, so a view that
    // claims elements without having data is refused and not taken for a missing one.
    const bool has_element_phi_f = in.element_phi_f.present();
    if (has_element_phi_f) {
        require_length(in.element_phi_f, n, "element_phi_f");
        require_finite_view(in.element_phi_f, n, "element_phi_f");
    } else if (in.element_phi_f.count != 0) {
        fail("element_phi_f buffer length mismatch");
    }
    // The index handed to the check runs over the whole elements x bands array, so the position
    // reported is a flat one and not an element number.
    for (uint64_t i = 0; i < spectrum; ++i)
        require_named_at({{"absorbed_top", in.absorbed_top[i] >= 0.0f}, {"absorbed_bottom", in.absorbed_bottom[i] >= 0.0f}},
                         i, "SIF absorbed spectra cannot be negative");
    for (int32_t k = 0; k < in.n_materials; ++k)
        if (!in_unit(in.material_phi_f[uint64_t(k)])) fail("material_phi_f must be in [0, 1]");
    // Ids follow the same rule as in static photosynthesis, with -1 allowed as the only negative
    // value. The element yields are read only if the optional array is present.
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t m = in.material_ids[i];
        if (m < -1 || m >= in.n_materials) fail("material_ids is out of range");
        if (has_element_phi_f && !in_unit(in.element_phi_f[i])) fail("element_phi_f must be in [0, 1]");
    }
    // Strict increase also rules out duplicates. With 5 bands the selection 1, 3, 4 passes, while
    // 1, 1 fails on the repeat, 3, 2 on the order and 4, 5 on the range.
    for (int32_t k = 0; k < in.n_selected_bands; ++k) {
        const int32_t b = in.selected_band_indices[uint64_t(k)];
        // The test for k == 0 has to stand before the comparison with the predecessor, as there is
        // no entry at index -1.
        const bool ok = b >= 0 && b < in.n_bands && (k == 0 || b > in.selected_band_indices[uint64_t(k - 1)]);
        if (!ok) fail("selected_band_indices must be strictly increasing and in range");
    }
}

// All products are formed and limited first, then lengths, finiteness and finally ranges. The
// per-instance loop at the end ties the grid dimensions to cell_stride, the room reserved for the
// cells of one instance.
void validate_sif_assembly_inputs(const SifAssemblyInputs& in) {
    if (in.n_instances < 1) fail("n_instances must be positive");
    if (in.n_samples < 1) fail("n_samples must be positive");
    if (in.n_bands < 1) fail("n_bands must be positive");
    if (in.cell_stride < 1) fail("SIF cell_stride must be positive");
    const uint64_t bins = sif_orientation_dims(in);
    const uint64_t ni = uint64_t(in.n_instances), ns = uint64_t(in.n_samples), nb = uint64_t(in.n_bands),
                   stride = uint64_t(in.cell_stride);
    // The largest of the three fields. Leaving out the bins gives the spatial field and leaving
    // out the stride gives the orientation field: with 2 instances, stride 10, 32 bins and 5 bands
    // they hold 3200, 100 and 320 values.
    const uint64_t joint = checked_shape_product({ni, stride, bins, nb}, "SIF joint field");
    const uint64_t sample_xyz = checked_shape_product({ns, 3}, "sample xyz");
    const uint64_t bounds_xyz = checked_shape_product({ni, 3}, "bounds xyz");
    const uint64_t source = checked_shape_product({nb, ns}, "SIF source");
    const uint64_t spatial = checked_shape_product({ni, stride, nb}, "SIF spatial field");
    const uint64_t orientation = checked_shape_product({ni, bins, nb}, "SIF orientation field");
    // The joint field is tested last. The spatial and orientation sizes cannot exceed it, so this
    // order names a smaller field when that one is already too large by itself.
    require_device_index(sample_xyz, "sample xyz");
    require_device_index(bounds_xyz, "bounds xyz");
    require_device_index(source, "SIF source");
    require_device_index(spatial, "SIF spatial field");
    require_device_index(orientation, "SIF orientation field");
    require_device_index(joint, "SIF joint field");

    require_length(in.positions, sample_xyz, "positions");
    require_length(in.normals, sample_xyz, "normals");
    require_length(in.instance_ids, ns, "instance_ids");
    require_length(in.grid_dims, bounds_xyz, "grid_dims");
    require_length(in.source_band_major, source, "source_band_major");
    require_length(in.direct_source_band_major, source, "direct_source_band_major");
    require_length(in.bounds_min, bounds_xyz, "bounds_min");
    require_length(in.bounds_max, bounds_xyz, "bounds_max");
    require_finite_view(in.positions, sample_xyz, "positions");
    require_finite_view(in.normals, sample_xyz, "normals");
    require_finite_view(in.source_band_major, source, "source_band_major");
    require_finite_view(in.direct_source_band_major, source, "direct_source_band_major");
    require_finite_view(in.bounds_min, bounds_xyz, "bounds_min");
    require_finite_view(in.bounds_max, bounds_xyz, "bounds_max");
    // Unlike material ids, instance ids have no negative value that is accepted: the range is 0 to
    // n_instances - 1.
    for (uint64_t i = 0; i < ns; ++i)
        if (in.instance_ids[i] < 0 || in.instance_ids[i] >= in.n_instances) fail("instance_ids is out of range");
    // The index runs over the flat bands x samples array, so the reported position covers both
    // dimensions.
    for (uint64_t i = 0; i < source; ++i)
        require_named_at({{"source", in.source_band_major[i] >= 0.0f},
                          {"direct_source", in.direct_source_band_major[i] >= 0.0f}},
                         i, "SIF source cannot be negative");
    // Dimensions and bounds are stored as triples, so instance u owns the entries 3u, 3u + 1 and
    // 3u + 2. Instance 2, for example, reads 6, 7 and 8.
    for (uint64_t u = 0; u < ni; ++u) {
        const int32_t gx = in.grid_dims[3 * u], gy = in.grid_dims[3 * u + 1], gz = in.grid_dims[3 * u + 2];
        if (gx <= 0 || gy <= 0 || gz <= 0) fail("SIF grid_dims must be positive");
        // Needs the overflow check in spite of the 32-bit inputs, because three factors near 2^31
        // give about 2^93. The sign test before it keeps a negative dimension from being cast.
        const uint64_t cells = checked_shape_product({uint64_t(gx), uint64_t(gy), uint64_t(gz)}, "SIF instance cell");
        require_device_index(cells, "SIF instance cell");
        // An instance may use fewer cells than the stride but not more: a 4 x 5 x 6 grid has 120
        // cells and fits a stride of 128 but not one of 100.
        if (cells > stride) fail("SIF grid_dims must be positive and fit cell_stride");
        // The maximum must exceed the minimum strictly on all three axes, so a flat box is
        // refused. The index handed on is the instance, and one label serves both arrays, so the
        // axis is not part of what is passed.
        for (int a = 0; a < 3; ++a)
            require_named_at({{"bounds_min, bounds_max", in.bounds_max[3 * u + uint64_t(a)] > in.bounds_min[3 * u + uint64_t(a)]}},
                             u, "SIF instance bounds must have positive extent");
    }
}

}  // namespace vexa
