// CPU energy-balance radiation and the closure machinery: results independent of the thread count, worker
// failures reaching the caller, the stopping rules of the closure, the measures and the physiology step view.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "cpu/energy_balance_closures.hpp"
#include "cpu/energy_balance_radiation.hpp"
#include "cpu/photon_threads.hpp"
#include "physics/process_closures.hpp"
#include "tests/cpp/test_meshes.hpp"

using namespace vexa;
using namespace vexa::embree;
using namespace vexa::physiology;

namespace {

// A ground square (reflectance via the albedo arrays) under three spheres of leaves.
void leafy_scene(EmbreeSceneManager& s) {
    s.set_num_bands(2);
    s.upload_spectral_params({0.2f, 0.3f, 1.0f, 2.0f});
    const int32_t ground = s.add_material(0, 0, {0, 0, 290.0f});
    const int32_t leaf = s.add_material(0, 0, {0, 0, 300.0f});
    s.add_instance(test::add_plane(s, 5.0f, ground));
    // One sphere mesh is placed three times. n_primitives() counts the triangles of every
    // placement, so the per-primitive arrays in these tests are sized from it after the scene is
    // built, not from the mesh.
    const int32_t sphere = test::add_sphere(s, 0.6f, leaf, 1);
    s.add_instance(sphere, 0.0f, 0.0f, 1.5f);
    s.add_instance(sphere, 1.2f, 0.5f, 2.0f);
    s.add_instance(sphere, -1.0f, 0.8f, 1.2f);
    s.set_sky(2);
    s.build();
}

// Runs the two-band process with fixed optics, so two results can differ only through the thread
// count, sample count or packet width. The result is filled by reference and returned by value;
// stats may stay null when the ray count is of no interest.
EnergyBalanceRadiationResult multiband_run(const EmbreeSceneManager& s, int threads, int32_t n_samples = 16,
                                          int32_t packet_width = 0, EnergyBalanceRunStats* stats = nullptr) {
    const int64_t P = s.n_primitives();
    // Each optics array holds one value per primitive and band, so 100 primitives need 200 floats.
    // A change of the band count has to change this factor, the sun array and the band argument
    // together.
    const size_t k = static_cast<size_t>(2 * P);
    std::vector<float> albedo(k, 0.3f), refl(k, 0.2f), back(k, 0.25f), trans(k, 0.3f);
    const float sun[2] = {800.0f, 400.0f};
    EnergyBalanceRadiationResult r;
    // The spans only point at the local vectors and the sun array, which stay alive until the call
    // has returned. The two empty spans leave those optional inputs out.
    radiation_field_process_cpu(r, s, 2, n_samples, 6, FloatSpan{sun, 2}, FloatSpan{}, FloatSpan{}, 0.3f, 0.1f, 0.9f,
                                true, FloatSpan{albedo.data(), albedo.size()}, FloatSpan{refl.data(), refl.size()},
                                FloatSpan{back.data(), back.size()}, FloatSpan{trans.data(), trans.size()}, threads,
                                stats, packet_width);
    return r;
}

}  // namespace

// Compares one thread with five for the single-band entry point and one with seven for the
// multi-band one. A sum whose order depended on how the work is split would round differently and
// fail here.
TEST(EnergyBalanceRadiation, ResultsDoNotDependOnTheThreadCount) {
    EmbreeSceneManager s;
    leafy_scene(s);
    const int64_t P = s.n_primitives();
    std::vector<float> albedo(static_cast<size_t>(P), 0.35f);
    // These are named variables rather than literals because the one-element spans below take
    // their addresses.
    const float sun = 900.0f, sky = 40.0f;
    EnergyBalanceRadiationResult single[2];
    for (int k = 0; k < 2; ++k)
        energy_balance_radiation_cpu(single[k], s, 24, 8, kShortwaveBand, FloatSpan{&sun, 1}, FloatSpan{&sky, 1}, 0.0f,
                                     0.3f, 0.1f, 0.9f, true, FloatSpan{albedo.data(), albedo.size()}, FloatSpan{},
                                     FloatSpan{}, FloatSpan{}, k == 0 ? 1 : 5);
    // Vector equality checks the length and every float exactly; no tolerance hides a small
    // difference between the runs.
    EXPECT_EQ(single[0].top, single[1].top);
    EXPECT_EQ(single[0].bot, single[1].bot);
    const EnergyBalanceRadiationResult one = multiband_run(s, 1), many = multiband_run(s, 7);
    EXPECT_EQ(one.top, many.top);
    EXPECT_EQ(one.bot, many.bot);
    EXPECT_EQ(one.sunlit_fraction, many.sunlit_fraction);
    ASSERT_EQ(one.top.size(), static_cast<size_t>(2 * P));
    // Two all-zero results would also compare equal, so a positive sum shows that the runs above
    // really deposited energy.
    double sum = 0;
    for (float v : one.top) sum += v;
    EXPECT_GT(sum, 0.0);
}

