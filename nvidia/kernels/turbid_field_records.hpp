#pragma once
// Device rows and parameter blocks of the Turbid field kernels (nvidia/kernels/turbid_field.cu), shared by the
// kernels and their host side.
#include <cstdint>

namespace vexa::optix::dev {

// One octree cell: the Morton path (3 bits per level, first level most significant), parent (all-ones for a
// root), owner, depth and the host cell's sample count (not read by the kernels).
struct DeviceTurbidFieldCell {
    uint32_t code_lo;
    uint32_t code_hi;
    uint32_t parent;
    uint32_t owner;
    uint32_t depth;
    uint32_t sample_count;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24, "a field cell row is 24 bytes");

struct DeviceTurbidFieldBounds {
    float min[3];
    float pad0;
    float max[3];
    float pad1;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32, "a field bounds row is 32 bytes");

// One (cell, orientation bin): weight sum, weighted means of the three quantities, of the square of the first
// and its variance, and the number of samples keyed to it.
struct DeviceTurbidFieldBin {
    float weight;
    float mean_a;
    float mean_b;
    float mean_c;
    float mean_a2;
    float var_a;
    uint32_t count;
    uint32_t pad;
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32, "a field bin is 32 bytes");

struct DeviceTurbidFieldLookup {
    float value;
    uint32_t query_depth;
    uint32_t answer_depth;
    uint32_t found;
};
static_assert(sizeof(DeviceTurbidFieldLookup) == 16, "a field lookup result is 16 bytes");

constexpr uint32_t kFieldNoKey = 0xFFFFFFFFu;  // key of a sample whose normal has no direction: matches no bin

struct FieldKeysParams {
    const unsigned char* samples;  // TurbidLeafAreaSample rows, 96 bytes
    const uint64_t* offsets;       // owners + 1
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    uint32_t n_samples;
    uint32_t n_owners;
    uint32_t n_cells;
    uint32_t pad;
    uint32_t* keys;
    uint32_t* values;
};

struct ReduceFieldBinsParams {
    const float* state;  // 30 x n
    const uint32_t* keys;
    const uint32_t* indices;
    uint32_t n_samples;
    uint32_t n_bins;
    uint32_t a, b, c;  // quantity codes 0..13
    uint32_t pad;
    DeviceTurbidFieldBin* bins;
};

struct RollupFieldBinsParams {
    const DeviceTurbidFieldCell* cells;
    uint32_t n_cells;
    uint32_t depth;
    DeviceTurbidFieldBin* bins;
};

struct ReduceObservationParams {
    const float* state;
    const float* sunlit_excitation;  // n x E, fluorescence only
    const float* shaded_excitation;
    const uint32_t* keys;
    const uint32_t* indices;
    const float* wavelengths;  // W, nm
    const float* emissivity;   // W
    const float* forward;      // W x E
    const float* backward;     // W x E
    uint32_t n_samples;
    uint32_t n_bins;
    uint32_t n_wavelengths;
    uint32_t n_excitation;
    uint32_t kind;  // 1 thermal, other fluorescence
    uint32_t pad;
    float* first;
    float* second;
};

struct RollupObservationParams {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBin* bins;
    uint32_t n_cells;
    uint32_t depth;
    uint32_t n_wavelengths;
    uint32_t pad;
    float* first;
    float* second;
};

struct LookupFieldParams {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    const DeviceTurbidFieldBin* bins;
    uint32_t n_owners;
    uint32_t n_cells;
    uint32_t owner;
    uint32_t quantity;
    float position[3];
    float direction[3];
    DeviceTurbidFieldLookup* out;
};

// The device key sort (CCCL's radix-sort agents, compiled into the fat binary only): least significant digit
// first, one upsweep (per-block digit counts), spine scan and downsweep (stable scatter) per digit. The tuning is
// shared with the host side that launches the passes.
constexpr int32_t kFieldSortRadixBits = 8;                     // four passes over 32-bit keys
constexpr int32_t kFieldSortDigits = 1 << kFieldSortRadixBits;
// Upsweep and downsweep blocks cover tiles of the same size (each block's run of tiles is the same in both).
constexpr int32_t kFieldSortUpsweepThreads = 128;             // 8-bit digit counters: 32 KiB of shared memory
constexpr int32_t kFieldSortUpsweepItems = 32;
constexpr int32_t kFieldSortDownsweepThreads = 256;
constexpr int32_t kFieldSortDownsweepItems = 16;
constexpr int32_t kFieldSortTileItems = kFieldSortDownsweepThreads * kFieldSortDownsweepItems;
static_assert(kFieldSortUpsweepThreads * kFieldSortUpsweepItems == kFieldSortTileItems, "one tile size");
constexpr int32_t kFieldSortScanThreads = 512;                // the one block of the spine scan
constexpr int32_t kFieldSortScanItems = 4;
constexpr int32_t kFieldSortMaxBlocks = 1024;                 // blocks share the tiles evenly beyond this

// One digit pass: (key, sample index) pairs from the `in` arrays to the `out` arrays by the digit of
// [current_bit, current_bit + num_bits); `spine`: kFieldSortDigits counters per block, digit-major.
struct FieldSortPassParams {
    const uint32_t* keys_in;
    uint32_t* keys_out;
    const uint32_t* values_in;
    uint32_t* values_out;
    int32_t* spine;
    int32_t n;
    int32_t current_bit;
    int32_t num_bits;
};

// The exclusive prefix sum of the spine's `count` counters, in place.
struct FieldSortScanParams {
    int32_t* spine;
    int32_t count;
};

}  // namespace vexa::optix::dev

namespace vexa::optix::kernels {

// Launch handles of the turbid_field kernels (defined with the host-compiled kernels).
const void* field_keys_kernel();
const void* reduce_field_bins_kernel();
const void* rollup_field_bins_kernel();
const void* reduce_observation_spectra_kernel();
const void* rollup_observation_spectra_kernel();
const void* lookup_field_kernel();
// The device sort's passes: on the driver provider only (the host provider sorts with CCCL's host backend).
const void* field_sort_upsweep_kernel();
const void* field_sort_scan_bins_kernel();
const void* field_sort_downsweep_kernel();

}  // namespace vexa::optix::kernels
