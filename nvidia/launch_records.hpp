#pragma once
// Binary contracts between the NVIDIA host code and its device programs: the scene view, the launch
// parameter block, the hit-group data and the shader-binding-table records. Device code reads these bytes,
// so every size and offset is pinned.
#include <cstddef>
#include <cstdint>

#include "scene/scene_records.hpp"

namespace vexa::optix {

struct LaunchSceneView {
    uint64_t ias_handle;
    uint64_t materials;
    int32_t num_materials;
    uint8_t pad0[4];
    uint64_t spectral_params;
    uint64_t emitter;
    int32_t num_emitters;
    SensorConfig sensor;
    uint8_t pad1[4];
    int32_t num_bands;
    float tie_reach_size;  // the largest placed triangle's size (scene/tie_reach.hpp)
    uint8_t pad2[24];
    float bounds_min[3];
    float bounds_max[3];
    int32_t sky_uniform_offset;
    int32_t sky_hw_offset;
    float sun_direction[3];
    int32_t sky_directional_offset;
    int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    float ground_z;  // the user's z = 0 in the traced frame, where terrain following meets the ground
    uint64_t mesh_material_ids;
    int32_t num_meshes;
    uint8_t emission_mode;
    uint8_t thermal_mode;
    uint8_t pad4[2];
    uint64_t thermal_wavelengths;
    uint8_t terrain_following;
    uint8_t weighs_ties;  // 1: some triangles may coincide, so closest-hit traces weigh ties over the tie window
    uint8_t pad5[2];
    float measurement_plane_height;
    uint64_t stopped_walks;  // device address of the scene's counts of walks that could not go on, by cause (0: none)
    uint64_t instance_crowns;  // device address of the crown of each instance (0: none)
    int32_t num_instance_crowns;
    uint8_t pad_crowns[4];
    // Device addresses of the packed merged cells (scene/merged_media.hpp; 0: nothing merged).
    uint64_t merged_media_ints;
    uint64_t merged_media_floats;
    uint64_t reserved;
    int32_t n_primitives;
    uint8_t pad6[4];
    uint64_t primitive_temperatures;
    uint64_t instance_primitive_offsets;
    uint64_t primitive_emissivities;
    uint64_t instance_turbid_temperature_sunlit;
    uint64_t instance_turbid_temperature_shaded;
    uint64_t instance_turbid_sunlit_fraction;
    uint64_t instance_turbid_emissivity;
    uint64_t primitive_sif_spectra;
    uint64_t instance_sif_spectra;
    uint64_t sif_spatial_spectra;
    uint64_t sif_orientation_spectra;
    uint64_t sif_joint_spectra;
    uint64_t sif_direct_joint_spectra;
    uint64_t sif_bounds_min;
    uint64_t sif_bounds_max;
    uint64_t sif_grid_dims;
    int32_t spatial_cell_stride;
    int32_t orientation_theta_bins;
    int32_t orientation_phi_bins;
    int32_t n_sif_bands;
    uint8_t sif_only;
    uint8_t pad7[7];
    uint64_t instance_mesh_ids;
    uint64_t instance_transforms;
    uint64_t mesh_tri_counts;
    int32_t instance_table_count;
    int32_t max_mesh_triangles;
    uint64_t mesh_vertex_ptrs;
    uint64_t mesh_index_ptrs;
    uint64_t optical_turbid_media;
    int32_t num_optical_turbid_media;
    uint8_t pad8[4];
    uint64_t material_medium_ids;
    uint64_t obs_cells;
    uint64_t obs_bounds;
    uint64_t obs_bins;
    uint64_t obs_front_source;
    uint64_t obs_back_source;
    uint64_t obs_instance_map;
    int32_t obs_cell_count;
    int32_t obs_owner_count;
    int32_t obs_band_count;
    int32_t obs_instance_map_length;
};

#define VEXA_VIEW_AT(field, off) static_assert(offsetof(LaunchSceneView, field) == off, #field)
static_assert(sizeof(LaunchSceneView) == 656, "the scene view is 656 bytes");
VEXA_VIEW_AT(ias_handle, 0); VEXA_VIEW_AT(materials, 8); VEXA_VIEW_AT(num_materials, 16);
VEXA_VIEW_AT(spectral_params, 24); VEXA_VIEW_AT(emitter, 32); VEXA_VIEW_AT(num_emitters, 40);
VEXA_VIEW_AT(sensor, 44); VEXA_VIEW_AT(num_bands, 184); VEXA_VIEW_AT(tie_reach_size, 188); VEXA_VIEW_AT(bounds_min, 216); VEXA_VIEW_AT(bounds_max, 228);
VEXA_VIEW_AT(sky_uniform_offset, 240); VEXA_VIEW_AT(sky_hw_offset, 244); VEXA_VIEW_AT(sun_direction, 248);
VEXA_VIEW_AT(sky_directional_offset, 260); VEXA_VIEW_AT(num_repetitions, 264); VEXA_VIEW_AT(scene_x_size, 268);
VEXA_VIEW_AT(scene_y_size, 272); VEXA_VIEW_AT(ground_z, 276); VEXA_VIEW_AT(mesh_material_ids, 280); VEXA_VIEW_AT(num_meshes, 288);
VEXA_VIEW_AT(emission_mode, 292); VEXA_VIEW_AT(thermal_mode, 293); VEXA_VIEW_AT(thermal_wavelengths, 296);
VEXA_VIEW_AT(terrain_following, 304); VEXA_VIEW_AT(measurement_plane_height, 308); VEXA_VIEW_AT(stopped_walks, 312);
VEXA_VIEW_AT(instance_crowns, 320); VEXA_VIEW_AT(num_instance_crowns, 328); VEXA_VIEW_AT(merged_media_ints, 336);
VEXA_VIEW_AT(merged_media_floats, 344); VEXA_VIEW_AT(reserved, 352);
VEXA_VIEW_AT(n_primitives, 360); VEXA_VIEW_AT(primitive_temperatures, 368);
VEXA_VIEW_AT(instance_primitive_offsets, 376); VEXA_VIEW_AT(primitive_emissivities, 384);
VEXA_VIEW_AT(instance_turbid_temperature_sunlit, 392); VEXA_VIEW_AT(instance_turbid_temperature_shaded, 400);
VEXA_VIEW_AT(instance_turbid_sunlit_fraction, 408); VEXA_VIEW_AT(instance_turbid_emissivity, 416);
VEXA_VIEW_AT(primitive_sif_spectra, 424); VEXA_VIEW_AT(instance_sif_spectra, 432);
VEXA_VIEW_AT(sif_spatial_spectra, 440); VEXA_VIEW_AT(sif_orientation_spectra, 448);
VEXA_VIEW_AT(sif_joint_spectra, 456); VEXA_VIEW_AT(sif_direct_joint_spectra, 464); VEXA_VIEW_AT(sif_bounds_min, 472);
VEXA_VIEW_AT(sif_bounds_max, 480); VEXA_VIEW_AT(sif_grid_dims, 488); VEXA_VIEW_AT(spatial_cell_stride, 496);
VEXA_VIEW_AT(orientation_theta_bins, 500); VEXA_VIEW_AT(orientation_phi_bins, 504); VEXA_VIEW_AT(n_sif_bands, 508);
VEXA_VIEW_AT(sif_only, 512); VEXA_VIEW_AT(instance_mesh_ids, 520); VEXA_VIEW_AT(instance_transforms, 528);
VEXA_VIEW_AT(mesh_tri_counts, 536); VEXA_VIEW_AT(instance_table_count, 544); VEXA_VIEW_AT(max_mesh_triangles, 548);
VEXA_VIEW_AT(mesh_vertex_ptrs, 552); VEXA_VIEW_AT(mesh_index_ptrs, 560); VEXA_VIEW_AT(optical_turbid_media, 568);
VEXA_VIEW_AT(num_optical_turbid_media, 576); VEXA_VIEW_AT(material_medium_ids, 584); VEXA_VIEW_AT(obs_cells, 592);
VEXA_VIEW_AT(obs_bounds, 600); VEXA_VIEW_AT(obs_bins, 608); VEXA_VIEW_AT(obs_front_source, 616);
VEXA_VIEW_AT(obs_back_source, 624); VEXA_VIEW_AT(obs_instance_map, 632); VEXA_VIEW_AT(obs_cell_count, 640);
VEXA_VIEW_AT(obs_owner_count, 644); VEXA_VIEW_AT(obs_band_count, 648); VEXA_VIEW_AT(obs_instance_map_length, 652);
#undef VEXA_VIEW_AT

// The launch parameter block "params" of every main-pipeline launch. Bytes 0 to 63 are the mode header (the
// backward image's here), 804 to 1527 the tail of the photon, energy-balance, leaf and LiDAR modes.
struct LaunchParams {
    uint64_t film;
    uint64_t sum;
    uint64_t sum_sq;
    uint64_t event_planes;
    uint64_t order_planes;
    int32_t n_order_planes;
    int32_t max_output_order;
    int32_t width;
    int32_t height;
    int32_t tile_row0;
    int32_t tile_rows;
    LaunchSceneView scene;
    uint64_t hits;
    uint64_t rngs;
    int32_t ray_count;
    int32_t num_bands;
    uint8_t zero0[8];
    uint64_t tp;
    uint64_t rad;
    int32_t max_depth;
    int32_t rr_depth;
    int32_t spp;
    int32_t pass_index;
    int32_t pass_samples;
    uint8_t zero1[12];
    int32_t sequence;
    uint8_t tail[724];
};

#define VEXA_PARAMS_AT(field, off) static_assert(offsetof(LaunchParams, field) == off, #field)
static_assert(sizeof(LaunchParams) == 1528, "the launch parameter block is 1528 bytes");
VEXA_PARAMS_AT(film, 0); VEXA_PARAMS_AT(sum, 8); VEXA_PARAMS_AT(sum_sq, 16); VEXA_PARAMS_AT(event_planes, 24);
VEXA_PARAMS_AT(order_planes, 32); VEXA_PARAMS_AT(n_order_planes, 40); VEXA_PARAMS_AT(max_output_order, 44);
VEXA_PARAMS_AT(width, 48); VEXA_PARAMS_AT(height, 52); VEXA_PARAMS_AT(tile_row0, 56); VEXA_PARAMS_AT(tile_rows, 60);
VEXA_PARAMS_AT(scene, 64); VEXA_PARAMS_AT(hits, 720); VEXA_PARAMS_AT(rngs, 728); VEXA_PARAMS_AT(ray_count, 736);
VEXA_PARAMS_AT(num_bands, 740); VEXA_PARAMS_AT(tp, 752); VEXA_PARAMS_AT(rad, 760); VEXA_PARAMS_AT(max_depth, 768);
VEXA_PARAMS_AT(rr_depth, 772); VEXA_PARAMS_AT(spp, 776); VEXA_PARAMS_AT(pass_index, 780);
VEXA_PARAMS_AT(pass_samples, 784); VEXA_PARAMS_AT(sequence, 800); VEXA_PARAMS_AT(tail, 804);
#undef VEXA_PARAMS_AT

// Bytes 800 to 1527 of the block as the photon modes lay them out (the sequence word first): the forward
// words at 808 to 967, the flux maps at 1200 to 1251, the photon weight, prob_sun and batch photons shared.
struct PhotonModeTail {
    int32_t sequence;
    uint8_t zero0[4];
    uint64_t fpar_grid;
    uint64_t fpar_direct;
    uint64_t fpar_diffuse;
    int32_t nx;
    int32_t ny;
    int32_t n_layers;
    float cell_x;
    float cell_y;
    uint8_t zero1[4];
    uint64_t layers;
    double photon_weight;
    float prob_sun;
    uint8_t zero2[4];
    uint64_t leaf_buf;
    uint64_t leaf_offsets;
    int32_t leaf_count;
    uint8_t per_leaf;
    uint8_t zero3[3];
    uint64_t terrain_buf;
    int32_t terrain_instance_id;
    int32_t batch_photons;
    uint64_t brf_dirs;
    uint64_t brf_buf;
    uint64_t albedo_buf;
    uint64_t incident_buf;
    uint64_t escape_buf;
    int32_t num_brf_dirs;
    float grid_top;
    float grid_x0, grid_y0;  // the forward grid's and flux map's corner, the user's (0, 0), in the traced frame
    uint8_t zero4[224];
    uint64_t flux_down;
    uint64_t flux_up;
    uint64_t flux_direct;
    uint64_t flux_diffuse;
    int32_t flux_nx;
    int32_t flux_ny;
    float flux_ex;
    float flux_ey;
    int32_t max_bounces;
    uint8_t zero5[276];
};

// Bytes 800 to 1527 as the energy-balance modes lay them out: the launch origin at 1120, the single-band words at
// 1144 to 1199, the multiband ones at 1252 to 1339, the sample count and sun direction shared.
struct EnergyBalanceModeTail {
    int32_t sequence;
    uint8_t zero0[316];
    uint32_t launch_origin[3];  // the launch's first (triangle, instance, sample): a grid goes as bounded launches
    uint8_t zero0b[12];
    int32_t band_type;
    int32_t n_samples;
    float sun_irradiance;
    float sky_diffuse_radiance;
    float sky_lw_radiance;
    float sun_dir[3];
    uint64_t top;
    uint64_t bottom;
    uint64_t sw_albedos;
    uint8_t zero1[52];
    int32_t n_bands;
    uint64_t mb_sun_irradiance;
    uint64_t mb_sky_diffuse;
    uint64_t mb_directional_sky;
    uint64_t mb_top;
    uint64_t mb_bottom;
    uint64_t mb_sunlit_fraction;
    uint64_t mb_sw_albedos;
    uint64_t mb_sw_reflectance;
    uint64_t mb_sw_back_reflectance;
    uint64_t mb_sw_transmittance;
    int32_t max_depth;
    int32_t mb_band_offset;  // a launch's first band: a run of more bands goes as launches of at most 64
    uint8_t zero2[184];
};

// Bytes 800 to 1527 as the Turbid-leaf reverse transport lays them out: the folded seed first, the launch origin at
// 1120, the sun direction at 1164, the samples, optics and results from 1344 on.
struct TurbidLeafModeTail {
    int32_t seed;
    uint8_t zero0[316];
    uint32_t launch_origin[3];  // the launch's first (sample, band, ray), as in the energy-balance tail
    uint8_t zero0b[32];
    float sun_dir[3];
    // Set: the launch is the enclosing-media query over the samples (grid x only), not the transport: sample s
    // writes the count and up to kMaxActiveMedia (medium, instance) pairs from s x kMaxActiveMedia.
    uint64_t enclosing_counts;
    uint64_t enclosing_media;
    uint64_t enclosing_instances;
    // The transport's samples are the user's points, each moved into the traced frame by this origin (in double,
    // rounded once); the enclosing-media query's are given there (zero).
    double frame_origin[3];
    uint8_t zero1[120];
    uint64_t positions;
    uint64_t normals;
    uint64_t medium_ids;
    uint64_t instance_ids;
    uint64_t active_offsets;
    uint64_t active_medium_ids;
    uint64_t active_instance_ids;
    int32_t n_samples;
    int32_t n_bands;
    int32_t rays_per_sample;
    int32_t max_depth;
    uint64_t sun;
    uint64_t sky;
    uint64_t directional_sky;
    uint64_t medium_reflectance;
    uint64_t medium_back_reflectance;
    uint64_t medium_transmittance;
    uint64_t top;
    uint64_t bot;
    uint64_t direct_top;
    uint64_t direct_bot;
    uint64_t sunlit_probability;
    uint8_t thermal_mode;
    uint8_t zero2[7];
    uint64_t instance_lw_radiance;
    uint64_t instance_emissivity;
};

#define VEXA_TAIL_AT(T, field, off) static_assert(offsetof(LaunchParams, sequence) + offsetof(T, field) == off, #field)
static_assert(sizeof(PhotonModeTail) == 728 && sizeof(EnergyBalanceModeTail) == 728, "mode tails fill the block");
VEXA_TAIL_AT(PhotonModeTail, fpar_grid, 808); VEXA_TAIL_AT(PhotonModeTail, fpar_direct, 816);
VEXA_TAIL_AT(PhotonModeTail, fpar_diffuse, 824); VEXA_TAIL_AT(PhotonModeTail, nx, 832); VEXA_TAIL_AT(PhotonModeTail, ny, 836);
VEXA_TAIL_AT(PhotonModeTail, n_layers, 840); VEXA_TAIL_AT(PhotonModeTail, cell_x, 844);
VEXA_TAIL_AT(PhotonModeTail, cell_y, 848); VEXA_TAIL_AT(PhotonModeTail, layers, 856);
VEXA_TAIL_AT(PhotonModeTail, photon_weight, 864); VEXA_TAIL_AT(PhotonModeTail, prob_sun, 872);
VEXA_TAIL_AT(PhotonModeTail, leaf_buf, 880); VEXA_TAIL_AT(PhotonModeTail, leaf_offsets, 888);
VEXA_TAIL_AT(PhotonModeTail, leaf_count, 896); VEXA_TAIL_AT(PhotonModeTail, per_leaf, 900);
VEXA_TAIL_AT(PhotonModeTail, terrain_buf, 904); VEXA_TAIL_AT(PhotonModeTail, terrain_instance_id, 912);
VEXA_TAIL_AT(PhotonModeTail, batch_photons, 916); VEXA_TAIL_AT(PhotonModeTail, brf_dirs, 920);
VEXA_TAIL_AT(PhotonModeTail, brf_buf, 928); VEXA_TAIL_AT(PhotonModeTail, albedo_buf, 936);
VEXA_TAIL_AT(PhotonModeTail, incident_buf, 944); VEXA_TAIL_AT(PhotonModeTail, escape_buf, 952);
VEXA_TAIL_AT(PhotonModeTail, num_brf_dirs, 960); VEXA_TAIL_AT(PhotonModeTail, grid_top, 964);
VEXA_TAIL_AT(PhotonModeTail, grid_x0, 968); VEXA_TAIL_AT(PhotonModeTail, grid_y0, 972);
VEXA_TAIL_AT(PhotonModeTail, flux_down, 1200); VEXA_TAIL_AT(PhotonModeTail, flux_up, 1208);
VEXA_TAIL_AT(PhotonModeTail, flux_direct, 1216); VEXA_TAIL_AT(PhotonModeTail, flux_diffuse, 1224);
VEXA_TAIL_AT(PhotonModeTail, flux_nx, 1232); VEXA_TAIL_AT(PhotonModeTail, flux_ny, 1236);
VEXA_TAIL_AT(PhotonModeTail, flux_ex, 1240); VEXA_TAIL_AT(PhotonModeTail, flux_ey, 1244);
VEXA_TAIL_AT(PhotonModeTail, max_bounces, 1248);
VEXA_TAIL_AT(EnergyBalanceModeTail, launch_origin, 1120);
VEXA_TAIL_AT(EnergyBalanceModeTail, band_type, 1144); VEXA_TAIL_AT(EnergyBalanceModeTail, n_samples, 1148);
VEXA_TAIL_AT(EnergyBalanceModeTail, sun_irradiance, 1152); VEXA_TAIL_AT(EnergyBalanceModeTail, sky_diffuse_radiance, 1156);
VEXA_TAIL_AT(EnergyBalanceModeTail, sky_lw_radiance, 1160); VEXA_TAIL_AT(EnergyBalanceModeTail, sun_dir, 1164);
VEXA_TAIL_AT(EnergyBalanceModeTail, top, 1176); VEXA_TAIL_AT(EnergyBalanceModeTail, bottom, 1184);
VEXA_TAIL_AT(EnergyBalanceModeTail, sw_albedos, 1192); VEXA_TAIL_AT(EnergyBalanceModeTail, n_bands, 1252);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sun_irradiance, 1256); VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sky_diffuse, 1264);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_directional_sky, 1272); VEXA_TAIL_AT(EnergyBalanceModeTail, mb_top, 1280);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_bottom, 1288); VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sunlit_fraction, 1296);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sw_albedos, 1304); VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sw_reflectance, 1312);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sw_back_reflectance, 1320);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_sw_transmittance, 1328); VEXA_TAIL_AT(EnergyBalanceModeTail, max_depth, 1336);
VEXA_TAIL_AT(EnergyBalanceModeTail, mb_band_offset, 1340);
static_assert(sizeof(TurbidLeafModeTail) == 728, "the Turbid-leaf tail fills the block");
VEXA_TAIL_AT(TurbidLeafModeTail, launch_origin, 1120);
VEXA_TAIL_AT(TurbidLeafModeTail, sun_dir, 1164); VEXA_TAIL_AT(TurbidLeafModeTail, positions, 1344);
VEXA_TAIL_AT(TurbidLeafModeTail, enclosing_counts, 1176); VEXA_TAIL_AT(TurbidLeafModeTail, enclosing_media, 1184);
VEXA_TAIL_AT(TurbidLeafModeTail, enclosing_instances, 1192);
VEXA_TAIL_AT(TurbidLeafModeTail, frame_origin, 1200);
VEXA_TAIL_AT(TurbidLeafModeTail, normals, 1352); VEXA_TAIL_AT(TurbidLeafModeTail, medium_ids, 1360);
VEXA_TAIL_AT(TurbidLeafModeTail, instance_ids, 1368); VEXA_TAIL_AT(TurbidLeafModeTail, active_offsets, 1376);
VEXA_TAIL_AT(TurbidLeafModeTail, active_medium_ids, 1384); VEXA_TAIL_AT(TurbidLeafModeTail, active_instance_ids, 1392);
VEXA_TAIL_AT(TurbidLeafModeTail, n_samples, 1400); VEXA_TAIL_AT(TurbidLeafModeTail, n_bands, 1404);
VEXA_TAIL_AT(TurbidLeafModeTail, rays_per_sample, 1408); VEXA_TAIL_AT(TurbidLeafModeTail, max_depth, 1412);
VEXA_TAIL_AT(TurbidLeafModeTail, sun, 1416); VEXA_TAIL_AT(TurbidLeafModeTail, sky, 1424);
VEXA_TAIL_AT(TurbidLeafModeTail, directional_sky, 1432); VEXA_TAIL_AT(TurbidLeafModeTail, medium_reflectance, 1440);
VEXA_TAIL_AT(TurbidLeafModeTail, medium_back_reflectance, 1448);
VEXA_TAIL_AT(TurbidLeafModeTail, medium_transmittance, 1456); VEXA_TAIL_AT(TurbidLeafModeTail, top, 1464);
VEXA_TAIL_AT(TurbidLeafModeTail, bot, 1472); VEXA_TAIL_AT(TurbidLeafModeTail, direct_top, 1480);
VEXA_TAIL_AT(TurbidLeafModeTail, direct_bot, 1488); VEXA_TAIL_AT(TurbidLeafModeTail, sunlit_probability, 1496);
VEXA_TAIL_AT(TurbidLeafModeTail, thermal_mode, 1504); VEXA_TAIL_AT(TurbidLeafModeTail, instance_lw_radiance, 1512);
VEXA_TAIL_AT(TurbidLeafModeTail, instance_emissivity, 1520);
#undef VEXA_TAIL_AT

