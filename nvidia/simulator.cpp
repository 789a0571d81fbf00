/*
 * Builds the OptiX pipelines a Simulator launches and carries out the backward image run. A run
 * checks its inputs, makes sure the main pipeline exists, rebuilds the shader binding table for
 * the scene, sizes the device buffers, launches sample passes tile by tile and copies the results
 * to the host. The main pipeline has to come first, because building it fills the compile options
 * that the later modules and pipelines share. The energy-balance and microwave pipelines build on
 * it, and their variants borrow program groups from them. A pipeline's built flag is set as the
 * last step, so an attempt that threw is repeated on the next call. Pipelines and most buffers are
 * members that outlive a run.
 */
#include "nvidia/simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"

namespace vexa::optix {

namespace {

// Copies host records into a new device allocation that the caller owns and must release. The
// label names the step in an error, and inline_text selects which of the two check helpers reports
// it. The vector should hold at least one record: build_sbt skips the call when a scene yields no
// hit rows.
template <class Record>
CUdeviceptr upload_records(const std::vector<Record>& records, const char* label, bool inline_text = false) {
    void* p = nullptr;
    const size_t bytes = records.size() * sizeof(Record);
    const cudaError_t e = api().cudaMalloc(&p, bytes);
    inline_text ? inline_check(e, label) : cuda_check(e, label);
    const cudaError_t c = api().cudaMemcpy(p, records.data(), bytes, cudaMemcpyHostToDevice);
    // The allocation is freed before the check reports the failed copy, since the pointer has not
    // reached the caller yet and would otherwise leak.
    if (c) {
        api().cudaFree(p);
        inline_text ? inline_check(c, label) : cuda_check(c, label);
    }
    return reinterpret_cast<CUdeviceptr>(p);
}

}  // namespace

// Stores the arguments and does no device work, so a wrong PTX directory shows up at the first
// pipeline build and not here. The context is borrowed: it is not destroyed with the Simulator and
// has to outlive it, because the handles released by the destructor were created in it.
Simulator::Simulator(OptiXContext* ctx, std::string dir) : context(ctx), ptx_dir(std::move(dir)) {}

Simulator::~Simulator() { release_resources(); }

// Returns the whole text of ptx_dir/name.ptx, or throws with the full path when the file cannot be
// opened.
std::string Simulator::read_ptx(const std::string& name) const {
    const std::string path = ptx_dir + "/" + name + ".ptx";
    std::ifstream f(path);
    if (!f)
        throw std::runtime_error("Cannot open PTX: " + path +
                                 " (the OptiX programs are read from the ptx_dir given to Simulator)");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Compiles one PTX text with the shared compile_options, so create_main_pipeline must have filled
// these before. On failure the compiler log goes to stderr and the exception carries just the
// module name.
OptixModule Simulator::create_module(const std::string& ptx, const char* name) {
    OptixModuleCompileOptions mo;
    mo.maxRegisterCount = 0;
    mo.optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    mo.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    char log[4096];
    // An empty string to start with, so that printing the log is well defined even if the call
    // fails without writing to it.
    log[0] = '\0';
    size_t log_size = sizeof(log);
    OptixModule m = nullptr;
    if (api().optixModuleCreate(context->optix_context, &mo, &compile_options, ptx.c_str(), ptx.size(), log, &log_size,
                                &m) != OPTIX_SUCCESS) {
        std::cerr << "[Module " << name << "] " << log << std::endl;
        throw std::runtime_error(std::string("Module create failed: ") + name);
    }
    return m;
}

// Makes one program group of the given kind from one module. Kinds other than raygen and miss are
// treated as a hit group, the one case where any_hit is read. The module must stay alive as long
// as the group, which is why destroy_handles takes groups before modules.
OptixProgramGroup Simulator::create_group(OptixProgramGroupKind kind, OptixModule module, const char* entry,
                                          const char* label, const char* any_hit) {
    OptixProgramGroupDesc d;
    d.kind = kind;
    d.flags = 0;
    if (kind == OPTIX_PROGRAM_GROUP_KIND_RAYGEN) d.raygen = {module, entry};
    else if (kind == OPTIX_PROGRAM_GROUP_KIND_MISS) d.miss = {module, entry};
    else {
        d.hitgroup.moduleCH = module;
        d.hitgroup.entryFunctionNameCH = entry;
        // OptiX wants the any-hit module and entry name either both set or both null, so the
        // module is passed only along with a name. The shadow hit group, created without a name,
        // gets null for both.
        d.hitgroup.moduleAH = any_hit ? module : nullptr;
        d.hitgroup.entryFunctionNameAH = any_hit;
    }
    OptixProgramGroupOptions options;
    char log[4096];
    size_t log_size = sizeof(log);
    OptixProgramGroup g = nullptr;
    optix_check(api().optixProgramGroupCreate(context->optix_context, &d, 1, &options, log, &log_size, &g), label);
    return g;
}

// Links program groups into a pipeline and sets its stack sizes. The depth serves twice, as the
// link limit on nested traces and as input to the stack computation, so the two cannot drift
// apart. The groups stay owned by the caller, which lets several pipelines share them.
OptixPipeline Simulator::create_pipeline(const OptixProgramGroup* groups, unsigned count, unsigned depth,
                                         unsigned graph_depth, const char* create_label, const char* stack_label) {
    OptixPipelineLinkOptions link;
    link.maxTraceDepth = depth;
    char log[4096];
    size_t log_size = sizeof(log);
    OptixPipeline p = nullptr;
    optix_check(api().optixPipelineCreate(context->optix_context, &compile_options, &link, groups, count, log, &log_size,
                                          &p),
                create_label);
    // A nonzero result means failure. The pipeline is destroyed before the error is reported,
    // because the caller has not received the handle and could not release it.
    if (const OptixResult r = set_pipeline_stack_sizes(api(), p, groups, count, depth, graph_depth)) {
        api().optixPipelineDestroy(p);
        optix_check(r, stack_label);
    }
    return p;
}

void Simulator::create_main_pipeline() {
    // What an earlier attempt that failed part-way created goes before this one replaces it.
    destroy_handles({&pipeline},
                    {&pg_raygen_backward, &pg_raygen_backward_turbid, &pg_raygen_forward, &pg_raygen_forward_turbid,
                     &pg_raygen_flux, &pg_miss_radiance, &pg_miss_shadow, &pg_hit_radiance, &pg_hit_shadow},
                    {&module_raygen_backward, &module_closesthit, &module_miss, &module_raygen_forward,
                     &module_raygen_flux});
    // These options are kept as a member because OptiX requires the modules of a pipeline and the
    // pipeline itself to be compiled with matching ones. The energy-balance and microwave builders
    // read them again later, so a change here reaches those pipelines too.
    compile_options = OptixPipelineCompileOptions{};
    compile_options.usesMotionBlur = 0;
    compile_options.traversableGraphFlags = 0;
    compile_options.numPayloadValues = kTracePayloadValues;
    // Two attribute values are what the built-in triangle intersection reports, the barycentric
    // coordinates of the hit.
    compile_options.numAttributeValues = 2;
    compile_options.exceptionFlags = 0;
    // Must equal the name of the launch parameter variable in the device programs, or the block
    // given to optixLaunch does not reach them.
    compile_options.pipelineLaunchParamsVariableName = "params";
    compile_options.usesPrimitiveTypeFlags = 0;
    module_raygen_backward = create_module(read_ptx("raygen_backward"), "raygen_backward");
    module_closesthit = create_module(read_ptx("closesthit"), "closesthit");
    module_miss = create_module(read_ptx("miss"), "miss");
    module_raygen_forward = create_module(read_ptx("raygen_forward"), "raygen_forward");
    module_raygen_flux = create_module(read_ptx("raygen_flux"), "raygen_flux");
    const auto RG = OPTIX_PROGRAM_GROUP_KIND_RAYGEN, MS = OPTIX_PROGRAM_GROUP_KIND_MISS,
               HG = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    pg_raygen_backward = create_group(RG, module_raygen_backward, "__raygen__backward", "__raygen__backward");
    // The clear and turbid raygen programs are two entry points of the same module. Both are
    // linked into this pipeline, and simulate picks between them by shader binding table, with no
    // second pipeline needed.
    pg_raygen_backward_turbid =
        create_group(RG, module_raygen_backward, "__raygen__backward_turbid", "__raygen__backward_turbid");
    pg_raygen_forward = create_group(RG, module_raygen_forward, "__raygen__forward", "__raygen__forward");
    pg_raygen_forward_turbid =
        create_group(RG, module_raygen_forward, "__raygen__forward_turbid", "__raygen__forward_turbid");
    pg_raygen_flux = create_group(RG, module_raygen_flux, "__raygen__flux", "__raygen__flux");
    pg_miss_radiance = create_group(MS, module_miss, "__miss__radiance", "__miss__radiance");
    pg_miss_shadow = create_group(MS, module_miss, "__miss__shadow", "__miss__shadow");
    pg_hit_radiance = create_group(HG, module_closesthit, "__closesthit__radiance", "__closesthit__radiance",
                                   "__anyhit__radiance");
    pg_hit_shadow = create_group(HG, module_closesthit, "__closesthit__shadow", "__closesthit__shadow");
    // A program has to be linked here before a shader binding table used with this pipeline may
    // refer to it. A new group therefore needs a place in this array, a larger count in the call
    // below and an entry in both lists of handles to destroy.
    const OptixProgramGroup groups[9] = {pg_raygen_backward, pg_raygen_backward_turbid, pg_raygen_forward,
                                         pg_raygen_forward_turbid, pg_raygen_flux,     pg_miss_radiance,
                                         pg_miss_shadow,     pg_hit_radiance,          pg_hit_shadow};
    // Nine groups, with a trace depth of 2: a program reached by a ray from raygen may itself
    // trace one more ray.
    pipeline = create_pipeline(groups, 9, 2, 3, "pipeline", "stack");
}

// Builds the main pipeline once. The flag is set after the build returns, so when a missing PTX
// file or a compile error throws, the next call tries again, and create_main_pipeline first clears
// what the failed attempt left.
void Simulator::init() {
    if (main_built) return;
    create_main_pipeline();
    main_built = true;
}

void Simulator::create_eb_pipeline() {
    if (eb_built) return;
    // Needed before any module is created here, since init fills compile_options.
    init();
    // Clears the remains of an attempt that threw part-way. On a first build these handles are
    // null and are skipped.
    destroy_handles({&pipeline_eb}, {&pg_raygen_eb, &pg_miss_eb, &pg_hit_eb}, {&module_raygen_eb_rrt});
    module_raygen_eb_rrt = create_module(read_ptx("raygen_eb_rrt"), "raygen_eb_rrt");
    pg_raygen_eb = create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_eb_rrt, "__raygen__eb_rrt", "pg_raygen_eb");
    pg_miss_eb = create_group(OPTIX_PROGRAM_GROUP_KIND_MISS, module_raygen_eb_rrt, "__miss__eb_rrt", "pg_miss_eb");
    pg_hit_eb = create_group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_raygen_eb_rrt, "__closesthit__eb_rrt", "pg_hit_eb",
                             "__anyhit__eb_rrt");
    const OptixProgramGroup groups[3] = {pg_raygen_eb, pg_miss_eb, pg_hit_eb};
    // Trace depth 1: rays start from raygen alone, and a hit or miss program of this pipeline may
    // not trace further.
    pipeline_eb = create_pipeline(groups, 3, 1, 1, "pipeline_eb", "stack_eb");
    eb_built = true;
}

