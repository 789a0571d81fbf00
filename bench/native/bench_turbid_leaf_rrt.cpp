// Turbid-leaf reverse transport over 1,000,000 leaf-area samples in a canopy of 100 box-shaped Turbid crowns over a
// ground, on all hardware threads and on one thread (a subset of the samples), then one joint thermo-physiology
// solve over the same canopy (one Turbid element per crown plus the two ground primitives). Given the directory of
// the NVIDIA programs, the same transport and joint solve on the NVIDIA lane (the provider VEXA_NVIDIA_HOST
// selects), with their ratio to the CPU lane on all threads.
// Usage: vexa_bench_turbid_leaf_rrt [samples] [one-thread samples] [rays per sample] [threads of the full run]
//        [NVIDIA program directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/joint_solver.hpp"
#include "nvidia/joint_solver.hpp"
#include "nvidia/optix_context.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "cpu/turbid_leaf_rrt.hpp"
#include "physics/cpu_threads.hpp"
#include "turbid/domain_relations.hpp"
#include "turbid_box_grid.hpp"

using namespace vexa;
using namespace vexa::turbid;

namespace {

// The steady clock never runs backwards, so a change of the system time cannot distort a measured
// span.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Instance 0: the ground; instances 1..100: the crown boundaries (material 1, optical medium 0); the crowns'
// Turbid domain committed to the scene. Returns the domain id.
template <class Scene>
uint64_t build_canopy(Scene& s, const TurbidDomainRegistry& registry, const bench::TurbidBoxGrid& grid) {
    const int crowns_n = grid.crowns();
    // Half the side length of the crown grid's ground square: with 10 crowns a side at a spacing
    // of 5, half is 25.
    const float half = 0.5f * grid.spacing * static_cast<float>(grid.side);
    const int32_t ground = s.add_mesh({{-half, -half, 0}, {half, -half, 0}, {half, half, 0}, {-half, half, 0}}, {},
                                      {Int3{0, 1, 2}, Int3{0, 2, 3}}, 0);
    // The mesh is centred on the origin and the instance shifts it, so the ground runs from -1 to
    // 2 * half - 1 in x and y; with half = 25 that is -1 to 49.
    s.add_instance(ground, half - 1.0f, half - 1.0f, 0.0f);
    std::vector<Vec3f> bv;
    // The bits of i choose the corner: bit 0 is x, bit 1 is y and bit 2 is z. For i = 5 the corner
    // is (width, 0, height).
    for (int i = 0; i < 8; ++i)
        bv.push_back(Vec3f{(i & 1) ? grid.width : 0.0f, (i & 2) ? grid.width : 0.0f, (i & 4) ? grid.height : 0.0f});
    std::vector<Int3> bt;
    // Each quad becomes two triangles that share the diagonal from q[0] to q[2] and keep the
    // quad's winding.
    for (const auto& q : bench::kBoxGridQuads) {
        bt.push_back(Int3{q[0], q[1], q[2]});
        bt.push_back(Int3{q[0], q[2], q[3]});
    }
    const int32_t box = s.add_mesh(bv, {}, bt, 1);
    // The instances must be added in crown order straight after the ground: main relies on crown c
    // being instance c + 1 when it fills the instance ids. The box mesh has its low corner at the
    // origin, so moving it by lo puts it in place.
    for (int c = 0; c < crowns_n; ++c) {
        float lo[3], hi[3];
        grid.bounds(c, lo, hi);
        s.add_instance(box, lo[0], lo[1], lo[2]);
    }
    s.add_material(0, -1, {0.15f});
    s.add_material(0, -1);
    s.set_num_bands(1);
    s.set_optical_turbid_media({1.0f}, {0}, {1}, {0.0f}, {-1, 0});
    s.build();

    // registry refers to the scene's own registry in both calls from main. Working on a copy
    // leaves that one unchanged until the commit below.
    TurbidDomainRegistry staged = registry;
    const OwnedTurbidDomainDescription desc = bench::turbid_box_grid_domain(grid);
    const uint64_t domain = upsert_turbid_domain(staged, desc.view, bench::turbid_box_grid_samples).domain_id;
    std::vector<uint64_t> ids = sorted_turbid_domain_ids(staged);
    retain_batch_turbid_domains(staged, ids);
    // Relations that came along with the copy are dropped first, so the new set is derived from
    // the staged domains alone.
    staged.relations = TurbidSceneRelations{};
    synthesize_turbid_relations(staged);
    check_turbid_owner_coverage(staged);
    s.commit_turbid_domains(staged, ids);
    return domain;
}

}  // namespace

