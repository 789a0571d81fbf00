// The dynamic photosynthesis and energy-balance closures on Vulkan: the shared closure over the Vulkan
// lane, whose longwave and shortwave come from the energy-balance radiation and whose per-element steps are
// dispatches of physiology.spv (one workspace per call) and energy_balance_process.spv (one buffer set per
// call, run-invariant inputs uploaded once).
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "physics/longwave_closure_runs.hpp"
#include "scene/scene_run_guard.hpp"
#include "vulkan/vulkan_energy_balance.hpp"
#include "vulkan/vulkan_process_dispatch.hpp"
#include "vulkan/vulkan_processes.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// Buffers and set of energy_balance_process.spv for one call.
struct EnergyBalanceDeviceSet {
    // One 4-byte word per element in each: 0 active flags, 1 temperature, 2 shortwave, 3 longwave,
    // 4 to 8 constants of the request, 9 to 14 outputs.
    std::vector<Buffer> buffers;  // bindings 0 to 14
    // Declared after the buffers, so it is destroyed before the buffers its descriptors point at.
    std::unique_ptr<RunDescriptorSet> set;
    // Set by the first energy_step; later steps of the call reuse binding 2 and ignore the
    // shortwave they are given.
    bool shortwave_uploaded = false;
};

// The device side handed to the shared closures, living for one call. It is aggregate-initialised
// by position, so the order of the members below must match the initialisers in the two execute
// functions.
struct VulkanClosureLane : SceneHeldRun<VulkanSceneManager> {
    const EnergyBalanceProcessInputs* energy_inputs;  // the energy-balance request, or null
    std::unique_ptr<EnergyBalanceDeviceSet> energy;
    std::unique_ptr<VulkanPhysiologyWorkspace> physiology;

    // Absorbed longwave per face. The leading 1 selects the longwave run where shortwave passes 0;
    // the shortwave fluxes are zero, the sun direction is a fixed (0, 0, 1) and no albedo is
    // given.
    void longwave(int32_t n_samples, float sky_lw_radiance, std::vector<float>& top, std::vector<float>& bot) {
        EnergyBalanceFaces f =
            scene.run_energy_balance_gpu(1, n_samples, 0.0f, 0.0f, sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, {});
        top = std::move(f.top);
        bot = std::move(f.bot);
    }
    void shortwave(const EnergyBalanceProcessInputs& in, std::vector<float>& top, std::vector<float>& bot) {
        // The request holds a view, so its n_elements albedos are copied into a vector for the
        // run.
        const std::vector<float> albedo(in.sw_albedo.data, in.sw_albedo.data + in.n_elements);
        EnergyBalanceFaces f = scene.run_energy_balance_gpu(0, in.n_samples, in.sw_direct, in.sw_diffuse_radiance, 0.0f,
                                                            in.sun_dir_x, in.sun_dir_y, in.sun_dir_z, true, albedo);
        top = std::move(f.top);
        bot = std::move(f.bot);
    }

    // The energy-balance buffers, made on the first step: the request's per-element constants uploaded once,
    // the outputs zeroed.
    EnergyBalanceDeviceSet& energy_set(const ComputePipelineFamily& family) {
        // Later steps get the same buffers back, which is why only temperature and longwave need a
        // new upload each time.
        if (energy) return *energy;
        const EnergyBalanceProcessInputs& in = *energy_inputs;
        const uint64_t n = static_cast<uint64_t>(in.n_elements);
        auto e = std::make_unique<EnergyBalanceDeviceSet>();
        e->buffers.reserve(kEnergyBalanceProcessBindings);
        // Floats and flags both take 4 bytes per element, so one size fits every binding: 1000
        // elements make 15 buffers of 4000 bytes.
        for (uint32_t k = 0; k < kEnergyBalanceProcessBindings; ++k)
            e->buffers.push_back(make_process_buffer(*scene.context, n * 4));
        std::vector<uint32_t> words(n);
        // Flags are widened to 32-bit words, any non-zero value becoming 1.
        for (uint64_t i = 0; i < n; ++i) words[i] = in.active.data[i] ? 1u : 0u;
        e->buffers[0].upload_buffer(words.data(), n * 4);
        // The order here fixes the bindings: emissivity goes to 4, sidedness to 5, and so on up to
        // ground heat at 8.
        const FloatView* constants[] = {&in.emissivity, &in.sidedness, &in.sensible_derivative,
                                        &in.latent_coefficient, &in.ground_heat};
        for (int k = 0; k < 5; ++k) e->buffers[size_t(4 + k)].upload_buffer(constants[k]->data, n * 4);
        const std::vector<float> zeros(n, 0.0f);
        // Binding 14 holds integer flags, but 0.0f is all zero bits, so the same block clears it
        // too.
        for (int k = 9; k <= 14; ++k) e->buffers[size_t(k)].upload_buffer(zeros.data(), n * 4);
        VkDescriptorBufferInfo info[kEnergyBalanceProcessBindings];
        for (uint32_t k = 0; k < kEnergyBalanceProcessBindings; ++k)
            info[k] = {e->buffers[k].buffer, 0, e->buffers[k].size};
        e->set = std::make_unique<RunDescriptorSet>(*scene.context, family.set_layout, kEnergyBalanceProcessBindings,
                                                    nullptr, info, "vkCreateDescriptorPool(energy balance process)",
                                                    "vkAllocateDescriptorSets(energy balance process)");
        // Stored only once complete: if an upload or the descriptor set throws, `energy` stays
        // null and the next step builds everything again.
        energy = std::move(e);
        return *energy;
    }