// Bytes 800 to 1527 as the LiDAR mode lays them out: the pulses and beam at 968, the range window and radiometry
// at 1012, the waveform and return buffers from 1048, the direct-mode points from 1112. Two words serve the run's
// safety: the first pulse of a launch (a run goes as several launches, so that Ctrl-C ends it between them) and the
// spectral buffer's length (every spectral read of the program is bounded by it).
struct LidarModeTail {
    int32_t sequence;
    uint8_t zero0[152];
    float frame_origin[3];  // the traced frame's origin, rounded: the pulses' origins were given that far out
    uint64_t origins;
    uint64_t directions;
    int32_t num_pulses;
    uint8_t zero1[4];
    uint64_t beam_xy;
    uint64_t beam_weights;
    int32_t sub_rays;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    int32_t num_bins;
    int32_t num_wavelengths;
    int32_t one;
    uint64_t raw_waveform;
    uint64_t convolved_waveform;
    uint64_t return_slots;
    int32_t first_pulse;
    uint8_t zero2[4];
    int32_t num_slots;
    uint8_t zero3[4];
    uint64_t kernel;
    int32_t taps;
    int32_t half_width;
    float peak_threshold;
    int32_t max_returns;
    uint8_t direct_mode;
    uint8_t zero4[7];
    uint64_t direct_points;
    uint64_t direct_count;
    int32_t direct_capacity;
    uint8_t zero5[4];
    uint64_t spectral_count;
    uint8_t zero6[376];
};