// One set of sample arrays and one joint request serve every run, so the printed ratios compare
// equal inputs. The CPU runs come first because the NVIDIA figures are divided by them.
int main(int argc, char** argv) {
    const int64_t total = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const int64_t subset = argc > 2 ? std::atoll(argv[2]) : 100000;
    const int32_t rays = argc > 3 ? std::atoi(argv[3]) : 4;
    bench::TurbidBoxGrid grid;
    grid.spacing = 5.0f;
    grid.bottom = 2.0f;
    grid.height = 4.0f;
    const int crowns_n = grid.crowns();
    // Rounds up so that the crowns together hold at least total samples. With 100 crowns,
    // 1,000,001 samples give 10,001 per crown and 1,000,100 in all, which is why n is read back
    // from the pool.
    grid.per_crown = static_cast<uint32_t>((total + crowns_n - 1) / crowns_n);

    embree::EmbreeSceneManager s;
    const uint64_t domain = build_canopy(s, s.turbid_registry, grid);
    const TurbidDomainRecord& rec = lookup_turbid_domain_handle(s.turbid_registry, domain);
    const int64_t n = static_cast<int64_t>(rec.pool.samples.size());

    std::vector<float> pos(3 * n), nrm(3 * n);
    // Every sample uses medium 0, the one optical medium that build_canopy defines.
    std::vector<int32_t> med(n, 0), inst(n);
    for (int64_t i = 0; i < n; ++i) {
        const TurbidLeafAreaSample& x = rec.pool.samples[i];
        for (int a = 0; a < 3; ++a) {
            pos[3 * i + a] = x.position[a];
            nrm[3 * i + a] = x.normal[a];
        }
        inst[i] = static_cast<int32_t>(x.component_id - 10 + 1);  // crown c is scene instance c + 1
    }
    const float sun = 800.0f, sky = 40.0f, rho = 0.1f, tau = 0.05f;
    embree::TurbidLeafRrtCpuView v;
    // The view holds bare pointers into these vectors and the floats above. They must stay alive
    // and must not be resized until the last transport run, since the NVIDIA request points at
    // them too.
    v.positions = pos.data();
    v.normals = nrm.data();
    v.medium_ids = med.data();
    v.instance_ids = inst.data();
    v.n_bands = 1;
    v.rays_per_sample = rays;
    v.max_depth = 8;
    v.sun_irradiance = &sun;
    v.sky_diffuse_radiance = &sky;
    v.medium_reflectance = &rho;
    v.medium_back_reflectance = &rho;
    v.medium_transmittance = &tau;
    v.sun_direction = Vec3f{0.3f, 0.2f, 0.93f};

    const int cores = argc > 4 ? std::atoi(argv[4]) : vexa::usable_cpu_count();
    v.n_samples = static_cast<int32_t>(n);
    v.threads = cores;
    auto t0 = std::chrono::steady_clock::now();
    const TurbidLeafRrtResult all = embree::turbid_leaf_rrt_cpu(s, v);
    const double all_s = seconds_since(t0);
    // The one-thread run takes the first samples of the same arrays, never more than exist. Rates
    // per second are compared, so the two runs may differ in sample count.
    v.n_samples = static_cast<int32_t>(std::min(subset, n));
    v.threads = 1;
    t0 = std::chrono::steady_clock::now();
    const TurbidLeafRrtResult one = embree::turbid_leaf_rrt_cpu(s, v);
    const double one_s = seconds_since(t0);
    double mean_sunlit = 0.0;
    for (float p : all.sunlit_probability) mean_sunlit += p;
    const double rate_all = n / all_s, rate_one = v.n_samples / one_s;
    std::printf("leaf transport: %lld samples, %d rays/face, %d crowns; mean sunlit probability %.3f\n",
                static_cast<long long>(n), rays, crowns_n, mean_sunlit / n);
    std::printf("  %d threads: %.0f samples/s (%.2f s)   1 thread: %.0f samples/s (%lld samples, %.2f s)   ratio %.2f\n",
                cores, rate_all, all_s, rate_one, static_cast<long long>(v.n_samples), one_s, rate_all / rate_one);

    // Joint solve: the two ground primitives (fixed-coefficient energy balance) and one element per crown.
    JointThermoPhysiologyRequest r;
    const size_t elements = 2 + crowns_n;
    r.elements.resize(elements);
    // Elements 0 and 1 are the ground triangles and the crowns follow. Local indices restart at
    // the crowns: element 2 has local index 0 and, with 100 crowns, element 101 has 99. Stable ids
    // start at 1.
    for (size_t j = 0; j < elements; ++j) {
        JointElement& e = r.elements[j];
        e.stable_id = j + 1;
        e.representation = j < 2 ? kJointMesh : kJointTurbid;
        e.mode = 1;
        e.local_index = j < 2 ? static_cast<int32_t>(j) : static_cast<int32_t>(j - 2);
        e.area = 1.0f;
        e.dynamic = 1;
    }
    r.max_iterations = 50;
    r.convergence_tolerance = 0.05f;
    r.energy_tolerance = 1.0f;
    r.physiology_tolerance = 0.01f;
    r.damping = 0.8f;
    r.domain_ids.assign(elements, domain);
    r.owner_ids.assign(elements, 0);
    r.transport_medium_ids.assign(elements, 0);
    r.transport_instance_ids.resize(elements);
    // Crown element j belongs to scene instance j - 1, because two ground elements but only one
    // ground instance come before the crowns: element 2 maps to instance 1, element 101 to
    // instance 100. Ground elements get -1.
    for (size_t j = 0; j < elements; ++j) r.transport_instance_ids[j] = j < 2 ? -1 : static_cast<int32_t>(j - 1);
    // Assigning through this helper gives each array exactly one entry per element.
    auto fill = [&](std::vector<float>& a, float value) { a.assign(elements, value); };
    fill(r.initial_temperature, 300.0f);
    fill(r.initial_temperature_sunlit, 300.0f);
    fill(r.initial_temperature_shaded, 300.0f);
    fill(r.sunlit_fraction, 0.5f);
    fill(r.emissivity, 0.96f);
    fill(r.sidedness, 2.0f);
    fill(r.sensible_derivative, 25.0f);
    fill(r.latent_coefficient, 0.02f);
    fill(r.ground_heat, 0.0f);
    for (auto* a : {&r.absorbed_shortwave, &r.absorbed_shortwave_sunlit}) fill(*a, 350.0f);
    fill(r.absorbed_shortwave_shaded, 100.0f);
    // These inputs are zero for the crowns as well as for the ground.
    for (auto* a : {&r.apar, &r.apar_sunlit, &r.apar_shaded, &r.vcmax25, &r.jmax25, &r.rd25, &r.ball_berry_slope,
                    &r.ball_berry_intercept, &r.quantum_yield})
        fill(*a, 0.0f);
    fill(r.leaf_width, 0.05f);
    fill(r.stomata_sides, 1.0f);
    r.air_temperature = 298.0f;
    r.sky_lw_radiance = 110.0f;
    r.rays_per_element = 1;
    r.max_depth = 4;
    t0 = std::chrono::steady_clock::now();
    const JointThermoPhysiologyResult jr = embree::solve_joint_thermo_physiology_embree(r, s);
    const double joint_s = seconds_since(t0);
    // The time per iteration is the whole solve divided by the iterations, so it also carries the
    // additional radiation step: 10 iterations are reported with 11 steps.
    std::printf("joint solve: %zu elements over %lld samples: %d iterations, converged %s, %.2f s per iteration "
                "(%d radiation steps), %.2f s in all\n",
                elements, static_cast<long long>(n), jr.status.iterations, jr.status.converged ? "yes" : "no",
                joint_s / jr.status.iterations, jr.status.iterations + 1, joint_s);
    // Without a program directory the run ends here, before an NVIDIA context is created.
    if (argc <= 5) return 0;

    // The NVIDIA lane: the same canopy, domain and samples.
    optix::OptiXContext ctx(0);
    optix::SceneManager ns(&ctx);
    ns.set_populate_primitive_soa(true);  // the joint solve reads the primitive and instance tables
    // This scene has a registry of its own, so its domain id is kept apart from the CPU scene's.
    // The same grid and the same order of instances let the sample arrays and instance ids be used
    // again.
    const uint64_t nv_domain = build_canopy(ns, ns.turbid_domains, grid);
    optix::Simulator sim(&ctx, argv[5]);
    optix::TurbidLeafRrtRequest rq;
    rq.positions = pos.data();
    rq.normals = nrm.data();
    rq.medium_ids = med.data();
    rq.instance_ids = inst.data();
    rq.n_samples = static_cast<int32_t>(n);
    rq.n_bands = 1;
    rq.rays_per_sample = rays;
    rq.max_depth = 8;
    rq.sun_irradiance = &sun;
    rq.sky_diffuse_radiance = &sky;
    rq.medium_reflectance = &rho;
    rq.medium_back_reflectance = &rho;
    rq.medium_transmittance = &tau;
    // Must stay equal to v.sun_direction above, or the two lanes would trace different suns.
    rq.sun_dir_x = 0.3f;
    rq.sun_dir_y = 0.2f;
    rq.sun_dir_z = 0.93f;
    std::vector<float> top, bottom, dtop, dbottom, sunlit;
    t0 = std::chrono::steady_clock::now();
    sim.run_turbid_leaf_rrt(ns, rq, top, bottom, dtop, dbottom, sunlit);
    const double nv_s = seconds_since(t0);
    double nv_sunlit = 0.0;
    for (float p : sunlit) nv_sunlit += p;
    // The ratio divides samples per second by samples per second, so a value above 1 means the
    // NVIDIA lane is faster.
    std::printf("NVIDIA leaf transport (%s provider): %.0f samples/s (%.2f s), mean sunlit probability %.3f; "
                "ratio to the CPU on %d threads %.2f\n",
                std::getenv("VEXA_NVIDIA_HOST") ? "host" : "driver", n / nv_s, nv_s, nv_sunlit / n, cores,
                (n / nv_s) / rate_all);
    // Only the domain ids change; the rest of the request holds for both scenes, as build_canopy
    // numbers the instances alike.
    r.domain_ids.assign(elements, nv_domain);
    t0 = std::chrono::steady_clock::now();
    optix::JointSolveRecord record;
    optix::solve_joint_thermo_physiology_optix(record, sim, ns, r);
    const double nv_joint_s = seconds_since(t0);
    const JointSolveStatus& st = record.result.status;
    // Here the ratio is CPU time over NVIDIA time, so above 1 again means the NVIDIA lane is
    // faster: 10 s against 2 s prints 5.00.
    std::printf("NVIDIA joint solve: %d iterations, converged %s, %.2f s per iteration, %.2f s in all; ratio to the "
                "CPU %.2f\n",
                st.iterations, st.converged ? "yes" : "no", nv_joint_s / st.iterations, nv_joint_s,
                joint_s / nv_joint_s);
    return 0;
}
