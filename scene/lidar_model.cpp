/*
 * Turns LiDAR settings into the tables a run needs and its waveforms into points.
 * check_lidar_settings comes first: the beam grid, pulse kernel and bin count cast and allocate
 * without testing their input, so they rely on the limits it enforces. After the run,
 * smooth_lidar_waveform blurs the raw waveforms with the pulse kernel, and
 * append_lidar_peak_points reads that blurred copy with the same bin count and layout. The memory
 * queries feed the last check, which compares the waveform's size with what the machine can give.
 */
#include "scene/lidar_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "physics/process_inputs.hpp"
#include "scene/scene_checks.hpp"
#include "scene/transport_records.hpp"

namespace vexa {

namespace {
// Keeps the kernel's int32 width and its allocation bounded: at the limit it has 2 * (1e7 + 1) + 1
// = 20,000,003 taps.
constexpr double kMaxKernelHalfWidth = 1e7;

// Decimal gigabytes with one digit for error texts: 1.5e10 bytes gives "15.0".
std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", bytes / 1e9);
    return text;
}
}  // namespace

namespace {
#if defined(_WIN32)
// Total and available physical memory; zeros when they cannot be told.
MEMORYSTATUSEX memory_status() {
    MEMORYSTATUSEX m{};
    // Windows fails the call unless the structure's length is set beforehand.
    m.dwLength = sizeof(m);
    if (!GlobalMemoryStatusEx(&m)) m = MEMORYSTATUSEX{};
    return m;
}
#else
// sysconf gives -1 for a value it cannot tell, which becomes 0 here. Both factors are widened
// before multiplying, since their product can exceed a 32-bit long.
uint64_t pages_bytes(long pages) {
    const long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}
#endif
}  // namespace

uint64_t physical_memory_bytes() {
#if defined(_WIN32)
    return static_cast<uint64_t>(memory_status().ullTotalPhys);
#else
    return pages_bytes(sysconf(_SC_PHYS_PAGES));
#endif
}

uint64_t available_memory_bytes() {
#if defined(_WIN32)
    return static_cast<uint64_t>(memory_status().ullAvailPhys);
#else
    // Linux counts the page cache it can give back as available; free pages alone would refuse far too much.
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof(line), f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        // The kB of /proc/meminfo are units of 1024 bytes.
        if (found) return static_cast<uint64_t>(kib) * 1024u;
    }
#if defined(_SC_AVPHYS_PAGES)
    // A zero count means unknown here, so it falls through to the total below.
    if (const uint64_t free_bytes = pages_bytes(sysconf(_SC_AVPHYS_PAGES))) return free_bytes;
#endif
    // Last resort: the total is an upper bound, so a caller's size check becomes looser but still
    // works.
    return physical_memory_bytes();
#endif
}

// Light travels 0.29979247 m per ns, halved for the way out and back; a Gaussian's full width at
// half maximum is 2 sqrt(2 ln 2), about 2.355, sigmas. For 4 ns: 0.5996 / 2.355 = about 0.255 m.
float lidar_pulse_sigma(float pulse_fwhm_ns) {
    return pulse_fwhm_ns * 0.29979247f * 0.5f / (2.0f * std::sqrt(2.0f * std::log(2.0f)));
}

// Lays (n + 1) x (n + 1) points over the square from -1 to 1 and keeps those on the unit disc. For
// n = 2 that leaves the centre and four rim points, with weights 1 and 0.368 before normalising,
// about 0.405 and 0.149 after.
LidarBeamGrid build_lidar_beam_grid(int32_t n) {
    LidarBeamGrid g;
    if (n >= 1) {
        const float ln_edge = std::log(0.368f);
        // The long long 1 makes the sum 64-bit, so n + 1 cannot overflow at the largest int32.
        const size_t points = static_cast<size_t>(n + 1ll) * static_cast<size_t>(n + 1ll);
        g.offsets.reserve(2 * points);  // an impossible size fails here, before any work
        g.weights.reserve(points);
        // 64-bit counters let i <= n end even when n is the largest int32.
        for (int64_t i = 0; i <= n; ++i) {
            // A fine grid takes long to build: Ctrl-C may end it between rows.
            if ((i & 255) == 255) poll_interrupt();
            for (int64_t j = 0; j <= n; ++j) {
                const float oy = 2.0f * static_cast<float>(i) / static_cast<float>(n) - 1.0f;
                const float ox = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
                const float r2 = ox * ox + oy * oy;
                // The small margin keeps rim points whose squared radius rounds to just above 1.
                if (r2 > 1.0001f) continue;
                g.offsets.push_back(ox);
                g.offsets.push_back(oy);
                g.weights.push_back(std::exp(r2 * ln_edge));
            }
        }
    }
    // Reached for n below 1, and for n = 1, whose four points are the square's corners with
    // squared radius 2. A single central ray of full weight then stands for the beam.
    if (g.weights.empty()) {
        g.offsets = {0.0f, 0.0f};
        g.weights = {1.0f};
        return g;
    }
    float sum = 0.0f;
    for (float w : g.weights) sum += w;
    for (float& w : g.weights) w /= sum;
    return g;
}

