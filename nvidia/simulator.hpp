#pragma once
// The transport object of the NVIDIA back end: OptiX program modules read from a PTX directory, program groups
// and pipelines built on first use, shader binding tables, the launch parameter block and per-run buffers.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/launch_records.hpp"
#include "nvidia/launch_slices.hpp"
#include "nvidia/microwave_records.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "scene/lidar_model.hpp"
#include "scene/transport_records.hpp"

namespace vexa::optix {

// Rows per launch of the backward image: as many as keep a launch at 4,194,304 rays, at least one whole row.
inline int32_t backward_tile_rows(int32_t width, int32_t height) {
    if (width < 1) return height;
    const int32_t rows = 4194304 / width;
    return rows < 1 ? 1 : (rows < height ? rows : height);
}

// A forward photon run: absorbed power on a layered grid, optionally per leaf, by a terrain instance, split by
// source, incident per band, and reflectance towards observation directions (x, y, z triples).
struct ForwardRadiationRequest {
    int32_t nx = 1, ny = 1;
    std::vector<float> layer_heights;
    int64_t num_photons = 0;
    bool per_leaf = false;
    std::vector<float> brf_directions;
    int32_t num_brf_dirs = 0;
    float prob_sun = 1.0f;
    bool decompose = false;
    bool track_incident = false;
    int32_t max_depth = 16;
    int32_t terrain_instance_id = -1;
    ProgressCallback progress;
};

// A flux photon run: downward and upward flux maps, optionally the downward map split by source.
struct FluxRequest {
    int32_t nx = 1, ny = 1;
    int64_t num_photons = 0;
    float prob_sun = 1.0f;
    int32_t max_bounces = 0;
    int32_t max_depth = 16;
    int32_t rr_depth = 3;
    bool decompose = false;
    ProgressCallback progress;
};

// One energy-balance band for every primitive (launch depth n_samples).
struct EnergyBalanceRequest {
    int32_t band_type = 0;
    int32_t n_samples = 64;
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sw_albedos = nullptr;  // per primitive, for the one bounce; may be null
    int32_t sw_albedo_count = 0;
};

// The results of an energy-balance run left on the device (the Simulator's buffers).
struct EnergyBalanceDeviceResult {
    CUdeviceptr top = 0;
    CUdeviceptr bottom = 0;  // 0 unless two-sided
    int32_t count = 0;
};

// Every band at once, band-major arrays (value (b, p) at b x n + p); absent arrays are null with count 0.
struct EnergyBalanceMultibandRequest {
    int32_t n_bands = 0;
    int32_t n_samples = 64;
    int32_t max_depth = 8;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sun_irradiance = nullptr;        // n_bands values
    const float* sky_diffuse_radiance = nullptr;  // n_bands values
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32
    int32_t sky_directional_count = 0;
    const float* sw_albedos = nullptr;
    int32_t sw_albedo_count = 0;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    int32_t split_count = 0;
};

// A Turbid-leaf reverse-transport run, host form: borrowed arrays, the optional ones null (n = n_samples, A =
// n_active, B = n_bands, M = the scene's optical Turbid media).
struct TurbidLeafRrtRequest {
    const float* positions = nullptr;              // n x 3
    const float* normals = nullptr;                // n x 3
    const int32_t* medium_ids = nullptr;           // n
    const int32_t* instance_ids = nullptr;         // n; null: every sample's instance reads -1
    const int32_t* active_medium_offsets = nullptr;  // n + 1
    const int32_t* active_medium_ids = nullptr;      // A
    const int32_t* active_instance_ids = nullptr;    // A
    int32_t n_active = 0;
    int32_t n_samples = 0;
    int32_t n_bands = 0;
    int32_t rays_per_sample = 64;
    int32_t max_depth = 8;
    uint64_t seed = 0;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 1.0f;
    const float* sun_irradiance = nullptr;         // B, null: zero
    const float* sky_diffuse_radiance = nullptr;   // B, null: zero
    const float* sky_directional_table = nullptr;  // B x 16 x 32
    int32_t sky_directional_count = 0;
    const float* medium_reflectance = nullptr;     // B x M each, all three required
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // one per scene instance
    const float* instance_emissivity = nullptr;
    // Resident form (resident_samples set): the samples of a resident Turbid domain and its per-owner media,
    // expanded per sample on the device; n_active is then the expanded count. Device instance arrays, when set,
    // are read in place of the host ones.
    CUdeviceptr resident_samples = 0;  // TurbidLeafAreaSample rows
    CUdeviceptr owner_offsets = 0;     // G + 1 u64
    const int32_t* owner_medium_ids = nullptr;         // G
    const int32_t* owner_instance_ids = nullptr;       // G
    const int32_t* owner_active_offsets = nullptr;     // G + 1
    const int32_t* owner_active_medium_ids = nullptr;  // owner_active_count
    const int32_t* owner_active_instance_ids = nullptr;
    int32_t owner_count = 0;
    int32_t owner_active_count = 0;
    CUdeviceptr instance_lw_radiance_device = 0;
    CUdeviceptr instance_emissivity_device = 0;
};

// The five result arrays of a Turbid-leaf run, left in the Simulator's buffers (band-major, b x n + s).
struct TurbidLeafRrtDeviceResult {
    CUdeviceptr top = 0, bottom = 0, direct_top = 0, direct_bottom = 0, sunlit_probability = 0;
    int32_t n = 0, n_bands = 0;
};

// A LiDAR survey: x, y, z of each pulse's origin and direction, and the run's settings.
struct LidarRequest {
    std::vector<float> pulse_origins;
    std::vector<float> pulse_directions;
    int32_t num_pulses = 0;
    LidarSettings settings;
};

// Marks a simulator busy for one run: a second run started from inside the first (from its progress callback or a
// signal handler polled between launches) would replace the buffers the first one launches on.
struct SimulatorRunScope {
    bool& flag;
    explicit SimulatorRunScope(bool& f) : flag(f) {
        if (flag) throw std::runtime_error(SceneRunGuard::kRunInProgressText);
        flag = true;
    }
    ~SimulatorRunScope() { flag = false; }
    SimulatorRunScope(const SimulatorRunScope&) = delete;
    SimulatorRunScope& operator=(const SimulatorRunScope&) = delete;
};

class Simulator {
public:
    Simulator(OptiXContext* context, std::string ptx_dir);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void init();
    void simulate(OpticalBackwardResult& result, const SceneManager& scene, int32_t spp, int32_t max_depth,
                  const ProgressCallback& progress, const OpticalOutputs& outputs);
    void simulate_forward(OpticalForwardResult& result, const SceneManager& scene, const ForwardRadiationRequest& request);
    void simulate_flux(OpticalFluxResult& result, const SceneManager& scene, const FluxRequest& request);
    EnergyBalanceDeviceResult run_energy_balance_device(const SceneManager& scene, const EnergyBalanceRequest& request);
    void run_energy_balance(const SceneManager& scene, const EnergyBalanceRequest& request, std::vector<float>& top,
                            std::vector<float>& bottom);
    void run_energy_balance_multiband(const SceneManager& scene, const EnergyBalanceMultibandRequest& request,
                                      std::vector<float>& top, std::vector<float>& bottom,
                                      std::vector<float>& sunlit_fraction);
    void build_eb_sbt(const SceneManager& scene);
    TurbidLeafRrtDeviceResult run_turbid_leaf_rrt_device(const SceneManager& scene,
                                                         const TurbidLeafRrtRequest& request);
    void run_turbid_leaf_rrt(const SceneManager& scene, const TurbidLeafRrtRequest& request, std::vector<float>& top,
                             std::vector<float>& bottom, std::vector<float>& direct_top,
                             std::vector<float>& direct_bottom, std::vector<float>& sunlit_probability);
    void create_tvl_pipeline();
    // The media enclosing n points (xyz rows), each found along its direction row by the crossing rule: per point
    // its count and up to kMaxActiveMedia (medium, instance) pairs from point x kMaxActiveMedia.
    void find_enclosing_turbid_media(const SceneManager& scene, const float* positions, const float* directions,
                                     int32_t n, std::vector<int32_t>& counts, std::vector<int32_t>& media,
                                     std::vector<int32_t>& instances);
    std::vector<float> simulate_microwave(const SceneManager& scene, const MicrowaveRequest& request);
    std::vector<float> simulate_active_microwave(const SceneManager& scene, const MicrowaveRequest& request);
    void build_mw_sbt(const SceneManager& scene);
    void build_mw_active_sbt(const SceneManager& scene);
    void simulate_lidar(LidarResult& result, const SceneManager& scene, const LidarRequest& request);

