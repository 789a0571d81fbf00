#include "cpu/joint_solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "cpu/turbid_leaf_rrt.hpp"
#include "physics/joint_iteration.hpp"

namespace vexa::embree {

namespace {

constexpr float kInvPiJ = 0.31830987f;
constexpr float kSigmaJ = 5.6703744e-8f;

// The scene's thermal inputs as they were before the solve; restored on every exit.
struct JointSceneThermalBackup {
    EmbreeSceneManager& scene;
    std::vector<float> temperatures, emissivities;
    std::array<std::vector<float>, 4> instance;
    explicit JointSceneThermalBackup(EmbreeSceneManager& s)
        : scene(s),
          temperatures(s.get_primitive_temperatures()),
          emissivities(s.get_primitive_emissivities()),
          instance(s.instance_turbid_thermal_state()) {}
    ~JointSceneThermalBackup() {
        try {
            if (temperatures.empty()) scene.clear_primitive_temperatures();
            else scene.set_primitive_temperatures(temperatures);
            if (emissivities.empty()) scene.clear_primitive_emissivities();
            else scene.set_primitive_emissivities(emissivities);
            if (instance[0].empty()) scene.clear_instance_turbid_thermal_state();
            else scene.set_instance_turbid_thermal_state(instance[0], instance[1], instance[2], instance[3]);
        } catch (...) {
        }
    }
};

double mixed_fourth_power(float f, float t_sunlit, float t_shaded) {
    const double s = t_sunlit, h = t_shaded;
    return (1.0 - f) * h * h * h * h + f * s * s * s * s;
}

class JointSolve {
public:
    JointSolve(const JointThermoPhysiologyRequest& r, EmbreeSceneManager& s, JointThermoPhysiologyResult& out)
        : req_(r), scene_(s), res_(out), n_(r.elements.size()) {}