// The sun rays of a primitive's samples go to Embree as packets; 21 samples make one full group of 16 and
// a partial one. Every width gives the one-ray result bit for bit, with the same ray count.
TEST(EnergyBalanceRadiation, SunRayPacketsGiveTheOneRayResult) {
    EmbreeSceneManager s;
    leafy_scene(s);
    const int64_t P = s.n_primitives();
    std::vector<float> albedo(static_cast<size_t>(P), 0.35f);
    const float sun = 900.0f, sky = 40.0f;
    // Holds everything but the packet width and the sidedness fixed, always on 3 threads, so a
    // mismatch with the width 1 run points at the packet path.
    auto single = [&](int32_t width, bool two_sided, EnergyBalanceRunStats* st) {
        EnergyBalanceRadiationResult r;
        energy_balance_radiation_cpu(r, s, 21, 8, kShortwaveBand, FloatSpan{&sun, 1}, FloatSpan{&sky, 1}, 0.0f, 0.3f,
                                     0.1f, 0.9f, two_sided, FloatSpan{albedo.data(), albedo.size()}, FloatSpan{},
                                     FloatSpan{}, FloatSpan{}, 3, st, width);
        return r;
    };
    // The flag reaches only the single-band runs; multiband_run passes its own fixed true.
    for (bool two_sided : {true, false}) {
        EnergyBalanceRunStats st1, st1m;
        const EnergyBalanceRadiationResult one = single(1, two_sided, &st1);
        const EnergyBalanceRadiationResult one_m = multiband_run(s, 3, 21, 1, &st1m);
        // Adds up the sunlit fractions to compare them with the primitive count: for P = 1000 the
        // sum must lie between 100 and 900. In a fully lit or fully shaded scene the packet
        // comparison would not exercise mixed hits and misses.
        double lit = 0.0;
        for (float f : one_m.sunlit_fraction) lit += f;
        EXPECT_GT(lit, 0.1 * static_cast<double>(P));  // sun and shade both occur
        EXPECT_LT(lit, 0.9 * static_cast<double>(P));
        // Width 1 is the reference and 0 is the default of multiband_run. 21 is no multiple of the
        // other widths: it leaves 1 over for 4, and 5 over for both 8 and 16.
        for (int32_t width : {0, 4, 8, 16}) {
            EnergyBalanceRunStats st, stm;
            const EnergyBalanceRadiationResult r = single(width, two_sided, &st);
            EXPECT_EQ(r.top, one.top) << width;
            EXPECT_EQ(r.bot, one.bot) << width;
            EXPECT_EQ(st.rays, st1.rays) << width;
            const EnergyBalanceRadiationResult m = multiband_run(s, 3, 21, width, &stm);
            EXPECT_EQ(m.top, one_m.top) << width;
            EXPECT_EQ(m.bot, one_m.bot) << width;
            EXPECT_EQ(m.sunlit_fraction, one_m.sunlit_fraction) << width;
            EXPECT_EQ(stm.rays, st1m.rays) << width;
        }
    }
    // A width outside the supported set is refused with an exception instead of being rounded to a
    // near one. Both entry points must check it: 3 is tried on the single-band one, -1 on the
    // multi-band one.
    EXPECT_THROW(single(3, true, nullptr), std::invalid_argument);
    EXPECT_THROW(multiband_run(s, 1, 4, -1), std::invalid_argument);
}

