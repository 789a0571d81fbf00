/*
 * Runs the leaf physiology, photosynthesis, SIF and energy-balance steps on CPU threads. Every
 * runner checks its inputs, sizes its result arrays up front and then loops in parallel over
 * elements or instances, where each iteration writes just the slots of its own index, so the
 * arrays need no locking. The per-element physics sits in the solver functions called from the
 * loops; the code here handles layout, missing materials and threading. The four runners that take
 * a scene do not use it, and they set the lane as the last step of filling the result. The energy
 * step sets no lane and can be called with or without iterating.
 */
#include "physics/cpu_process_runners.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "physics/binning.hpp"
#include "physics/cpu_threads.hpp"
#include "physics/leaf_models.hpp"

namespace vexa::physiology {

namespace {

// Zero or a negative count selects the default from openmp_thread_count.
int thread_count(int n_threads) { return n_threads > 0 ? n_threads : openmp_thread_count(); }

// Elements a thread takes at a time in the solvers' loops: the solves differ in their iteration counts, and a
// thread that the system sets aside holds a fixed eighth of the elements back from the whole call.
constexpr int kElementChunk = 256;

}  // namespace

// Solves each element on its own. The temperature and energy-flux arrays are filled just for the
// dynamic energy balance and stay empty otherwise, so a reader must check their size first.
void physiology_solver_cpu(const embree::EmbreeSceneManager& /*scene*/, PhysiologySolveResult& result,
                           const PhysiologySolveInputs& in, int n_threads) {
    validate_physiology_solve_inputs(in);
    produce_result(result, [&] {
        // Drops whatever a reused result held; otherwise a static solve could keep the energy
        // arrays of an earlier dynamic one.
        result = PhysiologySolveResult{};
        const int64_t n = in.n_elements;
        // Every slot is written by the loop below; sizing leaves the first touch of each page to its thread.
        result.an.resize(size_t(n));
        result.gs.resize(size_t(n));
        result.ci.resize(size_t(n));
        result.phi_f.resize(size_t(n));
        result.converged.resize(size_t(n));
        const bool dynamic = in.dynamic_energy_balance;
        if (dynamic) {
            result.temperature.resize(size_t(n));
            result.net_radiation.resize(size_t(n));
            result.sensible_heat.resize(size_t(n));
            result.latent_heat.resize(size_t(n));
        }
        // Pointers are taken after all resizing, since a resize may move the storage.
        float* an = result.an.data();
        float* gs = result.gs.data();
        float* ci = result.ci.data();
        float* phi = result.phi_f.data();
        uint8_t* conv = result.converged.data();
        // In a static solve these four vectors are empty, so the pointers must not be
        // dereferenced; the continue in the loop sees to that.
        float* temp = result.temperature.data();
        float* rn = result.net_radiation.data();
        float* h = result.sensible_heat.data();
        float* le = result.latent_heat.data();
#pragma omp parallel for schedule(dynamic, kElementChunk) num_threads(thread_count(n_threads))
        for (int64_t i = 0; i < n; ++i) {
            const CoupledLeafState S = solve_physiology_element(in, i, dynamic, in.solve_leaf_temperature);
            an[i] = S.an;
            gs[i] = S.gs;
            ci[i] = S.ci;
            phi[i] = S.phi_f;
            conv[i] = S.converged ? 1 : 0;
            if (!dynamic) continue;
            temp[i] = S.temperature;
            rn[i] = S.net_radiation;
            h[i] = S.sensible_heat;
            le[i] = S.latent_heat;
        }
        result.lane = make_lane(NativeBackend::embree, NativeWorkflow::physiology_solver, "embree.cpu.physiology_solver");
    });
}

// Solves the sunlit and shaded leaf parts of each element. Elements without an active material
// also go through the solver, flagged inactive and with zero parameters, so that every output slot
// gets a value.
void photosynthesis_process_static_cpu(const embree::EmbreeSceneManager& /*scene*/, StaticPhotosynthesisResult& result,
                                       const StaticPhotosynthesisInputs& in, int n_threads) {
    validate_static_photosynthesis_inputs(in);
    produce_result(result, [&] {
        result = StaticPhotosynthesisResult{};
        const int64_t n = in.n_elements;
        const int64_t nb = in.n_bands;
        StaticPhotosynthesisResult& r = result;
        // Each listed array has one slot per element, so one loop sizes them all.
        for (auto* v : {&r.temperature, &r.an, &r.gs, &r.phi_f, &r.apar, &r.temperature_sunlit,
                        &r.temperature_shaded, &r.sunlit_fraction, &r.apar_sunlit, &r.apar_shaded, &r.an_sunlit,
                        &r.an_shaded})
            v->resize(size_t(n));  // every slot is written by the loop
        r.active_mask.resize(size_t(n));
        r.converged.resize(size_t(n));
#pragma omp parallel for schedule(dynamic, kElementChunk) num_threads(thread_count(n_threads))
        for (int64_t i = 0; i < n; ++i) {
            const int32_t m = in.material_ids.data[i];
            // A negative id means no material. The test must come first, because it keeps the id
            // from being used as a table index.
            const bool active = m >= 0 && in.material_active.data[m] != 0;
            // Building on active gives this lookup the same protection and means an inactive
            // element is never fluorescent.
            const bool fluorescent = active && in.material_fluorescent.data[m] != 0;
            // Reads the material's parameter, or gives 0 when inactive, so a negative id does not
            // reach the tables.
            const auto param = [&](const FloatView& v) { return active ? v.data[m] : 0.0f; };
            // The absorbed arrays hold all bands of one element side by side: with 5 bands,
            // element 2 starts at offset 10.
            const TwoLeafPhotosynthesisOutput o = solve_two_leaf_photosynthesis(
                in.n_bands, in.absorbed_top.data + i * nb, in.absorbed_bottom.data + i * nb,
                in.absorbed_direct.data + i * nb, in.wavelengths.data, in.sunlit_fraction.data[i],
                in.element_temperature.data[i], in.element_temperature_shaded.data[i], active, fluorescent,
                param(in.vcmax25), param(in.jmax25), param(in.rd25), param(in.ball_berry_slope),
                param(in.ball_berry_intercept), param(in.quantum_yield), in.co2, in.relative_humidity,
                in.max_iterations, in.tolerance);
            r.temperature[size_t(i)] = o.temperature;
            r.an[size_t(i)] = o.an;
            r.gs[size_t(i)] = o.gs;
            r.phi_f[size_t(i)] = o.phi_f;
            r.apar[size_t(i)] = o.apar;
            r.temperature_sunlit[size_t(i)] = o.temperature_sunlit;
            r.temperature_shaded[size_t(i)] = o.temperature_shaded;
            r.sunlit_fraction[size_t(i)] = o.sunlit_fraction;
            r.apar_sunlit[size_t(i)] = o.apar_sunlit;
            r.apar_shaded[size_t(i)] = o.apar_shaded;
            r.an_sunlit[size_t(i)] = o.an_sunlit;
            r.an_shaded[size_t(i)] = o.an_shaded;
            r.active_mask[size_t(i)] = o.active;
            r.converged[size_t(i)] = o.converged;
        }
        r.lane = make_lane(NativeBackend::embree, NativeWorkflow::photosynthesis_process_static,
                           "embree.cpu.photosynthesis_process_static");
    });
}

// Gathers what the SIF step needs per element: one phi_f value and the absorbed amounts on both
// sides, narrowed to the selected bands.
void sif_process_finalization_cpu(const embree::EmbreeSceneManager& /*scene*/, SifFinalizationResult& result,
                                  const SifFinalizationInputs& in, int n_threads) {
    validate_sif_finalization_inputs(in);
    produce_result(result, [&] {
        result = SifFinalizationResult{};
        const int64_t n = in.n_elements, nb = in.n_bands, ns = in.n_selected_bands;
        result.phi_f.resize(size_t(n));  // every slot is written by the loop
        result.absorbed_top.resize(size_t(n * ns));
        result.absorbed_bottom.resize(size_t(n * ns));
        // Per-element values, when given, replace the material table for all elements; the two
        // sources are not mixed.
        const bool per_element = in.element_phi_f.present();
#pragma omp parallel for schedule(static) num_threads(thread_count(n_threads))
        for (int64_t i = 0; i < n; ++i) {
            if (per_element) {
                result.phi_f[size_t(i)] = in.element_phi_f.data[i];
            } else {
                const int32_t m = in.material_ids.data[i];
                // An element without a material gets 0 and does not index the table.
                result.phi_f[size_t(i)] = m >= 0 ? in.material_phi_f.data[m] : 0.0f;
            }
            for (int64_t k = 0; k < ns; ++k) {
                // Input rows are n_bands wide, output rows n_selected_bands. With 10 bands, 3 of
                // them selected and band 7 at k = 1, element 2 reads offset 27 and writes offset
                // 7.
                const int64_t b = in.selected_band_indices.data[k];
                result.absorbed_top[size_t(i * ns + k)] = in.absorbed_top.data[i * nb + b];
                result.absorbed_bottom[size_t(i * ns + k)] = in.absorbed_bottom.data[i * nb + b];
            }
        }
        result.lane = make_lane(NativeBackend::embree, NativeWorkflow::sif_process_finalization,
                                "embree.cpu.sif_process_finalization");
    });
}

// Averages the samples of each instance per grid cell, per orientation bin and per pair of both,
// for every band. Slots without samples get a fallback built from wider averages, so the fields
// have no holes; the counts tell measured slots from filled ones. The steps depend on their order:
// fallbacks are written first, measured means over them, and the joint fallback reads the finished
// cell and bin fields.
void sif_source_assembly_cpu(const embree::EmbreeSceneManager& /*scene*/, SifAssemblyResult& result,
                             const SifAssemblyInputs& in, int n_threads) {
    validate_sif_assembly_inputs(in);
    produce_result(result, [&] {
        result = SifAssemblyResult{};
        // Every instance gets cell_stride cell slots whatever its own grid size, so instance u
        // starts at u * stride; slots past its grid hold fallback values.
        const int64_t ni = in.n_instances, ns = in.n_samples, nb = in.n_bands, stride = in.cell_stride;
        const int64_t bins = int64_t(in.theta_bins) * in.phi_bins;
        result.spatial_field.assign(size_t(ni * stride * nb), 0.0f);
        result.orientation_field.assign(size_t(ni * bins * nb), 0.0f);
        result.joint_field.assign(size_t(ni * stride * bins * nb), 0.0f);
        result.direct_joint_field.assign(size_t(ni * stride * bins * nb), 0.0f);
        result.spatial_counts.assign(size_t(ni * stride), 0u);
        result.orientation_counts.assign(size_t(ni * bins), 0u);
        result.joint_counts.assign(size_t(ni * stride * bins), 0u);

        // Sample lists per instance, in increasing sample order.
        std::vector<int64_t> offsets(size_t(ni + 1), 0);
        // Counting one place to the right makes the running sum below yield start offsets.
        // Instance ids 0, 2, 0 with 3 instances give counts 0, 2, 0, 1 and offsets 0, 2, 2, 3, so
        // instance 1 has an empty range.
        for (int64_t s = 0; s < ns; ++s) ++offsets[size_t(in.instance_ids.data[s]) + 1];
        for (int64_t u = 0; u < ni; ++u) offsets[size_t(u + 1)] += offsets[size_t(u)];
        std::vector<int32_t> members(static_cast<size_t>(ns), 0);
        {
            // The cursor is a copy of the starts that advances as the lists fill, leaving offsets
            // intact for the main loop. The ids of the example above give members 0, 2, 1.
            std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
            for (int64_t s = 0; s < ns; ++s) members[size_t(cursor[size_t(in.instance_ids.data[s])]++)] = int32_t(s);
        }

        // An exception must not leave an OpenMP loop body, so one is kept here and rethrown after
        // the loop.
        std::exception_ptr failure;
#pragma omp parallel for schedule(static) num_threads(thread_count(n_threads))
        for (int64_t u = 0; u < ni; ++u) {
            try {
                // Scratch grows with the instance's samples, not with the field size: each mean is summed over
                // the group of accepted samples that share a cell, a bin or a (cell, bin) pair, in sample order.
                struct Accepted {
                    int64_t cell;
                    int32_t bin;
                    int32_t sample;
                };
                std::vector<Accepted> accepted;
                // Sums over all accepted samples of the instance, in double to limit rounding;
                // they become the fallback mean.
                std::vector<double> total(size_t(nb), 0.0), dtotal(size_t(nb), 0.0);
                const int32_t gx = in.grid_dims.data[3 * u], gy = in.grid_dims.data[3 * u + 1],
                              gz = in.grid_dims.data[3 * u + 2];
                const float* b0 = in.bounds_min.data + 3 * u;
                const float* b1 = in.bounds_max.data + 3 * u;
                const int64_t cells = int64_t(gx) * gy * gz;
                uint32_t* sc = result.spatial_counts.data() + u * stride;
                uint32_t* oc = result.orientation_counts.data() + u * bins;
                uint32_t* jc = result.joint_counts.data() + u * stride * bins;
                for (int64_t k = offsets[size_t(u)]; k < offsets[size_t(u + 1)]; ++k) {
                    const int64_t s = members[size_t(k)];
                    const float* p = in.positions.data + 3 * s;
                    // Positions are taken relative to the box. In a box from 0 to 2 with 4 cells,
                    // x = 0.9 falls in cell 1 and x = 1.0, on an edge, in cell 2.
                    const int32_t ix = uniform_bin_index(p[0] - b0[0], b1[0] - b0[0], gx);
                    const int32_t iy = uniform_bin_index(p[1] - b0[1], b1[1] - b0[1], gy);
                    const int32_t iz = uniform_bin_index(p[2] - b0[2], b1[2] - b0[2], gz);
                    // A sample off the grid on any axis is left out of the counts and of the means
                    // alike.
                    if (ix < 0 || iy < 0 || iz < 0) continue;
                    // x runs fastest, then y, then z: in a 4 x 3 x nz grid, indices (1, 2, 1) give
                    // 1 + 4 * (2 + 3) = 21.
                    const int64_t cell = ix + int64_t(gx) * (iy + int64_t(gy) * iz);
                    if (cell >= cells) continue;
                    const float* nrm = in.normals.data + 3 * s;
                    const int32_t bin = sif_orientation_bin(nrm[0], nrm[1], nrm[2], in.theta_bins, in.phi_bins);
                    // A normal without a direction rejects the whole sample, even though its cell
                    // is known.
                    if (bin < 0) continue;
                    // The three counts rise together after the last rejection, so over an instance
                    // each of them adds up to the number of accepted samples.
                    ++sc[cell];
                    ++oc[bin];
                    ++jc[cell * bins + bin];
                    accepted.push_back(Accepted{cell, bin, int32_t(s)});
                    for (int64_t b = 0; b < nb; ++b) {
                        // The sources are stored by band, then sample, while the output fields
                        // keep the bands of one slot together.
                        total[size_t(b)] += in.source_band_major.data[b * ns + s];
                        dtotal[size_t(b)] += in.direct_source_band_major.data[b * ns + s];
                    }
                }
                std::vector<double> mean(size_t(nb), 0.0), dmean(size_t(nb), 0.0);
                // Without accepted samples the means stay 0 instead of becoming 0 / 0, and so the
                // instance's fields are 0 too.
                if (!accepted.empty())
                    for (int64_t b = 0; b < nb; ++b) {
                        mean[size_t(b)] = total[size_t(b)] / double(accepted.size());
                        dmean[size_t(b)] = dtotal[size_t(b)] / double(accepted.size());
                    }
                // Calls write(key, count, sums, direct sums) once per group of accepted samples with one key.
                std::vector<size_t> order(accepted.size());
                // Shared by all groups of the instance: for_each_group refills them, and the write
                // callbacks read them through their captures, so a callback must use them before
                // it returns.
                std::vector<double> sum(static_cast<size_t>(nb), 0.0), dsum(static_cast<size_t>(nb), 0.0);
                auto for_each_group = [&](auto key, auto write) {
                    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                    // Sorting indices brings equal keys together, and stability keeps sample order
                    // within a group, so the rounding of the sums does not depend on the sort.
                    // Keys 5, 2, 5 give the order 1, 0, 2: a group of one, then a group of two.
                    std::stable_sort(order.begin(), order.end(),
                                     [&](size_t a, size_t b) { return key(accepted[a]) < key(accepted[b]); });
                    for (size_t i = 0; i < order.size();) {
                        const int64_t group = key(accepted[order[i]]);
                        std::fill(sum.begin(), sum.end(), 0.0);
                        std::fill(dsum.begin(), dsum.end(), 0.0);
                        size_t j = i;
                        for (; j < order.size() && key(accepted[order[j]]) == group; ++j) {
                            const int64_t s = accepted[order[j]].sample;
                            for (int64_t b = 0; b < nb; ++b) {
                                sum[size_t(b)] += in.source_band_major.data[b * ns + s];
                                dsum[size_t(b)] += in.direct_source_band_major.data[b * ns + s];
                            }
                        }
                        // A group holds at least one sample, so the callbacks can divide by this
                        // count.
                        write(group, double(j - i));
                        i = j;
                    }
                };
                float* sf = result.spatial_field.data() + u * stride * nb;
                float* of = result.orientation_field.data() + u * bins * nb;
                float* jf = result.joint_field.data() + u * stride * bins * nb;
                float* djf = result.direct_joint_field.data() + u * stride * bins * nb;
                // Fills every cell slot with the instance mean first; the grouped pass then
                // overwrites those cells that have samples.
                for (int64_t j = 0; j < stride; ++j)
                    for (int64_t b = 0; b < nb; ++b) sf[j * nb + b] = static_cast<float>(mean[size_t(b)]);
                for_each_group([](const Accepted& a) { return a.cell; }, [&](int64_t cell, double c) {
                    for (int64_t b = 0; b < nb; ++b) sf[cell * nb + b] = static_cast<float>(sum[size_t(b)] / c);
                });
                // The same two passes for the orientation bins: mean first, measured bins over it.
                for (int64_t l = 0; l < bins; ++l)
                    for (int64_t b = 0; b < nb; ++b) of[l * nb + b] = static_cast<float>(mean[size_t(b)]);
                for_each_group([](const Accepted& a) { return int64_t(a.bin); }, [&](int64_t bin, double c) {
                    for (int64_t b = 0; b < nb; ++b) of[bin * nb + b] = static_cast<float>(sum[size_t(b)] / c);
                });
                for (int64_t j = 0; j < stride; ++j)
                    for (int64_t l = 0; l < bins; ++l)
                        for (int64_t b = 0; b < nb; ++b) {
                            // The joint slot index uses the same cell * bins + bin order as the
                            // counts and the key of the last grouped pass.
                            const size_t idx = size_t((j * bins + l) * nb + b);
                            // Estimates an unsampled pair as bin mean plus cell mean minus overall
                            // mean. Means 3 and 4 with an overall 5 give 2; means 1 and 2 would
                            // give -2, which is cut to 0. If neither the cell nor the bin has
                            // samples, this comes back to the overall mean, up to rounding.
                            jf[idx] = static_cast<float>(
                                std::fmax(0.0, double(of[l * nb + b]) + double(sf[j * nb + b]) - mean[size_t(b)]));
                            // The direct part has no cell or bin fields of its own to combine, so
                            // its fallback is the plain instance mean.
                            djf[idx] = static_cast<float>(dmean[size_t(b)]);
                        }
                // Pairs with samples replace the estimate by their own mean, in both joint fields.
                // This pass must come last, or the estimates would overwrite measured values.
                for_each_group([bins](const Accepted& a) { return a.cell * bins + a.bin; }, [&](int64_t key, double c) {
                    for (int64_t b = 0; b < nb; ++b) {
                        jf[key * nb + b] = static_cast<float>(sum[size_t(b)] / c);
                        djf[key * nb + b] = static_cast<float>(dsum[size_t(b)] / c);
                    }
                });
            } catch (...) {
#pragma omp critical(vexa_sif_assembly_failure)
                // The critical section guards the shared pointer. The first failure stored wins,
                // and the other instances still run to their end.
                if (!failure) failure = std::current_exception();
            }
        }
        // Comes before the lane is set, so a failed assembly does not get the label of a finished
        // one.
        if (failure) std::rethrow_exception(failure);
        result.lane = make_lane(NativeBackend::embree, NativeWorkflow::sif_source_assembly,
                                "embree.cpu.sif_source_assembly");
    });
}

// Evaluates one energy-balance step for given temperatures and absorbed radiation. The input
// vectors must not be members of result, since result is reset before the loop reads them.
void solve_energy_step_cpu(const EnergyBalanceProcessInputs& in, EnergyStepResult& result,
                           const std::vector<float>& temperatures, const std::vector<float>& absorbed_shortwave,
                           const std::vector<float>& absorbed_longwave, bool solve, int n_threads) {
    // Checked before the casts below, where a negative count would turn into a huge unsigned one.
    if (in.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    const int64_t n = in.n_elements;
    const uint64_t un = uint64_t(n);
    // A view counts as short when it is missing or has fewer than n entries; longer views pass,
    // whereas the three vectors must match n exactly.
    const auto short_view = [un](const FloatView& v) { return !v.present() || v.count < un; };
    if (temperatures.size() != size_t(n) || absorbed_shortwave.size() != size_t(n) ||
        absorbed_longwave.size() != size_t(n) || !in.active.present() || in.active.count < un ||
        short_view(in.emissivity) || short_view(in.sidedness) || short_view(in.sensible_derivative) ||
        short_view(in.latent_coefficient) || short_view(in.ground_heat))
        throw std::invalid_argument("energy step buffer length mismatch");
    // Reached after all checks, so a rejected call leaves the caller's result as it was.
    result = EnergyStepResult{};
    // Zeros are needed here, not just space: inactive elements write nothing but their
    // temperature, and their fluxes are read as 0.
    for (auto* v : {&result.temperature, &result.net_radiation, &result.sensible_heat, &result.latent_heat,
                    &result.emitted_longwave})
        v->assign(size_t(n), 0.0f);
    result.converged.assign(size_t(n), 0);
#pragma omp parallel for schedule(static) num_threads(thread_count(n_threads))
    for (int64_t i = 0; i < n; ++i) {
        const size_t k = size_t(i);
        // An inactive element keeps its input temperature, has zero fluxes and stays marked as not
        // converged, so a convergence test over all elements has to skip it.
        if (!in.active.data[i]) {
            result.temperature[k] = temperatures[k];
            continue;
        }
        // With solve false the iteration limit passed on is 0 instead of the configured maximum;
        // the outputs are stored the same way in both cases.
        const LeafEnergyBalanceOutput o =
            solve_fixed_energy_element(in, i, temperatures[k], absorbed_shortwave[k], absorbed_longwave[k],
                                       solve ? in.newton_max_iterations : 0, in.newton_tolerance);
        result.temperature[k] = o.temperature;
        result.net_radiation[k] = o.net_radiation;
        result.sensible_heat[k] = o.sensible_heat;
        result.latent_heat[k] = o.latent_heat;
        result.emitted_longwave[k] = o.emitted_longwave;
        result.converged[k] = o.converged ? 1 : 0;
    }
}

}  // namespace vexa::physiology
