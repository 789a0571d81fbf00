// The bins of a resident TurbidField (32 bins of 8 words per cell) bound as eight windows of 2^17 cells
// (128 MiB each, the least maxStorageBufferRange a device may have): a large field is never bound whole.
// The including program defines FIELD_BINS_BINDING and, to write the bins, FIELD_BINS_WRITABLE.
#ifndef VEXA_TURBID_FIELD_BINS_GLSL
#define VEXA_TURBID_FIELD_BINS_GLSL

const uint kBinWindowShift = 17u;

#ifdef FIELD_BINS_WRITABLE
layout(std430, set = 0, binding = FIELD_BINS_BINDING) buffer BinWindow { float w[]; } bin_windows[8];
#else
layout(std430, set = 0, binding = FIELD_BINS_BINDING) readonly buffer BinWindow { float w[]; } bin_windows[8];
#endif

// Word `word` (0 .. 255) of the bins of a cell.
float bin_load(uint cell, uint word) {
    const uint i = (cell & ((1u << kBinWindowShift) - 1u)) * 256u + word;
    switch (cell >> kBinWindowShift) {
    case 0u: return bin_windows[0].w[i];
    case 1u: return bin_windows[1].w[i];
    case 2u: return bin_windows[2].w[i];
    case 3u: return bin_windows[3].w[i];
    case 4u: return bin_windows[4].w[i];
    case 5u: return bin_windows[5].w[i];
    case 6u: return bin_windows[6].w[i];
    default: return bin_windows[7].w[i];
    }
}

#ifdef FIELD_BINS_WRITABLE
// For cells whose window is the same for the whole work group (the host device enables that indexing).
void bin_store_uniform(uint cell, uint word, float v) {
    bin_windows[cell >> kBinWindowShift].w[(cell & ((1u << kBinWindowShift) - 1u)) * 256u + word] = v;
}
#endif

#endif