// Samples a Gaussian at whole bins and scales the taps to sum 1, so a constant waveform stays
// unchanged away from the window's ends.
LidarPulseKernel build_lidar_pulse_kernel(float pulse_fwhm_ns, float dr) {
    const float sigma = lidar_pulse_sigma(pulse_fwhm_ns);
    // The cast drops the fraction and the extra bin below makes the taps reach past three sigmas.
    // With 4 ns and 0.15 m bins, 0.764 / 0.15 = 5.09 gives h = 5, half width 6 and 13 taps.
    const int32_t h = static_cast<int32_t>(3.0f * sigma / dr);
    LidarPulseKernel k;
    k.half_width = h + 1;
    k.taps.resize(static_cast<size_t>(2 * k.half_width + 1));
    float sum = 0.0f;
    for (int32_t m = -k.half_width; m <= k.half_width; ++m) {
        const float x = static_cast<float>(m) * dr;
        const float w = std::exp(-0.5f * x * x / (sigma * sigma));
        k.taps[static_cast<size_t>(m + k.half_width)] = w;
        sum += w;
    }
    for (float& w : k.taps) w /= sum;
    return k;
}

// The added bin covers the part the cast cuts off: 100 m at 0.15 m is 666.67, so 667 bins. The
// quotient must fit int32 before the cast, which check_lidar_settings makes sure of.
int32_t lidar_bin_count(float min_range, float max_range, float dr) {
    return static_cast<int32_t>((max_range - min_range) / dr) + 1;
}

