// Joint thermo-physiology kernels, one thread per element: the elements' temperatures published into the scene
// tables the longwave transports read, and the element step (absorbed longwave from the transports' results, then
// the shared element step of both leaves) with the solve's status reduced by atomics.
#include <cstring>

#include "nvidia/kernels/joint_records.hpp"
#include "nvidia/kernels/kernel_api.hpp"

namespace vexa::optix {

namespace {

constexpr float kJointInvPi = 0.31830987f;
constexpr float kJointSigma = 5.6703744e-8f;

// Bit pattern of a non-negative change in float order; a NaN orders above every number, so it never converges.
VEXA_DEVICE uint32_t joint_order_bits(float x) {
    if (x != x) return 0x7fc00000u;
    uint32_t b = 0;
    const float c = x > 0.0f ? x : 0.0f;
    memcpy(&b, &c, sizeof(b));
    return b;
}

VEXA_DEVICE double joint_mixed_fourth_power(float f, float s, float h) {
    const double S = s, H = h;
    return (1.0 - f) * H * H * H * H + f * S * S * S * S;
}

VEXA_DEVICE void publish_sources_item(const JointPublishParams& p, uint32_t i) {
    const JointDeviceView& v = p.view;
    const uint64_t n = v.n_elements;
    const float f = v.values[kJointSlotSunlitFraction * n + i];
    const float ts = v.values[kJointSlotTemperatureSunlit * n + i];
    const float th = v.values[kJointSlotTemperatureShaded * n + i];
    const double m = joint_mixed_fourth_power(f, ts, th);
    const JointElement& e = v.elements[i];
    if (e.representation == kJointMesh) {
        // As the host publishes: a later element of the same primitive and the terrain win.
        const uint32_t q = static_cast<uint32_t>(e.local_index);
        if (q >= v.n_primitives) return;
        for (uint32_t j = i + 1; j < v.n_elements; ++j)
            if (v.elements[j].representation == kJointMesh && v.elements[j].local_index == e.local_index) return;
        bool terrain = false;
        for (uint32_t j = 0; j < v.n_elements; ++j) terrain = terrain || v.elements[j].representation == kJointTerrain;
        for (uint32_t t = 0; terrain && t < v.n_terrain; ++t)
            if (v.terrain_primitive_indices[t] == q) return;
        p.primitive_temperatures[q] = static_cast<float>(pow(m, 0.25));
    } else if (e.representation == kJointTerrain) {
        for (uint32_t j = 0; j < i; ++j)
            if (v.elements[j].representation == kJointTerrain) return;  // the first terrain element alone
        // The terrain takes its blended temperature, as every lane publishes it.
        const float te = v.values[kJointSlotTemperature * n + i];
        for (uint32_t t = 0; t < v.n_terrain; ++t)
            if (v.terrain_primitive_indices[t] < v.n_primitives) p.primitive_temperatures[v.terrain_primitive_indices[t]] = te;
    } else {
        const int32_t k = v.transport_instance_ids[i];
        if (k < 0 || static_cast<uint32_t>(k) >= v.n_instances) return;
        for (uint32_t j = i + 1; j < v.n_elements; ++j)
            if (v.elements[j].representation == kJointTurbid && v.transport_instance_ids[j] == k) return;
        p.instance_temperature_sunlit[k] = ts;
        p.instance_temperature_shaded[k] = th;
        p.instance_sunlit_fraction[k] = f;
        p.instance_emissivity[k] = v.emissivity[i];
        v.instance_lw_radiance[k] = static_cast<float>(m * v.emissivity[i] * kJointSigma * kJointInvPi);
    }
}

// Absorbed longwave of element i from the transports' per-primitive and per-sample results.
VEXA_DEVICE float joint_absorbed_longwave(const JointSolveParams& p, uint32_t i) {
    const JointDeviceView& v = p.view;
    const JointElement& e = v.elements[i];
    const float eps = v.emissivity[i];
    if (e.representation == kJointMesh) {
        const uint32_t q = static_cast<uint32_t>(e.local_index);
        return q < v.n_primitives ? (p.eb_top[q] + p.eb_bottom[q]) * eps : 0.0f;
    }
    double num = 0.0, den = 0.0;
    if (e.representation == kJointTurbid) {
        const uint32_t o = static_cast<uint32_t>(e.local_index);
        for (uint64_t s = p.owner_offsets[o]; s < p.owner_offsets[o + 1]; ++s) {
            const double w = p.samples[s].weight;
            num += w * eps * (p.turbid_top[s] + p.turbid_bottom[s]);
            den += w;
        }
    } else if (e.representation == kJointTerrain) {
        for (uint32_t t = 0; t < v.n_terrain; ++t) {
            const uint32_t q = v.terrain_primitive_indices[t];
            if (q >= v.n_primitives) continue;
            num += static_cast<double>(v.primitive_areas[q]) * eps * (p.eb_top[q] + p.eb_bottom[q]);
            den += v.primitive_areas[q];
        }
    }
    return den > 0.0 ? static_cast<float>(num / den) : 0.0f;
}

VEXA_DEVICE void solve_elements_item(const JointSolveParams& p, uint32_t i) {
    const JointDeviceView& v = p.view;
    const uint64_t n = v.n_elements;
    v.values[kJointSlotAbsorbedLongwave * n + i] = joint_absorbed_longwave(p, i);
    const JointElement& e = v.elements[i];
    if (!e.dynamic || p.longwave_only) return;
    float* slot[kJointSlots];
    for (uint32_t k = 0; k < kJointSlots; ++k) slot[k] = v.values + k * n;
    const JointElementChange c = joint_element_step(joint_view_inputs(v), i, e.mode, slot, p.update != 0);
    atomic_max_word(&p.status->temperature_change, joint_order_bits(c.temperature_change));
    atomic_max_word(&p.status->energy_residual, joint_order_bits(c.energy_residual));
    atomic_max_word(&p.status->physiology_change, joint_order_bits(c.physiology_change));
    if (!c.converged) atomic_clear_word(&p.status->converged);
}

}  // namespace

VEXA_KERNEL(solve_elements, JointSolveParams, solve_elements_item)
VEXA_KERNEL(publish_sources, JointPublishParams, publish_sources_item)

}  // namespace vexa::optix