    // One dispatch over all elements. With `solve` the shader may iterate and only temperature and
    // convergence come back; without it the iteration limit is 0 and the fluxes at the given
    // temperatures are read back as well.
    physiology::EnergyStepResult energy_step(const std::vector<float>& temperature, const std::vector<float>& shortwave,
                                             const std::vector<float>& longwave, bool solve) {
        const EnergyBalanceProcessInputs& in = *energy_inputs;
        // Checked before the cast below, which would turn a negative count into a huge unsigned
        // one.
        if (in.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
        const uint64_t n = static_cast<uint64_t>(in.n_elements);
        if (temperature.size() != n || shortwave.size() != n || longwave.size() != n)
            throw std::invalid_argument("energy step buffer length mismatch");
        const ComputePipelineFamily& family = process_pipeline(scene, ProcessProgram::energy_balance);
        EnergyBalanceDeviceSet& e = energy_set(family);
        std::vector<Buffer>& b = e.buffers;
        b[1].upload_buffer(temperature.data(), n * 4);
        if (!e.shortwave_uploaded) {
            b[2].upload_buffer(shortwave.data(), n * 4);
            e.shortwave_uploaded = true;
        }
        b[3].upload_buffer(longwave.data(), n * 4);
        const EnergyBalanceProcessPush push{in.n_elements, solve ? in.newton_max_iterations : 0, in.newton_tolerance,
                                            in.air_temperature, in.vapor_pressure};
        // Returns only when the device has finished, so the downloads below see this step's
        // results.
        run_process_dispatch(*scene.context, family.pipeline, family.pipeline_layout, e.set->set, &push,
                             sizeof(push), in.n_elements);
        physiology::EnergyStepResult s;
        const auto take = [&](int k, std::vector<float>& out) {
            out.resize(n);
            b[size_t(k)].download_buffer(out.data(), n * 4);
        };
        take(9, s.temperature);
        // In a solving step these four vectors stay empty, which saves their downloads.
        if (!solve) {
            take(10, s.net_radiation);
            take(11, s.sensible_heat);
            take(12, s.latent_heat);
            take(13, s.emitted_longwave);
        }
        std::vector<uint32_t> words(n);
        b[14].download_buffer(words.data(), n * 4);
        s.converged.resize(n);
        for (uint64_t i = 0; i < n; ++i) s.converged[i] = words[i] != 0 ? 1 : 0;
        return s;
    }

    // The workspace is made on the first step with one APAR value per element. It keeps that
    // element count and energy-balance mode, and the solver throws if a later step of the call
    // differs in either.
    PhysiologySolveResult physiology_step(const PhysiologySolveInputs& in) {
        if (!physiology) physiology = make_physiology_workspace(scene, in.n_elements, uint64_t(in.n_elements));
        return run_physiology_solver_vulkan(*physiology, in);
    }
};

}  // namespace

void execute_energy_balance_process_vulkan(VulkanSceneManager& scene, EnergyBalanceProcessResult& result,
                                           const EnergyBalanceProcessInputs& inputs) {
    // Declared before the lane, so the lane's buffers and descriptor set are destroyed while this
    // scope is still held.
    const VulkanRunScope device(scene);
    VulkanClosureLane lane{{scene}, &inputs, nullptr, nullptr};
    physiology::run_energy_balance_closure(lane, result, inputs, NativeBackend::vulkan,
                                           "vulkan.slang.energy_balance_process");
}

void execute_photosynthesis_process_dynamic_vulkan(VulkanSceneManager& scene, DynamicPhotosynthesisResult& result,
                                                   const DynamicPhotosynthesisInputs& inputs) {
    const VulkanRunScope device(scene);
    // No energy-balance request is set, so energy_step, which dereferences it, must not be reached
    // from this closure; shortwave takes its inputs as an argument instead.
    VulkanClosureLane lane{{scene}, nullptr, nullptr, nullptr};
    physiology::run_dynamic_photosynthesis_closure(lane, result, inputs, NativeBackend::vulkan,
                                                   "vulkan.slang.photosynthesis_process_dynamic");
}

}  // namespace vexa::vulkan
