#version 460
// Assembly of a resident TurbidField: the adaptive octree of every owner and its 32 orientation bins, from the
// domain's resident samples and a resident state. The samples are sorted by (owner, depth-10 octant path) with
// a stable radix sort (four-bit digits); in that order every cell is a run of samples and cells come out in the host's order
// (owner by owner, depth first, octants ascending), each cell numbered at the sample that opens it.
// Passes (push word `pass`): 0 clear, 1 keys, 2 radix sort, 3 cells opened per sample, 4 scan, 5 owner ranges,
// 6 cell rows, 7 bins (leaves, then the cells above them). The 1-D grid may be split over x and y;
// gl_NumWorkGroups.x is the row width.
layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "turbid_field.glsl"
#include "turbid_field_inputs.glsl"

// p_sun, then the sunlit and the shaded value of the source, direct and diffuse channels.
layout(std430, set = 0, binding = 1) readonly buffer StateWindow { float v[]; } state[7];
layout(std430, set = 0, binding = 2) readonly buffer Offsets { uvec2 offsets[]; };  // u64 owner offsets
struct Cell {
    uint path_low;
    uint path_high;
    int parent;
    uint owner;
    uint depth;
    uint sample_count;  // all-ones: a free slot
};
layout(std430, set = 0, binding = 3) buffer Cells { Cell cells[]; };
struct Bounds {
    vec4 lo;
    vec4 hi;
};
layout(std430, set = 0, binding = 4) readonly buffer OwnerBounds { Bounds bounds[]; };
// 8 words per bin: weight, source, direct and diffuse means, source second moment, samples, the cell's first
// sorted position (bin 0 only), 0. Cells of one work group share a bin window.
#define FIELD_BINS_BINDING 5
#define FIELD_BINS_WRITABLE
#include "turbid_field_bins.glsl"
layout(std430, set = 0, binding = 6) buffer ScanA { uint scan_a[]; };
layout(std430, set = 0, binding = 7) buffer ScanB { uint scan_b[]; };
layout(std430, set = 0, binding = 8) buffer Ranges { uvec4 ranges[]; };  // first, reserved, used, scan base
layout(std430, set = 0, binding = 9) buffer Status { uint status[5]; };
// Per sample: its key, then the sorted order (X: sample at each position) and its ping-pong twin, which after
// the sort holds the orientation bin of each position.
layout(std430, set = 0, binding = 10) buffer Records { uint records[]; };

layout(push_constant) uniform Push {
    uint pass_id;
    uint sample_count;
    uint owner_count;
    uint cell_capacity;
    uint source_field;
    uint direct_field;
    uint diffuse_field;
    uint max_leaf_samples;
    uint pass_arg0;
    uint pass_arg1;
    uint range_begin;
    uint range_count;
} pc;

const uint kRadixBlock = 1024u;

uint invocation() { return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x; }

// Invocations of this work group below `limit`, counted once per group into a status word.
void count_group(uint word, uint limit) {
    if (gl_LocalInvocationID.x != 0u) return;
    const uint base = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u;
    if (base < limit) atomicAdd(status[word], min(128u, limit - base));
}

float state_value(uint j, uint s) {
    const uint n = pc.sample_count;
    uint a = 0u;
    if (j == 1u) a = 1u + pc.source_field;
    else if (j == 2u) a = 1u + pc.direct_field;
    else if (j == 3u) a = 1u + pc.diffuse_field;
    else if (j == 4u) a = 15u + pc.source_field;
    else if (j == 5u) a = 15u + pc.direct_field;
    else if (j == 6u) a = 15u + pc.diffuse_field;
    const uint i = state_window_shift(a, n) + s;
    if (j == 0u) return state[0].v[i];
    if (j == 1u) return state[1].v[i];
    if (j == 2u) return state[2].v[i];
    if (j == 3u) return state[3].v[i];
    if (j == 4u) return state[4].v[i];
    if (j == 5u) return state[5].v[i];
    return state[6].v[i];
}

