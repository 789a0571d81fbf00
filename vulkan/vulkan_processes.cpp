/*
 * Runs the leaf physiology, static photosynthesis and SIF steps as compute dispatches, and holds
 * the pipeline and dispatch helpers they share with the closures. Each run validates its request,
 * gets its pipeline, fills one host-visible buffer per binding, submits, waits, and copies the
 * outputs into the result. Pipelines are made on first use and stay with the scene until
 * release_process_pipelines. Buffers and descriptor sets last for one call, except in a physiology
 * workspace, which its owner can run many times. Binding numbers appear as plain indices, so each
 * size table, upload and download must agree with the shader.
 */
#include "vulkan/vulkan_processes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vulkan/vulkan_process_dispatch.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// These counts size the pipeline's descriptor layout as well as the buffer and descriptor arrays
// of each run. A new binding needs the count, the size table and the uploads changed together.
constexpr uint32_t kPhysiologyBindings = 29;
constexpr uint32_t kPhotosynthesisBindings = 30;
constexpr uint32_t kSifProcessBindings = 9;
constexpr uint32_t kSifAssemblyBindings = 18;

// Push block of physiology.spv. The two switches are 32-bit words because a C++ bool takes one
// byte and would shift the layout.
struct PhysiologyPush {
    int32_t n, n_bands, max_iterations;
    float tolerance;
    uint32_t dynamic_energy_balance, solve_temperature;
};
// Six 4-byte fields. The bytes are copied to the shader as they lie, so a field added on this side
// alone must fail to compile.
static_assert(sizeof(PhysiologyPush) == 24, "physiology push block is 24 bytes");

// Here co2 and relative humidity are single values for the whole run, while the physiology solver
// takes them per element in buffers.
struct PhotosynthesisPush {
    int32_t n, n_bands, max_iterations;
    float tolerance, co2, relative_humidity;
};
static_assert(sizeof(PhotosynthesisPush) == 24, "photosynthesis push block is 24 bytes");

// per_element tells the shader whether binding 5 holds the request's per-element values or only
// zeros.
struct SifProcessPush {
    int32_t n, n_bands, n_selected;
    uint32_t per_element;
};
static_assert(sizeof(SifProcessPush) == 16, "SIF process push block is 16 bytes");

// `pass` changes between the four dispatches of one assembly; the other fields stay the same.
struct SifAssemblyPush {
    uint32_t pass;
    int32_t n_instances, n_samples, n_bands, cell_stride, theta_bins, phi_bins;
};
static_assert(sizeof(SifAssemblyPush) == 28, "SIF assembly push block is 28 bytes");

// Copies `count` items without checking the view's length, so the request must be validated first.
// T must be a 4-byte type, since the buffers are sized at 4 bytes per item.
template <class T>
void upload_view(Buffer& b, const ArrayView<T>& v, uint64_t count) {
    b.upload_buffer(v.data, count * sizeof(T));
}

// One 32-bit word per flag, since the flag buffers are sized at 4 bytes per entry; any non-zero
// flag becomes 1.
std::vector<uint32_t> widen_flags(const FlagView& v, uint64_t count) {
    std::vector<uint32_t> words(count);
    for (uint64_t i = 0; i < count; ++i) words[i] = v.data[i] ? 1u : 0u;
    return words;
}

}  // namespace

// Does nothing when no pipeline was ever asked for. Workspaces keep plain copies of the pipeline
// handles, so they must not be run after this.
void release_process_pipelines(VulkanSceneManager& scene) {
    VulkanProcessPipelines* p = scene.processes;
    if (!p) return;
    // Pipelines can only be destroyed through a live device; without one only the host-side record
    // is freed.
    if (scene.context && scene.context->device)
        for (ComputePipelineFamily* f : {&p->physiology, &p->energy_balance, &p->photosynthesis, &p->sif_process,
                                         &p->sif_assembly})
            release_compute_family(*scene.context, *f);
    delete p;
    // Cleared so that a second release does nothing and a later process_pipeline starts afresh.
    scene.processes = nullptr;
}

