/*
 * Runs the per-element leaf and fluorescence computations on the GPU with CUDA kernels. Each entry
 * point validates its request on the host, copies the input arrays to device memory, fills a
 * parameter record with their device pointers, launches its kernels, checks them and copies the
 * outputs back into a host result with a lane label. The physiology solver keeps its device arrays
 * in a workspace, so repeated solves upload only what may change; the other processes allocate
 * theirs for one call. The device arrays must outlive the launch, because the parameter record
 * holds bare pointers into them.
 */
#include "nvidia/cuda_processes.hpp"

#include <algorithm>
#include <stdexcept>

#include "nvidia/kernels/process_records.hpp"

namespace vexa::optix {

namespace {

// Allocates and fills an array in one step, which lets callers declare their inputs const. The
// host pointer must have at least count values behind it, since no length travels with it.
template <class T>
DeviceArray<T> uploaded(const T* host, uint64_t count, const DeviceArrayLabels& labels) {
    DeviceArray<T> a(count, labels);
    a.upload(host);
    return a;
}

// The host vector takes its length from the device array, so whatever size it had before does not
// matter. It works for any vector type with value_type, resize and data.
template <class Vec>
void download_into(const DeviceArray<typename Vec::value_type>& a, Vec& out) {
    out.resize(static_cast<size_t>(a.size()));
    a.download(out.data());
}

// Roles of the workspace's float arrays.
enum Role : int {
    // The order matters, because two groups are filled by loops that count up from their first
    // role: the eight leaf parameters from kCo2 (2) to kQuantumYield (9), and the eight climate
    // and surface inputs from kAirTemperature (16) to kStomataSides (23). A role inserted inside a
    // group shifts the uploads after it. kRoleCount must stay last, as it sizes the workspace.
    kApar = 0, kTemperature, kCo2, kRelativeHumidity, kVcmax25, kJmax25, kRd25, kBallBerrySlope, kBallBerryIntercept,
    kQuantumYield, kAn, kGs, kCi, kPhiF, kAbsorbedShortwave, kAbsorbedLongwave, kAirTemperature, kVaporPressure,
    kPressure, kWind, kEmissivity, kSidedness, kLeafWidth, kStomataSides, kTemperatureOut, kNetRadiation,
    kSensibleHeat, kLatentHeat, kRoleCount
};

}  // namespace

// ---- Physiology solver ----------------------------------------------------------------------------------

PhysiologyWorkspace::PhysiologyWorkspace(uint64_t n_elements, uint64_t apar_size)
    : n_elements_(n_elements), apar_size_(apar_size), converged_(n_elements, kPhysiologyArrayLabels) {
    // Reserving first avoids moving device arrays as the vector grows. Only the kApar array has
    // its own length, since the absorbed light may hold more than one value per element; the rest
    // have one value each.
    arrays_.reserve(kRoleCount);
    for (int k = 0; k < kRoleCount; ++k) arrays_.emplace_back(k == kApar ? apar_size : n_elements, kPhysiologyArrayLabels);
}

// The first call uploads everything; later calls upload only the absorbed light, the temperatures
// and the absorbed radiation. Changed leaf parameters or climate values in a later request are
// therefore not seen, and need a new workspace.
PhysiologySolveResult PhysiologyWorkspace::solve(const PhysiologySolveInputs& in) {
    validate_physiology_solve_inputs(in);
    if (in.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    // The device arrays were sized in the constructor, so a request of another shape would overrun
    // them or leave old values in their tails.
    if (static_cast<uint64_t>(in.n_elements) != n_elements_ || physiology_request_dims(in) != apar_size_)
        throw std::invalid_argument("physiology workspace shape does not match request");
    const bool eb = in.dynamic_energy_balance;
    // The climate arrays are filled once, with zeros when the energy balance is off. Turning it on
    // later would solve against those zeros, so a change of mode is refused.
    if (initialised_ && eb != energy_balance_)
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    std::vector<DeviceArray<float>>& a = arrays_;
    a[kApar].upload(in.apar.data);
    a[kTemperature].upload(in.temperature.data);
    // Needed only when the energy balance is off; otherwise the vector is empty and its pointer is
    // not used.
    const std::vector<float> zeros(eb ? 0 : n_elements_, 0.0f);
    // Without the energy balance the request's own views are not read, and the device arrays get
    // zeros, so the kernel's pointers still lead to initialised memory.
    const auto upload_or_zero = [&](int role, const FloatView& v) { a[role].upload(eb ? v.data : zeros.data()); };
    if (!initialised_) {
        const FloatView* leaf[] = {&in.co2,  &in.relative_humidity, &in.vcmax25,          &in.jmax25,
                                   &in.rd25, &in.ball_berry_slope,  &in.ball_berry_intercept, &in.quantum_yield};
        // k = 0 writes slot 2 (kCo2) and k = 7 writes slot 9 (kQuantumYield), so the list must
        // keep the order of the roles.
        for (int k = 0; k < 8; ++k) a[kCo2 + k].upload(leaf[k]->data);
        const FloatView* climate[] = {&in.air_temperature, &in.vapor_pressure, &in.pressure,   &in.wind,
                                      &in.emissivity,      &in.sidedness,      &in.leaf_width, &in.stomata_sides};
        for (int k = 0; k < 8; ++k) upload_or_zero(kAirTemperature + k, *climate[k]);
        energy_balance_ = eb;
        // Set after the uploads, so if one of them throws, the next call uploads the whole set
        // again.
        initialised_ = true;
    }
    // Absorbed radiation may differ from one call to the next, so it is uploaded outside the
    // first-call block.
    upload_or_zero(kAbsorbedShortwave, in.absorbed_shortwave);
    upload_or_zero(kAbsorbedLongwave, in.absorbed_longwave);

    PhysiologyKernelParams p{};
    DevicePhysiologyRequest& r = p.request;
    r.n_elements = in.n_elements;
    r.n_bands = in.n_bands;
    r.apar = a[kApar].get();
    r.temperature = a[kTemperature].get();
    r.co2 = a[kCo2].get();
    r.relative_humidity = a[kRelativeHumidity].get();
    r.vcmax25 = a[kVcmax25].get();
    r.jmax25 = a[kJmax25].get();
    r.rd25 = a[kRd25].get();
    r.ball_berry_slope = a[kBallBerrySlope].get();
    r.ball_berry_intercept = a[kBallBerryIntercept].get();
    r.quantum_yield = a[kQuantumYield].get();
    // The record carries flags as integers. The energy-balance flag must agree with the zero
    // filling above, as it tells the kernel whether those arrays hold real inputs.
    r.energy_balance = eb ? 1 : 0;
    r.solve_leaf_temperature = in.solve_leaf_temperature ? 1 : 0;
    r.absorbed_shortwave = a[kAbsorbedShortwave].get();
    r.absorbed_longwave = a[kAbsorbedLongwave].get();
    r.air_temperature = a[kAirTemperature].get();
    r.vapor_pressure = a[kVaporPressure].get();
    r.pressure = a[kPressure].get();
    r.wind = a[kWind].get();
    r.emissivity = a[kEmissivity].get();
    r.sidedness = a[kSidedness].get();
    r.leaf_width = a[kLeafWidth].get();
    r.stomata_sides = a[kStomataSides].get();
    r.max_iterations = in.max_iterations;
    r.tolerance = in.tolerance;
    p.an = a[kAn].get();
    p.gs = a[kGs].get();
    p.ci = a[kCi].get();
    p.phi_f = a[kPhiF].get();
    p.converged = converged_.get();
    // The solved temperatures go to a separate array, so the uploaded temperatures stay as the
    // caller gave them.
    p.temperature = a[kTemperatureOut].get();
    p.net_radiation = a[kNetRadiation].get();
    p.sensible_heat = a[kSensibleHeat].get();
    p.latent_heat = a[kLatentHeat].get();
    begin_kernel_group();
    launch_kernel(solve_physiology_kernel_handle(), p, in.n_elements);
    check_launch_and_execution("solve_physiology_kernel launch", "solve_physiology_kernel execution");

    PhysiologySolveResult result = init_physiology_solve_result();
    // Convergence is read back on each call, and the temperature whenever the energy balance is
    // on, so an outer loop can go on iterating with read_back_outputs off and skip the other
    // transfers.
    download_into(converged_, result.converged);
    if (eb) download_into(a[kTemperatureOut], result.temperature);
    if (in.read_back_outputs) {
        download_into(a[kAn], result.an);
        download_into(a[kGs], result.gs);
        download_into(a[kCi], result.ci);
        download_into(a[kPhiF], result.phi_f);
        // Without the energy balance the flux vectors are left as the initialiser made them.
        if (eb) {
            download_into(a[kNetRadiation], result.net_radiation);
            download_into(a[kSensibleHeat], result.sensible_heat);
            download_into(a[kLatentHeat], result.latent_heat);
        }
    }
    result.lane = make_lane(NativeBackend::optix, NativeWorkflow::physiology_solver, "optix.cuda.physiology_solver");
    return result;
}

// One solve with a workspace that lives only for this call. A caller that repeats solves on the
// same shape should hold a PhysiologyWorkspace instead and save the repeated uploads.
void solve_physiology_cuda(Simulator&, PhysiologySolveResult& result, const PhysiologySolveInputs& in) {
    validate_physiology_solve_inputs(in);
    // Tested before the count is cast to unsigned, where -1 would turn into a huge array length.
    if (in.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const uint64_t apar_size = physiology_request_dims(in);
    produce_result(result, [&] {
        PhysiologyWorkspace workspace(static_cast<uint64_t>(in.n_elements), apar_size);
        result = workspace.solve(in);
    });
}

// ---- Static photosynthesis ------------------------------------------------------------------------------

void execute_photosynthesis_process_static_cuda(Simulator&, StaticPhotosynthesisResult& result,
                                                const StaticPhotosynthesisInputs& in) {
    // Validation and the size computation come before produce_result, so a refused request does
    // not reach the code that resets the result.
    validate_static_photosynthesis_inputs(in);
    const uint64_t spectrum = static_photosynthesis_device_spectrum(in);
    // The lengths used below: n for arrays per element, B for the wavelengths and M for arrays per
    // material. Leaf parameters are stored per material here and reached through each element's
    // material id, unlike in the physiology solver, where they are per element.
    const uint64_t n = static_cast<uint64_t>(in.n_elements), B = static_cast<uint64_t>(in.n_bands),
                   M = static_cast<uint64_t>(in.n_materials);
    const DeviceArrayLabels& L = kPhysiologyArrayLabels;
    produce_result(result, [&] {
        // Starts from an empty result, so values from an earlier use of the same object cannot
        // survive.
        result = StaticPhotosynthesisResult{};
        const DeviceArray<float> top = uploaded(in.absorbed_top.data, spectrum, L);
        const DeviceArray<float> bottom = uploaded(in.absorbed_bottom.data, spectrum, L);
        const DeviceArray<float> direct = uploaded(in.absorbed_direct.data, spectrum, L);
        const DeviceArray<float> wavelengths = uploaded(in.wavelengths.data, B, L);
        const DeviceArray<float> sunlit = uploaded(in.sunlit_fraction.data, n, L);
        const DeviceArray<int32_t> ids = uploaded(in.material_ids.data, n, L);
        const DeviceArray<uint8_t> active = uploaded(in.material_active.data, M, L);
        const DeviceArray<uint8_t> fluorescent = uploaded(in.material_fluorescent.data, M, L);
        // Each element has two temperatures, one for its sunlit part and one for its shaded part,
        // and both arrays have one value per element.
        const DeviceArray<float> t_sunlit = uploaded(in.element_temperature.data, n, L);
        const DeviceArray<float> t_shaded = uploaded(in.element_temperature_shaded.data, n, L);
        const DeviceArray<float> vcmax = uploaded(in.vcmax25.data, M, L);
        const DeviceArray<float> jmax = uploaded(in.jmax25.data, M, L);
        const DeviceArray<float> rd = uploaded(in.rd25.data, M, L);
        const DeviceArray<float> slope = uploaded(in.ball_berry_slope.data, M, L);
        const DeviceArray<float> intercept = uploaded(in.ball_berry_intercept.data, M, L);
        const DeviceArray<float> yield = uploaded(in.quantum_yield.data, M, L);
        // The kernel writes one record per element, not one array per quantity; the records are
        // split into columns after the download.
        DeviceArray<physiology::PhotosynthesisElementOutputs> outputs(n, L);

        StaticPhotosynthesisKernelParams p{};
        DevicePhotosynthesisProcessRequest& r = p.request;
        r.n_elements = in.n_elements;
        r.n_bands = in.n_bands;
        r.absorbed_top = top.get();
        r.absorbed_bottom = bottom.get();
        r.absorbed_direct = direct.get();
        r.wavelengths = wavelengths.get();
        r.sunlit_fraction = sunlit.get();
        r.material_ids = ids.get();
        r.material_active = active.get();
        r.material_fluorescent = fluorescent.get();
        r.temperature_sunlit = t_sunlit.get();
        r.temperature_shaded = t_shaded.get();
        r.vcmax25 = vcmax.get();
        r.jmax25 = jmax.get();
        r.rd25 = rd.get();
        r.ball_berry_slope = slope.get();
        r.ball_berry_intercept = intercept.get();
        r.quantum_yield = yield.get();
        // These two are single values for the whole run, while the physiology solver takes them
        // per element.
        r.co2 = in.co2;
        r.relative_humidity = in.relative_humidity;
        r.max_iterations = in.max_iterations;
        r.tolerance = in.tolerance;
        p.outputs = outputs.get();
        begin_kernel_group();
        launch_kernel(execute_photosynthesis_process_static_kernel_handle(), p, in.n_elements);
        check_launch_and_execution("execute_photosynthesis_process_static kernel launch",
                                   "execute_photosynthesis_process_static kernel execution");

        std::vector<physiology::PhotosynthesisElementOutputs> rows(n);
        outputs.download(rows.data());
        StaticPhotosynthesisResult& s = result;
        // Entry k of this list receives entry k of the values array in the loop below, so the two
        // must keep the same order: k = 4 is apar in both and k = 8 is apar_sunlit in both. A new
        // output has to be added to both lists and to the loop bound of 12.
        ResultVector<float>* floats[] = {&s.temperature,        &s.an,          &s.gs,         &s.phi_f,
                                         &s.apar,               &s.temperature_sunlit,         &s.temperature_shaded,
                                         &s.sunlit_fraction,    &s.apar_sunlit, &s.apar_shaded, &s.an_sunlit,
                                         &s.an_shaded};
        // All columns are sized first, because the loop below writes by index and does not grow
        // them.
        for (auto* v : floats) v->resize(n);
        s.active_mask.resize(n);
        s.converged.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            const physiology::PhotosynthesisElementOutputs& o = rows[i];
            const float values[] = {o.temperature, o.an,          o.gs,          o.phi_f,     o.apar,     o.temperature_sunlit,
                                    o.temperature_shaded, o.sunlit_fraction, o.apar_sunlit, o.apar_shaded, o.an_sunlit,
                                    o.an_shaded};
            for (int k = 0; k < 12; ++k) (*floats[k])[i] = values[k];
            // The two masks are not floats, so they are copied apart from the list.
            s.active_mask[i] = o.active;
            s.converged[i] = o.converged;
        }
        s.lane = make_lane(NativeBackend::optix, NativeWorkflow::photosynthesis_process_static,
                           "optix.cuda.photosynthesis_process_static");
    });
}

// ---- SIF finalisation -----------------------------------------------------------------------------------

void finalize_sif_process_cuda(Simulator&, SifFinalizationResult& result, const SifFinalizationInputs& in) {
    validate_sif_finalization_inputs(in);
    // Two lengths come from the shared helper: one for the full absorbed spectra that are uploaded
    // and one for the selected bands that are read back.
    const SifFinalizationSizes sizes = sif_finalization_device_sizes(in);
    const uint64_t spectrum = sizes.spectrum, selected = sizes.selected;
    const uint64_t n = static_cast<uint64_t>(in.n_elements), K = static_cast<uint64_t>(in.n_selected_bands),
                   M = static_cast<uint64_t>(in.n_materials);
    const DeviceArrayLabels& L = kSifProcessArrayLabels;
    produce_result(result, [&] {
        result = SifFinalizationResult{};
        DeviceArray<float> top(spectrum, L), bottom(spectrum, L);
        DeviceArray<int32_t> ids(n, L), bands(K, L);
        // The material values have M entries and the element values n. The kernel gets both,
        // together with a flag that says whether the element values were supplied.
        DeviceArray<float> material_phi(M, L), element_phi(n, L), phi(n, L), sel_top(selected, L),
            sel_bottom(selected, L);
        top.upload(in.absorbed_top.data);
        bottom.upload(in.absorbed_bottom.data);
        ids.upload(in.material_ids.data);
        material_phi.upload(in.material_phi_f.data);
        bands.upload(in.selected_band_indices.data);
        // Present as the shared validation reads it: a pointer or a length.
        const bool per_element = in.element_phi_f.data != nullptr || in.element_phi_f.count != 0;
        if (per_element) {
            element_phi.upload(in.element_phi_f.data);
        } else {
            // The array is allocated in either case, so it is cleared when the request has no
            // element values; has_element_phi_f is then 0 and tells the kernel that these zeros
            // are no input.
            const std::vector<float> zeros(n, 0.0f);
            element_phi.upload(zeros.data());
        }
        SifProcessKernelParams p{};
        p.n_elements = in.n_elements;
        p.n_bands = in.n_bands;
        p.n_selected = in.n_selected_bands;
        p.absorbed_top = top.get();
        p.absorbed_bottom = bottom.get();
        p.material_ids = ids.get();
        p.material_phi_f = material_phi.get();
        p.selected_band_indices = bands.get();
        p.element_phi_f = element_phi.get();
        p.has_element_phi_f = per_element ? 1 : 0;
        p.phi_f = phi.get();
        p.selected_top = sel_top.get();
        p.selected_bottom = sel_bottom.get();
        begin_kernel_group();
        // Launched with one item per element, so the loop over the selected bands is left to the
        // kernel.
        launch_kernel(finalize_sif_process_kernel_handle(), p, in.n_elements);
        check_launch_and_execution("finalize_sif_process_kernel launch", "finalize_sif_process_kernel execution");
        download_into(phi, result.phi_f);
        // The result's absorbed arrays hold the selected bands only, so their length differs from
        // the inputs of the same name whenever not all bands are selected.
        download_into(sel_top, result.absorbed_top);
        download_into(sel_bottom, result.absorbed_bottom);
        result.lane = make_lane(NativeBackend::optix, NativeWorkflow::sif_process_finalization,
                                "optix.cuda.sif_process_finalization");
    });
}

// ---- SIF source assembly --------------------------------------------------------------------------------

void assemble_sif_source_cuda(Simulator&, SifAssemblyResult& result, const SifAssemblyInputs& in) {
    validate_sif_assembly_inputs(in);
    // Short names for the array lengths: instances, samples, bands and cells per instance. They
    // are 64-bit, so the products below do not wrap at the 32-bit limit.
    const uint64_t I = uint64_t(in.n_instances), N = uint64_t(in.n_samples), B = uint64_t(in.n_bands),
                   C = uint64_t(in.cell_stride);
    const uint64_t bins = sif_orientation_dims(in);
    // The spatial field has a value per instance, cell and band, the orientation field one per
    // instance, orientation bin and band. With 2 instances, 8 cells, 4 bins and 3 bands, S is 2 *
    // 8 * 3 = 48 and O is 2 * 4 * 3 = 24. The joint length comes from the shared helper.
    const uint64_t S = I * C * B, O = I * bins * B, J = sif_joint_field_dims(in);
    const DeviceArrayLabels& L = kSifAssemblyArrayLabels;
    produce_result(result, [&] {
        result = SifAssemblyResult{};
        // Positions and normals take three values per sample, while the grid dimensions and the
        // bounds take three per instance.
        const DeviceArray<float> positions = uploaded(in.positions.data, 3 * N, L);
        const DeviceArray<float> normals = uploaded(in.normals.data, 3 * N, L);
        const DeviceArray<int32_t> ids = uploaded(in.instance_ids.data, N, L);
        const DeviceArray<int32_t> dims = uploaded(in.grid_dims.data, 3 * I, L);
        const DeviceArray<float> source = uploaded(in.source_band_major.data, N * B, L);
        const DeviceArray<float> direct = uploaded(in.direct_source_band_major.data, N * B, L);
        const DeviceArray<float> lo = uploaded(in.bounds_min.data, 3 * I, L);
        const DeviceArray<float> hi = uploaded(in.bounds_max.data, 3 * I, L);
        DeviceArray<float> spatial(S, L), orientation(O, L), joint(J, L), direct_joint(J, L), instance_sum(I * B, L),
            instance_direct_sum(I * B, L);
        // The counts have no band dimension, as a sample falls into the same cell and bin for each
        // band. With the numbers above there are 16 spatial, 8 orientation and 64 joint counts.
        DeviceArray<uint32_t> spatial_counts(I * C, L), orientation_counts(I * bins, L), joint_counts(I * C * bins, L),
            instance_counts(I, L);
        // Sums and counts have to start from zero, and the allocation is not relied on to clear
        // them. An array added to the accumulation belongs in one of these two lists.
        for (DeviceArray<float>* a : {&spatial, &orientation, &joint, &direct_joint, &instance_sum, &instance_direct_sum})
            a->zero();
        for (DeviceArray<uint32_t>* a : {&spatial_counts, &orientation_counts, &joint_counts, &instance_counts})
            a->zero();

        SifAssemblyKernelParams p{};
        DeviceSifAssemblyRequest& r = p.request;
        r.n_instances = in.n_instances;
        r.n_samples = in.n_samples;
        r.n_bands = in.n_bands;
        r.cell_stride = in.cell_stride;
        r.theta_bins = in.theta_bins;
        r.phi_bins = in.phi_bins;
        // The total number of orientation bins is passed beside the theta and phi counts, so the
        // kernels use the same figure that sized the arrays.
        r.n_orientations = static_cast<int32_t>(bins);
        r.positions = positions.get();
        r.normals = normals.get();
        r.instance_ids = ids.get();
        r.grid_dims = dims.get();
        r.source_band_major = source.get();
        r.direct_source_band_major = direct.get();
        r.bounds_min = lo.get();
        r.bounds_max = hi.get();
        p.spatial = spatial.get();
        p.orientation = orientation.get();
        p.joint = joint.get();
        p.direct_joint = direct_joint.get();
        p.instance_sum = instance_sum.get();
        p.instance_direct_sum = instance_direct_sum.get();
        p.spatial_counts = spatial_counts.get();
        p.orientation_counts = orientation_counts.get();
        p.joint_counts = joint_counts.get();
        p.instance_counts = instance_counts.get();
        begin_kernel_group();
        // The order is fixed: the first kernel goes over the samples and fills the sums and
        // counts, and the three that follow go over the entries of the spatial, orientation and
        // joint fields and finish them from what it wrote. Running one of those earlier would work
        // on zeros.
        launch_kernel(accumulate_sif_source_handle(), p, in.n_samples);
        launch_kernel(finalize_sif_spatial_handle(), p, static_cast<int32_t>(S));
        launch_kernel(finalize_sif_orientation_handle(), p, static_cast<int32_t>(O));
        launch_kernel(finalize_sif_joint_handle(), p, static_cast<int32_t>(J));
        // One check covers all four launches, and no field is downloaded before it.
        check_launch_and_execution("SIF assembly kernel launch", "SIF assembly kernel execution");

        SifAssemblyResult& s = result;
        // Only the fields and their counts are read back. The per-instance sums and counts are
        // working storage for the kernels and are freed with the other device arrays when the
        // lambda ends.
        download_into(spatial, s.spatial_field);
        download_into(orientation, s.orientation_field);
        download_into(joint, s.joint_field);
        download_into(direct_joint, s.direct_joint_field);
        download_into(spatial_counts, s.spatial_counts);
        download_into(orientation_counts, s.orientation_counts);
        download_into(joint_counts, s.joint_counts);
        s.lane = make_lane(NativeBackend::optix, NativeWorkflow::sif_source_assembly, "optix.cuda.sif_source_assembly");
    });
}

}  // namespace vexa::optix
