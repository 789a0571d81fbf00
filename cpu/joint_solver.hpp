#pragma once
// The joint thermo-physiology solve: alternates a longwave step (element temperatures published into the scene,
// absorbed longwave of every element by the Turbid-leaf reverse transport) with an element step (leaf energy
// balance, coupled with photosynthesis for Farquhar elements). One solve for every lane: the lane gives the
// scene (its thermal setters), the domain registry, the primitive areas and the two longwave traces (scene
// primitives as samples, and a resident domain's samples). The CPU lane's entry restores the scene's thermal
// state on every exit; the caller writes a converged result back.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "physics/joint_records.hpp"
#include "physics/leaf_models.hpp"
#include "scene/scene_records.hpp"
#include "turbid/domain_registry.hpp"

namespace vexa {

// Samples of one longwave trace (host arrays; per sample medium, instance and active-media list).
struct JointLongwaveSamples {
    const float* positions = nullptr;
    const float* normals = nullptr;
    const int32_t* medium_ids = nullptr;
    const int32_t* instance_ids = nullptr;
    const int32_t* active_offsets = nullptr;  // n + 1
    const int32_t* active_medium_ids = nullptr;
    const int32_t* active_instance_ids = nullptr;
    int32_t n = 0, n_active = 0;
};

// What a longwave trace shares: the request (rays, depth, sky), the medium reflectance (1 - emissivity, no
// transmission) and the instances' longwave radiance and emissivity.
struct JointLongwaveOptics {
    const JointThermoPhysiologyRequest* request;
    const float* medium_reflectance;
    int32_t n_media;
    const float* instance_lw_radiance;
    const float* instance_emissivity;
};

// Per-sample irradiance on the two faces.
struct JointLongwave {
    std::vector<float> top, bottom;
};

namespace joint {

inline constexpr float kInvPiJ = 0.31830987f;
inline constexpr float kSigmaJ = 5.6703744e-8f;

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

inline double mixed_fourth_power(float f, float t_sunlit, float t_shaded) {
    const double s = t_sunlit, h = t_shaded;
    return (1.0 - f) * h * h * h * h + f * s * s * s * s;
}

inline float relative_difference(float a, float b) {
    return std::fabs(a - b) / std::max({1e-6f, std::fabs(a), std::fabs(b)});
}

template <class Lane>
class JointSolve {
public:
    JointSolve(const JointThermoPhysiologyRequest& r, Lane& lane, JointThermoPhysiologyResult& out)
        : req_(r), lane_(lane), scene_(lane.scene()), res_(out), n_(r.elements.size()) {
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

    JointLongwaveOptics optics(const std::vector<float>& reflectance, const std::vector<float>& lw) const {
        return JointLongwaveOptics{&req_, reflectance.data(), static_cast<int32_t>(reflectance.size()), lw.data(),
                                   res_.instance_emissivities.data()};
    }

    void radiation_step() {
        publish_scene_state();
        const std::vector<float> lw = instance_longwave_radiance();
        // Scene primitives as samples.
        const std::vector<PrimitiveGeometryRow> geo = build_primitive_geometry(scene_.description().meshes,
                                                                               scene_.description().instances);
        const size_t P = geo.size();
        std::vector<float> pos(3 * P), nrm(3 * P);
        for (size_t p = 0; p < P; ++p) {
            const Vec3f c = (geo[p].a + geo[p].b + geo[p].c) * 0.33333334f;
            pos[3 * p] = c.x, pos[3 * p + 1] = c.y, pos[3 * p + 2] = c.z;
            nrm[3 * p] = geo[p].normal.x, nrm[3 * p + 1] = geo[p].normal.y, nrm[3 * p + 2] = geo[p].normal.z;
        }
        std::vector<int32_t> none(P, -1), offsets(P + 1, 0);
        JointLongwaveSamples v;
        v.positions = pos.data();
        v.normals = nrm.data();
        v.medium_ids = none.data();
        v.instance_ids = none.data();
        v.active_offsets = offsets.data();
        v.n = static_cast<int32_t>(P);
        const std::vector<float> reflectance = medium_reflectance([](size_t) { return true; });
        const JointLongwave prim = lane_.trace_samples(v, optics(reflectance, lw));
        const std::vector<float> areas = lane_.primitive_areas();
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
            const turbid::TurbidDomainRecord& rec = turbid::lookup_turbid_domain_handle(lane_.registry(), d);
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
            std::vector<int32_t> owner_medium(O), owner_instance(O);
            for (size_t o = 0; o < O; ++o) {
                owner_medium[o] = req_.transport_medium_ids[static_cast<size_t>(map[o])];
                owner_instance[o] = req_.transport_instance_ids[static_cast<size_t>(map[o])];
            }
            const std::vector<float> reflectance =
                medium_reflectance([&](size_t j) { return req_.domain_ids[j] == d; });
            const JointLongwave r = lane_.trace_domain(rec, owner_medium, owner_instance, optics(reflectance, lw));
            const std::vector<uint64_t>& off = rec.pool.owner_offsets;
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
    Lane& lane_;
    typename Lane::Scene& scene_;
    JointThermoPhysiologyResult& res_;
    size_t n_;
    std::vector<float> prev_an_sunlit_, prev_gs_sunlit_, prev_an_shaded_, prev_gs_shaded_;
};


// Seeds the result from the request and runs the solve on the lane; the scene's thermal inputs are left as the
// last longwave step published them.
template <class Lane>
JointThermoPhysiologyResult solve_joint_on_lane(const JointThermoPhysiologyRequest& request, Lane& lane) {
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
    JointSolve<Lane>(request, lane, res).iterate();
    res.joint_state_id = next_joint_state_id();
    return res;
}

// The scene's thermal inputs as they were before a solve; put back when the record dies, unless kept.
template <class Scene>
struct JointSceneThermalBackup {
    Scene* scene;
    std::vector<float> temperatures, emissivities;
    std::array<std::vector<float>, 4> instance;
    explicit JointSceneThermalBackup(Scene& s)
        : scene(&s),
          temperatures(s.get_primitive_temperatures()),
          emissivities(s.get_primitive_emissivities()),
          instance(s.description().instance_turbid_thermal) {}
    JointSceneThermalBackup(const JointSceneThermalBackup&) = delete;
    JointSceneThermalBackup& operator=(const JointSceneThermalBackup&) = delete;
    void keep() noexcept { scene = nullptr; }
    ~JointSceneThermalBackup() {
        if (!scene) return;
        try {
            if (temperatures.empty()) scene->clear_primitive_temperatures();
            else scene->set_primitive_temperatures(temperatures);
            if (emissivities.empty()) scene->clear_primitive_emissivities();
            else scene->set_primitive_emissivities(emissivities);
            if (instance[0].empty()) scene->clear_instance_turbid_thermal_state();
            else scene->set_instance_turbid_thermal_state(instance[0], instance[1], instance[2], instance[3]);
        } catch (...) {
        }
    }
};

}  // namespace joint

namespace embree {

class EmbreeSceneManager;

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene);

}  // namespace embree

}  // namespace vexa
