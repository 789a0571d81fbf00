// Device arrays and kernel launches of the NVIDIA joint solve.
#include "nvidia/joint_device.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "nvidia/kernel_hosting.hpp"

namespace vexa::optix {

namespace {

// Requests at least 4 bytes, so an empty array still gets an allocation of its own and the
// kernels' view holds a real address for it. A failure throws with the caller's label.
void* joint_allocate(size_t bytes, const std::string& label) {
    void* p = nullptr;
    check_labelled(api().cudaMalloc(&p, std::max<size_t>(bytes, 4)), label);
    return p;
}

// The status record carries its maxima as 32-bit patterns. The bytes are copied, not converted
// numerically: 0x3F800000 becomes 1.0f, where a cast would give about 1.07e9.
float status_value(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

}  // namespace

// Uploads one host vector and keeps the pointer in owned_, which frees it later. The pointer is
// recorded before the copy, so a failed copy still leaves it where the constructor's handler finds
// it. An empty vector gets its minimum allocation and no copy.
template <class T>
T* JointDeviceSolve::put(const std::vector<T>& v, const char* name) {
    const std::string label = std::string("joint ") + name;
    void* p = joint_allocate(v.size() * sizeof(T), label);
    owned_.push_back(p);
    if (!v.empty()) check_labelled(api().cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), label);
    return static_cast<T*>(p);
}

JointDeviceSolve::JointDeviceSolve(const JointThermoPhysiologyRequest& r, const JointThermoPhysiologyResult& seeds,
                                   const float* primitive_areas, uint32_t n_primitives, uint32_t n_instances) {
    // A constructor that throws never has its destructor run, so the handler below must free what
    // put has recorded so far.
    try {
        JointDeviceView& v = view_;
        v.elements = put(r.elements, "elements");
        v.domain_ids = put(r.domain_ids, "domains");
        v.transport_medium_ids = put(r.transport_medium_ids, "media");
        v.transport_instance_ids = put(r.transport_instance_ids, "instances");
        std::vector<uint32_t> terrain(r.terrain_primitive_indices.begin(), r.terrain_primitive_indices.end());
        v.terrain_primitive_indices = put(terrain, "terrain");
        // The raw pointer must cover n_primitives floats; they pass through a temporary vector
        // because put takes vectors only.
        v.primitive_areas = put(std::vector<float>(primitive_areas, primitive_areas + n_primitives), "primitive areas");
        v.emissivity = put(r.emissivity, "emissivity");
        v.sidedness = put(r.sidedness, "sidedness");
        v.sensible_derivative = put(r.sensible_derivative, "sensible_derivative");
        v.latent_coefficient = put(r.latent_coefficient, "latent_coefficient");
        v.ground_heat = put(r.ground_heat, "ground_heat");
        v.absorbed_shortwave = put(r.absorbed_shortwave, "absorbed_shortwave");
        v.absorbed_shortwave_sunlit = put(r.absorbed_shortwave_sunlit, "absorbed_shortwave_sunlit");
        v.absorbed_shortwave_shaded = put(r.absorbed_shortwave_shaded, "absorbed_shortwave_shaded");
        v.apar = put(r.apar, "apar");
        v.apar_sunlit = put(r.apar_sunlit, "apar_sunlit");
        v.apar_shaded = put(r.apar_shaded, "apar_shaded");
        v.leaf_width = put(r.leaf_width, "leaf_width");
        v.stomata_sides = put(r.stomata_sides, "stomata_sides");
        v.vcmax25 = put(r.vcmax25, "vcmax25");
        v.jmax25 = put(r.jmax25, "jmax25");
        v.rd25 = put(r.rd25, "rd25");
        v.ball_berry_slope = put(r.ball_berry_slope, "ball_berry_slope");
        v.ball_berry_intercept = put(r.ball_berry_intercept, "ball_berry_intercept");
        v.quantum_yield = put(r.quantum_yield, "quantum_yield");
        const size_t n = r.elements.size();
        // Seeds and zeros of the 20 slots, in slot order.
        std::vector<float> values(kJointSlots * n, 0.0f);
        const std::array<const float*, kJointSlots> slot = joint_result_slots(seeds);
        // Slots lie one after another, each n floats long, so slot k of element j is at k * n + j.
        // With n = 3, slot 2 of element 1 is at index 7. download relies on the same layout.
        for (uint32_t k = 0; k < kJointSlots; ++k) std::copy(slot[k], slot[k] + n, values.begin() + k * n);
        v.values = put(values, "values");
        v.instance_lw_radiance = put(std::vector<float>(n_instances, 0.0f), "instance radiance");
        // Both primitive arrays hold zeros until set_primitive_longwave fills them.
        eb_top_ = put(std::vector<float>(n_primitives, 0.0f), "primitive longwave top");
        eb_bottom_ = put(std::vector<float>(n_primitives, 0.0f), "primitive longwave bottom");
        status_ = put(std::vector<JointStatusDevice>(1, JointStatusDevice{}), "status");
        v.n_elements = static_cast<uint32_t>(n);
        v.n_terrain = static_cast<uint32_t>(terrain.size());
        v.n_primitives = n_primitives;
        v.n_instances = n_instances;
        v.air_temperature = r.air_temperature;
        v.co2 = r.co2;
        v.relative_humidity = r.relative_humidity;
        v.vapor_pressure = r.vapor_pressure;
        v.pressure = r.pressure;
        v.wind_speed = r.wind_speed;
        v.damping = r.damping;
    } catch (...) {
        for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) api().cudaFree(*it);
        throw;
    }
}

