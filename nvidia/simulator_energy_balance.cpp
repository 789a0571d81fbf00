// Energy-balance radiation runs of the Simulator: the grid (triangles of the largest mesh) x (instances) x
// (samples) as launches of bounded work (Ctrl-C is checked between them), results per primitive left in the
// Simulator's buffers; the multiband run takes at most 64 bands per launch.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia/single_raygen_sbt.hpp"
#include "scene/energy_balance_events.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"

namespace vexa::optix {

namespace {

// `p` reallocated when `count` changes to n, then `n` values copied from `data`.
void upload_floats(CUdeviceptr& p, int32_t& count, const float* data, int32_t n, const char* alloc_label,
                   const char* upload_label) {
    // An equal count keeps the existing allocation, so repeated runs of one size only copy. A null
    // `p` forces an allocation even when `count` already matches, which covers the first use of a
    // buffer that shares its count with another.
    if (!p || count != n) {
        release(p);
        p = allocate(static_cast<size_t>(n) * sizeof(float), alloc_label);
        count = n;
    }
    cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(p), data, static_cast<size_t>(n) * sizeof(float),
                                cudaMemcpyHostToDevice),
               upload_label);
}

// `p` reallocated when `count` changes to n, then zeroed.
void zeroed_floats(CUdeviceptr& p, int32_t& count, int32_t n, const char* alloc_label, const char* zero_label) {
    if (!p || count != n) {
        release(p);
        p = allocate(static_cast<size_t>(n) * sizeof(float), alloc_label);
        count = n;
    }
    // The clear runs on reused buffers too, otherwise a second run of the same size would start
    // from the first run's results. A byte fill of 0 is valid here because all-zero bits are 0.0f.
    cuda_check(api().cudaMemset(reinterpret_cast<void*>(p), 0, static_cast<size_t>(n) * sizeof(float)), zero_label);
}

// Copies `n` device floats into a new host vector. With `n` 0 the copy is skipped and the result
// is empty, so `p` is not read.
std::vector<float> download_floats(CUdeviceptr p, size_t n, const char* label) {
    std::vector<float> v(n);
    if (n)
        cuda_check(api().cudaMemcpy(v.data(), reinterpret_cast<const void*>(p), n * sizeof(float),
                                    cudaMemcpyDeviceToHost),
                   label);
    return v;
}

}  // namespace

// Splits `dims` into boxes and launches them one after another. `origin` must point into `lp`
// itself: the loop writes the box origin through it and then uploads `lp`, so a pointer to a
// separate copy would make each box start at the same cell. `segments` is the ray count per grid
// cell; together with `launch_path_segments` it sets how many cells one launch may take.
void Simulator::launch_bounded_grid(LaunchParams& lp, uint32_t* origin, OptixPipeline pipe,
                                    const OptixShaderBindingTable& table, const uint32_t dims[3], int64_t segments,
                                    const char* params_label, const char* launch_label, const char* sync_label) {
    const Api& a = api();
    for_each_launch_box(dims, launch_index_bound(launch_path_segments, segments), [&](const LaunchBox& box) {
        // A launch index starts at 0 in each box, so the programs need the origin to find their
        // place in the whole grid. It has to be written before the upload below.
        std::copy(box.origin, box.origin + 3, origin);
        cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice),
                   params_label);
        optix_check(a.optixLaunch(pipe, context->stream, params, sizeof(LaunchParams), &table, box.size[0],
                                  box.size[1], box.size[2]),
                    launch_label);
        // The boxes share one `params` block on the device. Waiting here keeps the next upload
        // from overwriting it while a launch still reads it, and lets callers download results as
        // soon as the grid is done.
        cuda_check(a.cudaDeviceSynchronize(), sync_label);
    });
}

// Both energy-balance runs build this table. The multiband run then derives its own from `sbt_eb`,
// so this call has to come first there.
void Simulator::build_eb_sbt(const SceneManager& scene) {
    sbt_eb = build_single_raygen_sbt(scene, pg_raygen_eb, pg_miss_eb, pg_hit_eb, 0.0f, rg_eb_record, miss_eb_record,
                                     hit_eb_records, "eb");
}