// Adds a pipeline that differs from the energy-balance one only in its raygen program. The module
// and the miss and hit groups belong to create_eb_pipeline, which is why it runs first.
void Simulator::create_eb_multiband_pipeline() {
    if (eb_mb_built) return;
    create_eb_pipeline();
    // Lists only what this method creates. Adding the shared miss or hit group here would destroy
    // handles that pipeline_eb is linked from.
    destroy_handles({&pipeline_eb_mb}, {&pg_raygen_eb_mb}, {});
    pg_raygen_eb_mb = create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_eb_rrt, "__raygen__eb_rrt_multiband",
                                   "pg_raygen_eb_mb");
    const OptixProgramGroup groups[3] = {pg_raygen_eb_mb, pg_miss_eb, pg_hit_eb};
    pipeline_eb_mb = create_pipeline(groups, 3, 1, 1, "pipeline_eb_mb", "stack_eb_mb");
    eb_mb_built = true;
}

// Follows the pattern of the multiband builder: its own raygen entry from the energy-balance
// module, with that pipeline's miss and hit groups borrowed and left out of the destroy list.
void Simulator::create_tvl_pipeline() {
    if (tvl_built) return;
    create_eb_pipeline();
    destroy_handles({&pipeline_tvl}, {&pg_raygen_tvl}, {});
    pg_raygen_tvl = create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_eb_rrt, "__raygen__turbid_leaf_rrt",
                                 "pg_raygen_tvl");
    const OptixProgramGroup groups[3] = {pg_raygen_tvl, pg_miss_eb, pg_hit_eb};
    pipeline_tvl = create_pipeline(groups, 3, 1, 1, "pipeline_tvl", "stack_tvl");
    tvl_built = true;
}