// The order matters: array sizes and pointers are tested before their values are read, and the
// window and bin quotient before lidar_bin_count casts. Conditions written as !(x > limit) also
// refuse NaN, for which every such comparison is false.
void check_lidar_settings(NativeBackend b, const float* origins, size_t origins_size, const float* directions,
                          size_t directions_size, int32_t num_pulses, const LidarSettings& s, int32_t num_bands) {
    // No pulse is no run: one lane returned an empty result, the others refused.
    if (num_pulses < 1)
        throw std::invalid_argument(std::string(backend_label(b)) + " LiDAR num_pulses must be positive");
    const uint64_t needed = 3ull * static_cast<uint64_t>(num_pulses);
    if (origins_size != needed || !origins)
        throw std::invalid_argument("pulse_origins must hold num_pulses * 3 values (" + std::to_string(needed) +
                                    "), got " + std::to_string(origins_size));
    if (directions_size != needed || !directions)
        throw std::invalid_argument("pulse_directions must hold num_pulses * 3 values (" + std::to_string(needed) +
                                    "), got " + std::to_string(directions_size));
    require_finite(origins, needed, "pulse_origins");
    require_finite(directions, needed, "pulse_directions");
    // tan(half-angle) spreads the beam: at pi/2 and beyond it is no beam.
    if (!(s.beam_half_angle_rad >= 0.0f && s.beam_half_angle_rad < 1.57079632679f))
        throw std::invalid_argument("beam_half_angle_rad is " + value_text(s.beam_half_angle_rad) +
                                    ": the beam half-angle must be finite, from 0 to below pi/2 radians");
    check_radiometry(s.pulse_energy, "pulse_energy");
    check_radiometry(s.sensor_area, "sensor_area");
    if (!std::isfinite(s.peak_threshold))
        throw std::invalid_argument("peak_threshold is " + value_text(s.peak_threshold) +
                                    ": the peak threshold must be finite");
    if (s.beam_samples_per_dim < 1) throw std::invalid_argument("beam_samples_per_dim must be at least 1");
    // The beam grid holds up to (n + 1)^2 samples, each indexed by a signed 32-bit count.
    const int64_t side = static_cast<int64_t>(s.beam_samples_per_dim) + 1;
    // The largest accepted beam_samples_per_dim is 46339: 46340 squared is 2,147,395,600, while
    // 46341 squared passes the limit.
    const int64_t grid_points = side * side;
    if (grid_points > 2147483647)
        throw std::invalid_argument("beam_samples_per_dim exceeds native device indexing");
    if (!(s.range_resolution > 0.0f) || !std::isfinite(s.range_resolution))
        throw std::invalid_argument("range_resolution must be positive and finite");
    if (!std::isfinite(s.min_range) || !std::isfinite(s.max_range))
        throw std::invalid_argument("min_range and max_range must be finite");
    if (!(s.max_range > s.min_range)) throw std::invalid_argument("max_range must be greater than min_range");
    if (!(s.pulse_fwhm_ns > 0.0f) || !std::isfinite(s.pulse_fwhm_ns))
        throw std::invalid_argument("pulse_fwhm_ns must be positive and finite");
    // The kernel divides by the squared range width: a width that squares to a denormal or to 0 gave NaN waveforms.
    const float sigma = lidar_pulse_sigma(s.pulse_fwhm_ns);
    if (!(sigma * sigma >= std::numeric_limits<float>::min()))
        throw std::invalid_argument("pulse_fwhm_ns is " + value_text(s.pulse_fwhm_ns) +
                                    ": the pulse is too short for float range arithmetic (its range width squared "
                                    "underflows)");
    if (s.num_wavelengths < 1) throw std::invalid_argument("num_wavelengths must be at least 1");
    if (s.num_wavelengths > num_bands)
        throw std::invalid_argument("num_wavelengths (" + std::to_string(s.num_wavelengths) +
                                    ") must not exceed the scene's band count (" + std::to_string(num_bands) +
                                    ")");
    // Two finite ends can still be so far apart that their difference is infinite in float; the
    // test below refuses that too. Its limit lies a little under 2^31, leaving room for the added
    // bin.
    const float bins = (s.max_range - s.min_range) / s.range_resolution;
    if (!(bins < 2147483000.0f))
        throw std::invalid_argument("range_resolution is too fine for the range window: the bin count exceeds " +
                                    std::string("the signed 32-bit range"));
    const double half = 3.0 * static_cast<double>(lidar_pulse_sigma(s.pulse_fwhm_ns)) / s.range_resolution;
    if (!(half <= kMaxKernelHalfWidth))
        throw std::invalid_argument("pulse_fwhm_ns is too wide for range_resolution: the pulse kernel would exceed " +
                                    std::to_string(static_cast<long long>(kMaxKernelHalfWidth)) + " bins each side");
    const uint64_t num_bins = static_cast<uint64_t>(lidar_bin_count(s.min_range, s.max_range, s.range_resolution));
    // Both factors are below 2^31, so the 64-bit product cannot overflow.
    const uint64_t per_pulse = num_bins * static_cast<uint64_t>(s.num_wavelengths);
    // Dividing the limit instead of multiplying the sizes keeps the test itself from overflowing;
    // the 4 is the bytes of a float.
    if (num_pulses > 0 && per_pulse > std::numeric_limits<size_t>::max() / 4 / static_cast<uint64_t>(num_pulses))
        throw std::invalid_argument("waveform size overflows size_t");
    // A legal window can still ask for more than the machine can give now (2^31 bins of a few pulses is tens of
    // GB): refuse it here, rather than have the kernel end the process part way through the run.
    const double bytes = 2.0 * sizeof(float) * static_cast<double>(per_pulse) * static_cast<double>(num_pulses);
    const uint64_t memory = available_memory_bytes();
    // Unknown memory (0) skips the refusal instead of rejecting every run.
    if (memory > 0 && bytes > static_cast<double>(memory))
        throw std::invalid_argument("the LiDAR waveform needs " + gigabytes(bytes) +
                                    " GB (pulses x range bins x wavelengths, raw and smoothed), more than this "
                                    "machine's available memory (" + gigabytes(static_cast<double>(memory)) +
                                    " GB): use fewer pulses, a coarser range_resolution or a shorter range window");
}