#define VEXA_TAIL_AT(T, field, off) static_assert(offsetof(LaunchParams, sequence) + offsetof(T, field) == off, #field)
static_assert(sizeof(LidarModeTail) == 728, "the LiDAR tail fills the block");
VEXA_TAIL_AT(LidarModeTail, frame_origin, 956);
VEXA_TAIL_AT(LidarModeTail, origins, 968); VEXA_TAIL_AT(LidarModeTail, directions, 976);
VEXA_TAIL_AT(LidarModeTail, num_pulses, 984); VEXA_TAIL_AT(LidarModeTail, beam_xy, 992);
VEXA_TAIL_AT(LidarModeTail, beam_weights, 1000); VEXA_TAIL_AT(LidarModeTail, sub_rays, 1008);
VEXA_TAIL_AT(LidarModeTail, beam_half_angle, 1012); VEXA_TAIL_AT(LidarModeTail, pulse_energy, 1016);
VEXA_TAIL_AT(LidarModeTail, sensor_area, 1020); VEXA_TAIL_AT(LidarModeTail, range_resolution, 1024);
VEXA_TAIL_AT(LidarModeTail, min_range, 1028); VEXA_TAIL_AT(LidarModeTail, max_range, 1032);
VEXA_TAIL_AT(LidarModeTail, num_bins, 1036); VEXA_TAIL_AT(LidarModeTail, num_wavelengths, 1040);
VEXA_TAIL_AT(LidarModeTail, one, 1044); VEXA_TAIL_AT(LidarModeTail, raw_waveform, 1048);
VEXA_TAIL_AT(LidarModeTail, convolved_waveform, 1056); VEXA_TAIL_AT(LidarModeTail, return_slots, 1064);
VEXA_TAIL_AT(LidarModeTail, first_pulse, 1072); VEXA_TAIL_AT(LidarModeTail, num_slots, 1080);
VEXA_TAIL_AT(LidarModeTail, kernel, 1088); VEXA_TAIL_AT(LidarModeTail, taps, 1096);
VEXA_TAIL_AT(LidarModeTail, half_width, 1100); VEXA_TAIL_AT(LidarModeTail, peak_threshold, 1104);
VEXA_TAIL_AT(LidarModeTail, max_returns, 1108); VEXA_TAIL_AT(LidarModeTail, direct_mode, 1112);
VEXA_TAIL_AT(LidarModeTail, direct_points, 1120); VEXA_TAIL_AT(LidarModeTail, direct_count, 1128);
VEXA_TAIL_AT(LidarModeTail, direct_capacity, 1136); VEXA_TAIL_AT(LidarModeTail, spectral_count, 1144);
#undef VEXA_TAIL_AT