    void iterate() {
        iterate_joint(req_, res_, [this] { radiation_step(); }, [](int32_t) {});
    }

private:
    void publish_scene_state() {
        const int64_t P = scene_.n_primitives();
        const int32_t I = scene_.num_instances();
        std::vector<float> temps(static_cast<size_t>(P), req_.air_temperature), emiss(static_cast<size_t>(P), 0.96f);
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = req_.elements[j];
            if (e.representation != kJointMesh) continue;
            const uint32_t p = static_cast<uint32_t>(e.local_index);
            if (static_cast<int64_t>(p) >= P) throw std::invalid_argument("joint Mesh primitive index is outside the scene");
            temps[p] = static_cast<float>(std::pow(
                mixed_fourth_power(res_.sunlit_fraction[j], res_.temperature_sunlit[j], res_.temperature_shaded[j]), 0.25));
            emiss[p] = req_.emissivity[j];
        }
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTerrain) continue;
            for (int32_t q : req_.terrain_primitive_indices) {
                const uint32_t p = static_cast<uint32_t>(q);
                if (static_cast<int64_t>(p) >= P)
                    throw std::invalid_argument("joint terrain primitive index is outside the scene");
                temps[p] = res_.temperature[j];
                emiss[p] = req_.emissivity[j];
            }
            break;
        }
        res_.primitive_temperatures = temps;
        res_.primitive_emissivities = emiss;
        scene_.set_primitive_temperatures(std::move(temps));
        scene_.set_primitive_emissivities(std::move(emiss));
        std::vector<float> inst_t(static_cast<size_t>(I), req_.air_temperature), inst_e(static_cast<size_t>(I), 0.98f);
        std::vector<float> t_sun(static_cast<size_t>(I), req_.air_temperature),
            t_shade(static_cast<size_t>(I), req_.air_temperature), frac(static_cast<size_t>(I), 1.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const int32_t k = req_.transport_instance_ids[j];
            if (k < 0 || k >= I) throw std::invalid_argument("joint Turbid transport instance is outside the scene");
            inst_t[static_cast<size_t>(k)] = res_.temperature[j];
            t_sun[static_cast<size_t>(k)] = res_.temperature_sunlit[j];
            t_shade[static_cast<size_t>(k)] = res_.temperature_shaded[j];
            frac[static_cast<size_t>(k)] = res_.sunlit_fraction[j];
            inst_e[static_cast<size_t>(k)] = req_.emissivity[j];
        }
        res_.instance_temperatures = inst_t;
        res_.instance_emissivities = inst_e;
        scene_.set_instance_turbid_thermal_state(std::move(t_sun), std::move(t_shade), std::move(frac),
                                                 std::vector<float>(inst_e));
    }

    std::vector<float> instance_longwave_radiance() const {
        const int32_t I = scene_.num_instances();
        std::vector<float> v(static_cast<size_t>(I), 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const int32_t k = req_.transport_instance_ids[j];
            if (k < 0 || k >= I) throw std::invalid_argument("joint Turbid transport instance is outside the scene");
            const double m = mixed_fourth_power(res_.sunlit_fraction[j], res_.temperature_sunlit[j], res_.temperature_shaded[j]);
            v[static_cast<size_t>(k)] =
                static_cast<float>(m * res_.instance_emissivities[static_cast<size_t>(k)] * kSigmaJ * kInvPiJ);
        }
        return v;
    }

    // Medium optics of the Turbid elements selected by `take`: reflectance = 1 - emissivity.
    template <class Take>
    std::vector<float> medium_reflectance(Take&& take) const {
        const int32_t M = scene_.num_optical_turbid_media();
        std::vector<float> r(static_cast<size_t>(M), 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid || !take(j)) continue;
            const int32_t m = req_.transport_medium_ids[j];
            if (m < 0 || m >= M) throw std::invalid_argument("joint Turbid medium is outside the optical table");
            r[static_cast<size_t>(m)] = 1.0f - req_.emissivity[j];
        }
        return r;
    }

    TurbidLeafRrtResult longwave(TurbidLeafRrtCpuView v, const std::vector<float>& reflectance,
                                 const std::vector<float>& lw) {
        const std::vector<float> zero(reflectance.size(), 0.0f);
        v.n_bands = 1;
        v.rays_per_sample = req_.rays_per_element;
        v.max_depth = req_.max_depth;
        v.seed = 0;
        v.sky_diffuse_radiance = &req_.sky_lw_radiance;
        v.thermal_mode = true;
        v.instance_lw_radiance = lw.data();
        v.instance_emissivity = res_.instance_emissivities.data();
        v.medium_reflectance = reflectance.data();
        v.medium_back_reflectance = reflectance.data();
        v.medium_transmittance = zero.data();
        const SceneRunScope run(scene_.run_guard());
        return turbid_leaf_rrt_cpu(scene_, v);
    }

    void radiation_step() {
        publish_scene_state();
        const std::vector<float> lw = instance_longwave_radiance();
        // Scene primitives as samples.
        const std::vector<PrimitiveGeometryRow> geo = scene_.primitive_geometry();
        const size_t P = geo.size();
        std::vector<float> pos(3 * P), nrm(3 * P);
        for (size_t p = 0; p < P; ++p) {
            const Vec3f c = (geo[p].a + geo[p].b + geo[p].c) * 0.33333334f;
            pos[3 * p] = c.x, pos[3 * p + 1] = c.y, pos[3 * p + 2] = c.z;
            nrm[3 * p] = geo[p].normal.x, nrm[3 * p + 1] = geo[p].normal.y, nrm[3 * p + 2] = geo[p].normal.z;
        }
        std::vector<int32_t> none(P, -1), offsets(P + 1, 0);
        TurbidLeafRrtCpuView v;
        v.positions = pos.data();
        v.normals = nrm.data();
        v.medium_ids = none.data();
        v.instance_ids = none.data();
        v.active_medium_offsets = offsets.data();
        v.n_samples = static_cast<int32_t>(P);
        const TurbidLeafRrtResult prim = longwave(v, medium_reflectance([](size_t) { return true; }), lw);
        const std::vector<float> areas = scene_.get_primitive_areas();
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = req_.elements[j];
            if (e.representation == kJointMesh) {
                const size_t p = static_cast<uint32_t>(e.local_index);
                res_.absorbed_longwave[j] = (prim.top[p] + prim.bottom[p]) * req_.emissivity[j];
            } else if (e.representation == kJointTerrain) {
                double num = 0.0, den = 0.0;
                for (int32_t q : req_.terrain_primitive_indices) {
                    const size_t p = static_cast<uint32_t>(q);
                    num += static_cast<double>(areas[p]) * req_.emissivity[j] * (prim.top[p] + prim.bottom[p]);
                    den += areas[p];
                }
                res_.absorbed_longwave[j] = den > 0.0 ? static_cast<float>(num / den) : 0.0f;
            }
        }
        turbid_longwave(lw);
    }

    void turbid_longwave(const std::vector<float>& lw) {
        std::vector<uint64_t> done;
        for (size_t first = 0; first < n_; ++first) {
            if (req_.elements[first].representation != kJointTurbid) continue;
            const uint64_t d = req_.domain_ids[first];
            if (std::find(done.begin(), done.end(), d) != done.end()) continue;
            done.push_back(d);
            const turbid::TurbidDomainRecord& rec = turbid::lookup_turbid_domain_handle(scene_.turbid_registry, d);
            const size_t O = rec.pool.sample_owners.size();
            std::vector<int64_t> map(O, -1);
            for (size_t j = 0; j < n_; ++j) {
                if (req_.elements[j].representation != kJointTurbid || req_.domain_ids[j] != d) continue;
                const uint32_t o = static_cast<uint32_t>(req_.elements[j].local_index);
                if (o >= O || map[o] >= 0) throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
                map[o] = static_cast<int64_t>(j);
            }
            for (int64_t m : map)
                if (m < 0) throw std::invalid_argument("joint request does not cover every resident Turbid owner");
            const std::vector<uint64_t>& off = rec.pool.owner_offsets;
            std::vector<float> pos, nrm;
            std::vector<int32_t> med, inst, offsets{0}, act_m, act_i;
            for (size_t o = 0; o < O; ++o) {
                const size_t j = static_cast<size_t>(map[o]);
                for (uint64_t s = off[o]; s < off[o + 1]; ++s) {
                    const turbid::TurbidLeafAreaSample& q = rec.pool.samples[s];
                    pos.insert(pos.end(), q.position, q.position + 3);
                    nrm.insert(nrm.end(), q.normal, q.normal + 3);
                    med.push_back(req_.transport_medium_ids[j]);
                    inst.push_back(req_.transport_instance_ids[j]);
                    if (req_.transport_medium_ids[j] >= 0) {
                        act_m.push_back(req_.transport_medium_ids[j]);
                        act_i.push_back(req_.transport_instance_ids[j]);
                    }
                    offsets.push_back(static_cast<int32_t>(act_m.size()));
                }
            }
            TurbidLeafRrtCpuView v;
            v.positions = pos.data();
            v.normals = nrm.data();
            v.medium_ids = med.data();
            v.instance_ids = inst.data();
            v.active_medium_offsets = offsets.data();
            v.active_medium_ids = act_m.data();
            v.active_instance_ids = act_i.data();
            v.n_samples = static_cast<int32_t>(med.size());
            v.n_active = static_cast<int32_t>(act_m.size());
            const TurbidLeafRrtResult r = longwave(
                v, medium_reflectance([&](size_t j) { return req_.domain_ids[j] == d; }), lw);
            for (size_t o = 0; o < O; ++o) {
                const size_t j = static_cast<size_t>(map[o]);
                double num = 0.0, den = 0.0;
                for (uint64_t s = off[o]; s < off[o + 1]; ++s) {
                    const double w = rec.pool.samples[s].weight;
                    num += w * req_.emissivity[j] * (r.top[s] + r.bottom[s]);
                    den += w;
                }
                res_.absorbed_longwave[j] = den > 0.0 ? static_cast<float>(num / den) : 0.0f;
            }
        }
    }

    const JointThermoPhysiologyRequest& req_;
    EmbreeSceneManager& scene_;
    JointThermoPhysiologyResult& res_;
    size_t n_;
};

}  // namespace

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene) {
    validate_joint_arrays(request);
    if (!scene.is_built())
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    const JointSceneThermalBackup backup(scene);
    JointThermoPhysiologyResult res;
    init_joint_solve_arrays(request, res);
    JointSolve(request, scene, res).iterate();
    res.joint_state_id = next_joint_state_id();
    return res;
}

}  // namespace vexa::embree