TEST(EnergyBalanceRadiation, StatsCountTheTracedRays) {
    EmbreeSceneManager s;
    leafy_scene(s);
    EnergyBalanceRunStats st;
    EnergyBalanceRadiationResult r;
    const float sky = 1.0f;
    // One closest-hit ray per sample and side, no sun: exactly 2 x n_samples x P queries.
    energy_balance_radiation_cpu(r, s, 5, 8, kShortwaveBand, FloatSpan{}, FloatSpan{&sky, 1}, 0.0f, 0, 0, 1, true,
                                 FloatSpan{}, FloatSpan{}, FloatSpan{}, FloatSpan{}, 3, &st);
    EXPECT_EQ(st.threads, 3);
    EXPECT_EQ(st.rays, 2 * 5 * s.n_primitives());
    // Only a lower bound is checked, as a short run may measure as zero on a coarse clock.
    EXPECT_GE(st.seconds, 0.0);
}

// Worker 2 fails at once while the other three wait for the group's cancelled flag. If the failure
// did not set the flag, the test would hang rather than fail.
TEST(WorkerThreads, AWorkerExceptionReachesTheCallerAfterEveryWorkerJoined) {
    WorkerGroup group;
    std::atomic<int> finished{0};
    EXPECT_THROW(run_worker_threads(4, group,
                                    [&](int t) {
                                        if (t == 2) throw std::invalid_argument("worker 2 failed");
                                        while (!group.cancelled.load()) {
                                        }
                                        finished.fetch_add(1);
                                    }),
                 std::invalid_argument);
    // Four workers less the one that threw. If the exception were passed on before the others were
    // joined, this count could still be below 3.
    EXPECT_EQ(finished.load(), 3);
    EXPECT_TRUE(group.cancelled.load());
}

TEST(ProcessClosure, StopsOnlyWhenEveryMeasureIsWithinItsTolerance) {
    // Measures 0.5, 0.1 (equal to the tolerance, converged), so the second iteration stops the loop.
    std::vector<float> changes{0.5f, 0.1f, 0.01f};
    int radiation = 0, relax = 0, finalize = 0;
    // The arguments are the iteration limit, the tolerance of the main change, two further
    // tolerances switched off here, and the callbacks for radiation, relaxation and the final
    // step. Both radiation and relaxation run once per iteration.
    const ClosureOutcome a = iterate_closure(
        10, 0.1f, kNoClosureTolerance, kNoClosureTolerance, [&] { ++radiation; },
        [&] {
            ClosureMeasure m;
            // The counter selects the change for this call and then moves on. The third entry,
            // 0.01, would be read only if a change equal to the tolerance failed to stop the loop.
            m.max_change = changes[static_cast<size_t>(relax++)];
            return m;
        },
        [&] { ++finalize; });
    EXPECT_TRUE(a.converged);
    EXPECT_EQ(a.iterations, 2);
    EXPECT_EQ(radiation, 2);
    EXPECT_EQ(finalize, 1);
    EXPECT_EQ(a.max_change_history, (std::vector<float>{0.5f, 0.1f}));
    // Not all converged, or a second change above its tolerance: the iterations run out; finalize still runs.
    relax = finalize = 0;
    const ClosureOutcome b = iterate_closure(
        3, 1.0f, 0.5f, kNoClosureTolerance, [] {},
        [&] {
            ClosureMeasure m;
            m.max_change = 0.0f;
            // The increment happens here, so the next line sees the new count. Call 1 gives 0.0
            // but not all converged, call 2 gives 0.6 against a tolerance of 0.5, and call 3
            // passes both tests, which is also the last iteration allowed.
            m.second_change = relax++ == 1 ? 0.6f : 0.0f;
            m.all_converged = relax != 1;
            return m;
        },
        [&] { ++finalize; });
    EXPECT_TRUE(b.converged);
    EXPECT_EQ(b.iterations, 3);
    EXPECT_EQ(b.second_change_history, (std::vector<float>{0.0f, 0.6f, 0.0f}));
    // With a limit of zero no measure is ever taken, so the outcome stays unconverged, yet the
    // final step still runs. It brings the counter to 2, after the one from the run before.
    const ClosureOutcome c = iterate_closure(0, 1.0f, 1.0f, 1.0f, [] {}, [] { return ClosureMeasure{}; }, [&] { ++finalize; });
    EXPECT_EQ(c.iterations, 0);
    EXPECT_FALSE(c.converged);
    EXPECT_EQ(finalize, 2);
}