// The reference stays valid until release_process_pipelines deletes the record it points into.
ComputePipelineFamily& process_pipeline(VulkanSceneManager& scene, ProcessProgram program) {
    if (!scene.processes) scene.processes = new VulkanProcessPipelines();
    VulkanProcessPipelines& p = *scene.processes;
    struct Program {
        ComputePipelineFamily* family;
        const char* label;
        uint32_t bindings, push_bytes;
        const char* file;
    };
    // Indexed by the value of ProcessProgram, so the rows must keep the order of that enum:
    // energy_balance is 2 and must be the third row.
    const Program programs[] = {
        {&p.physiology, "physiology", kPhysiologyBindings, sizeof(PhysiologyPush), "physiology.spv"},
        {&p.photosynthesis, "photosynthesis process", kPhotosynthesisBindings, sizeof(PhotosynthesisPush),
         "photosynthesis_process.spv"},
        {&p.energy_balance, "energy balance process", kEnergyBalanceProcessBindings, sizeof(EnergyBalanceProcessPush),
         "energy_balance_process.spv"},
        {&p.sif_process, "SIF process", kSifProcessBindings, sizeof(SifProcessPush), "sif_process.spv"},
        {&p.sif_assembly, "SIF assembly", kSifAssemblyBindings, sizeof(SifAssemblyPush), "sif_source_assembly.spv"},
    };
    const Program& g = programs[static_cast<int>(program)];
    // A non-null pipeline handle marks the family as made, so the shader is loaded once per scene
    // and program.
    if (!g.family->pipeline) {
        ComputeFamilySpec spec;
        spec.label = g.label;
        spec.bindings = g.bindings;
        spec.push_bytes = g.push_bytes;
        create_compute_family(*scene.context, *g.family, spec, shader_path_beside(scene.shader_path, g.file));
    }
    return *g.family;
}

Buffer make_process_buffer(VulkanContext& context, uint64_t bytes) {
    // Checked before the allocation, so a size that no descriptor could cover fails with a clear
    // error.
    check_storage_buffer_range(bytes, context.limits(), "process buffer");
    return Buffer(&context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostVisibleCoherent, kDeviceHostCoherent);
}

void run_process_dispatch(VulkanContext& context, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                          const void* push, uint32_t push_bytes, int64_t n) {
    // Rounds up to whole groups of 128: n = 1 and n = 128 give 1 group, n = 129 gives 2. The last
    // group may run past n, so the shader needs n from the push block to stop there.
    const uint64_t groups = (static_cast<uint32_t>(n) + 127u) >> 7;
    split_dispatch_groups(groups, context.limits());  // refuses before anything is recorded
    context.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch_1d(cmd, context, pipeline, layout, set, push, push_bytes, groups);
        // Waiting for the submission does not by itself make shader writes visible to the host;
        // this barrier does, and the downloads rely on it.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });
}

// Goes through a temporary of 32-bit words because the device stores a flag in 4 bytes and the
// result in one.
void download_flags(const Buffer& b, int64_t n, ResultVector<uint8_t>& out) {
    std::vector<uint32_t> words(static_cast<size_t>(n));
    b.download_buffer(words.data(), static_cast<uint64_t>(n) * 4);
    out.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < words.size(); ++i) out[i] = words[i] != 0 ? 1 : 0;
}

void download_floats(const Buffer& b, uint64_t count, ResultVector<float>& out) {
    out.resize(static_cast<size_t>(count));
    b.download_buffer(out.data(), count * 4);
}

// ---- Physiology solver -------------------------------------------------------------------------------------

VulkanPhysiologyWorkspace::VulkanPhysiologyWorkspace(VulkanContext& ctx, VkDescriptorSetLayout set_layout,
                                                     VkPipelineLayout layout, VkPipeline pipe, int64_t count,
                                                     uint64_t apar)
    : context(&ctx), pipeline_layout(layout), pipeline(pipe), n(count), apar_count(apar) {
    // Binding 0 has its own length, as APAR need not have one value per element; the other 28
    // buffers hold n words each.
    buffers.reserve(kPhysiologyBindings);
    buffers.push_back(make_process_buffer(ctx, apar_count * 4));
    for (uint32_t k = 1; k < kPhysiologyBindings; ++k) buffers.push_back(make_process_buffer(ctx, uint64_t(n) * 4));
    VkDescriptorBufferInfo info[kPhysiologyBindings];
    for (uint32_t k = 0; k < kPhysiologyBindings; ++k) info[k] = {buffers[k].buffer, 0, buffers[k].size};
    // Written once for the life of the workspace, so the buffers may be refilled between runs but
    // not replaced.
    set = std::make_unique<RunDescriptorSet>(ctx, set_layout, kPhysiologyBindings, nullptr, info,
                                             "vkCreateDescriptorPool(physiology workspace)",
                                             "vkAllocateDescriptorSets(physiology workspace)");
}

