// Joint thermo-physiology solve on Vulkan: the iteration of physics/joint_iteration.hpp with the per-element state
// on the device. Each iteration publishes the elements' thermal state into the solve's own longwave sources
// (joint_thermo_physiology.spv pass 0), runs the Turbid-leaf reverse transport from the primitive centroids (mesh
// and terrain elements, each in the media that enclose it, found once by enclosing_media.spv) and the resident
// transport over the Turbid domain's device samples (its owners), then solves every element in one dispatch (pass
// 1) and reads back a 16-byte convergence record. The scene's thermal inputs are not touched.
#include "vulkan/vulkan_joint_solve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "physics/joint_iteration.hpp"
#include "turbid/joint_solve.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_artifacts.hpp"
#include "vulkan/vulkan_turbid_processes.hpp"
#include "vulkan/vulkan_turbid_rrt.hpp"

namespace vexa::vulkan {

namespace {

// Vulkan allows no buffer of size zero, so an empty array still gets four bytes and its binding
// stays valid.
std::shared_ptr<Buffer> joint_buffer(VulkanContext* context, uint64_t bytes) {
    return std::make_shared<Buffer>(context, std::max<uint64_t>(bytes, 4), kResidentTurbidUsage, kHostVisibleCoherent,
                                    kDeviceHostCoherent);
}

void upload(Buffer& b, const std::vector<float>& v) { b.upload_buffer(v.data(), 4 * v.size()); }

// Bindings run from 0 to 37, and upload_inputs() must fill a descriptor for each of them.
constexpr uint32_t kJointBindings = 38;

// Sixteen 4-byte fields, sent as raw bytes, so their order and size are a contract with the
// program. The assertion catches a change of size but not a swap of two fields.
struct JointPush {
    uint32_t pass;
    int32_t n, owners, terrain, primitives, instances;
    uint32_t planes, zero0;
    float air_temperature, co2, relative_humidity, vapor_pressure, pressure, wind_speed, damping;
    uint32_t zero1;
};
static_assert(sizeof(JointPush) == 64);

// One element as four 32-bit words, copied to binding 0 byte for byte.
struct ElementRow {
    uint32_t representation, mode;
    int32_t local_index;
    uint32_t dynamic;
};

// The device side of one solve. The caller repeats pass(0), longwave() and pass(1) until the
// iteration ends, then runs pass(2) and downloads the state. The request, the domain record and
// the domain entry are held by reference and must outlive the object. Apart from the state buffer,
// which state() shares, its own buffers go with it.
class VulkanJointSolve {
public:
    // Checks the indices, builds the owners' longwave table and the centroid samples, and uploads
    // last, so a request refused by these checks has created none of the solve's buffers. The
    // initialisers clamp the primitive count to zero or more.
    VulkanJointSolve(VulkanSceneManager& s, const JointThermoPhysiologyRequest& r, const turbid::TurbidDomainRecord& record,
                     const ResidentTurbidDomainEntry& dom)
        : s_(s), req_(r), record_(record), dom_(dom), n_(r.elements.size()),
          m_(std::max(s.n_primitives(), 0)), I_(s.num_instances()) {
        const uint64_t W = record.pool.sample_owners.size();
        // Indices first: a mesh or terrain primitive must lie in the scene, a Turbid element's instance too.
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = r.elements[j];
            // The unsigned cast turns a negative index into a very large one, so one comparison
            // refuses both ends. In a scene without primitives index 0 passes, which matches the
            // single row the primitive buffers then hold.
            if (e.representation == kJointMesh && static_cast<uint32_t>(e.local_index) >= std::max<uint32_t>(m_, 1))
                throw std::out_of_range("invalid vector subscript");
            // A Turbid element's local_index names an owner, not a primitive. It is checked
            // further down, where the owner table is filled.
            if (e.representation == kJointTurbid &&
                (r.transport_instance_ids[j] < 0 || r.transport_instance_ids[j] >= I_))
                throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
        }
        for (int32_t q : r.terrain_primitive_indices)
            if (static_cast<uint32_t>(q) >= std::max<uint32_t>(m_, 1)) throw std::out_of_range("invalid vector subscript");
        // Longwave table of the domain's owners: each owner its element's medium alone.
        std::vector<int64_t> owner_element(W, -1);
        const int32_t media = s.num_optical_turbid_media();
        table_.owner_transport_medium_ids.assign(W, -1);
        table_.owner_transport_instance_ids.assign(W, -1);
        table_.medium_reflectance.assign(static_cast<size_t>(std::max(media, 0)), 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = r.elements[j];
            if (e.representation != kJointTurbid) continue;
            const uint32_t o = static_cast<uint32_t>(e.local_index);
            const int32_t med = r.transport_medium_ids[j];
            // This must come before the writes below, which index by o and med without another
            // check. A negative local_index becomes a large o and is refused here too.
            if (o >= W || med < 0 || med >= media) throw std::out_of_range("invalid vector subscript");
            if (owner_element[o] >= 0) throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
            owner_element[o] = static_cast<int64_t>(j);
            table_.owner_transport_medium_ids[o] = med;
            table_.owner_transport_instance_ids[o] = r.transport_instance_ids[j];
            // What a surface does not emit in the longwave it reflects: an emissivity of 0.95
            // gives a reflectance of 0.05. With the transmittance set to zero below, nothing
            // passes through.
            table_.medium_reflectance[static_cast<size_t>(med)] = 1.0f - r.emissivity[j];
        }
        // An owner no element names would keep medium -1 and index nothing: refused, as on the CPU lane.
        for (int64_t j : owner_element)
            if (j < 0) throw std::invalid_argument("joint request does not cover every resident Turbid owner");
        // Offsets have one entry more than there are owners, and owner o reads the entries from
        // active_offsets[o] up to active_offsets[o + 1]. Since each owner has exactly one medium,
        // three owners give 0, 1, 2, 3.
        table_.active_offsets.push_back(0);
        for (uint64_t o = 0; o < W; ++o) {
            table_.active_medium_ids.push_back(table_.owner_transport_medium_ids[o]);
            table_.active_instance_ids.push_back(table_.owner_transport_instance_ids[o]);
            table_.active_offsets.push_back(static_cast<uint32_t>(table_.active_medium_ids.size()));
        }
        // Counts samples, not owners: an owner can have several samples in the pool.
        table_.expanded_count = record.pool.samples.size();
        table_.medium_back_reflectance = table_.medium_reflectance;
        table_.medium_transmittance.assign(table_.medium_reflectance.size(), 0.0f);
        table_.sky_radiance = {r.sky_lw_radiance};
        // Primitive centroids as samples for the mesh and terrain longwave, each in the media that enclose it.
        centroids_ = joint::primitive_centroids(
            s.description(), [&s](const std::vector<float>& p, const std::vector<float>& d, int32_t) {
                std::vector<int32_t> count, media, instances;
                s.find_enclosing_turbid_media(p, d, count, media, instances);
                return gather_enclosing_media(count, media, instances);
            });
        // Walks that stopped during the centroid search go to the same run guard as those of other
        // runs.
        s.run_guard().count_stopped_walks(centroids_.media.untold);
        const joint::JointCentroids& c = centroids_;
        prim_.positions = c.positions;
        prim_.normals = c.normals;
        prim_.medium_ids = c.none;
        prim_.instance_ids = c.none;
        // The media around a centroid are found once, here, and serve each iteration, as the
        // geometry does not change during a solve.
        prim_.active_medium_offsets = c.media.offsets;
        prim_.active_medium_ids = c.media.medium_ids;
        prim_.active_instance_ids = c.media.instance_ids;
        // Both transports must see the same optics and sky, or mesh and Turbid elements would
        // exchange radiation under different conditions. One band and a zero sun leave the sky and
        // the elements' own emission as sources.
        for (TurbidLeafRrtRequest* q : {&prim_, &turbid_}) {
            q->n_bands = 1;
            q->rays_per_sample = r.rays_per_element;
            q->max_depth = r.max_depth;
            q->sun_irradiance = {0.0f};
            q->sky_diffuse_radiance = {r.sky_lw_radiance};
            q->medium_reflectance = table_.medium_reflectance;
            q->medium_back_reflectance = table_.medium_back_reflectance;
            q->medium_transmittance = table_.medium_transmittance;
            q->thermal_mode = true;
        }
        upload_inputs();
    }