// Builds the passive microwave pipeline from three modules of its own. From the main pipeline it
// needs only the compile options, not its groups.
void Simulator::create_mw_pipeline() {
    if (mw_built) return;
    init();
    destroy_handles({&pipeline_mw}, {&pg_raygen_mw, &pg_miss_mw, &pg_hit_mw},
                    {&module_raygen_passive, &module_closesthit_mw, &module_miss_mw});
    module_raygen_passive = create_module(read_ptx("raygen_passive"), "raygen_passive");
    module_closesthit_mw = create_module(read_ptx("closesthit_mw"), "closesthit_mw");
    module_miss_mw = create_module(read_ptx("miss_mw"), "miss_mw");
    pg_raygen_mw =
        create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_passive, "__raygen__passive_mw", "pg_raygen_mw");
    pg_miss_mw = create_group(OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_mw, "__miss__mw_radiance", "pg_miss_mw");
    pg_hit_mw =
        create_group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_mw, "__closesthit__mw_radiance", "pg_hit_mw",
                     "__anyhit__mw_radiance");
    const OptixProgramGroup groups[3] = {pg_raygen_mw, pg_miss_mw, pg_hit_mw};
    pipeline_mw = create_pipeline(groups, 3, 2, 1, "pipeline_mw", "stack_mw");
    mw_built = true;
}

