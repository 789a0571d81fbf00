#include "cpu/joint_solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "cpu/turbid_leaf_rrt.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::embree {

namespace {

constexpr float kInvPiJ = 0.31830987f;
constexpr float kSigmaJ = 5.6703744e-8f;

struct JointSideUpdate {
    float temperature = 0, an = 0, gs = 0, net_radiation = 0, sensible_heat = 0, latent_heat = 0,
          temperature_change = 0, energy_residual = 0, physiology_change = 0;
    bool converged = false;
};

struct JointStepSummary {
    float max_temperature_change = 0, max_energy_residual = 0, max_physiology_change = 0;
    bool all_converged = true;
    uint64_t temperature_element = 0, energy_element = 0, physiology_element = 0;
};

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

float relative_difference(float a, float b) {
    return std::fabs(a - b) / std::max({1e-6f, std::fabs(a), std::fabs(b)});
}

class JointSolve {
public:
    JointSolve(const JointThermoPhysiologyRequest& r, EmbreeSceneManager& s, JointThermoPhysiologyResult& out)
        : req_(r), scene_(s), res_(out), n_(r.elements.size()) {
        prev_an_sunlit_.assign(n_, 0.0f);
        prev_gs_sunlit_.assign(n_, 0.0f);
        prev_an_shaded_.assign(n_, 0.0f);
        prev_gs_shaded_.assign(n_, 0.0f);
    }