JointDeviceSolve::~JointDeviceSolve() {
    // A null entry marks the values block that release_values has handed to the caller, which must
    // not be freed here.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it)
        if (*it) api().cudaFree(*it);
}

void JointDeviceSolve::publish(float* primitive_temperatures, float* instance_sunlit, float* instance_shaded,
                               float* instance_fraction, float* instance_emissivity) {
    // Clears the radiance left by the previous iteration before the launch. With no instances the
    // size is still 1 * 4 bytes, which fits the 4-byte minimum that joint_allocate reserves.
    check_labelled(api().cudaMemset(view_.instance_lw_radiance, 0, std::max<size_t>(view_.n_instances, 1) * 4),
                   "joint instance source clear");
    const JointPublishParams p{view_, primitive_temperatures, instance_sunlit, instance_shaded, instance_fraction,
                               instance_emissivity};
    begin_kernel_group();
    launch_kernel(publish_sources_handle(), p, static_cast<int32_t>(view_.n_elements));
    check_launch_and_execution("joint source publish launch", "joint source publish execution");
}

JointStepSummary JointDeviceSolve::solve(const float* eb_top, const float* eb_bottom, const float* turbid_top,
                                         const float* turbid_bottom, const turbid::TurbidLeafAreaSample* samples,
                                         const uint64_t* owner_offsets, bool update, bool longwave_only) {
    // The record is reused by each step, so the maxima of the previous one must go before the
    // launch.
    check_labelled(api().cudaMemset(status_, 0, sizeof(JointStatusDevice)), "joint status clear");
    const uint32_t one = 1;
    // Convergence starts at 1 after the clear, since a zero there reads as not converged in the
    // summary below. The member's address is only computed on the host; the write itself goes
    // through cudaMemcpy because status_ is device memory.
    check_labelled(api().cudaMemcpy(&status_->converged, &one, sizeof(one), cudaMemcpyHostToDevice),
                   "joint status convergence seed");
    const JointSolveParams p{view_,   eb_top, eb_bottom,         turbid_top, turbid_bottom, samples, owner_offsets,
                             status_, update ? 1u : 0u, longwave_only ? 1u : 0u};
    begin_kernel_group();
    launch_kernel(solve_elements_handle(), p, static_cast<int32_t>(view_.n_elements));
    check_launch_and_execution("joint solve launch", "joint solve execution");
    // Read back only after the launch and execution check has passed, so a failed kernel throws
    // instead of yielding a summary.
    JointStatusDevice st{};
    check_labelled(api().cudaMemcpy(&st, status_, sizeof(st), cudaMemcpyDeviceToHost), "joint status download");
    JointStepSummary S;
    S.max_temperature_change = status_value(st.temperature_change);
    S.max_energy_residual = status_value(st.energy_residual);
    S.max_physiology_change = status_value(st.physiology_change);
    S.all_converged = st.converged != 0;
    return S;
}

// Overwrites the existing arrays in place, so pointers from primitive_top and primitive_bottom
// stay valid across iterations. Both sizes are checked before either copy, and a mismatch leaves
// the old contents whole.
void JointDeviceSolve::set_primitive_longwave(const std::vector<float>& top, const std::vector<float>& bottom) {
    const size_t P = view_.n_primitives;
    if (top.size() != P || bottom.size() != P)
        throw std::runtime_error("OptiX joint_thermo_physiology primitive longwave does not match the scene");
    if (P == 0) return;
    check_labelled(api().cudaMemcpy(eb_top_, top.data(), P * sizeof(float), cudaMemcpyHostToDevice),
                   "joint primitive longwave top");
    check_labelled(api().cudaMemcpy(eb_bottom_, bottom.data(), P * sizeof(float), cudaMemcpyHostToDevice),
                   "joint primitive longwave bottom");
}

void JointDeviceSolve::download(JointThermoPhysiologyResult& out) const {
    const size_t n = view_.n_elements;
    std::vector<float> values(kJointSlots * n);
    check_labelled(api().cudaMemcpy(values.data(), view_.values, values.size() * sizeof(float), cudaMemcpyDeviceToHost),
                   "joint final values download");
    // The copies go through raw pointers, so each vector of the result must already hold n
    // elements.
    const std::array<float*, kJointSlots> slot = joint_result_slots(out);
    for (uint32_t k = 0; k < kJointSlots; ++k) std::copy(values.begin() + k * n, values.begin() + (k + 1) * n, slot[k]);
}

// Gives up ownership by nulling the matching entry in owned_, which the destructor then skips. The
// view keeps the address, so publish, solve and download must not run once the caller has freed
// the block.
float* JointDeviceSolve::release_values() {
    for (void*& p : owned_)
        if (p == view_.values) p = nullptr;
    return view_.values;
}

}  // namespace vexa::optix
