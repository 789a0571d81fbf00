// Passive and active microwave images of the Simulator: the mw and mw_active pipelines over the scene's sensor,
// with their own launch block, per-pixel buffers kept between runs and the request's materials and map.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "nvidia/device_buffers.hpp"
#include "nvidia/simulator.hpp"
#include "nvidia/single_raygen_sbt.hpp"
#include "physics/rng.hpp"
#include "scene/scene_checks.hpp"
#include "scene/transport_records.hpp"

namespace vexa::optix {

namespace {

// Step labels of the two runs.
struct MicrowaveLabels {
    // Both label tables fill these fields by position, and each field is a plain string pointer,
    // so the compiler accepts swapped entries. A new step needs its field and its text at the same
    // place in both tables.
    const char *film, *hits, *rngs, *sums, *rngs_up, *film_zero, *lut, *cct, *cph, *lut_up, *cct_up, *cph_up,
        *specular, *specular_up, *mats, *mats_up, *map, *map_up, *params, *params_up, *launch, *sync, *download;
};

constexpr MicrowaveLabels kPassiveLabels{
    "mw film", "mw hits", "mw rngs", "mw sums", "mw rngs up", "mw film zero", "mw mueller lut", "mw cdf cts",
    "mw cdf dphi", "mw lut up", "mw cct up", "mw cph up", "mw specular lut", "mw specular up", "mw mats", "mw mats up",
    "mw map", "mw map up", "mw params", "mw params up", "launch mw", "sync mw", "download mw"};
constexpr MicrowaveLabels kActiveLabels{
    "mw active film", "mw active hits", "mw active rngs", "mw active sums", "mw active rngs up",
    "mw active film zero",
    "mw active lut M", "mw active lut Cct", "mw active lut Cph", "mw active lut M up", "mw active lut Cct up",
    "mw active lut Cph up", "mw active specular lut", "mw active specular up", "mw active mats",
    "mw active mats up", "mw active map", "mw active map up", "mw active params", "mw active params up",
    "launch mw active", "sync mw active", "download mw active"};

// The caller owns the returned memory and must store it where release_microwave or a later run
// frees it.
CUdeviceptr allocate_inline(size_t bytes, const char* label) {
    void* p = nullptr;
    inline_check(api().cudaMalloc(&p, bytes), label);
    return reinterpret_cast<CUdeviceptr>(p);
}

void upload_inline(CUdeviceptr dst, const void* src, size_t bytes, const char* label) {
    inline_check(api().cudaMemcpy(reinterpret_cast<void*>(dst), src, bytes, cudaMemcpyHostToDevice), label);
}

// A new device copy of `bytes` at `src` (freed again when the copy fails).
CUdeviceptr upload_new(const void* src, size_t bytes, const char* alloc_label, const char* up_label) {
    CUdeviceptr p = allocate_inline(bytes, alloc_label);
    // Until the return, the address exists only in this local, so no member could free it if the
    // copy throws.
    try {
        upload_inline(p, src, bytes, up_label);
    } catch (...) {
        release(p);
        throw;
    }
    return p;
}

// The request's own consistency, before any device work: channel layouts the programs write, samples, a map
// that names existing materials, and tables as long as their dimensions say.
void check_request(const MicrowaveRequest& rq, bool active) {
    // Two channels are accepted for the passive image only; the active one takes 1 or 4.
    const int32_t c = rq.n_channels;
    if (active ? (c != 1 && c != 4) : (c != 1 && c != 2 && c != 4))
        throw std::invalid_argument(std::string("n_channels must be ") + (active ? "1 or 4" : "1, 2 or 4") + ", got " +
                                    std::to_string(c));
    if (rq.spp < 1) throw std::invalid_argument("samples per pixel must be positive");
    // A NaN or infinite scalar would come out as an image of NaN without a word.
    check_microwave_frequency(rq.frequency, "frequency");
    // Both values are checked even when include_atmosphere is off and run_microwave passes 0 as
    // atm_tau.
    check_radiometry(rq.air_temperature, "air_temperature");
    check_radiometry(rq.atm_tau, "atm_tau");
    const size_t count = rq.materials.size();
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("too many microwave materials");
    if (count > 0 && rq.material_map.empty())
        throw std::invalid_argument("material_map must map the optical materials when microwave materials are given");
    // An entry of -1 is accepted whatever the material count, so a request without materials may
    // still carry a map, as long as it holds only -1. The count is compared as a signed 64-bit
    // value, since an unsigned comparison would turn negative entries into huge ones.
    for (size_t i = 0; i < rq.material_map.size(); ++i) {
        const int32_t m = rq.material_map[i];
        if (m < -1 || m >= static_cast<int64_t>(count))
            throw std::invalid_argument("material_map[" + std::to_string(i) + "] = " + std::to_string(m) +
                                        " is not a microwave material index (-1 or 0 to " +
                                        std::to_string(static_cast<int64_t>(count) - 1) + ")");
    }
    for (size_t i = 0; i < count; ++i) {
        const MicrowaveMaterialRecord& r = rq.materials[i];
        const std::string which = "microwave material " + std::to_string(i);
        // Negative dimensions must go first: the casts to uint64_t below would turn them into huge
        // sizes.
        if (r.n_cti < 0 || r.n_cts < 0 || r.n_dphi < 0 || r.n_cos < 0)
            throw std::invalid_argument(which + ": table dimensions must not be negative");
        // With n_cti = 2, n_cts = 3 and n_dphi = 4 there are 6 cells and 24 bins, so mueller needs
        // 16 x 24 = 384 values, cdf_cts 6 and cdf_dphi 24.
        const uint64_t cells = static_cast<uint64_t>(r.n_cti) * static_cast<uint64_t>(r.n_cts);
        const uint64_t bins = cells * static_cast<uint64_t>(r.n_dphi);
        // An empty mueller table skips the checks of the two cdf tables as well, which fits
        // run_microwave: it uploads the three together, and only when mueller has values.
        if (!r.mueller.empty() && (r.mueller.size() != 16 * bins || r.cdf_cts.size() != cells || r.cdf_dphi.size() != bins))
            throw std::invalid_argument(which + ": lookup tables do not match their dimensions");
        if (!r.specular.empty() && r.specular.size() != 16 * static_cast<uint64_t>(r.n_cos))
            throw std::invalid_argument(which + ": specular table does not match n_cos");
    }
}

// The device record of one material.
DeviceMicrowaveMaterial device_material(const MicrowaveMaterialRecord& r) {
    // Starting from zero leaves the table addresses and dimensions at 0 until run_microwave fills
    // them in for a material that has tables. A kind matching no branch below keeps only its kind.
    DeviceMicrowaveMaterial d;
    std::memset(static_cast<void*>(&d), 0, sizeof(d));
    d.kind = r.kind;
    if (r.kind == kMicrowaveSoil) {
        for (int i = 0; i < 8; ++i) d.params[i] = r.params[i];
        // Soil uses twelve parameters: eight go into params, the other four into slots 0 to 3
        // through the put_material helpers. Table addresses are written to slots 0, 2 and 4 only
        // for vegetation and trunk, so the two uses never meet in one record.
        put_material_float(d, 0, r.params[8]);
        // The range test comes before the cast because converting a float that no int32_t can hold
        // is undefined in C++. For example 2.7 gives 2, while 3e9 and NaN give -1.
        const float code = r.params[9];
        // Truncated towards zero; a value no int holds (or NaN) is one of the codes that select Dobson.
        put_material_int(d, 1, code > -2147483648.0f && code < 2147483648.0f ? static_cast<int32_t>(code) : -1);
        // Zero, negative and NaN values all fail the comparison and take the default, here and on
        // the next line.
        put_material_float(d, 2, r.params[10] > 0.0f ? r.params[10] : 0.008f);
        put_material_float(d, 3, r.params[11] > 0.0f ? r.params[11] : 0.04f);
    } else if (r.kind == kMicrowaveVegetation) {
        for (int i = 0; i < 8; ++i) d.params[i] = r.params[i];
    } else if (r.kind == kMicrowaveTrunk) {
        // A trunk has seven parameters; the eighth entry stays 0 from the memset.
        for (int i = 0; i < 7; ++i) d.params[i] = r.params[i];
    }
    return d;
}

}  // namespace

// Runs for active images too: build_mw_active_sbt points its table at the miss and hit records
// named here, so this call has to come first.
void Simulator::build_mw_sbt(const SceneManager& scene) {
    // The sky's brightness beyond the atmosphere: the cosmic background.
    sbt_mw = build_single_raygen_sbt(scene, pg_raygen_mw, pg_miss_mw, pg_hit_mw, 2.725f, rg_mw_record, miss_mw_record,
                                     hit_mw_records, "mw");
}

// Packs only a ray-generation record of its own and borrows the miss and hit records of the
// passive table. It is rebuilt on each active run, because those records may have been replaced
// since the last one.
void Simulator::build_mw_active_sbt(const SceneManager& scene) {
    release(rg_mw_active_record);
    SbtRecord rg;
    std::memset(static_cast<void*>(&rg), 0, sizeof(rg));
    api().optixSbtRecordPackHeader(pg_raygen_mw_active, rg.header);
    rg_mw_active_record = allocate(sizeof(rg), "sbt rg mw active");
    cuda_check(api().cudaMemcpy(reinterpret_cast<void*>(rg_mw_active_record), &rg, sizeof(rg), cudaMemcpyHostToDevice),
               "sbt rg mw active up");
    sbt_mw_active = OptixShaderBindingTable{};
    sbt_mw_active.raygenRecord = rg_mw_active_record;
    sbt_mw_active.missRecordBase = miss_mw_record;
    sbt_mw_active.missRecordStrideInBytes = sizeof(SbtRecord);
    sbt_mw_active.missRecordCount = 1;
    sbt_mw_active.hitgroupRecordBase = hit_mw_records;
    sbt_mw_active.hitgroupRecordStrideInBytes = sizeof(HitgroupRecord);
    // Two records for each hitgroup entry of the scene, with an empty scene counted as one entry:
    // 5 entries give 10 records, none gives 2.
    sbt_mw_active.hitgroupRecordCount = 2u * static_cast<unsigned>(std::max<size_t>(1, scene.hitgroup_records().size()));
}

std::vector<float> Simulator::simulate_microwave(const SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(scene, request, false);
}

std::vector<float> Simulator::simulate_active_microwave(const SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(scene, request, true);
}

// Shared body of both images; `active` selects the labels, the channel rule, the pipeline and the
// binding table. The device buffers are members used by both kinds, so a passive and an active run
// of the same size work on the same film, hits, generators and sums. Returns width x height x
// channels floats.
std::vector<float> Simulator::run_microwave(const SceneManager& scene, const MicrowaveRequest& rq, bool active) {
    const Api& a = api();
    const MicrowaveLabels& L = active ? kActiveLabels : kPassiveLabels;
    const SimulatorRunScope run_flag(running);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    check_request(rq, active);
    const LaunchSceneView view = scene.launch_scene_view();
    const int32_t W = view.sensor.width, H = view.sensor.height, C = rq.n_channels;
    if (W < 1 || H < 1) throw std::invalid_argument("sensor width and height must be positive");
    const int64_t P = static_cast<int64_t>(W) * H;
    if (P * C > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("microwave image size exceeds device addressing");

    init();
    create_mw_pipeline();
    build_mw_sbt(scene);
    if (active) {
        create_mw_active_pipeline();
        build_mw_active_sbt(scene);
    }

    const size_t pixels = static_cast<size_t>(P);
    // Only the pixel total and the channel count matter: 640 x 480 and 480 x 640 share the same
    // buffers.
    if (P != mw_pixel_count || C != mw_channel_count || !mw_film) {
        for (CUdeviceptr* p : {&mw_film, &mw_hits, &mw_rngs, &mw_sums}) release(*p);
        // The counts stay 0 until everything below has succeeded. If an allocation or the seed
        // upload throws, the next run sees a mismatch, frees what was made and starts again.
        mw_pixel_count = mw_channel_count = 0;
        mw_film = allocate_inline(4 * pixels * static_cast<size_t>(C), L.film);
        mw_hits = allocate_inline(sizeof(MicrowaveHitRecord) * pixels, L.hits);
        mw_rngs = allocate_inline(16 * pixels, L.rngs);
        mw_sums = allocate_inline(16 * pixels, L.sums);
        // Two 64-bit words per pixel, state then increment, which are the 16 bytes allocated
        // above. Seeds depend on the pixel index alone: pixel 0 uses (31, 7), pixel 1 (48, 20).
        // They are written only when the buffers are made anew, so a later run of the same size
        // starts from what the buffer holds.
        std::vector<uint64_t> seeds(2 * pixels);
        for (uint64_t i = 0; i < pixels; ++i) {
            const Pcg32 g = pcg32_seed(17 * i + 31, 13 * i + 7);
            seeds[2 * i] = g.state;
            seeds[2 * i + 1] = g.inc;
        }
        upload_inline(mw_rngs, seeds.data(), seeds.size() * sizeof(uint64_t), L.rngs_up);
        mw_pixel_count = static_cast<int32_t>(P);
        mw_channel_count = C;
    }
    // The film is kept between runs and would otherwise still hold the previous image.
    inline_check(a.cudaMemset(reinterpret_cast<void*>(mw_film), 0, 4 * pixels * static_cast<size_t>(C)), L.film_zero);

    const int32_t count = static_cast<int32_t>(rq.materials.size());
    if (count > 0) {
        std::vector<DeviceMicrowaveMaterial> mats;
        mats.reserve(rq.materials.size());
        for (const MicrowaveMaterialRecord& r : rq.materials) mats.push_back(device_material(r));
        // Entry i of each list belongs to material i, and 0 marks a material without that table.
        // Storing each address in its list at once lets the next run or release_microwave free the
        // tables if a later upload throws.
        for (std::vector<CUdeviceptr>* list : {&mw_mueller_luts, &mw_cdf_cts, &mw_cdf_dphi, &mw_specular_luts}) {
            for (CUdeviceptr& p : *list) release(p);
            list->assign(rq.materials.size(), 0);
        }
        for (size_t i = 0; i < rq.materials.size(); ++i) {
            const MicrowaveMaterialRecord& r = rq.materials[i];
            // A reference, so the addresses and dimensions set below land in the array that is
            // uploaded after the loop.
            DeviceMicrowaveMaterial& d = mats[i];
            if ((r.kind == kMicrowaveVegetation || r.kind == kMicrowaveTrunk) && !r.mueller.empty()) {
                mw_mueller_luts[i] = upload_new(r.mueller.data(), 4 * r.mueller.size(), L.lut, L.lut_up);
                mw_cdf_cts[i] = upload_new(r.cdf_cts.data(), 4 * r.cdf_cts.size(), L.cct, L.cct_up);
                mw_cdf_dphi[i] = upload_new(r.cdf_dphi.data(), 4 * r.cdf_dphi.size(), L.cph, L.cph_up);
                put_material_address(d, 0, mw_mueller_luts[i]);
                put_material_address(d, 2, mw_cdf_cts[i]);
                put_material_address(d, 4, mw_cdf_dphi[i]);
                d.n_cti = r.n_cti;
                d.n_cts = r.n_cts;
                d.n_dphi = r.n_dphi;
            }
            if (r.kind == kMicrowaveTrunk && !r.specular.empty() && r.n_cos > 0) {
                mw_specular_luts[i] = upload_new(r.specular.data(), 4 * r.specular.size(), L.specular, L.specular_up);
                d.specular = mw_specular_luts[i];
                d.n_cos = r.n_cos;
            }
        }
        // The array is reallocated only when the number of materials changes; its contents are
        // uploaded on every run that has materials.
        if (count != mw_material_count || !mw_mats) {
            release(mw_mats);
            mw_material_count = 0;
            mw_mats = allocate_inline(sizeof(DeviceMicrowaveMaterial) * mats.size(), L.mats);
            mw_material_count = count;
        }
        upload_inline(mw_mats, mats.data(), sizeof(DeviceMicrowaveMaterial) * mats.size(), L.mats_up);
    }
    // The map's length is not remembered between runs, so each map gets a new buffer. Without a
    // map the launch block carries a map_length of 0.
    if (!rq.material_map.empty()) {
        release(mw_map);
        mw_map = upload_new(rq.material_map.data(), 4 * rq.material_map.size(), L.map, L.map_up);
    }
    // The block has a fixed size, so one buffer serves every run of both kinds.
    if (!mw_params) mw_params = allocate_inline(sizeof(MicrowaveLaunchParams), L.params);

    MicrowaveLaunchParams lp;
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.film = mw_film;
    lp.width = W;
    lp.height = H;
    lp.channels = C;
    lp.ias_handle = view.ias_handle;
    lp.materials = mw_mats;
    lp.material_count = count;
    lp.map_length = static_cast<int32_t>(rq.material_map.size());
    lp.material_map = mw_map;
    lp.frequency = rq.frequency;
    // Speed of light in metres per second over the frequency: 1.4e9 Hz gives about 0.214 m.
    lp.wavelength = 2.998e8f / rq.frequency;
    lp.air_temperature = rq.air_temperature;
    // Without the atmosphere the device sees an optical depth of 0.
    lp.atm_tau = rq.include_atmosphere ? rq.atm_tau : 0.0f;
    lp.sensor = view.sensor;
    lp.max_depth = rq.max_depth;
    lp.spp = rq.spp;
    lp.hits = mw_hits;
    lp.rngs = mw_rngs;
    lp.pixel_count = static_cast<int32_t>(P);
    lp.scene_x_size = view.scene_x_size;
    lp.scene_y_size = view.scene_y_size;
    lp.bounds_max_z = view.bounds_max[2];
    lp.tie_reach_size = view.tie_reach_size;
    lp.num_repetitions = view.num_repetitions;
    const OptixPipeline pipe = active ? pipeline_mw_active : pipeline_mw;
    const OptixShaderBindingTable* table = active ? &sbt_mw_active : &sbt_mw;
    lp.sums = mw_sums;
    // A long run is several launches, Ctrl-C checked between them: boxes of pixels of about launch_path_segments
    // sample rays (whole rows when one fits); a box of a large spp takes its samples in ranges.
    const int64_t budget = static_cast<int64_t>(std::clamp<uint64_t>(launch_path_segments, 1, kOptixMaxLaunchIndices));
    const uint32_t dims[3] = {static_cast<uint32_t>(W), static_cast<uint32_t>(H), 1};
    // With W = 1000 and a budget of 1,000,000, spp = 100 allows 10,000 pixels per box. At spp =
    // 5000 the quotient is only 200, so the bound stays at one row of 1000 pixels. check_request
    // has already ruled out an spp of 0.
    const uint64_t pixel_bound = std::max<int64_t>(std::min<int64_t>(W, budget), budget / rq.spp);
    for_each_launch_box(dims, pixel_bound, [&](const LaunchBox& box) {
        const int64_t box_pixels = int64_t{box.size[0]} * box.size[1];
        // Continuing with spp = 5000, a box of 1000 pixels takes 1000 samples per launch, hence
        // five launches. The lower limit of 1 keeps the loop below advancing.
        const int32_t step = static_cast<int32_t>(std::clamp<int64_t>(budget / box_pixels, 1, rq.spp));
        lp.first_column = static_cast<int32_t>(box.origin[0]);
        lp.first_row = static_cast<int32_t>(box.origin[1]);
        // The counter is 64 bits wide so that s + step cannot overflow when spp is near the
        // int32_t limit.
        for (int64_t s = 0; s < rq.spp; s += step) {
            if (s > 0) poll_interrupt();
            // Half-open ranges, the last one cut at spp: 2500 samples in steps of 1000 give 0 to
            // 1000, 1000 to 2000 and 2000 to 2500.
            lp.sample_begin = static_cast<int32_t>(s);
            lp.sample_end = static_cast<int32_t>(std::min<int64_t>(rq.spp, s + step));
            upload_inline(mw_params, &lp, sizeof(lp), L.params_up);
            optix_check(a.optixLaunch(pipe, context->stream, mw_params, sizeof(MicrowaveLaunchParams), table,
                                      box.size[0], box.size[1], 1),
                        L.launch);
            // optixLaunch returns before the device has finished. Waiting here keeps the next
            // upload from overwriting mw_params while a launch still reads it, and means the film
            // is complete when it is copied out.
            inline_check(a.cudaDeviceSynchronize(), L.sync);
        }
    });
    std::vector<float> out(pixels * static_cast<size_t>(C));
    inline_check(a.cudaMemcpy(out.data(), reinterpret_cast<const void*>(mw_film), out.size() * sizeof(float),
                              cudaMemcpyDeviceToHost),
                 L.download);
    return out;
}

void Simulator::release_microwave() {
    for (CUdeviceptr* p : {&rg_mw_record, &miss_mw_record, &hit_mw_records, &rg_mw_active_record, &mw_film, &mw_hits,
                           &mw_rngs, &mw_sums, &mw_params, &mw_mats, &mw_map})
        release(*p);
    for (std::vector<CUdeviceptr>* list : {&mw_mueller_luts, &mw_cdf_cts, &mw_cdf_dphi, &mw_specular_luts}) {
        for (CUdeviceptr& p : *list) release(p);
        list->clear();
    }
    // Zero counts make the next run allocate its buffers, and seed the generators, afresh.
    mw_pixel_count = mw_channel_count = mw_material_count = 0;
}

}  // namespace vexa::optix