    void create_main_pipeline();
    void create_eb_pipeline();
    void create_eb_multiband_pipeline();
    void create_mw_pipeline();
    void create_mw_active_pipeline();
    // Grows `buffer` to at least `bytes` (by half again its capacity at least); old contents are not kept.
    void grow_device_buffer(CUdeviceptr& buffer, uint64_t& capacity, uint64_t bytes, const char* label);
    std::string read_ptx(const std::string& name) const;
    OptixModule create_module(const std::string& ptx, const char* name);
    void build_sbt(const SceneManager& scene);
    void ensure_ray_buffers(int32_t count, int32_t bands);
    void release_resources();

    OptiXContext* context;
    std::string ptx_dir;
    bool main_built = false;
    OptixModule module_raygen_backward = nullptr, module_raygen_forward = nullptr, module_closesthit = nullptr,
                module_miss = nullptr, module_raygen_flux = nullptr;
    OptixProgramGroup pg_raygen_backward = nullptr, pg_raygen_backward_turbid = nullptr, pg_raygen_forward = nullptr,
                      pg_raygen_forward_turbid = nullptr, pg_raygen_flux = nullptr, pg_miss_radiance = nullptr,
                      pg_miss_shadow = nullptr, pg_hit_radiance = nullptr, pg_hit_shadow = nullptr;
    OptixPipeline pipeline = nullptr;
    OptixPipelineCompileOptions compile_options;
    OptixShaderBindingTable sbt, sbt_turbid;
    CUdeviceptr rg_record = 0, rg_turbid_record = 0, miss_records = 0, hit_records = 0;
    OptixShaderBindingTable sbt_forward, sbt_flux;
    CUdeviceptr rg_forward_record = 0, rg_flux_record = 0;
    CUdeviceptr flux_down = 0, flux_up = 0, flux_direct = 0, flux_diffuse = 0;
    OptixModule module_raygen_eb_rrt = nullptr;
    OptixProgramGroup pg_raygen_eb = nullptr, pg_hit_eb = nullptr, pg_miss_eb = nullptr;
    OptixPipeline pipeline_eb = nullptr;
    bool eb_built = false;
    OptixShaderBindingTable sbt_eb;
    CUdeviceptr rg_eb_record = 0, miss_eb_record = 0, hit_eb_records = 0;
    CUdeviceptr eb_top = 0, eb_bot = 0, eb_sw_albedos = 0;
    int32_t eb_primitive_count = 0, eb_sw_albedo_count = 0;
    OptixProgramGroup pg_raygen_eb_mb = nullptr;
    OptixPipeline pipeline_eb_mb = nullptr;
    bool eb_mb_built = false;
    OptixShaderBindingTable sbt_eb_mb;
    CUdeviceptr rg_eb_mb_record = 0;
    CUdeviceptr eb_mb_top = 0, eb_mb_bot = 0, eb_mb_sunlit_fraction = 0, eb_mb_sun_irr = 0, eb_mb_sky_diff = 0,
                directional_sky = 0, eb_mb_sw_albedos = 0, eb_mb_sw_reflectance = 0, eb_mb_sw_back_reflectance = 0,
                eb_mb_sw_transmittance = 0;
    int32_t eb_mb_value_count = 0, eb_mb_sunlit_count = 0, eb_mb_band_count = 0, directional_sky_count = 0,
            eb_mb_sw_albedo_count = 0, eb_mb_split_count = 0;
    OptixProgramGroup pg_raygen_tvl = nullptr;
    OptixPipeline pipeline_tvl = nullptr;
    bool tvl_built = false;
    OptixShaderBindingTable sbt_tvl;
    CUdeviceptr rg_tvl_record = 0;
    // Turbid-leaf buffers, grown only (capacities in bytes).
    CUdeviceptr tvl_positions = 0, tvl_normals = 0, tvl_medium_ids = 0, tvl_instance_ids = 0, tvl_active_offsets = 0,
                tvl_sunlit_probability = 0, tvl_active_medium_ids = 0, tvl_active_instance_ids = 0, tvl_sun = 0,
                tvl_sky = 0, tvl_top = 0, tvl_bot = 0, tvl_direct_top = 0, tvl_direct_bot = 0,
                tvl_medium_reflectance = 0, tvl_medium_back_reflectance = 0, tvl_medium_transmittance = 0,
                tvl_instance_lw_radiance = 0, tvl_instance_emissivity = 0;
    uint64_t tvl_positions_cap = 0, tvl_normals_cap = 0, tvl_medium_ids_cap = 0, tvl_instance_ids_cap = 0,
             tvl_active_offsets_cap = 0, tvl_sunlit_probability_cap = 0, tvl_active_medium_ids_cap = 0,
             tvl_active_instance_ids_cap = 0, tvl_sun_cap = 0, tvl_sky_cap = 0, tvl_top_cap = 0, tvl_bot_cap = 0,
             tvl_direct_top_cap = 0, tvl_direct_bot_cap = 0, tvl_medium_reflectance_cap = 0,
             tvl_medium_back_reflectance_cap = 0, tvl_medium_transmittance_cap = 0;
    OptixModule module_raygen_lidar = nullptr;
    OptixProgramGroup pg_raygen_lidar = nullptr;
    bool lidar_built = false;  // the main pipeline holds the LiDAR group
    OptixShaderBindingTable sbt_lidar;
    CUdeviceptr rg_lidar_record = 0;
    // LiDAR buffers, grown only (capacities in bytes).
    CUdeviceptr lidar_origins = 0, lidar_directions = 0, lidar_beam_xy = 0, lidar_beam_weights = 0,
                lidar_raw_waveform = 0, lidar_convolved_waveform = 0, lidar_kernel = 0, lidar_active_ranges = 0,
                lidar_return_slots = 0, lidar_peak_counts = 0, lidar_direct_points = 0, lidar_direct_count = 0;
    uint64_t lidar_origins_cap = 0, lidar_directions_cap = 0, lidar_beam_xy_cap = 0, lidar_beam_weights_cap = 0,
             lidar_raw_waveform_cap = 0, lidar_convolved_waveform_cap = 0, lidar_kernel_cap = 0,
             lidar_active_ranges_cap = 0, lidar_return_slots_cap = 0, lidar_peak_counts_cap = 0,
             lidar_direct_points_cap = 0, lidar_direct_count_cap = 0;
    OptixModule module_raygen_passive = nullptr, module_closesthit_mw = nullptr, module_miss_mw = nullptr;
    OptixProgramGroup pg_raygen_mw = nullptr, pg_hit_mw = nullptr, pg_miss_mw = nullptr;
    OptixPipeline pipeline_mw = nullptr;
    OptixShaderBindingTable sbt_mw{};
    CUdeviceptr rg_mw_record = 0, miss_mw_record = 0, hit_mw_records = 0;
    CUdeviceptr mw_film = 0, mw_hits = 0, mw_rngs = 0, mw_sums = 0, mw_params = 0, mw_mats = 0, mw_map = 0;
    std::vector<CUdeviceptr> mw_mueller_luts, mw_cdf_cts, mw_cdf_dphi, mw_specular_luts;
    int32_t mw_pixel_count = 0, mw_channel_count = 0, mw_material_count = 0;
    bool mw_built = false;
    OptixModule module_raygen_active = nullptr;
    OptixProgramGroup pg_raygen_mw_active = nullptr;
    OptixPipeline pipeline_mw_active = nullptr;
    OptixShaderBindingTable sbt_mw_active{};
    CUdeviceptr rg_mw_active_record = 0;
    bool mw_active_built = false;
    CUdeviceptr fpar_grid = 0, fpar_direct = 0, fpar_diffuse = 0, layers = 0, leaf_buf = 0, leaf_offsets = 0,
                terrain_buf = 0;
    CUdeviceptr film = 0, hits = 0, rngs = 0, tp = 0, rad = 0, params = 0;
    int32_t ray_count = 0, ray_bands = 0;
    int64_t film_pixels = 0;
    int32_t film_bands = 0;
    bool running = false;  // a run is in progress (its progress callback may call back into Python)
    // Work of one launch of the energy-balance and Turbid-leaf grids, in path segments, and of the microwave
    // images, in sample rays (tests make it small).
    uint64_t launch_path_segments = kLaunchPathSegments;

private:
    std::vector<float> run_microwave(const SceneManager& scene, const MicrowaveRequest& request, bool active);
    void release_microwave();
    void create_lidar_pipeline();
    void release_lidar_resources();
    // One launch's bands: the request's n_bands from band `band_offset` of the run (the scene's own sky is read
    // there).
    void run_energy_balance_chunk(const SceneManager& scene, const EnergyBalanceMultibandRequest& request,
                                  int32_t band_offset, std::vector<float>& top, std::vector<float>& bottom,
                                  std::vector<float>& sunlit);
    // The grid `dims` as launches of at most launch_path_segments / `segments` indices each, the block `lp` copied
    // before each with `origin` (its launch origin words) set to the launch's first index; Ctrl-C between launches.
    void launch_bounded_grid(LaunchParams& lp, uint32_t* origin, OptixPipeline pipe,
                             const OptixShaderBindingTable& table, const uint32_t dims[3], int64_t segments,
                             const char* params_label, const char* launch_label, const char* sync_label);
    // A raygen record of `group` in `record`, and `table` = `source` with it.
    void derive_sbt(OptixProgramGroup group, CUdeviceptr& record, const OptixShaderBindingTable& source,
                    OptixShaderBindingTable& table, const char* alloc_label, const char* upload_label);
    // A zeroed block of the photon modes: launch width, scene view, per-ray buffers (sized for a batch) and the
    // common words.
    LaunchParams photon_block(const LaunchSceneView& view, int64_t num_photons, int32_t max_depth, int32_t rr_depth);
    // The photon batches of a forward or flux run; returns the batch count.
    int64_t launch_photon_batches(LaunchParams& lp, int64_t num_photons, const OptixShaderBindingTable& table,
                                  const ProgressCallback& progress, std::chrono::steady_clock::time_point start,
                                  const char* params_label, const char* launch_label, const char* sync_label);
    void destroy_handles(std::initializer_list<OptixPipeline*> pipelines, std::initializer_list<OptixProgramGroup*> groups,
                         std::initializer_list<OptixModule*> modules);
    OptixProgramGroup create_group(OptixProgramGroupKind kind, OptixModule module, const char* entry, const char* label,
                                   const char* any_hit = nullptr);
    OptixPipeline create_pipeline(const OptixProgramGroup* groups, unsigned count, unsigned max_trace_depth,
                                  unsigned graph_depth, const char* create_label, const char* stack_label);
};

}  // namespace vexa::optix