// Fetches the pipeline first, which may compile the shader, then allocates buffers for exactly
// this element and APAR count.
std::unique_ptr<VulkanPhysiologyWorkspace> make_physiology_workspace(VulkanSceneManager& scene, int64_t n,
                                                                     uint64_t apar_count) {
    const ComputePipelineFamily& f = process_pipeline(scene, ProcessProgram::physiology);
    return std::make_unique<VulkanPhysiologyWorkspace>(*scene.context, f.set_layout, f.pipeline_layout, f.pipeline,
                                                       n, apar_count);
}

// Solves one request in an existing workspace. The first run uploads everything; later ones
// refresh only APAR, temperature and the absorbed fluxes, so a change to any other per-element
// input is ignored until a new workspace is made. Tolerance and iteration limit travel in the push
// block and may change on each run.
PhysiologySolveResult run_physiology_solver_vulkan(VulkanPhysiologyWorkspace& ws, const PhysiologySolveInputs& in) {
    validate_physiology_solve_inputs(in);
    if (in.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const uint64_t apar_count = physiology_request_dims(in);
    // The buffers were sized when the workspace was made, so a request of another shape would
    // overrun them or leave old values at the end.
    if (in.n_elements != ws.n || apar_count != ws.apar_count)
        throw std::invalid_argument("physiology workspace shape does not match request");
    // Bindings 17 to 24 are filled on the first run only, with zeros when the energy balance is
    // off, so switching it on later would solve with those zeros.
    if (ws.initialized && in.dynamic_energy_balance != ws.energy_balance_mode)
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    const uint64_t n = static_cast<uint64_t>(ws.n);
    std::vector<Buffer>& b = ws.buffers;
    upload_view(b[0], in.apar, apar_count);
    upload_view(b[1], in.temperature, n);
    const std::vector<float> zeros(n, 0.0f);
    const bool eb = in.dynamic_energy_balance;
    // Without the energy balance the request's view is not read at all, and zeros take its place
    // so that the binding has defined contents.
    const auto upload_or_zero = [&](Buffer& buffer, const FloatView& v) {
        buffer.upload_buffer(eb ? v.data : zeros.data(), n * 4);
    };
    if (!ws.initialized) {
        const FloatView* invariant[] = {&in.co2,  &in.relative_humidity, &in.vcmax25,          &in.jmax25,
                                        &in.rd25, &in.ball_berry_slope,  &in.ball_berry_intercept, &in.quantum_yield};
        // Bindings 2 to 9 in the order listed, from co2 at 2 to quantum yield at 9.
        for (int k = 0; k < 8; ++k) upload_view(b[size_t(2 + k)], *invariant[k], n);
        const FloatView* climate[] = {&in.air_temperature, &in.vapor_pressure, &in.pressure,   &in.wind,
                                      &in.emissivity,      &in.sidedness,      &in.leaf_width, &in.stomata_sides};
        // Bindings 17 to 24, from air temperature to stomata sides.
        for (int k = 0; k < 8; ++k) upload_or_zero(b[size_t(17 + k)], *climate[k]);
        ws.energy_balance_mode = eb;
        // Set only after all the uploads, so a run that throws on the way uploads them again next
        // time.
        ws.initialized = true;
    }
    // Sent on every run, because a caller that iterates passes new absorbed fluxes each time.
    upload_or_zero(b[15], in.absorbed_shortwave);
    upload_or_zero(b[16], in.absorbed_longwave);
    // Clears all nine outputs, so no value of the previous run in this workspace can be taken for
    // a new one.
    for (int k : {10, 11, 12, 13, 14, 25, 26, 27, 28}) b[size_t(k)].upload_buffer(zeros.data(), n * 4);

    PhysiologyPush push{static_cast<int32_t>(ws.n), in.n_bands, in.max_iterations, in.tolerance, eb ? 1u : 0u,
                        in.solve_leaf_temperature ? 1u : 0u};
    run_process_dispatch(*ws.context, ws.pipeline, ws.pipeline_layout, ws.set->set, &push, sizeof(push), ws.n);

    PhysiologySolveResult r = init_physiology_solve_result();
    // Convergence, and temperature when the energy balance is on, are read back even if the caller
    // declined the other outputs, so an iterating caller can still follow the solve.
    download_flags(b[14], ws.n, r.converged);
    if (eb) download_floats(b[25], n, r.temperature);
    // A caller that needs only the state between iterations can skip these downloads, up to seven
    // per run; the skipped fields keep their initial state.
    if (in.read_back_outputs) {
        download_floats(b[10], n, r.an);
        download_floats(b[11], n, r.gs);
        download_floats(b[12], n, r.ci);
        download_floats(b[13], n, r.phi_f);
        if (eb) {
            download_floats(b[26], n, r.net_radiation);
            download_floats(b[27], n, r.sensible_heat);
            download_floats(b[28], n, r.latent_heat);
        }
    }
    r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::physiology_solver, "vulkan.slang.physiology_solver");
    return r;
}

