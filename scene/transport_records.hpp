#pragma once
// Requests and results of the transports, shared by every back end.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

enum class NativeBackend : uint8_t { optix = 0, vulkan = 1, embree = 2 };

enum class NativeWorkflow : uint8_t {
    optical_backward = 0,
    optical_forward = 1,
    optical_flux = 2,
    optical_brf = 3,
    radiation_field_process = 4,
    physiology_solver = 5,
    photosynthesis_process_static = 6,
    photosynthesis_process_dynamic = 7,
    photosynthesis_process = 8,
    energy_balance_process = 9,
    unassigned = 10,
    sif_process_finalization = 11,
    sif_source_assembly = 12,
    lidar_point_cloud = 13,
    lidar_waveform = 14,
};

// Walks a run ended where they could not go on, by cause (the index a walk gives `add`).
struct StoppedWalks {
    uint64_t faces_at_point = 0;  // more faces at one point than a walk tells apart
    uint64_t media_at_once = 0;   // more media at once than a walk's set holds
    uint64_t total() const noexcept { return faces_at_point + media_at_once; }
    // Cause 0: faces at one point, otherwise media at once (kStopFacesAtPoint, kStopMediaAtOnce).
    void add(int32_t cause, uint64_t n = 1) noexcept { (cause == 0 ? faces_at_point : media_at_once) += n; }
    StoppedWalks& operator+=(const StoppedWalks& o) noexcept {
        faces_at_point += o.faces_at_point;
        media_at_once += o.media_at_once;
        return *this;
    }
};

inline StoppedWalks operator-(const StoppedWalks& a, const StoppedWalks& b) noexcept {
    return StoppedWalks{a.faces_at_point - b.faces_at_point, a.media_at_once - b.media_at_once};
}

struct LaneDescriptor {
    uint8_t backend = 0;
    uint8_t workflow = static_cast<uint8_t>(NativeWorkflow::unassigned);
    std::string executor;
    bool native = false;
    StoppedWalks stopped_walks;  // walks the run ended where they could not go on
};

inline LaneDescriptor make_lane(NativeBackend b, NativeWorkflow w, std::string executor,
                                StoppedWalks stopped_walks = {}) {
    return LaneDescriptor{static_cast<uint8_t>(b), static_cast<uint8_t>(w), std::move(executor), true, stopped_walks};
}

// Copies the codes and moves the executor text (the source's executor becomes empty).
inline void assign_lane_descriptor(LaneDescriptor& target, LaneDescriptor& source) {
    target.backend = source.backend;
    target.workflow = source.workflow;
    target.native = source.native;
    target.stopped_walks = source.stopped_walks;
    target.executor = std::move(source.executor);
    source.executor.clear();
}

// Null names of the lane codes: nullptr for codes without a name.
const char* native_backend_name(uint8_t code);
const char* native_workflow_name(uint8_t code);

struct OpticalOutputs {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    int32_t max_output_order = 0;
};

constexpr int kEventPlanes = 4;  // surface, medium, environment, emission

struct OpticalBackwardResult {
    std::vector<float> radiance;
    std::vector<float> standard_error;
    std::vector<float> event_aov;
    std::vector<float> scattering_order;
    int32_t n_orders = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t n_bands = 0;
    LaneDescriptor lane;
};

struct OpticalForwardResult {
    std::vector<float> grid, leaf, brf, albedo, terrain, escaped, incident, grid_direct, grid_diffuse;
    int32_t nx = 0, ny = 0, nz = 0, n_bands = 0;
    LaneDescriptor lane;
};

struct OpticalFluxResult {
    std::vector<float> downwelling, upwelling, downwelling_direct, downwelling_diffuse;
    int32_t nx = 0, ny = 0, n_bands = 0;
    LaneDescriptor lane;
    std::vector<float> grid, leaf, terrain, escaped, incident, grid_direct, grid_diffuse;
};

struct EnergyBalanceRadiationResult {
    std::vector<float> top, bot, sunlit_fraction;
};

struct TurbidLeafRrtResult {
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit_probability;
};

struct LidarResult {
    std::vector<float> waveform;  // [pulses][bins][wavelengths]
    std::vector<float> points;    // [returns][8]
    int32_t n_bins = 0;
    int32_t n_returns = 0;
};

// (done, total, elapsed milliseconds); empty when the caller gave none.
using ProgressCallback = std::function<void(int64_t, int64_t, double)>;

// The thread that waits on a run's workers calls poll_interrupt about every kInterruptPollMs; the installed
// poll throws to stop the run (the Python layer raises KeyboardInterrupt there when Ctrl-C is pending). The
// workers are then stopped and joined and the exception reaches the caller. Without a poll nothing happens.
using InterruptPoll = void (*)();
constexpr int kInterruptPollMs = 50;
void set_interrupt_poll(InterruptPoll poll);
void poll_interrupt();

// VEXA_MAX_DEPTH: its leading decimal integer when the variable is set and that value is > 0, else 0.
int32_t read_max_depth_override();

}  // namespace vexa
