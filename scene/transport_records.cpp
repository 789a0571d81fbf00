#include "scene/transport_records.hpp"

#include <atomic>

namespace vexa {

namespace {
std::atomic<InterruptPoll> installed_poll{nullptr};
}  // namespace

void set_interrupt_poll(InterruptPoll poll) { installed_poll.store(poll); }

void poll_interrupt() {
    if (InterruptPoll p = installed_poll.load()) p();
}

const char* native_backend_name(uint8_t code) {
    switch (code) {
        case 0: return "optix";
        case 1: return "vulkan";
        case 2: return "embree";
        default: return nullptr;
    }
}

const char* native_workflow_name(uint8_t code) {
    static const char* const names[] = {"optical_backward",
                                        "optical_forward",
                                        "optical_flux",
                                        "optical_brf",
                                        "radiation_field_process",
                                        "physiology_solver",
                                        "photosynthesis_process_static",
                                        "photosynthesis_process_dynamic",
                                        "photosynthesis_process",
                                        "energy_balance_process",
                                        nullptr,
                                        "sif_process_finalization",
                                        "sif_source_assembly",
                                        "lidar_point_cloud",
                                        "lidar_waveform"};
    return code < 15 ? names[code] : nullptr;
}

}  // namespace vexa