void Simulator::create_mw_active_pipeline() {
    if (mw_active_built) return;
    init();
    // Supplies pg_miss_mw and pg_hit_mw, which the active pipeline links next to its own raygen
    // group.
    create_mw_pipeline();
    destroy_handles({&pipeline_mw_active}, {&pg_raygen_mw_active}, {&module_raygen_active});
    module_raygen_active = create_module(read_ptx("raygen_active"), "raygen_active");
    pg_raygen_mw_active = create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_active, "__raygen__active_mw",
                                       "pg_raygen_mw_active");
    const OptixProgramGroup groups[3] = {pg_raygen_mw_active, pg_miss_mw, pg_hit_mw};
    pipeline_mw_active = create_pipeline(groups, 3, 2, 1, "pipeline_mw_active", "stack_mw_active");
    mw_active_built = true;
}

void Simulator::grow_device_buffer(CUdeviceptr& buffer, uint64_t& capacity, uint64_t bytes, const char* label) {
    if (bytes == 0 || capacity >= bytes) return;
    // Growing by at least half keeps a slowly rising demand from reallocating on each call. With a
    // capacity of 100, a request for 120 bytes gives 150, while a request for 400 gives exactly
    // 400.
    const uint64_t grown = capacity == 0 ? bytes : std::max(bytes, capacity + capacity / 2);
    // The new buffer is allocated before the old one is released, so if the allocation throws,
    // buffer and capacity still describe the old one. The price is that both occupy device memory
    // for a moment.
    const CUdeviceptr fresh = allocate(grown, label);
    release(buffer);
    buffer = fresh;
    capacity = grown;
}