// Owner of a sample (or of a sorted position: the sort keeps each owner's range).
uint owner_of(uint s) {
    uint lo = 0u, hi = pc.owner_count - 1u;
    while (lo < hi) {
        const uint mid = (lo + hi + 1u) >> 1;
        if (offsets[mid].x <= s) lo = mid;
        else hi = mid - 1u;
    }
    return lo;
}

uint sorted_sample(uint i) { return records[3u * i + 1u]; }
uint key_at(uint i) { return records[3u * sorted_sample(i)]; }

// Four-bit digits: eight of the octant path, then the owner's.
uint radix_passes() {
    uint owner_bits = pc.owner_count <= 1u ? 0u : findMSB(pc.owner_count - 1u) + 1u;
    uint passes = 8u + (owner_bits + 3u) / 4u;
    return passes + (passes & 1u);  // even: the sorted order ends in X
}

// Leading octant digits two depth-10 codes share.
uint common_digits(uint a, uint b) {
    const uint x = a ^ b;
    return x == 0u ? kFieldMaxDepth : uint(29 - findMSB(x)) / 3u;
}

// Depth of the first cell that the sample at sorted position i opens (11: none).
uint first_open_depth(uint i, uint begin) {
    return i == begin ? 0u : 1u + common_digits(key_at(i), key_at(i - 1u));
}

// First position in [lo, hi) whose depth-d path is not below (lower) or above (upper) the path.
uint path_bound(uint path, uint d, uint lo, uint hi, bool upper) {
    while (lo < hi) {
        const uint mid = (lo + hi) >> 1;
        const uint p = field_prefix(key_at(mid), d);
        if (p < path || (upper && p == path)) lo = mid + 1u;
        else hi = mid;
    }
    return lo;
}

// The cell of depth d opened at position j (path `path`) holds more samples than a leaf may.
bool splits(uint j, uint d, uint path, uint end) {
    return end - j > pc.max_leaf_samples && field_prefix(key_at(j + pc.max_leaf_samples), d) == path;
}

// Cells the sample at sorted position i opens: depths first_open_depth .. the first that needs no split.
uint cells_opened(uint i, uint begin, uint end) {
    const uint key = key_at(i);
    const uint d0 = first_open_depth(i, begin);
    if (d0 > kFieldMaxDepth) return 0u;
    if (d0 > 0u) {
        const uint p = field_prefix(key, d0 - 1u);
        if (!splits(path_bound(p, d0 - 1u, begin, i + 1u, false), d0 - 1u, p, end)) return 0u;
    }
    uint d = d0;
    for (;;) {
        if (!splits(i, d, field_prefix(key, d), end)) break;
        if (d == kFieldMaxDepth) {
            atomicCompSwap(status[0], 0u, 1u);
            break;
        }
        ++d;
    }
    return d - d0 + 1u;
}

uint scan_word(uint which, uint i) { return which == 0u ? scan_a[i] : scan_b[i]; }
uint exclusive(uint which, uint i) { return i == 0u ? 0u : scan_word(which, i - 1u); }

void hillis_steele_step(uint t, uint size, uint direction, uint stride) {
    if (t >= size) return;
    if (direction == 0u) scan_b[t] = scan_a[t] + (t >= stride ? scan_a[t - stride] : 0u);
    else scan_a[t] = scan_b[t] + (t >= stride ? scan_b[t - stride] : 0u);
}

uint radix_digit(uint r, uint s) {
    if (r < 8u) return (records[3u * s] >> (4u * r)) & 15u;
    if (r < 16u) return (owner_of(s) >> (4u * (r - 8u))) & 15u;
    return 0u;
}