// Runs one band type and leaves the sums on the device. The returned pointers are the Simulator's
// own buffers: the caller must not free them, and the next call zeroes or reallocates them. The
// bottom pointer is 0 for a one-sided run.
EnergyBalanceDeviceResult Simulator::run_energy_balance_device(const SceneManager& scene,
                                                               const EnergyBalanceRequest& rq) {
    const Api& a = api();
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    init();
    create_eb_pipeline();
    build_eb_sbt(scene);
    const int32_t n = scene.n_primitives();
    if (n < 1) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    // `n_samples` becomes an unsigned grid dimension below, where a negative value would turn into
    // a huge one.
    check_positive_run_count(NativeBackend::optix, "energy balance", "n_samples", rq.n_samples);
    // The programs read one albedo per primitive and a finite sun direction.
    if (rq.sw_albedos && rq.sw_albedo_count > 0 && rq.sw_albedo_count != n)
        throw std::invalid_argument("sw_albedos must have n_primitives (" + std::to_string(n) + ") values, got " +
                                    std::to_string(rq.sw_albedo_count));
    check_energy_balance_band_type(NativeBackend::optix, rq.band_type);
    if (rq.band_type == 1)
        check_material_temperatures(NativeBackend::optix, "longwave energy balance", scene.description().materials);
    check_radiometry(rq.sun_irradiance, "sun_irradiance");
    check_radiometry(rq.sky_diffuse_radiance, "sky_diffuse_radiance");
    check_radiometry(rq.sky_lw_radiance, "sky_lw_radiance");
    checked_sun_direction(Vec3f{rq.sun_dir_x, rq.sun_dir_y, rq.sun_dir_z}, "OptiX energy balance sun direction");
    // Both buffers share `eb_primitive_count`, so each call gets a fresh copy of the old value.
    // Going from 100 to 250 primitives, passing the member itself would set it to 250 in the first
    // call, and the second would then keep a bottom buffer of 100 floats and clear 250.
    int32_t count = eb_primitive_count;
    zeroed_floats(eb_top, count, n, "eb top alloc", "eb top zero");
    count = eb_primitive_count;
    zeroed_floats(eb_bot, count, n, "eb bot alloc", "eb bot zero");
    eb_primitive_count = n;
    const LaunchSceneView view = scene.launch_scene_view();
    // The launches need the `params` block even if no ray run has allocated it yet. One ray is
    // enough, since the results go to the energy-balance buffers.
    if (!params) ensure_ray_buffers(1, std::max(1, view.num_bands));
    const bool albedos = rq.sw_albedos && rq.sw_albedo_count > 0;
    if (albedos)
        upload_floats(eb_sw_albedos, eb_sw_albedo_count, rq.sw_albedos, rq.sw_albedo_count, "eb sw_albedos alloc",
                      "eb sw_albedos upload");
    LaunchParams lp;
    // Fields not set below must read as 0 or null. The tail type is shared with the multiband run,
    // whose `mb_` pointers stay null here.
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.scene = view;
    // `t` is a reference into `lp`, so the writes below, and later those to `t.launch_origin`, are
    // part of what gets uploaded.
    EnergyBalanceModeTail& t = mode_tail<EnergyBalanceModeTail>(lp);
    t.band_type = rq.band_type;
    t.n_samples = rq.n_samples;
    t.sun_irradiance = rq.sun_irradiance;
    t.sky_diffuse_radiance = rq.sky_diffuse_radiance;
    t.sky_lw_radiance = rq.sky_lw_radiance;
    t.sun_dir[0] = rq.sun_dir_x;
    t.sun_dir[1] = rq.sun_dir_y;
    t.sun_dir[2] = rq.sun_dir_z;
    t.top = eb_top;
    // The bottom buffer is allocated and zeroed in both cases; a null pointer here is what tells
    // the programs that the run is one-sided.
    t.bottom = rq.two_sided ? eb_bot : 0;
    // An albedo buffer left from an earlier run may still be allocated, so the pointer is passed
    // only when this request brought albedos.
    t.sw_albedos = albedos ? eb_sw_albedos : 0;
    cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice), "params eb");
    if (view.max_mesh_triangles == 0 || view.instance_table_count == 0)
        throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    // A sample traces a ray and a sun ray per side, the ray a second bounce with albedos.
    const uint32_t dims[3] = {static_cast<uint32_t>(view.max_mesh_triangles),
                              static_cast<uint32_t>(view.instance_table_count), static_cast<uint32_t>(rq.n_samples)};
    // Three segments per side: 3 for a one-sided sample, 6 for a two-sided one. The figure affects
    // how the grid is cut, not what is traced.
    launch_bounded_grid(lp, t.launch_origin, pipeline_eb, sbt_eb, dims, (rq.two_sided ? 2 : 1) * 3, "params eb",
                        "launch eb", "sync eb");
    return EnergyBalanceDeviceResult{eb_top, rq.two_sided ? eb_bot : 0, n};
}