// Rebuilds the records of the backward image for one scene. The program groups must exist, because
// each record header is packed from its group, so simulate calls init first. The hit records carry
// the scene's geometry data, which is why this is repeated for each run. Two tables result, alike
// except for the raygen record.
void Simulator::build_sbt(const SceneManager& scene) {
    const Api& a = api();
    for (CUdeviceptr* p : {&rg_record, &rg_turbid_record, &miss_records, &hit_records}) release(*p);
    std::vector<SbtRecord> rg(1), rgt(1), miss(2);
    std::memset(static_cast<void*>(rg.data()), 0, sizeof(SbtRecord));
    std::memset(static_cast<void*>(rgt.data()), 0, sizeof(SbtRecord));
    std::memset(static_cast<void*>(miss.data()), 0, 2 * sizeof(SbtRecord));
    a.optixSbtRecordPackHeader(pg_raygen_backward, rg[0].header);
    a.optixSbtRecordPackHeader(pg_raygen_backward_turbid, rgt[0].header);
    // The order is fixed: miss record 0 serves radiance rays and record 1 shadow rays, the same
    // order as within each pair of hit records.
    a.optixSbtRecordPackHeader(pg_miss_radiance, miss[0].header);
    a.optixSbtRecordPackHeader(pg_miss_shadow, miss[1].header);
    rg_record = upload_records(rg, "sbt rg");
    rg_turbid_record = upload_records(rgt, "sbt rg turbid");
    miss_records = upload_records(miss, "sbt miss");
    const std::vector<GeometryHitData> rows = scene.hitgroup_records();
    // Each geometry row takes two neighbouring records, radiance at the even index and shadow at
    // the odd one, both with the same data. Row 3, for example, fills records 6 and 7.
    std::vector<HitgroupRecord> hit(2 * rows.size());
    if (!hit.empty()) std::memset(static_cast<void*>(hit.data()), 0, hit.size() * sizeof(HitgroupRecord));
    for (size_t m = 0; m < rows.size(); ++m) {
        a.optixSbtRecordPackHeader(pg_hit_radiance, hit[2 * m].header);
        a.optixSbtRecordPackHeader(pg_hit_shadow, hit[2 * m + 1].header);
        hit[2 * m].data = rows[m];
        hit[2 * m + 1].data = rows[m];
    }
    if (!hit.empty()) hit_records = upload_records(hit, "sbt hg", true);
    sbt = OptixShaderBindingTable{};
    sbt.raygenRecord = rg_record;
    sbt.missRecordBase = miss_records;
    sbt.missRecordStrideInBytes = sizeof(SbtRecord);
    sbt.missRecordCount = 2;
    sbt.hitgroupRecordBase = hit_records;
    sbt.hitgroupRecordStrideInBytes = sizeof(HitgroupRecord);
    sbt.hitgroupRecordCount = static_cast<unsigned>(hit.size());
    // Copied only after the miss and hit fields are set, so the turbid table shares those records
    // and replaces just the raygen one.
    sbt_turbid = sbt;
    sbt_turbid.raygenRecord = rg_turbid_record;
}

// Sizes the per-ray buffers for count rays and bands spectral bands. They are reallocated on a
// change in either direction, so a smaller run gives memory back. For 4,194,304 rays and 4 bands,
// hits takes 256 MiB and rngs, tp and rad 64 MiB each.
void Simulator::ensure_ray_buffers(int32_t count, int32_t bands) {
    if (count == ray_count && bands == ray_bands) return;
    for (CUdeviceptr* p : {&hits, &rngs, &tp, &rad}) release(*p);
    const size_t n = static_cast<size_t>(count), b = static_cast<size_t>(bands);
    hits = allocate(64 * n, "hits");
    rngs = allocate(16 * n, "rngs");
    tp = allocate(4 * n * b, "tp");
    rad = allocate(4 * n * b, "rad");
    // The parameter block has a fixed size, so it is allocated once and survives changes of ray
    // count or band count.
    if (!params) params = allocate(sizeof(LaunchParams), "params");
    ray_count = count;
    ray_bands = bands;
}

