// The NVIDIA lane of the joint thermo-physiology solve and the scene manager's joint commit.
#include "nvidia/joint_solver.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "nvidia/device_buffers.hpp"
#include "nvidia/joint_device.hpp"
#include "turbid/domain_registry.hpp"

namespace vexa::optix {

namespace {

constexpr const char* kJointPrefix = "OptiX joint_thermo_physiology ";
constexpr const char* kNoFallback = ". No fallback was performed.";

[[noreturn]] void refuse(const char* what) { throw std::runtime_error(std::string(kJointPrefix) + what + kNoFallback); }

struct OptixJointLane {
    using Scene = SceneManager;
    Simulator& sim;
    SceneManager& s;
    CUdeviceptr instance_lw_device = 0, instance_emissivity_device = 0;  // the device's sources when set
    SceneManager& scene() { return s; }
    const turbid::TurbidDomainRegistry& registry() const { return s.turbid_domains; }
    std::vector<float> primitive_areas() const { return s.get_primitive_areas(); }

    TurbidLeafRrtRequest request(const JointLongwaveOptics& o, int32_t n) const {
        TurbidLeafRrtRequest rq;
        rq.n_samples = n;
        rq.n_bands = 1;
        rq.rays_per_sample = o.request->rays_per_element;
        rq.max_depth = o.request->max_depth;
        rq.seed = 0;
        rq.sky_diffuse_radiance = &o.request->sky_lw_radiance;
        rq.medium_reflectance = o.medium_reflectance;
        rq.medium_back_reflectance = o.medium_reflectance;
        rq.thermal_mode = true;
        rq.instance_lw_radiance = o.instance_lw_radiance;
        rq.instance_emissivity = o.instance_emissivity;
        rq.instance_lw_radiance_device = instance_lw_device;
        rq.instance_emissivity_device = instance_emissivity_device;
        return rq;
    }

    // The media enclosing each point, from one query launch.
    JointEnclosingMedia enclosing_media(const std::vector<float>& pos, const std::vector<float>& dir, int32_t n) {
        std::vector<int32_t> count, media, instances;
        sim.find_enclosing_turbid_media(s, pos.data(), dir.data(), n, count, media, instances);
        return gather_enclosing_media(count, media, instances);
    }

    JointLongwave trace_samples(const JointLongwaveSamples& x, const JointLongwaveOptics& o) {
        if (x.n < 1) return {};
        std::vector<float> zero(static_cast<size_t>(o.n_media), 0.0f);
        TurbidLeafRrtRequest rq = request(o, x.n);
        rq.medium_transmittance = zero.data();
        rq.positions = x.positions;
        rq.normals = x.normals;
        rq.medium_ids = x.medium_ids;
        rq.instance_ids = x.instance_ids;
        rq.active_medium_offsets = x.active_offsets;
        rq.active_medium_ids = x.active_medium_ids;
        rq.active_instance_ids = x.active_instance_ids;
        rq.n_active = x.n_active;
        JointLongwave out;
        std::vector<float> direct_top, direct_bottom, sunlit;
        sim.run_turbid_leaf_rrt(s, rq, out.top, out.bottom, direct_top, direct_bottom, sunlit);
        return out;
    }