TEST(ProcessClosure, MeasuresScaleActiveChangesAndCheckLengths) {
    EnergyStepResult step;
    step.temperature = {300.0f, 310.0f, 280.0f};
    step.converged = {1, 0, 0};
    const uint8_t active[3] = {1, 0, 1};
    const float previous[3] = {299.0f, 300.0f, 279.5f};
    // Active elements change by 1.0 and 0.5, and the largest times the scale 0.5 gives 0.5.
    // Inactive element 1 changed by 10 and would have given 5.0.
    const ClosureMeasure m = measure_energy_closure_change(3, active, 0.5f, previous, step);
    EXPECT_FLOAT_EQ(m.max_change, 0.5f);
    EXPECT_FALSE(m.all_converged);  // element 2 is active and not converged; element 1 is ignored
    step.converged = {1, 0, 1};
    EXPECT_TRUE(measure_energy_closure_change(3, active, 0.5f, previous, step).all_converged);
    // Two flags for three elements must raise an error before anything is read past the end of the
    // shorter array.
    step.converged.pop_back();
    try {
        measure_energy_closure_change(3, active, 1.0f, previous, step);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native closure result length does not match elements");
    }
    PhysiologySolveResult ps;
    ps.temperature.assign(3, 300.0f);
    ps.converged.assign(3, 1);
    // The largest active change is now at element 2: 300 - 279.5 = 20.5, times the scale 2 gives
    // 41.
    EXPECT_FLOAT_EQ(measure_physiology_closure_change(3, active, 2.0f, previous, ps).max_change, 41.0f);
}

TEST(ProcessClosure, PhysiologyStepViewsTheClosureState) {
    const int n = 3;
    std::vector<float> ones(n, 1.0f), width(n, 0.05f), q{0.02f, 0.03f, 0.04f};
    std::vector<uint8_t> active{1, 0, 1}, fluorescent{1, 1, 0};
    DynamicPhotosynthesisInputs in;
    in.n_elements = n;
    in.active = {active.data(), n};
    in.fluorescent = {fluorescent.data(), n};
    // All these inputs share one array of ones, as the checks below look at which memory a view
    // points to and not at its values. Leaf width has its own array and can be told apart.
    for (FloatView* v : {&in.apar, &in.absorbed_shortwave, &in.initial_temperature, &in.emissivity, &in.sidedness,
                         &in.stomata_sides, &in.vcmax25, &in.jmax25, &in.rd25, &in.ball_berry_slope,
                         &in.ball_berry_intercept})
        *v = {ones.data(), n};
    in.leaf_width = {width.data(), n};
    in.quantum_yield = {q.data(), n};
    in.co2 = 400.0f;
    in.wind = 2.0f;
    in.vapor_pressure = 1200.0f;
    in.air_temperature = 295.0f;
    in.physiology_max_iterations = 7;
    in.physiology_tolerance = 1e-3f;
    const PhysiologyStepContext c = make_physiology_step_context(in);
    EXPECT_EQ(c.quantum_yield, (std::vector<float>{0.02f, 0.0f, 0.0f}));  // inactive or not fluorescent: 0
    EXPECT_EQ(c.vpd, std::vector<float>(n, 0.0f));
    const float apar[n] = {1, 2, 3}, sw[n] = {4, 5, 6}, t[n] = {300, 301, 302}, lw[n] = {7, 8, 9};
    // The three flags are all reversed in the second call below. With this set the shortwave and
    // leaf width views stay empty even though the data is passed in.
    PhysiologySolveInputs s = make_physiology_step_inputs(c, apar, sw, t, lw, false, true, false);
    EXPECT_EQ(s.n_bands, 1);
    // Comparing pointers proves that the step inputs borrow the caller's arrays without copying
    // them, so those arrays must outlive the inputs.
    EXPECT_EQ(s.apar.data, apar);
    EXPECT_EQ(s.temperature.data, t);
    // The scalar 400 was spread into an array owned by the context, so the context must stay alive
    // as long as the step inputs are used.
    EXPECT_EQ(s.co2.data, c.co2.data());
    EXPECT_EQ(s.vcmax25.data, in.vcmax25.data);
    EXPECT_EQ(s.max_iterations, 7);
    EXPECT_FALSE(s.absorbed_shortwave.present());
    EXPECT_FALSE(s.leaf_width.present());
    s = make_physiology_step_inputs(c, apar, sw, t, lw, true, false, true);
    EXPECT_EQ(s.absorbed_shortwave.data, sw);
    EXPECT_EQ(s.absorbed_longwave.data, lw);
    EXPECT_EQ(s.air_temperature.data, c.air_temperature.data());
    EXPECT_EQ(s.leaf_width.data, in.leaf_width.data);
    EXPECT_FALSE(s.solve_leaf_temperature);
    EXPECT_TRUE(s.read_back_outputs);
    EXPECT_EQ(s.absorbed_longwave.count, 3u);
}