// Host version of the device run: same launches, then a download. `bottom` comes back empty for a
// one-sided run, whatever it held before.
void Simulator::run_energy_balance(const SceneManager& scene, const EnergyBalanceRequest& rq, std::vector<float>& top,
                                   std::vector<float>& bottom) {
    const EnergyBalanceDeviceResult r = run_energy_balance_device(scene, rq);
    top = download_floats(r.top, static_cast<size_t>(r.count), "download eb top");
    bottom = rq.two_sided ? download_floats(eb_bot, static_cast<size_t>(r.count), "download eb bot")
                          : std::vector<float>{};
}

// Checks the whole request, then runs it in band chunks. Values are laid out band by band, so
// primitive `i` of band `b` sits at `b * n + i` in `top`, `bottom` and the optics arrays, while
// `sunlit` has one value per primitive.
void Simulator::run_energy_balance_multiband(const SceneManager& scene, const EnergyBalanceMultibandRequest& rq,
                                             std::vector<float>& top, std::vector<float>& bottom,
                                             std::vector<float>& sunlit) {
    const std::string prefix = "run_energy_balance_multiband: ";
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error(prefix + "Scene not built. Call scene.build() first.");
    init();
    create_eb_multiband_pipeline();
    build_eb_sbt(scene);
    derive_sbt(pg_raygen_eb_mb, rg_eb_mb_record, sbt_eb, sbt_eb_mb, "sbt rg eb_mb", "sbt rg eb_mb up");
    const int32_t n = scene.n_primitives();
    // `B` is 64-bit so that the product cannot wrap: 3000 bands by 1,000,000 primitives give
    // 3,000,000,000, which the range check below can then reject.
    const int64_t B = rq.n_bands, V = B * n;
    if (n < 1) throw std::runtime_error(prefix + "scene has 0 primitives");
    check_positive_run_count(NativeBackend::optix, "energy balance", "n_bands", rq.n_bands);
    check_positive_run_count(NativeBackend::optix, "energy balance", "n_samples", rq.n_samples);
    check_positive_run_count(NativeBackend::optix, "energy balance", "max_depth", rq.max_depth);
    if (rq.sky_directional_table && rq.sky_directional_count != B * 512)
        throw std::runtime_error(prefix + "directional sky must have n_bands * 16 * 32 values");
    if (rq.sw_albedos && rq.sw_albedo_count > 0 && rq.sw_albedo_count != V)
        throw std::runtime_error(prefix + "sw_albedos must have n_bands * n_primitives values");
    // The three split arrays come together or not at all. Giving one makes the other two and a
    // matching `split_count` mandatory.
    const bool any_split = rq.sw_reflectance || rq.sw_back_reflectance || rq.sw_transmittance;
    if (any_split && (!rq.sw_reflectance || !rq.sw_back_reflectance || !rq.sw_transmittance || rq.split_count != V))
        throw std::runtime_error(prefix + "split optics require front reflectance, back reflectance, and "
                                          "transmittance arrays with n_bands * n_primitives values");
    // This limit also covers the 32-bit products further down, `c * n` here and `B * n` in the
    // chunk, because a chunk has at most `B` bands.
    if (V > 2147483647) throw std::overflow_error(prefix + "n_bands * n_primitives exceeds signed device index range");
    if (rq.sun_irradiance) check_radiometry(rq.sun_irradiance, static_cast<uint64_t>(B), "sun_irradiance");
    if (rq.sky_diffuse_radiance) check_radiometry(rq.sky_diffuse_radiance, static_cast<uint64_t>(B), "sky_diffuse_radiance");
    if (rq.sky_directional_table)
        check_radiometry(rq.sky_directional_table, static_cast<uint64_t>(rq.sky_directional_count),
                         "sky_directional_table");
    checked_sun_direction(Vec3f{rq.sun_dir_x, rq.sun_dir_y, rq.sun_dir_z}, "OptiX energy balance sun direction");
    if (!rq.sky_directional_table && !rq.sky_diffuse_radiance) {
        // Escaping paths read the scene's own sky for n_bands bands: its blocks must lie in the buffer. Each launch
        // of at most 64 bands reads them from its first band on.
        SceneReferenceView v;
        v.backend = NativeBackend::optix;
        v.spectral_size = scene.description().spectral_params.size();
        // The full band count, not that of a chunk: with 100 bands the second chunk reads scene
        // bands 64 to 99, so the check has to reach the last one.
        v.num_bands = static_cast<int32_t>(B);
        v.sky = &scene.description().sky;
        validate_scene_references(v);
    }
    if (B <= kMaxEnergyBalanceBands) {
        run_energy_balance_chunk(scene, rq, 0, top, bottom, sunlit);
        return;
    }
    // Sized up front because each chunk is copied to its own offset. A one-sided run clears
    // `bottom`, matching what the single-chunk path returns.
    top.assign(static_cast<size_t>(V), 0.0f);
    if (rq.two_sided) bottom.assign(static_cast<size_t>(V), 0.0f);
    else bottom.clear();
    for (int64_t off = 0; off < B; off += kMaxEnergyBalanceBands) {
        // The last chunk takes the remainder: 150 bands run as 64, 64 and 22, at offsets 0, 64 and
        // 128.
        const int32_t c = static_cast<int32_t>(std::min<int64_t>(kMaxEnergyBalanceBands, B - off));
        const size_t band_off = static_cast<size_t>(off), value_off = static_cast<size_t>(off) * n;
        // The copy carries over sun direction, samples, depth and sidedness. Array pointers are
        // only moved forward within the caller's arrays, and null ones stay null, so an absent
        // input remains absent in every chunk.
        EnergyBalanceMultibandRequest sub = rq;
        sub.n_bands = c;
        if (rq.sun_irradiance) sub.sun_irradiance = rq.sun_irradiance + band_off;
        if (rq.sky_diffuse_radiance) sub.sky_diffuse_radiance = rq.sky_diffuse_radiance + band_off;
        if (rq.sky_directional_table) {
            sub.sky_directional_table = rq.sky_directional_table + band_off * 512;
            sub.sky_directional_count = c * 512;
        }
        // Points at this chunk's rows of a band-by-primitive array and sets the matching count.
        // For offset 64 and 1000 primitives it skips 64,000 values. Null gives null and a count of
        // 0.
        auto part = [&](const float* p, int32_t& count) {
            count = p ? c * n : 0;
            return p ? p + value_off : nullptr;
        };
        const bool albedos = rq.sw_albedos && rq.sw_albedo_count > 0;
        sub.sw_albedos = part(albedos ? rq.sw_albedos : nullptr, sub.sw_albedo_count);
        // One count serves three arrays. The all-or-none check above makes the three calls agree,
        // so the last one leaves the right value.
        int32_t split = 0;
        sub.sw_reflectance = part(rq.sw_reflectance, split);
        sub.sw_back_reflectance = part(rq.sw_back_reflectance, split);
        sub.sw_transmittance = part(rq.sw_transmittance, split);
        sub.split_count = split;
        std::vector<float> t, b, s;
        run_energy_balance_chunk(scene, sub, static_cast<int32_t>(off), t, b, s);
        // The sunlit fraction has no band dimension, so the first chunk's values are kept and
        // those of later chunks dropped.
        if (off == 0) sunlit = std::move(s);
        std::copy(t.begin(), t.end(), top.begin() + static_cast<std::ptrdiff_t>(value_off));
        if (rq.two_sided) std::copy(b.begin(), b.end(), bottom.begin() + static_cast<std::ptrdiff_t>(value_off));
        // Between chunks Ctrl-C ends the run.
        poll_interrupt();
    }
}