    // The resident domain's samples, each with its owner's medium (active when it names one) and instance; the
    // results stay on the device.
    TurbidLeafRrtDeviceResult trace_domain_device(const turbid::TurbidDomainRecord& rec,
                                                  const std::vector<int32_t>& owner_medium,
                                                  const std::vector<int32_t>& owner_instance,
                                                  const JointLongwaveOptics& o) {
        const ResidentDomainView domain = s.resident_domain_buffers(rec.domain_id);
        const size_t O = owner_medium.size();
        std::vector<int32_t> offsets(O + 1, 0), act_m, act_i;
        int64_t expanded = 0;
        for (size_t k = 0; k < O; ++k) {
            if (owner_medium[k] >= 0) {
                act_m.push_back(owner_medium[k]);
                act_i.push_back(owner_instance[k]);
                expanded += static_cast<int64_t>(rec.pool.owner_offsets[k + 1] - rec.pool.owner_offsets[k]);
            }
            offsets[k + 1] = static_cast<int32_t>(act_m.size());
        }
        std::vector<float> zero(static_cast<size_t>(o.n_media), 0.0f);
        TurbidLeafRrtRequest rq = request(o, domain.sample_count);
        rq.medium_transmittance = zero.data();
        rq.resident_samples = domain.samples;
        rq.owner_offsets = domain.owner_offsets;
        rq.owner_medium_ids = owner_medium.data();
        rq.owner_instance_ids = owner_instance.data();
        rq.owner_active_offsets = offsets.data();
        rq.owner_active_medium_ids = act_m.data();
        rq.owner_active_instance_ids = act_i.data();
        rq.owner_count = static_cast<int32_t>(O);
        rq.owner_active_count = static_cast<int32_t>(act_m.size());
        rq.n_active = static_cast<int32_t>(expanded);
        return sim.run_turbid_leaf_rrt_device(s, rq);
    }