    // One pass of the joint program: pass 1 returns the convergence record it leaves.
    std::array<float, 4> pass(uint32_t p) {
        // Three maxima and a flag word. They are reset before passes 1 and 2, so that no value of
        // an earlier iteration carries over; pass 0 leaves the record alone.
        const uint32_t reset[4] = {0, 0, 0, 1};
        if (p != 0) convergence_->upload_buffer(reset, 16);
        push_.pass = p;
        s_.context->submit_immediate([&](VkCommandBuffer cmd) {
            // One group covers 128 elements and the count is rounded up: 300 elements need (300 +
            // 127) / 128 = 3 groups.
            record_dispatch_1d(cmd, *s_.context, family_->pipeline, family_->pipeline_layout, set_->set, &push_,
                               sizeof(push_), (n_ + 127) / 128);
            // The next dispatch reads what this one wrote, and the host reads the convergence
            // record and the state. Without the barrier either could see old values.
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT,
                                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT);
        });
        // Passes 0 and 2 return these zeros, which carry no meaning.
        std::array<float, 4> out{};
        if (p == 1) {
            uint32_t words[4];
            convergence_->download_buffer(words, 16);
            // The first three words hold the bits of floats, so they are copied as bits; a numeric
            // conversion would give wrong values. The fourth is an integer flag and is tested
            // instead.
            for (int k = 0; k < 3; ++k) std::memcpy(&out[k], &words[k], 4);
            out[3] = words[3] != 0 ? 1.0f : 0.0f;
        }
        return out;
    }

