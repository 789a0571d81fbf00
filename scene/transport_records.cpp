/*
 * Keeps the process-wide interrupt poll in an atomic pointer, maps lane codes to names and reads
 * the depth override from the environment.
 */
#include "scene/transport_records.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>

namespace vexa {

namespace {
std::atomic<InterruptPoll> installed_poll{nullptr};
}  // namespace

void set_interrupt_poll(InterruptPoll poll) { installed_poll.store(poll); }

void poll_interrupt() {
    // One load serves both the test and the call, so a poll removed by another thread in between
    // cannot lead to a call through null.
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
    // Indexed by the NativeWorkflow value, so the order must follow the enum; the null at 10 is
    // `unassigned`. A new code also needs the bound below raised.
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

int32_t read_max_depth_override() {
    const char* text = std::getenv("VEXA_MAX_DEPTH");
    if (!text) return 0;
    // Text without a leading number gives 0, hence no override. A value too large for long
    // saturates, so 3000000000 ends as 2147483647 whatever the width of long.
    const long v = std::strtol(text, nullptr, 10);
    if (v <= 0) return 0;
    return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

}  // namespace vexa