void radix_pass(uint t) {
    const uint n = pc.sample_count;
    const uint r = pc.pass_arg0;
    const uint phase = pc.pass_arg1;
    const uint blocks = (n + kRadixBlock - 1u) / kRadixBlock;
    const uint owner_bits = pc.owner_count <= 1u ? 0u : findMSB(pc.owner_count - 1u) + 1u;
    const uint digit_pass = r < 8u + (owner_bits + 3u) / 4u ? r : 16u;  // the padding pass keeps the order
    const uint src = (r & 1u) == 0u ? 1u : 2u, dst = 3u - src;
    if (phase == 1u) {
        hillis_steele_step(t, 16u * blocks, pc.range_count, pc.range_begin);
        return;
    }
    if (t >= blocks) return;
    const uint first = t * kRadixBlock, last = min(n, first + kRadixBlock);
    uint counts[16];
    for (uint d = 0u; d < 16u; ++d) counts[d] = 0u;
    if (phase == 0u) {
        for (uint i = first; i < last; ++i) counts[radix_digit(digit_pass, records[3u * i + src])] += 1u;
        for (uint d = 0u; d < 16u; ++d) scan_a[d * blocks + t] = counts[d];
        return;
    }
    for (uint d = 0u; d < 16u; ++d) counts[d] = exclusive(pc.range_count, d * blocks + t);
    for (uint i = first; i < last; ++i) {
        const uint s = records[3u * i + src];
        const uint d = radix_digit(digit_pass, s);
        records[3u * counts[d] + dst] = s;
        counts[d] += 1u;
    }
}

void owner_ranges() {
    if (status[0] != 0u) return;
    const uint which = pc.pass_arg0;
    uint running = 0u;
    for (uint o = 0u; o < pc.owner_count; ++o) {
        const uint b = offsets[o].x, e = offsets[o + 1u].x;
        const uint base = exclusive(which, b);
        // An owner without samples still has its root.
        const uint used = e > b ? scan_word(which, e - 1u) - base : 1u;
        ranges[o] = uvec4(running, used, used, base);
        if (e == b && running < pc.cell_capacity) cells[running] = Cell(0u, 0u, -1, o, 0u, 0u);
        running += used;
    }
    status[4] = running;
    if (running > pc.cell_capacity) status[0] = 2u;
}

void cell_rows(uint i) {
    const uint which = pc.pass_arg0;
    const uint s = sorted_sample(i);
    const int bin = field_orientation_bin(sample_normal(s));
    records[3u * i + 2u] = uint(max(bin, 0));
    if (status[0] != 0u) return;
    const uint opened = scan_word(which, i) - exclusive(which, i);
    if (opened == 0u) return;
    const uint o = owner_of(i);
    const uint begin = offsets[o].x, end = offsets[o + 1u].x;
    const uvec4 range = ranges[o];
    const uint key = key_at(i);
    const uint d0 = first_open_depth(i, begin);
    const uint base = range.x + exclusive(which, i) - range.w;
    for (uint k = 0u; k < opened; ++k) {
        const uint d = d0 + k, slot = base + k;
        const uint path = field_prefix(key, d);
        int parent = -1;
        if (k > 0u) {
            parent = int(slot - 1u);
        } else if (d > 0u) {
            const uint p = field_prefix(key, d - 1u);
            const uint j = path_bound(p, d - 1u, begin, i + 1u, false);
            parent = int(range.x + exclusive(which, j) - range.w + (d - 1u - first_open_depth(j, begin)));
        }
        const uint count = path_bound(path, d, i, end, true) - i;
        cells[slot] = Cell(path, 0u, parent, o, d, count);
    }
}

struct Sum {
    float value;
    float carry;
};

void add(inout Sum s, float x) {
    precise float y = x - s.carry;
    precise float t = s.value + y;
    precise float c = (t - s.value) - y;
    s.carry = c;
    s.value = t;
}

// The sorted position that opened a cell: the last position of its owner whose first cell slot is not above it.
uint cell_first_position(uint cell, uint o) {
    const uint which = pc.pass_arg0;
    const uvec4 range = ranges[o];
    uint lo = offsets[o].x, hi = offsets[o + 1u].x - 1u;
    while (lo < hi) {
        const uint mid = (lo + hi + 1u) >> 1;
        if (range.x + exclusive(which, mid) - range.w <= cell) lo = mid;
        else hi = mid - 1u;
    }
    return lo;
}