    // The transports from the published sources; their results land in the buffers the program reads.
    void longwave() {
        // Without centroid samples this transport is skipped, and prim_top_ and prim_bottom_ keep
        // the zeros they were created with.
        if (!prim_.medium_ids.empty()) {
            // The temperature and emissivity buffers passed here are the ones bound to the joint
            // program, so the sources published by pass 0 reach the rays without a trip through
            // the host. Pass 0 must therefore have run first.
            TurbidLeafRrtResult p =
                s_.run_turbid_leaf_rrt_gpu(prim_, prim_t_.get(), prim_e_.get(), inst_lw_.get(), inst_e_.get());
            // The fold works on host vectors, so this result comes back and is uploaded again,
            // unlike the resident transport's. It has to precede the uploads, since pass 1 reads
            // only the buffers.
            joint::fold_other_sides(centroids_, p.top, p.bottom);
            upload(*prim_top_, p.top);
            upload(*prim_bottom_, p.bottom);
        }
        const uint64_t S = record_.pool.samples.size(), W = record_.pool.sample_owners.size();
        TurbidLeafRrtResidentBuffers out;
        // The two buffers for top and bottom are workspace slots already bound at 19 and 20, so
        // these results stay on the device.
        s_.run_resident_turbid_leaf_rrt(out, turbid_process_workspace(s_), *dom_.samples, *dom_.owner_offsets, table_,
                                        static_cast<uint32_t>(S), static_cast<uint32_t>(W), turbid_, 0, nullptr,
                                        nullptr, inst_lw_.get(), inst_e_.get(), prim_t_.get(), prim_e_.get());
        // The descriptor set was written with the slot buffers of upload_inputs(). Had the run put
        // its results in other buffers, pass 1 would read values that are not from this iteration,
        // so a mismatch ends the solve.
        if (out.top != sample_top_ || out.bottom != sample_bottom_)
            throw std::runtime_error(
                "Vulkan joint_thermo_physiology transport did not publish resident outputs. No fallback was performed.");
    }

