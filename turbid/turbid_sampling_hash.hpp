#pragma once
// Integer hashing of the Turbid samplers: the lowbias32 hash, the owner tag (upper half of an owner's sample
// ids, seed-independent) and the stream key (seed of an owner's candidate stream). Host and device code.
#include <cstdint>

#include "physics/hd.hpp"

namespace vexa::turbid {

VEXA_HD inline uint32_t lowbias32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

VEXA_HD inline uint32_t lo32(uint64_t z) { return static_cast<uint32_t>(z); }
VEXA_HD inline uint32_t hi32(uint64_t z) { return static_cast<uint32_t>(z >> 32); }

VEXA_HD inline uint32_t owner_tag(uint64_t instance_id, uint64_t component_id) {
    return lowbias32(lowbias32((hi32(instance_id) + 0x632be59bu) ^ lo32(instance_id)) ^
                     lowbias32((hi32(component_id) + 0x85157af5u) ^ lo32(component_id)));
}

// The mixing constants are the first six 32-bit words of the fractional part of pi.
VEXA_HD inline uint32_t stream_key(uint64_t seed, uint64_t instance_id, uint64_t component_id) {
    uint32_t h = lo32(seed) ^ 0x243f6a88u;
    h = lowbias32(h) ^ hi32(seed) ^ 0x85a308d3u;
    h = lowbias32(h) ^ lo32(instance_id) ^ 0x13198a2eu;
    h = lowbias32(h) ^ hi32(instance_id) ^ 0x03707344u;
    h = lowbias32(h) ^ lo32(component_id) ^ 0xa4093822u;
    h = lowbias32(h) ^ hi32(component_id) ^ 0x299f31d0u;
    return lowbias32(h);
}

}  // namespace vexa::turbid
