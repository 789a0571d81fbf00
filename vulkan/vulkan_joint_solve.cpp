// Joint thermo-physiology solve on Vulkan: the shared iteration of physics/joint_iteration.hpp with a longwave step
// whose transports run on the device: the Turbid-leaf reverse transport from the primitive centroids for mesh and
// terrain elements, and the resident transport over the Turbid domain's device samples for its owners, both reading
// the elements' thermal state from the solve's own device buffers (the scene's thermal inputs are not touched).
#include "vulkan/vulkan_joint_solve.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "physics/joint_iteration.hpp"
#include "turbid/turbid_media_optics.hpp"
#include "vulkan/vulkan_scene_manager.hpp"
#include "vulkan/vulkan_turbid_processes.hpp"
#include "vulkan/vulkan_turbid_rrt.hpp"

namespace vexa::vulkan {

namespace {

constexpr float kInvPiJoint = 0.31830987f;
constexpr float kSigmaJoint = 5.6703744e-8f;

double mixed_fourth_power(float f, float t_sunlit, float t_shaded) {
    const double s = t_sunlit, h = t_shaded;
    return (1.0 - f) * h * h * h * h + f * s * s * s * s;
}

std::shared_ptr<Buffer> joint_buffer(VulkanContext* context, uint64_t bytes) {
    return std::make_shared<Buffer>(context, std::max<uint64_t>(bytes, 4), kResidentTurbidUsage, kHostVisibleCoherent,
                                    kDeviceHostCoherent);
}

void upload(Buffer& b, const std::vector<float>& v) { b.upload_buffer(v.data(), 4 * v.size()); }

class VulkanJointSolve {
public:
    VulkanJointSolve(VulkanSceneManager& s, const JointThermoPhysiologyRequest& r, JointThermoPhysiologyResult& res,
                     const turbid::TurbidDomainRecord& record, const ResidentTurbidDomainEntry& dom)
        : s_(s), req_(r), res_(res), record_(record), dom_(dom), n_(r.elements.size()),
          m_(std::max(s.n_primitives(), 0)), I_(s.num_instances()) {
        const uint64_t W = record.pool.sample_owners.size();
        // Indices first: a mesh or terrain primitive must lie in the scene, a Turbid element's instance too.
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = r.elements[j];
            if (e.representation == kJointMesh && static_cast<uint32_t>(e.local_index) >= std::max<uint32_t>(m_, 1))
                throw std::out_of_range("invalid vector subscript");
            if (e.representation == kJointTurbid &&
                (r.transport_instance_ids[j] < 0 || r.transport_instance_ids[j] >= I_))
                throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
        }
        for (int32_t q : r.terrain_primitive_indices)
            if (static_cast<uint32_t>(q) >= std::max<uint32_t>(m_, 1)) throw std::out_of_range("invalid vector subscript");
        // Longwave table of the domain's owners: each owner its element's medium alone.
        owner_element_.assign(W, -1);
        const int32_t media = s.num_optical_turbid_media();
        table_.owner_transport_medium_ids.assign(W, -1);
        table_.owner_transport_instance_ids.assign(W, -1);
        table_.medium_reflectance.assign(static_cast<size_t>(std::max(media, 0)), 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = r.elements[j];
            if (e.representation != kJointTurbid) continue;
            const uint32_t o = static_cast<uint32_t>(e.local_index);
            const int32_t med = r.transport_medium_ids[j];
            if (o >= W || med < 0 || med >= media) throw std::out_of_range("invalid vector subscript");
            if (owner_element_[o] >= 0) throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
            owner_element_[o] = static_cast<int64_t>(j);
            table_.owner_transport_medium_ids[o] = med;
            table_.owner_transport_instance_ids[o] = r.transport_instance_ids[j];
            table_.medium_reflectance[static_cast<size_t>(med)] = 1.0f - r.emissivity[j];
        }
        // An owner no element names would keep medium -1 and index nothing: refused, as on the CPU lane.
        for (int64_t j : owner_element_)
            if (j < 0) throw std::invalid_argument("joint request does not cover every resident Turbid owner");
        table_.active_offsets.push_back(0);
        for (uint64_t o = 0; o < W; ++o) {
            table_.active_medium_ids.push_back(table_.owner_transport_medium_ids[o]);
            table_.active_instance_ids.push_back(table_.owner_transport_instance_ids[o]);
            table_.active_offsets.push_back(static_cast<uint32_t>(table_.active_medium_ids.size()));
        }
        table_.expanded_count = record.pool.samples.size();
        table_.medium_back_reflectance = table_.medium_reflectance;
        table_.medium_transmittance.assign(table_.medium_reflectance.size(), 0.0f);
        table_.sky_radiance = {r.sky_lw_radiance};
        // Primitive centroids as samples for the mesh and terrain longwave.
        const std::vector<PrimitiveGeometryRow> geo = s.build_primitive_table();
        const size_t P = geo.size();
        prim_.positions.resize(3 * P);
        prim_.normals.resize(3 * P);
        for (size_t p = 0; p < P; ++p) {
            const Vec3f c = (geo[p].a + geo[p].b + geo[p].c) * 0.33333334f;
            prim_.positions[3 * p] = c.x, prim_.positions[3 * p + 1] = c.y, prim_.positions[3 * p + 2] = c.z;
            prim_.normals[3 * p] = geo[p].normal.x, prim_.normals[3 * p + 1] = geo[p].normal.y,
            prim_.normals[3 * p + 2] = geo[p].normal.z;
        }
        prim_.medium_ids.assign(P, -1);
        prim_.instance_ids.assign(P, -1);
        prim_.active_medium_offsets.assign(P + 1, 0);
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
        areas_ = s.get_primitive_areas();
        prim_t_ = joint_buffer(s.context, 4ull * std::max<uint32_t>(m_, 1));
        prim_e_ = joint_buffer(s.context, 4ull * std::max<uint32_t>(m_, 1));
        inst_lw_ = joint_buffer(s.context, 4ull * std::max(I_, 1));
        inst_e_ = joint_buffer(s.context, 4ull * std::max(I_, 1));
    }