    // The 20 planes of the final state.
    std::vector<float> download_state() const {
        // Planes lie one after another, n_ floats each. Call this after pass(2), which puts the
        // last transports' longwave into the state.
        std::vector<float> v(20 * n_);
        state_->download_buffer(v.data(), 4 * v.size());
        return v;
    }
    std::shared_ptr<Buffer> state() const { return state_; }

private:
    // A descriptor holds only the Vulkan handle and does not keep the buffer alive. The entry in
    // kept_ does, after the local array in upload_inputs() has gone. An empty vector gives a
    // bindable buffer that is not written.
    std::shared_ptr<Buffer> keep(const std::vector<float>& v) {
        auto b = joint_buffer(s_.context, 4 * v.size());
        if (!v.empty()) upload(*b, v);
        kept_.push_back(b);
        return b;
    }
    // The counterpart of keep() for rows and integer arrays, with the size in bytes.
    std::shared_ptr<Buffer> keep_words(const void* data, uint64_t bytes) {
        auto b = joint_buffer(s_.context, bytes);
        if (bytes) b->upload_buffer(data, bytes);
        kept_.push_back(b);
        return b;
    }

    // Creates the solve's buffers, gives each its binding number, makes the pipeline if the
    // workspace has none yet, and fills the push constants. It reads n_, m_ and I_, which the
    // constructor has set by then.
    void upload_inputs() {
        const JointThermoPhysiologyRequest& r = req_;
        const uint64_t n = n_, S = record_.pool.samples.size();
        std::vector<ElementRow> rows(n);
        for (size_t j = 0; j < n; ++j)
            rows[j] = ElementRow{r.elements[j].representation, r.elements[j].mode, r.elements[j].local_index,
                                 r.elements[j].dynamic ? 1u : 0u};
        std::shared_ptr<Buffer> b[kJointBindings];
        b[0] = keep_words(rows.data(), sizeof(ElementRow) * n);
        // The position in this list is the binding: entry k goes to binding 1 + k, from emissivity
        // at 1 to quantum_yield at 15. Inserting or moving an entry shifts the later ones against
        // the program.
        const std::vector<float>* arrays[15] = {&r.emissivity, &r.sidedness, &r.sensible_derivative,
                                                &r.latent_coefficient, &r.ground_heat, &r.absorbed_shortwave, &r.apar,
                                                &r.leaf_width, &r.stomata_sides, &r.vcmax25, &r.jmax25, &r.rd25,
                                                &r.ball_berry_slope, &r.ball_berry_intercept, &r.quantum_yield};
        for (int k = 0; k < 15; ++k) b[1 + k] = keep(*arrays[k]);
        // State: zero, then the starting temperatures and sunlit fractions.
        std::vector<float> state(20 * n, 0.0f);
        // Plane k starts at k * n. For n = 100 the temperatures fill 0 to 99, the sunlit fractions
        // start at 700, and the sunlit and shaded temperatures at 800 and 900, the same plane
        // numbers the final download uses.
        std::copy(r.initial_temperature.begin(), r.initial_temperature.end(), state.begin());
        std::copy(r.sunlit_fraction.begin(), r.sunlit_fraction.end(), state.begin() + 7 * n);
        std::copy(r.initial_temperature_sunlit.begin(), r.initial_temperature_sunlit.end(), state.begin() + 8 * n);
        std::copy(r.initial_temperature_shaded.begin(), r.initial_temperature_shaded.end(), state.begin() + 9 * n);
        // Made without keep(), because the result bundle shares this buffer and it has to outlive
        // the solve.
        state_ = joint_buffer(s_.context, 4 * state.size());
        upload(*state_, state);
        b[16] = state_;
        // At least one row each, so that a scene without primitives still binds a real,
        // initialised buffer.
        const size_t P = std::max<uint32_t>(m_, 1), I = static_cast<size_t>(std::max(I_, 1));
        prim_top_ = keep(std::vector<float>(P, 0.0f));
        prim_bottom_ = keep(std::vector<float>(P, 0.0f));
        b[17] = prim_top_;
        b[18] = prim_bottom_;
        // The resident transport's results: its workspace slots grown here to their final size, so that the run
        // keeps them where the program reads them.
        TurbidProcessWorkspace& pw = turbid_process_workspace(s_);
        // These pointers belong to the workspace and are not released by this class. Anything that
        // grows slots 7 or 8 during the solve would invalidate them, which longwave() checks after
        // each run.
        sample_top_ = grow_transfer_buffer(pw.slots[7], s_.context, 4 * S);
        sample_bottom_ = grow_transfer_buffer(pw.slots[8], s_.context, 4 * S);
        // Bindings 19 to 22 have no buffer of the solve's own. They stay null in b and get their
        // descriptors directly, further down.
        b[21] = nullptr;
        b[23] = keep_words(r.terrain_primitive_indices.data(), 4 * r.terrain_primitive_indices.size());
        b[24] = keep(s_.get_primitive_areas());
        b[25] = keep_words(r.transport_instance_ids.data(), 4 * n);
        // These four are shared between the joint program, as bindings 26 to 29, and both
        // transports in longwave(). They hold a defined temperature and emissivity from the start,
        // before the first pass.
        prim_t_ = keep(std::vector<float>(P, r.air_temperature));
        prim_e_ = keep(std::vector<float>(P, 0.96f));
        inst_lw_ = keep(std::vector<float>(I, 0.0f));
        inst_e_ = keep(std::vector<float>(I, 0.98f));
        b[26] = prim_t_;
        b[27] = prim_e_;
        b[28] = inst_lw_;
        b[29] = inst_e_;
        b[30] = keep(std::vector<float>(I, r.air_temperature));
        b[31] = keep(std::vector<float>(I, r.air_temperature));
        b[32] = keep(std::vector<float>(I, 1.0f));
        const uint32_t reset[4] = {0, 0, 0, 1};
        // Allocated once and then rewritten by pass(), so the descriptor stays valid for the whole
        // solve.
        convergence_ = keep_words(reset, 16);
        b[33] = convergence_;
        b[34] = keep(r.absorbed_shortwave_sunlit);
        b[35] = keep(r.absorbed_shortwave_shaded);
        b[36] = keep(r.apar_sunlit);
        b[37] = keep(r.apar_shaded);
        VkDescriptorBufferInfo info[kJointBindings];
        // Null entries are skipped, which leaves their info unset until the four assignments
        // below. These must come before the descriptor set is made.
        for (uint32_t k = 0; k < kJointBindings; ++k)
            if (b[k]) info[k] = VkDescriptorBufferInfo{b[k]->buffer, 0, b[k]->size};
        // The range covers this solve's samples and not the whole slot, which may be larger after
        // an earlier run with more samples.
        info[19] = VkDescriptorBufferInfo{sample_top_->buffer, 0, 4 * S};
        info[20] = VkDescriptorBufferInfo{sample_bottom_->buffer, 0, 4 * S};
        info[21] = VkDescriptorBufferInfo{dom_.samples->buffer, 0, dom_.samples->size};
        info[22] = VkDescriptorBufferInfo{dom_.owner_offsets->buffer, 0, dom_.owner_offsets->size};
        TurbidProcessWorkspace& w = turbid_process_workspace(s_);
        // The pipeline lives in the workspace and is made once; later solves on the scene reuse
        // it. The artifact is checked before it is loaded, so a refused one leaves no pipeline
        // behind.
        if (!w.joint.pipeline) {
            const std::string path = shader_path_beside(s_.shader_path, "joint_thermo_physiology.spv");
            const char* digest = pinned_turbid_artifact_digest("joint_thermo_physiology.spv");
            verify_resident_turbid_artifact(path, "joint thermo physiology", digest ? digest : "");
            ComputeFamilySpec spec;
            spec.label = "joint thermo physiology";
            spec.bindings = kJointBindings;
            spec.push_bytes = sizeof(JointPush);
            create_compute_family(*s_.context, w.joint, spec, path);
        }
        family_ = &w.joint;
        // The null argument is the acceleration structure: the joint program traces no rays, as
        // the transports do that between its passes.
        set_ = std::make_unique<RunDescriptorSet>(*s_.context, w.joint.set_layout, kJointBindings, nullptr, info,
                                                  "vkCreateDescriptorPool(joint thermo physiology)",
                                                  "vkAllocateDescriptorSets(joint thermo physiology)");
        // The pass number is only a start value that pass() replaces; the rest stays fixed for the
        // solve. The 20 is the plane count and must agree with the state's size.
        push_ = JointPush{0, static_cast<int32_t>(n), static_cast<int32_t>(record_.pool.sample_owners.size()),
                          static_cast<int32_t>(r.terrain_primitive_indices.size()), m_, I_, 20, 0,
                          r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure, r.wind_speed,
                          r.damping, 0};
    }

