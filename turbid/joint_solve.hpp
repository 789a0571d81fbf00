#pragma once
// The joint thermo-physiology solve: alternates a longwave step (element temperatures published into the scene,
// absorbed longwave of every element by the Turbid-leaf reverse transport) with an element step (leaf energy
// balance, coupled with photosynthesis for Farquhar elements). One solve for every lane: the lane gives the
// scene (its thermal setters), the domain registry, the primitive areas, the two longwave traces (scene primitives
// as samples, and a resident domain's samples) and the media enclosing a batch of points. A lane's entry restores
// the scene's thermal state (JointSceneThermalBackup) unless its caller keeps a converged result. The solve holds
// the scene's run guard for its whole length (the lanes poll for signals inside it): only its own publishing
// changes the scene meanwhile.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "physics/joint_iteration.hpp"
#include "physics/joint_records.hpp"
#include "physics/named_checks.hpp"
#include "physics/leaf_models.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_frame.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_records.hpp"
#include "scene/scene_run_guard.hpp"
#include "scene/turbid_optics.hpp"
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

// The media enclosing each of a set of points (CSR lists of (medium, instance) pairs), from a lane's query.
// `untold`: the points whose media could not be told, by cause; each has an empty list.
struct JointEnclosingMedia {
    std::vector<int32_t> offsets{0}, medium_ids, instance_ids;
    StoppedWalks untold;
};

// The lists from a device query's per-point count and kMaxActiveMedia-wide rows of pairs.
inline JointEnclosingMedia gather_enclosing_media(const std::vector<int32_t>& count, const std::vector<int32_t>& media,
                                                  const std::vector<int32_t>& instances) {
    JointEnclosingMedia out;
    for (size_t k = 0; k < count.size(); ++k) {
        if (count[k] < 0) out.untold.add(count[k] == kFacesUntold ? kStopFacesAtPoint : kStopMediaAtOnce);
        const size_t first = k * static_cast<size_t>(kMaxActiveMedia);
        for (int32_t e = 0; e < count[k] && e < kMaxActiveMedia; ++e) {
            out.medium_ids.push_back(media[first + static_cast<size_t>(e)]);
            out.instance_ids.push_back(instances[first + static_cast<size_t>(e)]);
        }
        out.offsets.push_back(static_cast<int32_t>(out.medium_ids.size()));
    }
    return out;
}

// Per-sample irradiance on the two faces.
struct JointLongwave {
    std::vector<float> top, bottom;
};