// Runs one chunk and replaces the three output vectors. It relies on the caller's checks of counts
// and ranges. The arrays in `rq` already start at the chunk's first band; `band_offset` is that
// band's index in the full run.
void Simulator::run_energy_balance_chunk(const SceneManager& scene, const EnergyBalanceMultibandRequest& rq,
                                         int32_t band_offset, std::vector<float>& top, std::vector<float>& bottom,
                                         std::vector<float>& sunlit) {
    const Api& a = api();
    const int32_t n = scene.n_primitives(), B = rq.n_bands, V = B * n;
    int32_t count = eb_mb_value_count;
    zeroed_floats(eb_mb_top, count, V, "eb_mb top alloc", "eb_mb top zero");
    count = eb_mb_value_count;
    zeroed_floats(eb_mb_bot, count, V, "eb_mb bot alloc", "eb_mb bot zero");
    eb_mb_value_count = V;
    // This buffer has its own count because it holds `n` values, so a shorter last chunk does not
    // reallocate it.
    zeroed_floats(eb_mb_sunlit_fraction, eb_mb_sunlit_count, n, "eb_mb sunlit fraction alloc",
                  "eb_mb sunlit fraction zero");
    // Sun and sky buffers are sized even when the input is absent, which keeps `eb_mb_band_count`
    // true for both. If an absent sun were skipped, its buffer could stay at 22 floats while the
    // count says 64, and a later upload of 64 would overrun it.
    count = eb_mb_band_count;
    if (rq.sun_irradiance) upload_floats(eb_mb_sun_irr, count, rq.sun_irradiance, B, "eb_mb sun_irr alloc", "eb_mb sun_irr upload");
    else zeroed_floats(eb_mb_sun_irr, count, B, "eb_mb sun_irr alloc", "eb_mb sun_irr zero");
    count = eb_mb_band_count;
    if (rq.sky_diffuse_radiance)
        upload_floats(eb_mb_sky_diff, count, rq.sky_diffuse_radiance, B, "eb_mb sky_diff alloc", "eb_mb sky_diff upload");
    else zeroed_floats(eb_mb_sky_diff, count, B, "eb_mb sky_diff alloc", "eb_mb sky_diff zero");
    eb_mb_band_count = B;
    if (rq.sky_directional_table)
        upload_floats(directional_sky, directional_sky_count, rq.sky_directional_table, rq.sky_directional_count,
                      "eb_mb directional sky alloc", "eb_mb directional sky upload");
    const bool albedos = rq.sw_albedos && rq.sw_albedo_count > 0;
    if (albedos)
        upload_floats(eb_mb_sw_albedos, eb_mb_sw_albedo_count, rq.sw_albedos, rq.sw_albedo_count,
                      "eb_mb sw_albedos alloc", "eb_mb sw_albedos upload");
    const bool split = rq.sw_reflectance && rq.sw_back_reflectance && rq.sw_transmittance;
    if (split) {
        // The same shared-count pattern: each upload compares against the old size, and the member
        // is updated after all three.
        int32_t c = eb_mb_split_count;
        upload_floats(eb_mb_sw_reflectance, c, rq.sw_reflectance, rq.split_count, "eb_mb sw_reflectance alloc",
                      "eb_mb sw_reflectance upload");
        c = eb_mb_split_count;
        upload_floats(eb_mb_sw_back_reflectance, c, rq.sw_back_reflectance, rq.split_count,
                      "eb_mb sw_back_reflectance alloc", "eb_mb sw_back_reflectance upload");
        c = eb_mb_split_count;
        upload_floats(eb_mb_sw_transmittance, c, rq.sw_transmittance, rq.split_count, "eb_mb sw_transmittance alloc",
                      "eb_mb sw_transmittance upload");
        eb_mb_split_count = rq.split_count;
    }
    const LaunchSceneView view = scene.launch_scene_view();
    if (!params) ensure_ray_buffers(1, std::max(1, view.num_bands));
    LaunchParams lp;
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.scene = view;
    EnergyBalanceModeTail& t = mode_tail<EnergyBalanceModeTail>(lp);
    t.n_samples = rq.n_samples;
    t.sun_dir[0] = rq.sun_dir_x;
    t.sun_dir[1] = rq.sun_dir_y;
    t.sun_dir[2] = rq.sun_dir_z;
    t.n_bands = B;
    // An absent sun or sky reaches the programs as no array (no sun rays; the scene's own sky), as on the CPU.
    t.mb_sun_irradiance = rq.sun_irradiance ? eb_mb_sun_irr : 0;
    t.mb_sky_diffuse = rq.sky_diffuse_radiance ? eb_mb_sky_diff : 0;
    t.mb_directional_sky = rq.sky_directional_table ? directional_sky : 0;
    t.mb_top = eb_mb_top;
    t.mb_bottom = rq.two_sided ? eb_mb_bot : 0;
    t.mb_sunlit_fraction = eb_mb_sunlit_fraction;
    t.mb_sw_albedos = albedos ? eb_mb_sw_albedos : 0;
    t.mb_sw_reflectance = split ? eb_mb_sw_reflectance : 0;
    t.mb_sw_back_reflectance = split ? eb_mb_sw_back_reflectance : 0;
    t.mb_sw_transmittance = split ? eb_mb_sw_transmittance : 0;
    t.max_depth = rq.max_depth;
    // The uploaded tables start at the chunk's first band, but the scene's own sky does not, so
    // the programs need the offset to read the right bands from it.
    t.mb_band_offset = band_offset;
    cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice), "params eb_mb");
    if (view.max_mesh_triangles == 0 || view.instance_table_count == 0)
        throw std::runtime_error("EB multiband RRT: scene has no geometry. Call scene.build() first.");
    // A sample traces a path of up to max_depth segments and a sun ray per side.
    const int64_t segments = (rq.two_sided ? 2 : 1) * (static_cast<int64_t>(std::min(rq.max_depth, 1024)) + 1);
    const uint32_t dims[3] = {static_cast<uint32_t>(view.max_mesh_triangles),
                              static_cast<uint32_t>(view.instance_table_count), static_cast<uint32_t>(rq.n_samples)};
    // With `max_depth` 4 and two sides a sample counts as 2 * (4 + 1) = 10 segments. The cap of
    // 1024 limits this estimate alone; the programs still receive the full `max_depth`.
    launch_bounded_grid(lp, t.launch_origin, pipeline_eb_mb, sbt_eb_mb, dims, segments, "params eb_mb",
                        "launch eb_mb", "sync eb_mb");
    top = download_floats(eb_mb_top, static_cast<size_t>(V), "download eb_mb top");
    bottom = rq.two_sided ? download_floats(eb_mb_bot, static_cast<size_t>(V), "download eb_mb bot")
                          : std::vector<float>{};
    sunlit = download_floats(eb_mb_sunlit_fraction, static_cast<size_t>(n), "download eb_mb sunlit fraction");
}

}  // namespace vexa::optix