    VulkanSceneManager& s_;
    const JointThermoPhysiologyRequest& req_;
    const turbid::TurbidDomainRecord& record_;
    const ResidentTurbidDomainEntry& dom_;
    size_t n_;
    int32_t m_, I_;
    turbid::TurbidMediaOpticsTable table_;
    joint::JointCentroids centroids_;
    TurbidLeafRrtRequest prim_, turbid_;
    std::vector<std::shared_ptr<Buffer>> kept_;  // every buffer of the solve, released with it
    std::shared_ptr<Buffer> state_, prim_top_, prim_bottom_, prim_t_, prim_e_, inst_lw_, inst_e_, convergence_;
    // Borrowed from the Turbid workspace, hence raw pointers.
    Buffer* sample_top_ = nullptr;
    Buffer* sample_bottom_ = nullptr;
    ComputePipelineFamily* family_ = nullptr;
    std::unique_ptr<RunDescriptorSet> set_;
    JointPush push_{};
};

}  // namespace

// Checks that the scene is ready and that the Turbid elements lie in one resident domain,
// iterates, and gathers the result in a bundle. It assigns neither joint_result nor joint_state;
// swap_joint_turbid_state() does that, so a solve that throws does not replace the earlier ones.
VulkanJointSolveBundle VulkanSceneManager::solve_joint_thermo_physiology(const JointThermoPhysiologyRequest& req) {
    validate_joint_arrays(req);
    run_guard().require_placed();
    run_guard().require_placed();
    if (!is_built() || !tlas)
        throw std::runtime_error("Vulkan joint_thermo_physiology requires a built scene. No fallback was performed.");
    const int32_t m = std::max(n_primitives(), 0);
    // The areas are uploaded as they are, one per primitive, so a different count would misalign
    // them.
    if (get_primitive_areas().size() != static_cast<size_t>(m))
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    // Zero stands for no domain found yet. Elements in domains 7, 7 and 9 fail at the third, and a
    // request without Turbid elements leaves zero and is refused after the loop.
    uint64_t domain = 0;
    for (size_t j = 0; j < req.elements.size(); ++j) {
        if (req.elements[j].representation != kJointTurbid) continue;
        if (domain != 0 && req.domain_ids[j] != domain)
            throw std::runtime_error(
                "Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
                "performed.");
        if (domain == 0) domain = req.domain_ids[j];
    }
    if (domain == 0)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.");
    const turbid::TurbidDomainRecord& record = turbid::lookup_turbid_domain_handle(turbid_registry, domain);
    const auto dom = resident_domains.find(domain);
    if (dom == resident_domains.end() || !dom->second.samples || !dom->second.owner_offsets)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
    // The offsets hold one closing entry more than there are owners, so that the last owner's
    // range has an end. Empty pools are refused, since the resident transport would have nothing
    // to run on.
    if (record.pool.samples.empty() || record.pool.sample_owners.empty() ||
        record.pool.owner_offsets.size() != record.pool.sample_owners.size() + 1)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");

    // Signals are polled between iterations and inside the transports: a handler must find the scene held.
    const SceneRunScope run(run_guard());
    VulkanJointSolveBundle bundle;
    JointThermoPhysiologyResult& res = bundle.result;
    init_joint_solve_arrays(req, res);
    VulkanJointSolve solve(*this, req, record, dom->second);
    int32_t iteration = 0;
    // The first callback publishes sources and traces, the second solves the elements and reports
    // the largest changes, the third keeps the counts. Polling waits until iteration has risen
    // above zero.
    iterate_joint_steps(req, res, [&] {
        if (iteration > 0) poll_interrupt();  // Ctrl-C ends a long solve between two iterations
        solve.pass(0);
        solve.longwave();
    }, [&] {
        const std::array<float, 4> c = solve.pass(1);
        JointStepSummary S;
        S.max_temperature_change = c[0];
        S.max_energy_residual = c[1];
        S.max_physiology_change = c[2];
        S.all_converged = c[3] != 0.0f;
        return S;
    }, [&](int32_t i) {
        iteration = i;
        bundle.iteration_dispatches += 1;
        bundle.scalar_downloads += 1;
    });
    solve.pass(2);  // the final transports' longwave into the state
    const size_t n = req.elements.size();
    // Must follow pass(2), or the planes would lack the longwave of the final transports.
    const std::vector<float> state = solve.download_state();
    // The order is the plane order of the state buffer. Swapping two entries would still compile
    // and would exchange two results without an error.
    std::vector<float>* planes[20] = {
        &res.temperature, &res.an, &res.gs, &res.absorbed_longwave, &res.net_radiation, &res.sensible_heat,
        &res.latent_heat, &res.sunlit_fraction, &res.temperature_sunlit, &res.temperature_shaded, &res.an_sunlit,
        &res.an_shaded, &res.gs_sunlit, &res.gs_shaded, &res.net_radiation_sunlit, &res.net_radiation_shaded,
        &res.sensible_heat_sunlit, &res.sensible_heat_shaded, &res.latent_heat_sunlit, &res.latent_heat_shaded};
    // For n = 100, plane 2 (gs) takes the floats 200 to 299.
    for (size_t k = 0; k < 20; ++k) planes[k]->assign(state.begin() + k * n, state.begin() + (k + 1) * n);
    // An input that the solve does not change and that has no plane in the state, so it comes from
    // the request.
    res.ground_heat = req.ground_heat;
    res.joint_state_id = next_joint_state_id();
    bundle.state_buffer = solve.state();
    return bundle;
}

// Makes a finished solve the scene's current one. The bundle's result and state buffer are moved
// out, so it must not be used again for them.
void VulkanSceneManager::swap_joint_turbid_state(VulkanJointSolveBundle& bundle) {
    const uint64_t g = joint_counters.joint_generation + 1;
    assign_joint_result(joint_result, std::move(bundle.result));
    joint_state = std::move(bundle.state_buffer);
    // All three generations get the same new number, from a joint generation of 4 to 5 for each,
    // which marks the mesh and Turbid results as belonging to one solve.
    joint_counters.joint_generation = joint_counters.mesh_generation = joint_counters.turbid_generation = g;
    // Running totals over the scene's solves, unlike the generations.
    joint_counters.iteration_dispatches += bundle.iteration_dispatches;
    joint_counters.scalar_downloads += bundle.scalar_downloads;
}

}  // namespace vexa::vulkan