// The Turbid-leaf launch's 31-bit seed word: the two halves of the seed folded, bit 31 cleared.
inline int32_t folded_turbid_leaf_seed(uint64_t seed) {
    return static_cast<int32_t>(((seed >> 32) ^ seed) & 0x7fffffffu);
}

// The mode tail of a block (from its sequence word on).
template <class Tail>
inline Tail& mode_tail(LaunchParams& lp) {
    return *reinterpret_cast<Tail*>(&lp.sequence);
}

// Photons of one forward or flux launch at most; photon i of batch b is photon b x this + i of the run.
constexpr int32_t kPhotonBatchCap = 2097152;

// Data part of every hit record: the mesh the instance's SBT offset selects.
struct GeometryHitData {
    uint64_t vertices;
    uint64_t normals;  // 0 when the mesh has none
    // The mesh's number (int32) of each triangle the structure holds, when it holds only some (0: all of them, in
    // the mesh's order): a primitive index is read through it.
    uint64_t prim_map;
    uint64_t indices;
    int32_t material_id;
    int32_t reserved1;
};
static_assert(sizeof(GeometryHitData) == 40, "hit-group data is 40 bytes");
static_assert(offsetof(GeometryHitData, vertices) == 0 && offsetof(GeometryHitData, normals) == 8 &&
                  offsetof(GeometryHitData, prim_map) == 16 && offsetof(GeometryHitData, indices) == 24 && offsetof(GeometryHitData, material_id) == 32,
              "hit-group data layout");

constexpr size_t kSbtHeaderBytes = 32;

struct alignas(16) SbtRecord {
    uint8_t header[kSbtHeaderBytes];
    float data[4];
};
static_assert(sizeof(SbtRecord) == 48, "raygen and miss records are 48 bytes");

struct alignas(16) HitgroupRecord {
    uint8_t header[kSbtHeaderBytes];
    GeometryHitData data;
    uint8_t pad[8];
};
static_assert(sizeof(HitgroupRecord) == 80 && offsetof(HitgroupRecord, data) == 32, "hit records are 80 bytes");

// The shadow and radiance ray types of the main pipeline (SBT offset and miss index).
constexpr unsigned kRayTypeRadiance = 0;
constexpr unsigned kRayTypeShadow = 1;
constexpr unsigned kRayTypeCount = 2;

// Payload words of every trace: the caller's record address (two words), then the hit a closest-hit trace holds
// so far (its distance's bits, instance, primitive), which the any-hit programs weigh candidates against.
constexpr unsigned kTracePayloadValues = 5;

}  // namespace vexa::optix