// The one-shot form: the workspace lasts for this call only, so every input is uploaded and
// nothing is kept but the pipeline.
void solve_physiology_vulkan(VulkanSceneManager& scene, PhysiologySolveResult& result,
                             const PhysiologySolveInputs& in) {
    validate_physiology_solve_inputs(in);
    // Made ahead of the workspace, whose own request for the pipeline then finds it ready.
    process_pipeline(scene, ProcessProgram::physiology);
    const uint64_t apar_count = physiology_request_dims(in);
    if (in.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    produce_result(result, [&] {
        const std::unique_ptr<VulkanPhysiologyWorkspace> ws = make_physiology_workspace(scene, in.n_elements, apar_count);
        result = run_physiology_solver_vulkan(*ws, in);
    });
}

// ---- Static photosynthesis ---------------------------------------------------------------------------------

void execute_photosynthesis_process_static_vulkan(VulkanSceneManager& scene, StaticPhotosynthesisResult& result,
                                                  const StaticPhotosynthesisInputs& in) {
    validate_static_photosynthesis_inputs(in);
    const ComputePipelineFamily& family = process_pipeline(scene, ProcessProgram::photosynthesis);
    // Word count of each of the three absorbed-radiation arrays, used for both their buffers and
    // their uploads.
    const uint64_t spectrum = static_photosynthesis_device_spectrum(in);
    const uint64_t n = static_cast<uint64_t>(in.n_elements), B = static_cast<uint64_t>(in.n_bands),
                   M = static_cast<uint64_t>(in.n_materials);
    VulkanContext& ctx = *scene.context;
    produce_result(result, [&] {
        // Starts from an empty result, so no field of an earlier run survives in an object that is
        // reused.
        result = StaticPhotosynthesisResult{};
        std::vector<Buffer> b;
        b.reserve(kPhotosynthesisBindings);
        // Length in words of each binding, by position: per-element (n), per-band (B),
        // per-material (M) or spectral. Bindings 15 to 28 are outputs; 29 is again an input.
        const uint64_t words[kPhotosynthesisBindings] = {spectrum, spectrum, spectrum, B, n, n, M, M, n, M, M, M, M, M,
                                                         M,        n,        n,        n, n, n, n, n, n, n, n, n, n, n,
                                                         n,        n};
        for (uint64_t w : words) b.push_back(make_process_buffer(ctx, w * 4));
        upload_view(b[0], in.absorbed_top, spectrum);
        upload_view(b[1], in.absorbed_bottom, spectrum);
        upload_view(b[2], in.absorbed_direct, spectrum);
        upload_view(b[3], in.wavelengths, B);
        upload_view(b[4], in.sunlit_fraction, n);
        upload_view(b[5], in.material_ids, n);
        // Named vectors keep the widened flags alive until they are uploaded.
        const std::vector<uint32_t> active = widen_flags(in.material_active, M);
        const std::vector<uint32_t> fluorescent = widen_flags(in.material_fluorescent, M);
        b[6].upload_buffer(active.data(), M * 4);
        b[7].upload_buffer(fluorescent.data(), M * 4);
        upload_view(b[8], in.element_temperature, n);
        // The shaded temperature sits after the outputs, so the zeroing loop below must stop at 28
        // or it would wipe this input.
        upload_view(b[29], in.element_temperature_shaded, n);
        const FloatView* params[] = {&in.vcmax25,          &in.jmax25,               &in.rd25,
                                     &in.ball_berry_slope, &in.ball_berry_intercept, &in.quantum_yield};
        // Bindings 9 to 14 hold one value per material, not per element; material_ids in binding 5
        // ties each element to its material.
        for (int k = 0; k < 6; ++k) upload_view(b[size_t(9 + k)], *params[k], M);
        const std::vector<float> zeros(n, 0.0f);
        for (int k = 15; k <= 28; ++k) b[size_t(k)].upload_buffer(zeros.data(), n * 4);

        VkDescriptorBufferInfo info[kPhotosynthesisBindings];
        for (uint32_t k = 0; k < kPhotosynthesisBindings; ++k) info[k] = {b[k].buffer, 0, b[k].size};
        // Destroyed before the buffers it refers to, being declared after them.
        const RunDescriptorSet set(ctx, family.set_layout, kPhotosynthesisBindings, nullptr, info,
                                   "vkCreateDescriptorPool(photosynthesis process)",
                                   "vkAllocateDescriptorSets(photosynthesis process)");
        const PhotosynthesisPush push{in.n_elements, in.n_bands, in.max_iterations, in.tolerance, in.co2,
                                      in.relative_humidity};
        run_process_dispatch(ctx, family.pipeline, family.pipeline_layout, set.set, &push, sizeof(push), in.n_elements);

        StaticPhotosynthesisResult& r = result;
        download_floats(b[15], n, r.temperature);
        download_floats(b[16], n, r.an);
        download_floats(b[17], n, r.gs);
        download_floats(b[18], n, r.phi_f);
        download_floats(b[19], n, r.apar);
        // Bindings 22 to 28 in the order listed, from the sunlit temperature at 22 to the shaded
        // assimilation at 28.
        ResultVector<float>* tail[] = {&r.temperature_sunlit, &r.temperature_shaded, &r.sunlit_fraction,
                                       &r.apar_sunlit,        &r.apar_shaded,        &r.an_sunlit,
                                       &r.an_shaded};
        for (int k = 0; k < 7; ++k) download_floats(b[size_t(22 + k)], n, *tail[k]);
        // Bindings 20 and 21 lie between the float outputs but hold flag words, so they need the
        // narrowing download.
        download_flags(b[20], in.n_elements, r.active_mask);
        download_flags(b[21], in.n_elements, r.converged);
        r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_static,
                           "vulkan.slang.photosynthesis_process_static");
    });
}