// Each pulse and wavelength is blurred on its own. The waveform must hold num_pulses * num_bins *
// nw values, as the loops index by these counts and not by its size.
std::vector<float> smooth_lidar_waveform(const std::vector<float>& waveform, int32_t num_pulses, int32_t num_bins,
                                         int32_t nw, const LidarPulseKernel& kernel) {
    const size_t per_pulse = static_cast<size_t>(num_bins) * static_cast<size_t>(nw);
    // A separate output is needed: blurring in place would feed already blurred bins into their
    // neighbours.
    std::vector<float> blurred(waveform.size(), 0.0f);
    const int32_t hw = kernel.half_width;
    for (int32_t p = 0; p < num_pulses; ++p) {
        const float* in = waveform.data() + per_pulse * static_cast<size_t>(p);
        float* out = blurred.data() + per_pulse * static_cast<size_t>(p);
        for (int32_t k = 0; k < num_bins; ++k) {
            // Taps reaching outside the window are dropped without rescaling the rest, so signal
            // near either end comes out lower. With half width 6, bin 0 uses offsets 0 to 6 only,
            // and a constant 1 yields roughly half there.
            const int32_t m0 = std::max(-hw, -k), m1 = std::min(hw, num_bins - 1 - k);
            for (int32_t w = 0; w < nw; ++w) {
                float acc = 0.0f;
                for (int32_t m = m0; m <= m1; ++m)
                    acc += in[static_cast<size_t>(k + m) * nw + w] * kernel.taps[static_cast<size_t>(m + hw)];
                out[static_cast<size_t>(k) * nw + w] = acc;
            }
        }
    }
    return blurred;
}

// Existing points are kept and eight floats are added per peak. Peaks are sought in the sum over
// wavelengths, so a return has one range for all of them.
void append_lidar_peak_points(std::vector<float>& points, const std::vector<float>& smoothed, int32_t num_pulses,
                              int32_t num_bins, const LidarSettings& s, const float* origins,
                              const float* directions) {
    const int32_t nw = s.num_wavelengths;
    const float dr = s.range_resolution;
    const size_t per_pulse = static_cast<size_t>(num_bins) * static_cast<size_t>(nw);
    // Shared by all pulses; every bin is overwritten before the peak search reads it.
    std::vector<float> S(static_cast<size_t>(num_bins));
    std::vector<int32_t> peaks;
    for (int32_t p = 0; p < num_pulses; ++p) {
        const float* wf = smoothed.data() + per_pulse * static_cast<size_t>(p);
        for (int32_t k = 0; k < num_bins; ++k) {
            float sum = 0.0f;
            for (int32_t w = 0; w < nw; ++w) sum += wf[static_cast<size_t>(k) * nw + w];
            S[static_cast<size_t>(k)] = sum;
        }
        peaks.clear();
        // A peak needs a neighbour on both sides, so the first and last bins cannot be one, and
        // fewer than three bins give no points.
        for (int32_t k = 1; k + 1 < num_bins; ++k) {
            // Bins are scanned outwards, so the limit keeps the nearest peaks, not the strongest.
            // A limit of 0 or less yields none.
            if (static_cast<int32_t>(peaks.size()) >= s.max_returns_per_pulse) break;
            const float v = S[static_cast<size_t>(k)];
            // Strict on both sides: sums 1, 3, 2 peak at the middle bin, while a flat top such as
            // 1, 3, 3, 1 gives no peak.
            if (v > S[static_cast<size_t>(k - 1)] && v > S[static_cast<size_t>(k + 1)] && v > s.peak_threshold)
                peaks.push_back(k);
        }
        const float* o = origins + 3 * static_cast<size_t>(p);
        const float* d = directions + 3 * static_cast<size_t>(p);
        // Counted after the limit, so the number of returns written is that of the peaks kept, and
        // return numbers run from 1 to R.
        const int32_t R = static_cast<int32_t>(peaks.size());
        for (int32_t r = 0; r < R; ++r) {
            const int32_t k = peaks[static_cast<size_t>(r)];
            // The centre of the bin: k = 10 with 0.15 m bins from 0 gives 1.575 m.
            const float range = (static_cast<float>(k) + 0.5f) * dr + s.min_range;
            // The direction is used as given, so the point lies at this range from the origin only
            // when the direction has unit length.
            points.insert(points.end(), {o[0] + d[0] * range, o[1] + d[1] * range, o[2] + d[2] * range,
                                         S[static_cast<size_t>(k)], static_cast<float>(r + 1), static_cast<float>(R),
                                         range, static_cast<float>(p)});
        }
    }
}

}  // namespace vexa