// One invocation per (cell, bin): the bin's weight and channel means. Leaves (push word pass_arg1 0) reduce
// their samples in that bin; the cells above them (pass_arg1 1) reduce the bins of their leaves, which follow
// them up to the next cell no deeper than they are.
void cell_bin(uint cell, uint k) {
    if (status[0] != 0u || cell >= status[4]) return;
    const Cell c = cells[cell];
    if (c.sample_count == 0u || c.sample_count == 0xFFFFFFFFu) return;
    const bool leaf = c.sample_count <= pc.max_leaf_samples;
    if (leaf != (pc.pass_arg1 == 0u)) return;
    Sum sums[5] = Sum[5](Sum(0.0, 0.0), Sum(0.0, 0.0), Sum(0.0, 0.0), Sum(0.0, 0.0), Sum(0.0, 0.0));
    uint samples_in = 0u;
    const uint first = cell_first_position(cell, c.owner);
    if (leaf) {
        for (uint i = first; i < first + c.sample_count; ++i) {
            if (records[3u * i + 2u] != k) continue;
            const uint s = sorted_sample(i);
            const float p = state_value(0u, s);
            const float w = sample_weight(s);
            add(sums[0], w);
            for (uint ch = 0u; ch < 3u; ++ch) {
                precise float v = state_value(4u + ch, s) * (1.0 - p) + p * state_value(1u + ch, s);
                add(sums[1u + ch], w * v);
            }
            const float hs = state_value(4u, s), ss = state_value(1u, s);
            precise float m2 = (1.0 - p) * hs * hs + p * ss * ss;
            add(sums[4], w * m2);
            samples_in += 1u;
        }
    } else {
        for (uint j = cell + 1u; j < status[4] && cells[j].depth > c.depth; ++j) {
            if (cells[j].sample_count > pc.max_leaf_samples) continue;
            float words[6];
            for (uint w = 0u; w < 6u; ++w) words[w] = bin_load(j, k * 8u + w);
            add(sums[0], words[0]);
            for (uint m = 1u; m < 5u; ++m) add(sums[m], words[0] * words[m]);
            samples_in += uint(words[5]);
        }
    }
    const float weight = sums[0].value;
    for (uint w = 0u; w < 8u; ++w) {
        float v = 0.0;
        if (w == 0u) v = weight;
        else if (w < 5u) v = weight > 0.0 ? sums[w].value / weight : 0.0;
        else if (w == 5u) v = float(samples_in);
        else if (w == 6u && k == 0u) v = uintBitsToFloat(first);
        bin_store_uniform(cell, k * 8u + w, v);
    }
}

void main() {
    const uint t = invocation();
    const uint n = pc.sample_count;
    switch (pc.pass_id) {
    case 0u:
        if (t < pc.cell_capacity * kFieldBins) {
            for (uint w = 0u; w < 8u; ++w) bin_store_uniform(t >> 5, (t & 31u) * 8u + w, 0.0);
            if ((t & 31u) == 0u) cells[t >> 5] = Cell(0u, 0u, -1, 0xFFFFFFFFu, 0u, 0xFFFFFFFFu);
        }
        break;
    case 1u:
        if (t < n) {
            const uint o = owner_of(t);
            records[3u * t] = field_morton10(sample_position(t), bounds[o].lo.xyz, bounds[o].hi.xyz);
            records[3u * t + 1u] = t;
        }
        break;
    case 2u:
        radix_pass(t);
        break;
    case 3u:
        if (t < n) {
            const uint o = owner_of(t);
            scan_a[t] = cells_opened(t, offsets[o].x, offsets[o + 1u].x);
        }
        count_group(1u, n);
        break;
    case 4u:
        hillis_steele_step(t, n, pc.pass_arg0, pc.pass_arg1);
        count_group(2u, n);
        break;
    case 5u:
        if (t == 0u) owner_ranges();
        break;
    case 6u:
        if (t < n) cell_rows(t);
        count_group(3u, n);
        break;
    case 7u:
        if (t < pc.cell_capacity * kFieldBins) cell_bin(t >> 5, t & 31u);
        break;
    }
}