// Renders the backward radiance image with spp samples per pixel and fills the outputs asked for.
// Samples are accumulated on the device in passes of up to 16, each pass covering the image in
// tiles of whole rows. Bad input throws before any launch, and the caller's result is assigned
// only at the very end, so a run that throws leaves it as it was.
void Simulator::simulate(OpticalBackwardResult& result, const SceneManager& scene, int32_t spp, int32_t max_depth,
                         const ProgressCallback& progress, const OpticalOutputs& outputs) {
    const Api& a = api();
    // Held until the method returns or throws. A progress callback that starts another run on this
    // Simulator gets an exception here, before it can replace the buffers in use.
    const SimulatorRunScope run_flag(running);
    scene.run_guard().require_placed();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // Run inputs the device programs cannot meet safely are refused before any device work.
    check_image_run_counts(spp, max_depth, outputs.scattering_order, outputs.max_output_order);
    const int32_t mode = scene.description().emission_mode;
    validate_description_references(scene.description(), NativeBackend::optix, mode == kEmissionNone,
                                    mode != kEmissionSifOnly, true);
    check_description_image_inputs(scene.description(), NativeBackend::optix);
    init();
    const LaunchSceneView view = scene.launch_scene_view();
    const int32_t W = view.sensor.width, H = view.sensor.height, B = view.num_bands;
    if (W < 1 || H < 1) throw std::invalid_argument("sensor width and height must be positive");
    if (B < 1) throw std::invalid_argument("num_bands must be positive");
    // Widened before multiplying, since a 65536 by 65536 image has 4,294,967,296 pixels, more than
    // 32 bits hold.
    const int64_t P = static_cast<int64_t>(W) * H;
    // The largest per-call buffer (float64 planes) must be addressable; larger images are refused, not wrapped.
    // Addressing first: an image no device could index is told so, not sized against this machine's memory.
    const uint64_t planes = std::max<uint64_t>(4, outputs.scattering_order ? static_cast<uint64_t>(outputs.max_output_order) + 2 : 0);
    // Dividing the limit by the bytes per pixel avoids forming the full product, which could wrap
    // around and pass the test.
    if (static_cast<uint64_t>(P) > (uint64_t{1} << 62) / (static_cast<uint64_t>(B) * planes * sizeof(double)))
        throw std::invalid_argument("radiance image size exceeds device addressing");
    check_image_memory(W, H, B, outputs.event_aov, outputs.scattering_order, outputs.max_output_order);
    // Points at a member table, so it may be chosen before build_sbt fills that table. One or more
    // optical turbid media select the turbid raygen program.
    const OptixShaderBindingTable* chosen = view.num_optical_turbid_media >= 1 ? &sbt_turbid : &sbt;
    build_sbt(scene);
    // Whole rows per launch, with the tile count rounded up. A 4096 by 3000 image gets T = 1024
    // and (3000 + 1023) / 1024 = 3 tiles of 1024, 1024 and 952 rows.
    const int32_t T = backward_tile_rows(W, H);
    const int32_t tiles = (H + T - 1) / T;
    // The buffers hold one tile, not the image, and are reused by each launch of the run.
    ensure_ray_buffers(W * T, B);
    const size_t N = static_cast<size_t>(P) * static_cast<size_t>(B);
    // Only the sizes matter for reuse, so a 200 by 100 image can take over the film of a 100 by
    // 200 one with equal bands. The contents are cleared below for each run.
    if (!film || film_pixels != P || film_bands != B) {
        release(film);
        film = allocate(N * sizeof(float), "film");
        film_pixels = P;
        film_bands = B;
    }
    // Per-call buffers, freed on every exit.
    struct CallBuffers {
        // A handle left at 0 means that the output was not requested, and it is passed on as 0 in
        // the launch parameters.
        CUdeviceptr sum = 0, sum_sq = 0, events = 0, orders = 0;
        ~CallBuffers() {
            for (CUdeviceptr* p : {&sum, &sum_sq, &events, &orders}) release(*p);
        }
    } call;
    const int32_t n_orders = outputs.scattering_order ? outputs.max_output_order + 2 : 0;
    if (outputs.standard_error) {
        // The error estimate needs the sum and the sum of squares over the samples. Both are kept
        // in double, because the formula later subtracts two numbers that can be nearly equal.
        call.sum = allocate(N * sizeof(double), "diagnostic sum alloc");
        cuda_check(a.cudaMemset(reinterpret_cast<void*>(call.sum), 0, N * sizeof(double)), "diagnostic sum zero");
        call.sum_sq = allocate(N * sizeof(double), "diagnostic sumsq alloc");
        cuda_check(a.cudaMemset(reinterpret_cast<void*>(call.sum_sq), 0, N * sizeof(double)), "diagnostic sumsq zero");
    }
    if (outputs.event_aov) {
        call.events = allocate(4 * N * sizeof(double), "AOV alloc");
        cuda_check(a.cudaMemset(reinterpret_cast<void*>(call.events), 0, 4 * N * sizeof(double)), "AOV zero");
    }
    if (outputs.scattering_order) {
        const size_t bytes = static_cast<size_t>(n_orders) * N * sizeof(double);
        call.orders = allocate(bytes, "scattering-order alloc");
        cuda_check(a.cudaMemset(reinterpret_cast<void*>(call.orders), 0, bytes), "scattering-order zero");
    }
    // The film may come from an earlier run, and the passes add up in it, so it has to start from
    // zero.
    cuda_check(a.cudaMemset(reinterpret_cast<void*>(film), 0, N * sizeof(float)), "film zero");

    LaunchParams lp;
    // Clears the whole block first, so a field not assigned below reaches the device as zero and
    // not as stack garbage.
    std::memset(static_cast<void*>(&lp), 0, sizeof(lp));
    lp.film = film;
    lp.sum = call.sum;
    lp.sum_sq = call.sum_sq;
    lp.event_planes = call.events;
    lp.order_planes = call.orders;
    lp.n_order_planes = n_orders;
    lp.max_output_order = outputs.max_output_order;
    lp.width = W;
    lp.height = H;
    lp.scene = view;
    lp.hits = hits;
    lp.rngs = rngs;
    // Stays at the full tile size even for a shorter last tile, matching the allocation. The rows
    // really launched are given by tile_rows.
    lp.ray_count = W * T;
    lp.num_bands = B;
    lp.tp = tp;
    lp.rad = rad;
    lp.max_depth = max_depth;
    lp.rr_depth = 3;
    lp.spp = spp;
    const auto start = std::chrono::steady_clock::now();
    // Splits the samples into passes. With spp = 40 the passes start at 0, 16 and 32 and take 16,
    // 16 and 8 samples. The start index also goes into sequence, so it differs from pass to pass.
    for (int32_t first = 0; first < spp; first += 16) {
        const int32_t count = std::min(16, spp - first);
        lp.pass_index = first;
        lp.pass_samples = count;
        lp.sequence = first;
        for (int32_t t = 0; t < tiles; ++t) {
            lp.tile_row0 = t * T;
            // The last tile takes what is left of the image, and the launch height below uses the
            // same number, so no row beyond the image is launched.
            lp.tile_rows = std::min(T, H - t * T);
            inline_check(a.cudaMemcpy(reinterpret_cast<void*>(params), &lp, sizeof(lp), cudaMemcpyHostToDevice), "params");
            optix_check(a.optixLaunch(pipeline, context->stream, params, sizeof(LaunchParams), chosen,
                                      static_cast<unsigned>(W), static_cast<unsigned>(lp.tile_rows), 1),
                        "launch");
        }
        // Launches are asynchronous. Waiting here makes the reported progress and time cover
        // finished work, and after the last pass it guarantees a complete film for the download.
        inline_check(a.cudaDeviceSynchronize(), "sync");
        if (progress) {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            // Reports samples done, samples in total and the elapsed milliseconds, rounded to
            // float precision.
            progress(first + count, spp, static_cast<double>(static_cast<float>(static_cast<double>(ns) / 1e6)));
        }
    }
    OpticalBackwardResult r;
    r.lane = make_lane(NativeBackend::optix, NativeWorkflow::optical_backward, "optix.cuda.optical_backward");
    r.width = W;
    r.height = H;
    r.n_bands = B;
    // One float for each pixel and band. The film is downloaded as it is, without the division by
    // spp that the event and scattering-order planes get below.
    r.radiance.resize(N);
    inline_check(a.cudaMemcpy(r.radiance.data(), reinterpret_cast<void*>(film), N * sizeof(float), cudaMemcpyDeviceToHost),
                 "download");
    if (outputs.standard_error) {
        std::vector<double> s(N), q(N);
        cuda_check(a.cudaMemcpy(s.data(), reinterpret_cast<void*>(call.sum), N * sizeof(double), cudaMemcpyDeviceToHost),
                   "diagnostic sum download");
        cuda_check(a.cudaMemcpy(q.data(), reinterpret_cast<void*>(call.sum_sq), N * sizeof(double), cudaMemcpyDeviceToHost),
                   "diagnostic sumsq download");
        // Zeros are the answer for a single sample, where spp - 1 would be a division by zero.
        r.standard_error.assign(N, 0.0f);
        if (spp > 1)
            for (size_t i = 0; i < N; ++i)
                r.standard_error[i] = static_cast<float>(
                    std::sqrt(std::max(0.0, (q[i] - s[i] * s[i] / spp) / (spp - 1)) / spp));
    }
    // Turns sums over all samples into means. The product is formed in double and narrowed to
    // float last.
    const double g = 1.0 / static_cast<double>(spp);
    if (outputs.event_aov) {
        std::vector<double> e(4 * N);
        inline_check(a.cudaMemcpy(e.data(), reinterpret_cast<void*>(call.events), e.size() * sizeof(double),
                                  cudaMemcpyDeviceToHost),
                     "AOV download");
        r.event_aov.resize(e.size());
        for (size_t i = 0; i < e.size(); ++i) r.event_aov[i] = static_cast<float>(e[i] * g);
    }
    if (outputs.scattering_order) {
        r.n_orders = n_orders;
        std::vector<double> o(static_cast<size_t>(n_orders) * N);
        inline_check(a.cudaMemcpy(o.data(), reinterpret_cast<void*>(call.orders), o.size() * sizeof(double),
                                  cudaMemcpyDeviceToHost),
                     "scattering-order download");
        r.scattering_order.resize(o.size());
        for (size_t i = 0; i < o.size(); ++i) r.scattering_order[i] = static_cast<float>(o[i] * g);
    }
    result = std::move(r);
}