    void longwave() {
        publish();
        // Mesh and terrain elements.
        if (!prim_.medium_ids.empty()) {
            const TurbidLeafRrtResult p = s_.run_turbid_leaf_rrt_gpu(prim_, prim_t_.get(), prim_e_.get());
            for (size_t j = 0; j < n_; ++j) {
                const JointElement& e = req_.elements[j];
                if (e.representation == kJointMesh) {
                    const size_t q = static_cast<uint32_t>(e.local_index);
                    res_.absorbed_longwave[j] = (p.top[q] + p.bottom[q]) * req_.emissivity[j];
                } else if (e.representation == kJointTerrain) {
                    double num = 0.0, den = 0.0;
                    for (int32_t t : req_.terrain_primitive_indices) {
                        const size_t q = static_cast<uint32_t>(t);
                        num += static_cast<double>(areas_[q]) * req_.emissivity[j] * (p.top[q] + p.bottom[q]);
                        den += areas_[q];
                    }
                    res_.absorbed_longwave[j] = den > 0.0 ? static_cast<float>(num / den) : 0.0f;
                }
            }
        }
        // The domain's owners, on its resident samples.
        const uint64_t S = record_.pool.samples.size(), W = record_.pool.sample_owners.size();
        TurbidLeafRrtResidentBuffers out;
        s_.run_resident_turbid_leaf_rrt(out, turbid_process_workspace(s_), *dom_.samples, *dom_.owner_offsets, table_,
                                        static_cast<uint32_t>(S), static_cast<uint32_t>(W), turbid_, 0, nullptr,
                                        nullptr, inst_lw_.get(), inst_e_.get(), prim_t_.get(), prim_e_.get());
        std::vector<float> top(S), bottom(S);
        out.top->download_buffer(top.data(), 4 * S);
        out.bottom->download_buffer(bottom.data(), 4 * S);
        const std::vector<uint64_t>& off = record_.pool.owner_offsets;
        for (uint64_t o = 0; o < W; ++o) {
            const size_t j = static_cast<size_t>(owner_element_[o]);
            double num = 0.0, den = 0.0;
            for (uint64_t q = off[o]; q < off[o + 1]; ++q) {
                const double w = record_.pool.samples[q].weight;
                num += w * req_.emissivity[j] * (top[q] + bottom[q]);
                den += w;
            }
            res_.absorbed_longwave[j] = den > 0.0 ? static_cast<float>(num / den) : 0.0f;
        }
    }

private:
    // The elements' thermal state into the solve's source buffers (the scene keeps its own).
    void publish() {
        std::vector<float> temps(std::max<uint32_t>(m_, 1), req_.air_temperature), emiss(temps.size(), 0.96f);
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = req_.elements[j];
            if (e.representation != kJointMesh) continue;
            const size_t p = static_cast<uint32_t>(e.local_index);
            temps[p] = static_cast<float>(std::pow(
                mixed_fourth_power(res_.sunlit_fraction[j], res_.temperature_sunlit[j], res_.temperature_shaded[j]), 0.25));
            emiss[p] = req_.emissivity[j];
        }
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTerrain) continue;
            for (int32_t q : req_.terrain_primitive_indices) {
                temps[static_cast<uint32_t>(q)] = res_.temperature[j];
                emiss[static_cast<uint32_t>(q)] = req_.emissivity[j];
            }
            break;
        }
        const size_t I = static_cast<size_t>(std::max(I_, 1));
        std::vector<float> inst_t(I, req_.air_temperature), inst_e(I, 0.98f), inst_lw(I, 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const size_t k = static_cast<size_t>(req_.transport_instance_ids[j]);
            inst_t[k] = res_.temperature[j];
            inst_e[k] = req_.emissivity[j];
        }
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const size_t k = static_cast<size_t>(req_.transport_instance_ids[j]);
            const double mixed =
                mixed_fourth_power(res_.sunlit_fraction[j], res_.temperature_sunlit[j], res_.temperature_shaded[j]);
            inst_lw[k] = static_cast<float>(mixed * inst_e[k] * kSigmaJoint * kInvPiJoint);
        }
        res_.primitive_temperatures.assign(temps.begin(), temps.begin() + m_);
        res_.primitive_emissivities.assign(emiss.begin(), emiss.begin() + m_);
        res_.instance_temperatures.assign(inst_t.begin(), inst_t.begin() + I_);
        res_.instance_emissivities.assign(inst_e.begin(), inst_e.begin() + I_);
        upload(*prim_t_, temps);
        upload(*prim_e_, emiss);
        upload(*inst_lw_, inst_lw);
        upload(*inst_e_, inst_e);
        prim_.instance_lw_radiance.assign(inst_lw.begin(), inst_lw.begin() + I_);
        prim_.instance_emissivity.assign(inst_e.begin(), inst_e.begin() + I_);
    }

    VulkanSceneManager& s_;
    const JointThermoPhysiologyRequest& req_;
    JointThermoPhysiologyResult& res_;
    const turbid::TurbidDomainRecord& record_;
    const ResidentTurbidDomainEntry& dom_;
    size_t n_;
    int32_t m_, I_;
    std::vector<int64_t> owner_element_;
    turbid::TurbidMediaOpticsTable table_;
    TurbidLeafRrtRequest prim_, turbid_;
    std::vector<float> areas_;
    std::shared_ptr<Buffer> prim_t_, prim_e_, inst_lw_, inst_e_;
};

}  // namespace