namespace joint {

inline constexpr float kInvPiJ = 0.31830987f;
inline constexpr float kSigmaJ = 5.6703744e-8f;

inline double mixed_fourth_power(float f, float t_sunlit, float t_shaded) {
    const double s = t_sunlit, h = t_shaded;
    return (1.0 - f) * h * h * h * h + f * s * s * s * s;
}

// The scene primitives as longwave samples: centroids, normals, no medium of their own (they lie on surfaces) and
// the media that enclose each (a trunk inside a crown starts its walk in the crown). A primitive that is itself a
// medium face is no point of either side and starts in none. Each face of a primitive starts where its rays leave
// the point (the spawn rule's move to that side), and so do the queries: a soil primitive under a layer that rests
// on it starts its top face in the layer and its bottom face outside. Where the two sides' media differ, the
// bottom face is walked by one more sample, after the P primitives' (`other_side` names its primitive), whose
// bottom irradiance fold_other_sides moves to the primitive. `query(positions, directions, n)` is the lane's
// enclosing-media query, its points in the frame `frame` the lane traces in (each centroid moved there before its
// spawn, which a later move could undo); any direction finds the media of a closed boundary.
struct JointCentroids {
    std::vector<float> positions, normals;
    std::vector<int32_t> none;
    JointEnclosingMedia media;
    std::vector<size_t> other_side;
};

template <class Query>
JointCentroids primitive_centroids(const SceneDescription& d, Query&& query, const SceneFrame& frame = SceneFrame{}) {
    const std::vector<PrimitiveGeometryRow> geo = build_primitive_geometry(d.meshes, d.instances);
    const size_t P = geo.size();
    JointCentroids c;
    c.positions.assign(3 * P, 0.0f);
    c.normals.assign(3 * P, 0.0f);
    std::vector<float> qpos, qdir;
    std::vector<size_t> asked;
    for (size_t p = 0; p < P; ++p) {
        const Vec3f x = (geo[p].a + geo[p].b + geo[p].c) * 0.33333334f;
        const Vec3f n = geo[p].normal;
        const float xc[3] = {x.x, x.y, x.z}, nc[3] = {n.x, n.y, n.z};
        std::copy(xc, xc + 3, c.positions.begin() + 3 * static_cast<std::ptrdiff_t>(p));
        std::copy(nc, nc + 3, c.normals.begin() + 3 * static_cast<std::ptrdiff_t>(p));
        const int32_t m = geo[p].material_id;
        const bool face = m >= 0 && static_cast<size_t>(m) < d.material_medium_ids.size() &&
                          d.material_medium_ids[static_cast<size_t>(m)] >= 0;
        if (face || d.optical_turbid_media.empty()) continue;
        const Vec3f xt = to_traced(frame, x);
        for (const Vec3f dir : {n, -n}) {  // the top face's start, then the bottom face's
            const Vec3f o = spawn_ray_origin(xt, coordinate_error(xt), n, dir);
            qpos.insert(qpos.end(), {o.x, o.y, o.z});
            qdir.insert(qdir.end(), {dir.x, dir.y, dir.z});
        }
        asked.push_back(p);
    }
    const JointEnclosingMedia q =
        asked.empty() ? JointEnclosingMedia{} : query(qpos, qdir, static_cast<int32_t>(2 * asked.size()));
    auto append = [&](JointEnclosingMedia& to, size_t k) {
        for (int32_t e = q.offsets[k]; e < q.offsets[k + 1]; ++e) {
            to.medium_ids.push_back(q.medium_ids[static_cast<size_t>(e)]);
            to.instance_ids.push_back(q.instance_ids[static_cast<size_t>(e)]);
        }
        to.offsets.push_back(static_cast<int32_t>(to.medium_ids.size()));
    };
    auto same_lists = [&](size_t a, size_t b) {
        const int32_t na = q.offsets[a + 1] - q.offsets[a];
        if (na != q.offsets[b + 1] - q.offsets[b]) return false;
        for (int32_t e = 0; e < na; ++e) {
            const size_t ia = static_cast<size_t>(q.offsets[a] + e), ib = static_cast<size_t>(q.offsets[b] + e);
            if (q.medium_ids[ia] != q.medium_ids[ib] || q.instance_ids[ia] != q.instance_ids[ib]) return false;
        }
        return true;
    };
    c.media.offsets.assign(1, 0);
    std::vector<size_t> bottom_queries;
    for (size_t k = 0, p = 0; p < P; ++p) {
        if (k < asked.size() && asked[k] == p) {
            append(c.media, 2 * k);
            if (!same_lists(2 * k, 2 * k + 1)) {
                c.other_side.push_back(p);
                bottom_queries.push_back(2 * k + 1);
            }
            ++k;
        } else {
            c.media.offsets.push_back(static_cast<int32_t>(c.media.medium_ids.size()));
        }
    }
    for (size_t i = 0; i < c.other_side.size(); ++i) {
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(c.other_side[i]);
        c.positions.insert(c.positions.end(), c.positions.begin() + 3 * p, c.positions.begin() + 3 * p + 3);
        c.normals.insert(c.normals.end(), c.normals.begin() + 3 * p, c.normals.begin() + 3 * p + 3);
        append(c.media, bottom_queries[i]);
    }
    c.none.assign(P + c.other_side.size(), -1);
    c.media.untold = q.untold;
    return c;
}

// The bottom faces walked by the extra samples of `c` moved to their primitives; the trace keeps its first P
// samples' entries.
inline void fold_other_sides(const JointCentroids& c, std::vector<float>& top, std::vector<float>& bottom) {
    const size_t P = c.none.size() - c.other_side.size();
    for (size_t i = 0; i < c.other_side.size(); ++i) bottom[c.other_side[i]] = bottom[P + i];
    top.resize(P);
    bottom.resize(P);
}

template <class Lane>
class JointSolve {
public:
    JointSolve(const JointThermoPhysiologyRequest& r, Lane& lane, JointThermoPhysiologyResult& out)
        : req_(r), lane_(lane), scene_(lane.scene()), run_(scene_.run_guard()), res_(out), n_(r.elements.size()) {}