// ---- SIF finalisation and source assembly ------------------------------------------------------------------

void finalize_sif_process_vulkan(VulkanSceneManager& scene, SifFinalizationResult& result,
                                 const SifFinalizationInputs& in) {
    validate_sif_finalization_inputs(in);
    const ComputePipelineFamily& family = process_pipeline(scene, ProcessProgram::sif_process);
    // `spectrum` is the length of the absorbed inputs and `selected` that of the outputs, which
    // cover the selected bands only.
    const SifFinalizationSizes sizes = sif_finalization_device_sizes(in);
    const uint64_t spectrum = sizes.spectrum, selected = sizes.selected;
    const uint64_t n = static_cast<uint64_t>(in.n_elements), K = static_cast<uint64_t>(in.n_selected_bands),
                   M = static_cast<uint64_t>(in.n_materials);
    VulkanContext& ctx = *scene.context;
    produce_result(result, [&] {
        result = SifFinalizationResult{};
        // Bindings 0 to 5 are inputs; 6 to 8 receive the yield per element and the absorbed
        // radiation of the top and bottom faces.
        const uint64_t words[kSifProcessBindings] = {spectrum, spectrum, n, M, K, n, n, selected, selected};
        std::vector<Buffer> b;
        b.reserve(kSifProcessBindings);
        for (uint64_t w : words) b.push_back(make_process_buffer(ctx, w * 4));
        upload_view(b[0], in.absorbed_top, spectrum);
        upload_view(b[1], in.absorbed_bottom, spectrum);
        upload_view(b[2], in.material_ids, n);
        upload_view(b[3], in.material_phi_f, M);
        upload_view(b[4], in.selected_band_indices, K);
        const bool per_element = in.element_phi_f.present();  // as the CPU run reads it
        // One block long enough for every zero fill below: with n = 100 and selected = 300 it
        // holds 300 floats, and binding 6 uses the first 100.
        std::vector<float> zeros(std::max(n, selected), 0.0f);
        // The binding is filled even when the request has no per-element yields; the push flag
        // then tells the shader so.
        b[5].upload_buffer(per_element ? in.element_phi_f.data : zeros.data(), n * 4);
        b[6].upload_buffer(zeros.data(), n * 4);
        b[7].upload_buffer(zeros.data(), selected * 4);
        b[8].upload_buffer(zeros.data(), selected * 4);

        VkDescriptorBufferInfo info[kSifProcessBindings];
        for (uint32_t k = 0; k < kSifProcessBindings; ++k) info[k] = {b[k].buffer, 0, b[k].size};
        const RunDescriptorSet set(ctx, family.set_layout, kSifProcessBindings, nullptr, info,
                                   "vkCreateDescriptorPool(SIF process)", "vkAllocateDescriptorSets(SIF process)");
        const SifProcessPush push{in.n_elements, in.n_bands, in.n_selected_bands, per_element ? 1u : 0u};
        // The group count follows the number of elements, so each invocation has to cover all
        // selected bands of its element.
        run_process_dispatch(ctx, family.pipeline, family.pipeline_layout, set.set, &push, sizeof(push), in.n_elements);

        download_floats(b[6], n, result.phi_f);
        download_floats(b[7], selected, result.absorbed_top);
        download_floats(b[8], selected, result.absorbed_bottom);
        result.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::sif_process_finalization,
                                "vulkan.slang.sif_process_finalization");
    });
}

