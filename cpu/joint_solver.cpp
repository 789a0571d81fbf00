// The CPU lane of the joint thermo-physiology solve: both longwave traces on the host Turbid-leaf reverse
// transport; the scene's thermal inputs are restored on every exit.
#include "cpu/joint_solver.hpp"

#include "cpu/embree_scene_manager.hpp"
#include "cpu/turbid_leaf_rrt.hpp"
#include "turbid/joint_solve.hpp"

namespace vexa::embree {

namespace {

// Adapts an Embree scene to the set of calls that the joint solve makes on its lane: looking up
// the media around points, and tracing longwave for given samples or for a whole domain. A domain
// trace flattens the pool's owners into per-sample arrays and passes them to the sample trace,
// which wraps them in a view; the common trace step then adds the thermal settings and runs the
// transport. The views hold bare pointers, so the arrays behind them must live until that call
// returns. The entry function checks the request and scene first, then keeps a thermal backup
// alive around the solve.
struct EmbreeJointLane {
    using Scene = EmbreeSceneManager;
    EmbreeSceneManager& s;
    EmbreeSceneManager& scene() { return s; }
    const turbid::TurbidDomainRegistry& registry() const { return s.turbid_registry; }
    std::vector<float> primitive_areas() const { return s.get_primitive_areas(); }

    JointLongwave trace(TurbidLeafRrtCpuView v, const JointLongwaveOptics& o) const {
        // One zero per medium, held in a local because the view only borrows its pointer.
        const std::vector<float> zero(static_cast<size_t>(o.n_media), 0.0f);
        v.n_bands = 1;
        v.rays_per_sample = o.request->rays_per_element;
        v.max_depth = o.request->max_depth;
        // Each trace starts from the same seed, so repeated traces do not differ by a changed
        // seed.
        v.seed = 0;
        // A single float serves as the whole radiance array because n_bands is 1.
        v.sky_diffuse_radiance = &o.request->sky_lw_radiance;
        v.thermal_mode = true;
        v.instance_lw_radiance = o.instance_lw_radiance;
        v.instance_emissivity = o.instance_emissivity;
        v.medium_reflectance = o.medium_reflectance;
        // Both leaf faces get the same reflectance. With zero transmittance the remainder is
        // absorbed: 0.05 reflected leaves 0.95.
        v.medium_back_reflectance = o.medium_reflectance;
        v.medium_transmittance = zero.data();
        TurbidLeafRrtResult r = turbid_leaf_rrt_cpu(s, v);
        return JointLongwave{std::move(r.top), std::move(r.bottom)};
    }

    // The media enclosing each point (the crossing-rule query along its direction).
    JointEnclosingMedia enclosing_media(const std::vector<float>& pos, const std::vector<float>& dir, int32_t n) const {
        JointEnclosingMedia out;
        for (int32_t k = 0; k < n; ++k) {
            const size_t i = 3 * static_cast<size_t>(k);
            const Vec3f p{pos[i], pos[i + 1], pos[i + 2]};
            const ActiveMediaSet set = s.find_enclosing_turbid_media(p, Vec3f{dir[i], dir[i + 1], dir[i + 2]});
            // A set that fails this test is recorded by cause, but the media it does list are
            // still appended below.
            if (!media_told(set)) out.untold.add(untold_cause(set));
            for (int32_t e = 0; e < set.count; ++e) {
                out.medium_ids.push_back(set.medium_ids[e]);
                // A merged group's key names the cell the point lies in.
                out.instance_ids.push_back(locate_merged_instance(s.merged(), set.instance_ids[e], p));
            }
            // Pushed even for a point without media, so offsets stay aligned with points: counts
            // 2, 0, 1 push 2, 2, 3.
            out.offsets.push_back(static_cast<int32_t>(out.medium_ids.size()));
        }
        return out;
    }

    JointLongwave trace_samples(const JointLongwaveSamples& x, const JointLongwaveOptics& o) const {
        TurbidLeafRrtCpuView v;
        v.positions = x.positions;
        v.normals = x.normals;
        v.medium_ids = x.medium_ids;
        v.instance_ids = x.instance_ids;
        v.active_medium_offsets = x.active_offsets;
        v.active_medium_ids = x.active_medium_ids;
        v.active_instance_ids = x.active_instance_ids;
        v.n_samples = x.n;
        v.n_active = x.n_active;
        return trace(v, o);
    }

    // The domain's samples in pool order, each with its owner's medium (active when it names one) and instance.
    JointLongwave trace_domain(const turbid::TurbidDomainRecord& rec, const std::vector<int32_t>& owner_medium,
                               const std::vector<int32_t>& owner_instance, const JointLongwaveOptics& o) const {
        // Owner k holds samples off[k] up to off[k + 1], so off needs one entry more than there
        // are owners.
        const std::vector<uint64_t>& off = rec.pool.owner_offsets;
        std::vector<float> pos, nrm;
        std::vector<int32_t> med, inst, offsets{0}, act_m, act_i;
        for (size_t k = 0; k < owner_medium.size(); ++k) {
            for (uint64_t q = off[k]; q < off[k + 1]; ++q) {
                const turbid::TurbidLeafAreaSample& x = rec.pool.samples[q];
                pos.insert(pos.end(), x.position, x.position + 3);
                nrm.insert(nrm.end(), x.normal, x.normal + 3);
                med.push_back(owner_medium[k]);
                inst.push_back(owner_instance[k]);
                // A negative medium adds no active entry, yet its offset is still pushed. Two
                // samples in medium 4, then one with -1, give offsets 0, 1, 2, 2.
                if (owner_medium[k] >= 0) {
                    act_m.push_back(owner_medium[k]);
                    act_i.push_back(owner_instance[k]);
                }
                offsets.push_back(static_cast<int32_t>(act_m.size()));
            }
        }
        JointLongwaveSamples v;
        // Pointers are taken only after the loops, since growing a vector may move its storage.
        v.positions = pos.data();
        v.normals = nrm.data();
        v.medium_ids = med.data();
        v.instance_ids = inst.data();
        v.active_offsets = offsets.data();
        v.active_medium_ids = act_m.data();
        v.active_instance_ids = act_i.data();
        v.n = static_cast<int32_t>(med.size());
        v.n_active = static_cast<int32_t>(act_m.size());
        return trace_samples(v, o);
    }
};

}  // namespace

JointThermoPhysiologyResult solve_joint_thermo_physiology_embree(const JointThermoPhysiologyRequest& request,
                                                                 EmbreeSceneManager& scene) {
    validate_joint_arrays(request);
    scene.run_guard().require_placed();
    if (!scene.is_built())
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    // A named local, so it outlives the solve and is destroyed on a return or an exception alike.
    const joint::JointSceneThermalBackup<EmbreeSceneManager> backup(scene);
    EmbreeJointLane lane{scene};
    return joint::solve_joint_on_lane(request, lane);
}

}  // namespace vexa::embree