    void iterate() {
        iterate_joint(req_, res_, [this] { radiation_step(); }, [](int32_t) {});
    }

    // The result's temperatures into the scene's thermal inputs (and the result's published tables).
    void publish_scene_state() {
        const int64_t P = scene_.n_primitives();
        const int32_t I = scene_.num_instances();
        std::vector<float> temps(static_cast<size_t>(P), req_.air_temperature), emiss(static_cast<size_t>(P), 0.96f);
        for (size_t j = 0; j < n_; ++j) {
            const JointElement& e = req_.elements[j];
            if (e.representation != kJointMesh) continue;
            const uint32_t p = static_cast<uint32_t>(e.local_index);
            require_named_at({{"local_indices", static_cast<int64_t>(p) < P}}, j,
                             "joint Mesh primitive index is outside the scene");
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
        {
            const SceneRunOwnChange own(run_);
            scene_.set_primitive_temperatures(std::move(temps));
            scene_.set_primitive_emissivities(std::move(emiss));
        }
        std::vector<float> inst_t(static_cast<size_t>(I), req_.air_temperature), inst_e(static_cast<size_t>(I), 0.98f);
        std::vector<float> t_sun(static_cast<size_t>(I), req_.air_temperature),
            t_shade(static_cast<size_t>(I), req_.air_temperature), frac(static_cast<size_t>(I), 1.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const int32_t k = req_.transport_instance_ids[j];
            require_named_at({{"transport_instance_ids", k >= 0 && k < I}}, j,
                             "joint Turbid transport instance is outside the scene");
            inst_t[static_cast<size_t>(k)] = res_.temperature[j];
            t_sun[static_cast<size_t>(k)] = res_.temperature_sunlit[j];
            t_shade[static_cast<size_t>(k)] = res_.temperature_shaded[j];
            frac[static_cast<size_t>(k)] = res_.sunlit_fraction[j];
            inst_e[static_cast<size_t>(k)] = req_.emissivity[j];
        }
        res_.instance_temperatures = inst_t;
        res_.instance_emissivities = inst_e;
        const SceneRunOwnChange own(run_);
        scene_.set_instance_turbid_thermal_state(std::move(t_sun), std::move(t_shade), std::move(frac),
                                                 std::vector<float>(inst_e));
    }

private:
    std::vector<float> instance_longwave_radiance() const {
        const int32_t I = scene_.num_instances();
        std::vector<float> v(static_cast<size_t>(I), 0.0f);
        for (size_t j = 0; j < n_; ++j) {
            if (req_.elements[j].representation != kJointTurbid) continue;
            const int32_t k = req_.transport_instance_ids[j];
            require_named_at({{"transport_instance_ids", k >= 0 && k < I}}, j,
                             "joint Turbid transport instance is outside the scene");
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
            require_named_at({{"transport_medium_ids", m >= 0 && m < M}}, j,
                             "joint Turbid medium is outside the optical table");
            r[static_cast<size_t>(m)] = 1.0f - req_.emissivity[j];
        }
        return r;
    }

public:
    // The longwave trace of the scene primitives as samples (primitive_centroids), lw the instances' radiance. The
    // geometry does not change during the solve, so the lane's enclosing-media query runs once.
    JointLongwave trace_primitives(const std::vector<float>& lw) {
        if (!centroids_ready_) {
            centroids_ = primitive_centroids(scene_.description(), [this](const std::vector<float>& p,
                                                                          const std::vector<float>& d, int32_t n) {
                return lane_.enclosing_media(p, d, n);
            }, scene_.frame());
            // A centroid face whose media cannot be told is a walk that cannot go on: it starts in none.
            scene_.run_guard().count_stopped_walks(centroids_.media.untold);
            centroids_ready_ = true;
        }
        const JointCentroids& c = centroids_;
        JointLongwaveSamples v;
        v.positions = c.positions.data();
        v.normals = c.normals.data();
        v.medium_ids = c.none.data();
        v.instance_ids = c.none.data();
        v.active_offsets = c.media.offsets.data();
        v.active_medium_ids = c.media.medium_ids.data();
        v.active_instance_ids = c.media.instance_ids.data();
        v.n = static_cast<int32_t>(c.none.size());
        v.n_active = static_cast<int32_t>(c.media.medium_ids.size());
        const std::vector<float> reflectance = medium_reflectance([](size_t) { return true; });
        JointLongwave out = lane_.trace_samples(v, optics(reflectance, lw));
        fold_other_sides(c, out.top, out.bottom);
        return out;
    }

    // The Turbid elements of one domain: its record, the element of each owner (every owner covered once) and the
    // owners' media, instances and medium reflectance.
    struct JointDomainOwners {
        const turbid::TurbidDomainRecord* record;
        std::vector<size_t> element;
        std::vector<int32_t> medium, instance;
        std::vector<float> reflectance;
    };

    std::vector<JointDomainOwners> domain_owners() const {
        std::vector<JointDomainOwners> out;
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
            JointDomainOwners x{&rec, std::vector<size_t>(O), std::vector<int32_t>(O), std::vector<int32_t>(O), {}};
            for (size_t o = 0; o < O; ++o) {
                x.element[o] = static_cast<size_t>(map[o]);
                x.medium[o] = req_.transport_medium_ids[x.element[o]];
                x.instance[o] = req_.transport_instance_ids[x.element[o]];
            }
            x.reflectance = medium_reflectance([&](size_t j) { return req_.domain_ids[j] == d; });
            out.push_back(std::move(x));
        }
        return out;
    }