    void iterate() {
        JointSolveStatus& st = res_.status;
        const int32_t N = req_.max_iterations;
        st.temperature_change_history.reserve(static_cast<size_t>(N));
        st.energy_residual_history.reserve(static_cast<size_t>(N));
        st.physiology_change_history.reserve(static_cast<size_t>(N));
        for (int32_t i = 1; i <= N; ++i) {
            radiation_step();
            const JointStepSummary S = element_step();
            st.iterations = i;
            st.temperature_change_history.push_back(S.max_temperature_change);
            st.energy_residual_history.push_back(S.max_energy_residual);
            st.physiology_change_history.push_back(S.max_physiology_change);
            st.max_temperature_change = S.max_temperature_change;
            st.max_energy_residual = S.max_energy_residual;
            st.max_physiology_change = S.max_physiology_change;
            st.max_temperature_change_element = S.temperature_element;
            st.max_energy_residual_element = S.energy_element;
            st.max_physiology_change_element = S.physiology_element;
            if (S.all_converged && S.max_temperature_change <= req_.convergence_tolerance &&
                S.max_energy_residual <= req_.energy_tolerance &&
                S.max_physiology_change <= req_.physiology_tolerance) {
                st.converged = true;
                break;
            }
        }
        radiation_step();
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

    JointSideUpdate update_side(size_t i, float T, float sw, float q, float& prev_an, float& prev_gs) {
        JointSideUpdate u;
        float Ts;
        if (req_.elements[i].mode == kJointFarquhar) {
            physiology::LeafPhotosynthesisInput p;
            p.apar = q;
            p.temperature = T;
            p.co2 = req_.co2;
            p.relative_humidity = req_.relative_humidity;
            p.vcmax25 = req_.vcmax25[i];
            p.jmax25 = req_.jmax25[i];
            p.rd25 = req_.rd25[i];
            p.ball_berry_slope = req_.ball_berry_slope[i];
            p.ball_berry_intercept = req_.ball_berry_intercept[i];
            p.quantum_yield = req_.quantum_yield[i];
            p.max_iterations = 20;
            p.tolerance = 0.01f;
            physiology::LeafMicroclimate m;
            m.absorbed_shortwave = sw;
            m.absorbed_longwave = res_.absorbed_longwave[i];
            m.air_temperature = req_.air_temperature;
            m.vapor_pressure = req_.vapor_pressure;
            m.pressure = req_.pressure;
            m.wind = req_.wind_speed;
            m.emissivity = req_.emissivity[i];
            m.sidedness = req_.sidedness[i];
            m.leaf_width = req_.leaf_width[i];
            m.stomata_sides = req_.stomata_sides[i];
            const physiology::CoupledLeafState c = physiology::solve_coupled_leaf(p, m);
            u.an = c.an;
            u.gs = c.gs;
            u.net_radiation = c.net_radiation;
            u.sensible_heat = c.sensible_heat;
            u.latent_heat = c.latent_heat;
            u.converged = c.converged != 0;
            Ts = c.temperature;
            u.physiology_change = std::max(relative_difference(u.gs, prev_gs), relative_difference(u.an, prev_an));
            prev_an = u.an;
            prev_gs = u.gs;
        } else {
            const physiology::LeafEnergyBalanceOutput o =
                physiology::solve_fixed_energy_element(req_, i, T, sw, res_.absorbed_longwave[i], 20, 0.01f);
            u.net_radiation = o.net_radiation;
            u.sensible_heat = o.sensible_heat;
            u.latent_heat = o.latent_heat;
            u.converged = o.converged;
            Ts = o.temperature;
        }
        u.temperature = T + req_.damping * (Ts - T);
        u.temperature_change = std::fabs(u.temperature - T);
        u.energy_residual = std::fabs(u.net_radiation - u.sensible_heat - u.latent_heat - req_.ground_heat[i]);
        return u;
    }

    JointStepSummary element_step() {
        JointStepSummary S;
        for (size_t i = 0; i < n_; ++i) {
            const JointElement& e = req_.elements[i];
            if (!e.dynamic) continue;
            const JointSideUpdate a = update_side(i, res_.temperature_sunlit[i], req_.absorbed_shortwave_sunlit[i],
                                                  req_.apar_sunlit[i], prev_an_sunlit_[i], prev_gs_sunlit_[i]);
            const JointSideUpdate b = update_side(i, res_.temperature_shaded[i], req_.absorbed_shortwave_shaded[i],
                                                  req_.apar_shaded[i], prev_an_shaded_[i], prev_gs_shaded_[i]);
            res_.temperature_sunlit[i] = a.temperature;
            res_.temperature_shaded[i] = b.temperature;
            res_.an_sunlit[i] = a.an;
            res_.an_shaded[i] = b.an;
            res_.gs_sunlit[i] = a.gs;
            res_.gs_shaded[i] = b.gs;
            res_.net_radiation_sunlit[i] = a.net_radiation;
            res_.net_radiation_shaded[i] = b.net_radiation;
            res_.sensible_heat_sunlit[i] = a.sensible_heat;
            res_.sensible_heat_shaded[i] = b.sensible_heat;
            res_.latent_heat_sunlit[i] = a.latent_heat;
            res_.latent_heat_shaded[i] = b.latent_heat;
            const float f = res_.sunlit_fraction[i];
            res_.temperature[i] = f * a.temperature + (1 - f) * b.temperature;
            res_.an[i] = f * a.an + (1 - f) * b.an;
            res_.gs[i] = f * a.gs + (1 - f) * b.gs;
            res_.net_radiation[i] = f * a.net_radiation + (1 - f) * b.net_radiation;
            res_.sensible_heat[i] = f * a.sensible_heat + (1 - f) * b.sensible_heat;
            res_.latent_heat[i] = f * a.latent_heat + (1 - f) * b.latent_heat;
            const float dT = std::max(a.temperature_change, b.temperature_change);
            const float R = std::max(a.energy_residual, b.energy_residual);
            const float Pc = std::max(a.physiology_change, b.physiology_change);
            S.max_temperature_change = std::max(S.max_temperature_change, dT);
            S.max_energy_residual = std::max(S.max_energy_residual, R);
            S.max_physiology_change = std::max(S.max_physiology_change, Pc);
            S.all_converged = S.all_converged && a.converged && b.converged;
            if (S.max_temperature_change == dT) S.temperature_element = e.stable_id;
            if (S.max_energy_residual == R) S.energy_element = e.stable_id;
            if (S.max_physiology_change == Pc) S.physiology_element = e.stable_id;
        }
        return S;
    }

    const JointThermoPhysiologyRequest& req_;
    EmbreeSceneManager& scene_;
    JointThermoPhysiologyResult& res_;
    size_t n_;
    std::vector<float> prev_an_sunlit_, prev_gs_sunlit_, prev_an_shaded_, prev_gs_shaded_;
};

}  // namespace

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene) {
    validate_joint_arrays(request);
    if (!scene.is_built())
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    const JointSceneThermalBackup backup(scene);
    JointThermoPhysiologyResult res;
    const size_t n = request.elements.size();
    res.sunlit_fraction = request.sunlit_fraction;
    res.temperature_sunlit = request.initial_temperature_sunlit;
    res.temperature_shaded = request.initial_temperature_shaded;
    res.temperature = request.initial_temperature;
    for (std::vector<float>* v : {&res.an, &res.gs, &res.an_sunlit, &res.an_shaded, &res.gs_sunlit, &res.gs_shaded,
                                  &res.absorbed_longwave, &res.net_radiation, &res.sensible_heat, &res.latent_heat,
                                  &res.net_radiation_sunlit, &res.net_radiation_shaded, &res.sensible_heat_sunlit,
                                  &res.sensible_heat_shaded, &res.latent_heat_sunlit, &res.latent_heat_shaded})
        v->assign(n, 0.0f);
    res.ground_heat = request.ground_heat;
    JointSolve(request, scene, res).iterate();
    res.joint_state_id = next_joint_state_id();
    return res;
}

}  // namespace vexa::embree