TEST(EnergyBalanceProcess, HoldsTheRunGuardOnlyWhileItsRadiationRuns) {
    EmbreeSceneManager s;
    leafy_scene(s);
    const int64_t n = s.n_primitives();
    std::vector<uint8_t> active(static_cast<size_t>(n), 1);
    std::vector<float> t0(n, 295.0f), e(n, 0.97f), side(n, 2.0f), h(n, 20.0f), lam(n, 0.01f), g(n, 0.0f), a(n, 0.2f);
    EnergyBalanceProcessInputs in;
    in.n_elements = static_cast<int32_t>(n);
    in.active = {active.data(), static_cast<uint64_t>(n)};
    // The views own nothing: the vectors above have to stay in place and unresized until the last
    // process call of this test.
    const auto view = [n](const std::vector<float>& v) { return FloatView{v.data(), static_cast<uint64_t>(n)}; };
    in.initial_temperature = view(t0);
    in.emissivity = view(e);
    in.sidedness = view(side);
    in.sensible_derivative = view(h);
    in.latent_coefficient = view(lam);
    in.ground_heat = view(g);
    in.sw_albedo = view(a);
    in.air_temperature = 296.0f;
    in.vapor_pressure = 1200.0f;
    in.sky_lw_radiance = 100.0f;
    in.sw_direct = 500.0f;
    in.sw_diffuse_radiance = 20.0f;
    in.n_samples = 4;
    in.max_iterations = 20;
    in.convergence_tolerance = 1e-2f;
    in.damping = 0.8f;
    in.newton_max_iterations = 30;
    in.newton_tolerance = 1e-4f;
    EnergyBalanceProcessResult r;
    {
        // Another run is using the scene: the process refuses before it writes anything.
        const SceneRunScope other(s.run_guard());
        try {
            energy_balance_process_cpu(s, r, in);
            FAIL();
        } catch (const std::runtime_error& err) {
            // Matches only the telling part of the message, so other wording around it may change
            // freely.
            EXPECT_NE(std::string(err.what()).find("cannot be changed while a run is using it"), std::string::npos);
        }
        // An empty emissivity list and an empty result show that the guard is tested before the
        // process stores emissivities in the scene or sizes its output.
        EXPECT_TRUE(s.get_primitive_emissivities().empty());
        EXPECT_TRUE(r.temperature.empty());
    }
    // The other run's scope ended with the block above, so the same scene, inputs and result
    // object are now accepted.
    energy_balance_process_cpu(s, r, in);
    // The process must also give up its own hold on the scene before it returns, or later scene
    // changes would be refused.
    EXPECT_FALSE(s.run_guard().running());
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.temperature.size(), static_cast<size_t>(n));
    EXPECT_EQ(r.lane.backend, static_cast<uint8_t>(NativeBackend::embree));
    EXPECT_EQ(r.lane.workflow, static_cast<uint8_t>(NativeWorkflow::energy_balance_process));
}