    JointLongwaveOptics optics(const std::vector<float>& reflectance, const std::vector<float>& lw) const {
        return JointLongwaveOptics{&req_, reflectance.data(), static_cast<int32_t>(reflectance.size()), lw.data(),
                                   res_.instance_emissivities.data()};
    }

private:
    void radiation_step() {
        publish_scene_state();
        const std::vector<float> lw = instance_longwave_radiance();
        const JointLongwave prim = trace_primitives(lw);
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
        for (const JointDomainOwners& d : domain_owners()) {
            const JointLongwave r = lane_.trace_domain(*d.record, d.medium, d.instance, optics(d.reflectance, lw));
            const std::vector<uint64_t>& off = d.record->pool.owner_offsets;
            for (size_t o = 0; o < d.element.size(); ++o) {
                const size_t j = d.element[o];
                double num = 0.0, den = 0.0;
                for (uint64_t s = off[o]; s < off[o + 1]; ++s) {
                    const double w = d.record->pool.samples[s].weight;
                    num += w * req_.emissivity[j] * (r.top[s] + r.bottom[s]);
                    den += w;
                }
                res_.absorbed_longwave[j] = den > 0.0 ? static_cast<float>(num / den) : 0.0f;
            }
        }
    }

    const JointThermoPhysiologyRequest& req_;
    Lane& lane_;
    typename Lane::Scene& scene_;
    const SceneRunScope run_;
    JointThermoPhysiologyResult& res_;
    size_t n_;
    bool centroids_ready_ = false;
    JointCentroids centroids_;
};


// Seeds the result from the request and runs the solve on the lane; the scene's thermal inputs are left as the
// last longwave step published them.
template <class Lane>
JointThermoPhysiologyResult solve_joint_on_lane(const JointThermoPhysiologyRequest& request, Lane& lane) {
    JointThermoPhysiologyResult res;
    init_joint_solve_arrays(request, res);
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

}  // namespace vexa