// Builds the spatial, orientation and joint fields of the SIF source in four passes of one
// pipeline, recorded into a single submission. The passes share one descriptor set and differ only
// in the pass number and the invocation count.
void assemble_sif_source_vulkan(VulkanSceneManager& scene, SifAssemblyResult& result, const SifAssemblyInputs& in) {
    validate_sif_assembly_inputs(in);
    const ComputePipelineFamily& family = process_pipeline(scene, ProcessProgram::sif_assembly);
    // Widened to 64 bits before any multiplication, so the products below are not formed in 32-bit
    // arithmetic.
    const uint64_t I = uint64_t(in.n_instances), S = uint64_t(in.n_samples), B = uint64_t(in.n_bands),
                   C = uint64_t(in.cell_stride);
    // Number of orientation bins per instance, as the sizes of the orientation buffers show.
    const uint64_t A = sif_orientation_dims(in);
    const uint64_t F_j = sif_joint_field_dims(in);
    // One value per instance, cell or orientation bin, and band: I = 2, C = 8, A = 4 and B = 3
    // give F_s = 48 and F_o = 24.
    const uint64_t F_s = I * C * B, F_o = I * A * B;
    VulkanContext& ctx = *scene.context;
    const VkPhysicalDeviceLimits& limits = ctx.limits();
    // Every pass must fit the device's work-group counts before any buffer exists.
    for (uint64_t count : {S, F_s, F_o, F_j}) split_dispatch_groups((count + 127) >> 7, limits);
    produce_result(result, [&] {
        result = SifAssemblyResult{};
        // Length in words by binding: 0 to 7 are inputs, 8 to 11 the fields, 14 to 16 the counts.
        // Bindings 12, 13 and 17 are zeroed like the outputs but not read back.
        const uint64_t words[kSifAssemblyBindings] = {3 * S, 3 * S, S,     3 * I, B * S, B * S,     3 * I, 3 * I, F_s,
                                                      F_o,   F_j,   F_j,   I * B, I * B, I * C, I * A, I * C * A, I};
        std::vector<Buffer> b;
        b.reserve(kSifAssemblyBindings);
        for (uint64_t w : words) b.push_back(make_process_buffer(ctx, w * 4));
        upload_view(b[0], in.positions, 3 * S);
        upload_view(b[1], in.normals, 3 * S);
        upload_view(b[2], in.instance_ids, S);
        upload_view(b[3], in.grid_dims, 3 * I);
        upload_view(b[4], in.source_band_major, B * S);
        upload_view(b[5], in.direct_source_band_major, B * S);
        upload_view(b[6], in.bounds_min, 3 * I);
        upload_view(b[7], in.bounds_max, 3 * I);
        {
            // One zero block as long as the largest of bindings 8 to 17 serves them all. Integer
            // zeros do for the float fields too, as 0.0f has the same bits.
            uint64_t largest = 0;
            for (int k = 8; k < 18; ++k) largest = std::max(largest, words[k]);
            const std::vector<uint32_t> zeros(largest, 0u);
            for (int k = 8; k < 18; ++k) b[size_t(k)].upload_buffer(zeros.data(), words[k] * 4);
        }

        VkDescriptorBufferInfo info[kSifAssemblyBindings];
        for (uint32_t k = 0; k < kSifAssemblyBindings; ++k) info[k] = {b[k].buffer, 0, b[k].size};
        const RunDescriptorSet set(ctx, family.set_layout, kSifAssemblyBindings, nullptr, info,
                                   "vkCreateDescriptorPool(SIF assembly)", "vkAllocateDescriptorSets(SIF assembly)");
        SifAssemblyPush push{0u, in.n_instances, in.n_samples, in.n_bands, in.cell_stride, in.theta_bins, in.phi_bins};
        // Invocations per pass: the first runs once per sample, the others once per entry of the
        // spatial, orientation and joint field. The group-count check above must list the same
        // four values.
        const uint64_t counts[4] = {S, F_s, F_o, F_j};
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            // Bound once for all passes; both bindings stay in force across the dispatches and
            // barriers of the command buffer.
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, family.pipeline_layout, 0, 1, &set.set, 0,
                                    nullptr);
            for (uint32_t pass = 0; pass < 4; ++pass) {
                // Dispatches in one command buffer may overlap. The barrier makes a pass wait for
                // the one before and see its writes; it covers writes as well as reads because the
                // passes share the same buffers.
                if (pass > 0)
                    record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          VK_ACCESS_SHADER_WRITE_BIT,
                                          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                // Push constants are copied into the command buffer when recorded, so changing
                // this one struct for each pass does not affect the passes already recorded.
                push.pass = pass;
                vkCmdPushConstants(cmd, family.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
                // The same split was tried before any buffer was made, so it is not refused here
                // halfway through recording. A count of 300 gives 3 groups.
                const DispatchGrid grid = split_dispatch_groups((counts[pass] + 127) >> 7, limits);
                // A count of zero rounds to zero groups, and that pass records no dispatch.
                if (grid.x > 0) vkCmdDispatch(cmd, grid.x, grid.y, 1);
            }
            // Makes the writes of the last pass visible to the host; the earlier ones were already
            // chained to it by the barriers between passes.
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        });

        SifAssemblyResult& r = result;
        download_floats(b[8], F_s, r.spatial_field);
        download_floats(b[9], F_o, r.orientation_field);
        download_floats(b[10], F_j, r.joint_field);
        download_floats(b[11], F_j, r.direct_joint_field);
        // Counts are 32-bit words on both sides, so they are copied straight into the result,
        // unlike flags, which are narrowed.
        const auto counts_of = [](const Buffer& buffer, uint64_t count, ResultVector<uint32_t>& out) {
            out.resize(static_cast<size_t>(count));
            buffer.download_buffer(out.data(), count * 4);
        };
        counts_of(b[14], I * C, r.spatial_counts);
        counts_of(b[15], I * A, r.orientation_counts);
        counts_of(b[16], I * C * A, r.joint_counts);
        r.lane = make_lane(NativeBackend::vulkan, NativeWorkflow::sif_source_assembly, "vulkan.slang.sif_source_assembly");
    });
}

}  // namespace vexa::vulkan