// Gives back the device buffers, then the pipelines, groups and modules. The destructor relies on
// it, so a new buffer or handle member has to be added to these lists or to one of the release
// methods called here.
void Simulator::release_resources() {
    for (CUdeviceptr* p : {&rg_record, &rg_turbid_record, &miss_records, &hit_records, &film, &hits, &rngs, &tp, &rad,
                           &params, &rg_forward_record, &rg_flux_record, &flux_down, &flux_up, &flux_direct,
                           &flux_diffuse, &fpar_grid, &fpar_direct, &fpar_diffuse, &layers, &leaf_buf, &leaf_offsets,
                           &terrain_buf, &rg_eb_record, &miss_eb_record, &hit_eb_records, &eb_top, &eb_bot,
                           &eb_sw_albedos, &rg_eb_mb_record, &eb_mb_top, &eb_mb_bot, &eb_mb_sunlit_fraction,
                           &eb_mb_sun_irr, &eb_mb_sky_diff, &directional_sky, &eb_mb_sw_albedos, &eb_mb_sw_reflectance,
                           &eb_mb_sw_back_reflectance, &eb_mb_sw_transmittance, &rg_tvl_record, &tvl_positions,
                           &tvl_normals, &tvl_medium_ids, &tvl_instance_ids, &tvl_active_offsets,
                           &tvl_sunlit_probability, &tvl_active_medium_ids, &tvl_active_instance_ids, &tvl_sun,
                           &tvl_sky,
                           &tvl_top, &tvl_bot, &tvl_direct_top, &tvl_direct_bot, &tvl_medium_reflectance,
                           &tvl_medium_back_reflectance, &tvl_medium_transmittance, &tvl_instance_lw_radiance,
                           &tvl_instance_emissivity})
        release(*p);
    release_microwave();
    // One call covers all pipelines because groups are shared: pg_miss_eb, for instance, is linked
    // into three of them, and each must be gone before the group is destroyed.
    destroy_handles({&pipeline, &pipeline_eb, &pipeline_eb_mb, &pipeline_tvl, &pipeline_mw, &pipeline_mw_active},
                    {&pg_raygen_backward, &pg_raygen_backward_turbid, &pg_raygen_forward, &pg_raygen_forward_turbid,
                     &pg_raygen_flux, &pg_miss_radiance, &pg_miss_shadow, &pg_hit_radiance, &pg_hit_shadow,
                     &pg_raygen_eb, &pg_hit_eb, &pg_miss_eb, &pg_raygen_eb_mb, &pg_raygen_tvl, &pg_raygen_mw, &pg_hit_mw,
                     &pg_miss_mw,
                     &pg_raygen_mw_active},
                    {&module_raygen_backward, &module_raygen_forward, &module_closesthit, &module_miss,
                     &module_raygen_flux, &module_raygen_eb_rrt, &module_raygen_passive, &module_closesthit_mw,
                     &module_miss_mw, &module_raygen_active});
    // Comes after the main pipeline is destroyed, since that pipeline may hold the LiDAR program
    // group.
    release_lidar_resources();
}

// Destroys the listed handles and skips null ones. Each handle is set to null as it is passed on,
// so calling this again with the same members does nothing.
void Simulator::destroy_handles(std::initializer_list<OptixPipeline*> pipelines,
                                std::initializer_list<OptixProgramGroup*> groups,
                                std::initializer_list<OptixModule*> modules) {
    const Api& a = api();
    // Pipelines before their groups, groups before their modules.
    for (OptixPipeline* p : pipelines)
        if (*p) a.optixPipelineDestroy(std::exchange(*p, nullptr));
    for (OptixProgramGroup* g : groups)
        if (*g) a.optixProgramGroupDestroy(std::exchange(*g, nullptr));
    for (OptixModule* m : modules)
        if (*m) a.optixModuleDestroy(std::exchange(*m, nullptr));
}

}  // namespace vexa::optix