VulkanJointSolveBundle VulkanSceneManager::solve_joint_thermo_physiology(const JointThermoPhysiologyRequest& req) {
    validate_joint_arrays(req);
    if (!is_built() || !tlas)
        throw std::runtime_error("Vulkan joint_thermo_physiology requires a built scene. No fallback was performed.");
    const int32_t m = std::max(n_primitives(), 0);
    if (get_primitive_areas().size() != static_cast<size_t>(m))
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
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
    if (record.pool.samples.empty() || record.pool.sample_owners.empty() ||
        record.pool.owner_offsets.size() != record.pool.sample_owners.size() + 1)
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");

    VulkanJointSolveBundle bundle;
    JointThermoPhysiologyResult& res = bundle.result;
    init_joint_solve_arrays(req, res);
    VulkanJointSolve solve(*this, req, res, record, dom->second);
    iterate_joint(req, res, [&] {
        poll_interrupt();
        solve.longwave();
    }, [&](int32_t) {
        bundle.iteration_dispatches += 1;
        bundle.scalar_downloads += 1;
    });
    // The per-element state planes, on the device for the scene manager to hold.
    const size_t n = req.elements.size();
    const std::vector<float>* planes[20] = {
        &res.temperature, &res.an, &res.gs, &res.absorbed_longwave, &res.net_radiation, &res.sensible_heat,
        &res.latent_heat, &res.sunlit_fraction, &res.temperature_sunlit, &res.temperature_shaded, &res.an_sunlit,
        &res.an_shaded, &res.gs_sunlit, &res.gs_shaded, &res.net_radiation_sunlit, &res.net_radiation_shaded,
        &res.sensible_heat_sunlit, &res.sensible_heat_shaded, &res.latent_heat_sunlit, &res.latent_heat_shaded};
    std::vector<float> state;
    state.reserve(20 * n);
    for (const std::vector<float>* p : planes) state.insert(state.end(), p->begin(), p->end());
    bundle.state_buffer = joint_buffer(context, 4 * state.size());
    upload(*bundle.state_buffer, state);
    res.joint_state_id = next_joint_state_id();
    return bundle;
}

void VulkanSceneManager::swap_joint_turbid_state(VulkanJointSolveBundle& bundle) {
    const uint64_t g = joint_counters.joint_generation + 1;
    assign_joint_result(joint_result, std::move(bundle.result));
    joint_state = std::move(bundle.state_buffer);
    joint_counters.joint_generation = joint_counters.mesh_generation = joint_counters.turbid_generation = g;
    joint_counters.iteration_dispatches += bundle.iteration_dispatches;
    joint_counters.scalar_downloads += bundle.scalar_downloads;
}

}  // namespace vexa::vulkan