    JointLongwave trace_domain(const turbid::TurbidDomainRecord& rec, const std::vector<int32_t>& owner_medium,
                               const std::vector<int32_t>& owner_instance, const JointLongwaveOptics& o) {
        const TurbidLeafRrtDeviceResult r = trace_domain_device(rec, owner_medium, owner_instance, o);
        const size_t n = static_cast<size_t>(r.n);
        JointLongwave out{std::vector<float>(n), std::vector<float>(n)};
        cuda_check(api().cudaMemcpy(out.top.data(), reinterpret_cast<const void*>(r.top), n * sizeof(float),
                                    cudaMemcpyDeviceToHost),
                   "joint Turbid top download");
        cuda_check(api().cudaMemcpy(out.bottom.data(), reinterpret_cast<const void*>(r.bottom), n * sizeof(float),
                                    cudaMemcpyDeviceToHost),
                   "joint Turbid bottom download");
        return out;
    }
};

}  // namespace

JointSolveRecord::~JointSolveRecord() { release(values); }

SceneManager::JointGeneration::~JointGeneration() { release(values); }

void SceneManager::commit_joint_generation(JointThermoPhysiologyResult&& result, CUdeviceptr values,
                                           uint64_t iteration_dispatches, uint64_t scalar_downloads) {
    if (!values) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    JointGeneration& g = joint_generation;
    if (g.joint_generation == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted");
    CUdeviceptr old = g.values;
    g.values = values;
    assign_joint_result(joint_result, std::move(result));
    g.scalar_downloads += scalar_downloads;
    g.iteration_dispatches += iteration_dispatches;
    g.joint_generation = g.mesh_generation = g.turbid_generation = g.joint_generation + 1;
    release(old);
}

void solve_joint_thermo_physiology_optix(JointSolveRecord& out, Simulator& sim, SceneManager& scene,
                                         const JointThermoPhysiologyRequest& r) {
    validate_joint_arrays(r);
    scene.run_guard().require_placed();
    if (!scene.is_built()) refuse("requires a built scene");
    if (scene.instance_table_count < 0 || static_cast<uint64_t>(scene.instance_table_count) != scene.num_instances())
        refuse("requires resident instance lookup tables");
    const size_t n = r.elements.size();
    bool turbid = false;
    uint64_t domain = 0;
    size_t terrain = 0;
    for (size_t j = 0; j < n; ++j) {
        const JointElement& e = r.elements[j];
        if (e.representation == kJointTerrain) ++terrain;
        if (e.representation != kJointTurbid) continue;
        if (turbid && r.domain_ids[j] != domain) refuse("currently requires one resident Turbid domain");
        turbid = true;
        domain = r.domain_ids[j];
    }
    if (!turbid) refuse("requires a resident Turbid domain");
    // Every terrain element would publish its temperature into the same primitives: one value must win.
    if (terrain > 1)
        throw std::invalid_argument("OptiX joint_thermo_physiology accepts one terrain element. No fallback was "
                                    "performed.");
    turbid::lookup_turbid_domain_handle(scene.turbid_domains, domain);
    scene.resident_domain_buffers(domain);
    const int32_t P = scene.n_primitives();
    if (P < 1 || scene.get_primitive_areas().size() != static_cast<size_t>(P)) refuse("requires resident primitive areas");
    for (size_t j = 0; j < n; ++j)
        if (r.elements[j].representation == kJointTurbid &&
            (r.transport_instance_ids[j] < 0 ||
             static_cast<uint64_t>(r.transport_instance_ids[j]) >= scene.num_instances()))
            throw std::invalid_argument("OptiX joint Turbid instance is outside the scene");

    out.restore = std::make_unique<joint::JointSceneThermalBackup<SceneManager>>(scene);
    OptixJointLane lane{sim, scene};
    JointThermoPhysiologyResult& res = out.result;
    init_joint_solve_arrays(r, res);
    joint::JointSolve<OptixJointLane> solve(r, lane, res);
    // The seeds into the scene's thermal inputs (host tables and their device copies, which publish_sources then
    // keeps up to date); the owners of the one domain, checked.
    solve.publish_scene_state();
    const auto owners = solve.domain_owners();
    const auto& d = owners.front();
    const ResidentDomainView resident = scene.resident_domain_buffers(d.record->domain_id);
    const std::vector<float> areas = scene.get_primitive_areas();
    const uint32_t I = static_cast<uint32_t>(scene.num_instances());
    JointDeviceSolve device(r, res, areas.data(), static_cast<uint32_t>(P), I);
    lane.instance_lw_device = reinterpret_cast<CUdeviceptr>(device.view().instance_lw_radiance);
    lane.instance_emissivity_device = scene.d_instance_turbid[3];
    const auto samples = reinterpret_cast<const turbid::TurbidLeafAreaSample*>(resident.samples);
    const auto offsets = reinterpret_cast<const uint64_t*>(resident.owner_offsets);
    const std::vector<float> host_sources;  // the instances' radiance is on the device
    TurbidLeafRrtDeviceResult turbid_lw;
    int32_t iteration = 0;
    const auto longwave = [&] {
        if (iteration++ > 0) poll_interrupt();  // Ctrl-C ends a long solve between two iterations
        device.publish(reinterpret_cast<float*>(scene.d_primitive_temperatures),
                       reinterpret_cast<float*>(scene.d_instance_turbid[0]),
                       reinterpret_cast<float*>(scene.d_instance_turbid[1]),
                       reinterpret_cast<float*>(scene.d_instance_turbid[2]),
                       reinterpret_cast<float*>(scene.d_instance_turbid[3]));
        // The primitives' longwave from a Turbid-leaf trace over their centroids, as on the CPU lane, not from the
        // energy-balance transport: that one counts the emission of what a ray hits and no longwave reflection,
        // so in a closed isothermal enclosure of emissivity e it finds e times the exact irradiance.
        const JointLongwave prim = solve.trace_primitives(host_sources);
        device.set_primitive_longwave(prim.top, prim.bottom);
        // Last: the element step reads this trace's device results before the next trace reuses them.
        turbid_lw = lane.trace_domain_device(*d.record, d.medium, d.instance, solve.optics(d.reflectance, host_sources));
    };
    const auto step = [&](bool update, bool longwave_only) {
        return device.solve(device.primitive_top(), device.primitive_bottom(),
                            reinterpret_cast<const float*>(turbid_lw.top),
                            reinterpret_cast<const float*>(turbid_lw.bottom), samples, offsets, update, longwave_only);
    };
    iterate_joint_steps(r, res, longwave, [&] { return step(true, false); }, [&](int32_t) {
        ++out.iteration_dispatches;
        ++out.scalar_downloads;
    });
    // The final evaluation: the last transports' absorbed longwave, and every flux, an and gs recomputed with it at
    // the kept temperatures, so that the result closes with its own longwave.
    step(false, false);
    device.download(res);
    solve.publish_scene_state();  // the result's published tables, and the scene's host tables, from the final state
    res.joint_state_id = next_joint_state_id();
    out.values = reinterpret_cast<CUdeviceptr>(device.release_values());
}

}  // namespace vexa::optix
