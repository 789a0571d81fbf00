#pragma once
// The device side of the NVIDIA joint solve: the request's arrays and the element values of one solve in device
// memory, the two kernels' launches and the status they reduce. The element values stay on the device from the
// seeds to the final download.
#include <cstdint>
#include <vector>

#include "nvidia/kernels/joint_records.hpp"
#include "physics/joint_iteration.hpp"

namespace vexa::optix {

class JointDeviceSolve {
public:
    // Uploads the request's arrays and the scene's primitive areas (n_primitives of them) and seeds the element
    // values from `seeds` (the result arrays before the first step).
    JointDeviceSolve(const JointThermoPhysiologyRequest& r, const JointThermoPhysiologyResult& seeds,
                     const float* primitive_areas, uint32_t n_primitives, uint32_t n_instances);
    ~JointDeviceSolve();
    JointDeviceSolve(const JointDeviceSolve&) = delete;
    JointDeviceSolve& operator=(const JointDeviceSolve&) = delete;

    const JointDeviceView& view() const { return view_; }

    // The elements' temperatures into the scene tables the transports read (device pointers).
    void publish(float* primitive_temperatures, float* instance_sunlit, float* instance_shaded,
                 float* instance_fraction, float* instance_emissivity);

    // The element step over the transports' results; the status it reduced. Without `update` the temperatures stay
    // (the final evaluation); `longwave_only` updates the absorbed longwave alone (summary all zero).
    JointStepSummary solve(const float* eb_top, const float* eb_bottom, const float* turbid_top,
                           const float* turbid_bottom, const turbid::TurbidLeafAreaSample* samples,
                           const uint64_t* owner_offsets, bool update, bool longwave_only = false);

    // The transports' per-primitive longwave (n_primitives each), read by the next solve.
    void set_primitive_longwave(const std::vector<float>& top, const std::vector<float>& bottom);
    const float* primitive_top() const { return eb_top_; }
    const float* primitive_bottom() const { return eb_bottom_; }

    // The element values into the result's per-element vectors.
    void download(JointThermoPhysiologyResult& out) const;

    // Hands the element values over (20 x n floats); the caller frees them.
    float* release_values();

private:
    template <class T>
    T* put(const std::vector<T>& v, const char* label);

    JointDeviceView view_{};
    JointStatusDevice* status_ = nullptr;
    float* eb_top_ = nullptr;
    float* eb_bottom_ = nullptr;
    std::vector<void*> owned_;
};

}  // namespace vexa::optix
