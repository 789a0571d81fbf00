// The Turbid field builders and the point lookup: keys, device sort, reduction and roll-up launches with their
// checks; scratch arrays are freed on every path.
#include "nvidia/turbid_field_builder.hpp"

#include <stdexcept>

#include "nvidia/kernel_hosting.hpp"
#include "nvidia/kernels/turbid_field_records.hpp"
#include "nvidia/turbid_field_sort.hpp"
#include "scene/transport_records.hpp"
#include "turbid/turbid_field_octree.hpp"

namespace vexa::optix {

namespace {

constexpr const char* kFieldPrefix = "CUDA Turbid field: ";

// The two parameters let a caller name the array being copied, so that a failed upload or download
// can be told apart in the error text.
DeviceArrayLabels scratch(const char* upload = "scratch upload", const char* download = "scratch download") {
    return DeviceArrayLabels{"scratch allocation", upload, download, "scratch clear", kFieldPrefix};
}

void check(const char* label, cudaError_t e) { check_prefixed(kFieldPrefix, label, e); }

// A launch of the field build with a check for Ctrl-C (poll_interrupt throws) before it: a large field's build is
// seconds on the host provider, and an interrupted commit installs nothing.
template <class Params>
void field_launch(const void* kernel, const Params& params, int32_t n, const char* label) {
    // Throwing here is harmless to memory: scratch arrays are freed by their destructors, and the
    // buffers of the commit by its guard.
    poll_interrupt();
    begin_kernel_group();
    launch_kernel(kernel, params, n);
    // Reports a launch that CUDA refused. Kernels run asynchronously, so an error during execution
    // surfaces later, at the latest in the cudaDeviceSynchronize that ends both builders.
    check(label, api().cudaGetLastError());
}

// Work items of a launch as the kernels' 32-bit count.
int32_t grid_items(uint64_t n) {
    // The largest accepted count is 2147483647; one more throws instead of turning negative in the
    // cast.
    if (n > 0x7FFFFFFFull) throw std::overflow_error("Turbid field exceeds the kernel grid");
    return static_cast<int32_t>(n);
}

// Two parallel scratch arrays, reordered together by the sort, so that an entry of indices stays
// with its key. They own their device memory and must outlive the kernels that read them.
struct SortedKeys {
    DeviceArray<uint32_t> keys;
    DeviceArray<uint32_t> indices;
};

// Launches the key kernel over the samples and sorts the result by key. Both builders use it, and
// both reductions take the sorted pair as their input.
SortedKeys sorted_keys(CUdeviceptr samples, CUdeviceptr offsets, CUdeviceptr cells, CUdeviceptr bounds,
                       int32_t n_samples, int32_t n_owners, int32_t n_cells, const char* launch) {
    const uint64_t n = n_samples > 0 ? static_cast<uint64_t>(n_samples) : 0;
    // With no samples, one-element arrays are returned and the launch and sort are skipped. The
    // reduction then still gets real pointers, together with a sample count of 0.
    SortedKeys s{DeviceArray<uint32_t>(n ? n : 1, scratch()), DeviceArray<uint32_t>(n ? n : 1, scratch())};
    if (n == 0) return s;
    dev::FieldKeysParams p{};
    p.samples = reinterpret_cast<const unsigned char*>(samples);
    p.offsets = reinterpret_cast<const uint64_t*>(offsets);
    p.cells = reinterpret_cast<const dev::DeviceTurbidFieldCell*>(cells);
    p.bounds = reinterpret_cast<const dev::DeviceTurbidFieldBounds*>(bounds);
    p.n_samples = static_cast<uint32_t>(n);
    p.n_owners = static_cast<uint32_t>(n_owners);
    p.n_cells = static_cast<uint32_t>(n_cells);
    p.keys = s.keys.get();
    p.values = s.indices.get();
    begin_kernel_group();
    field_launch(kernels::field_keys_kernel(), p, static_cast<int32_t>(n), launch);
    // The sort does not go through field_launch, so it needs its own check for an interrupt.
    poll_interrupt();
    sort_turbid_field_keys(s.keys.get(), s.indices.get(), static_cast<uint32_t>(n));
    return s;
}

}  // namespace

// Computes the bins in three stages: sorted sample keys, a reduction with one work item per bin,
// and roll-ups that carry results from deep cells to their ancestors. It returns after the device
// has finished, so the caller can use the bins at once.
void build_turbid_field_bins(CUdeviceptr samples, CUdeviceptr values, CUdeviceptr offsets, CUdeviceptr cells,
                             CUdeviceptr bounds, CUdeviceptr bins, int32_t n_samples, int32_t n_owners,
                             int32_t n_cells, uint8_t a, uint8_t b, uint8_t c) {
    // The cell count is widened to 64 bits before multiplying, so a product that is too large
    // reaches the check in grid_items unwrapped. This happens before any scratch memory is
    // allocated.
    const int32_t n_bins = grid_items(static_cast<uint64_t>(n_cells > 0 ? n_cells : 0) * turbid::kTurbidFieldBins);
    SortedKeys s = sorted_keys(samples, offsets, cells, bounds, n_samples, n_owners, n_cells,
                               "Morton/orientation key launch");
    dev::ReduceFieldBinsParams r{};
    r.state = reinterpret_cast<const float*>(values);
    r.keys = s.keys.get();
    r.indices = s.indices.get();
    // Zero samples do not end the build: the reduction and the roll-ups still run over the bins,
    // with a count of 0.
    r.n_samples = static_cast<uint32_t>(n_samples > 0 ? n_samples : 0);
    r.n_bins = static_cast<uint32_t>(n_bins);
    r.a = a;
    r.b = b;
    r.c = c;
    r.bins = reinterpret_cast<dev::DeviceTurbidFieldBin*>(bins);
    if (n_bins == 0) return;
    field_launch(kernels::reduce_field_bins_kernel(), r, n_bins, "field reduction launch");
    dev::RollupFieldBinsParams u{};
    u.cells = reinterpret_cast<const dev::DeviceTurbidFieldCell*>(cells);
    u.n_cells = static_cast<uint32_t>(n_cells);
    u.bins = r.bins;
    // Goes from deep to shallow, because a parent can be completed only after its children. The
    // deepest level has no children and is left out: with a maximum depth of 3 the launches would
    // be for depths 2, 1 and 0. Each launch spans all bins, and depth tells the kernel which level
    // is meant.
    for (int32_t d = static_cast<int32_t>(turbid::kTurbidFieldMaxDepth) - 1; d >= 0; --d) {
        u.depth = static_cast<uint32_t>(d);
        field_launch(kernels::rollup_field_bins_kernel(), u, n_bins, "field ancestor rollup launch");
    }
    // The scratch keys are freed on return, so the kernels reading them have to be finished.
    // Errors raised while they ran are also reported here.
    check("field assembly synchronization", api().cudaDeviceSynchronize());
}

// Fills first and second with one float per cell, bin and wavelength; the caller allocates both at
// that size. The bins must already be built, because the roll-up reads them.
void build_turbid_observation_spectra(CUdeviceptr samples, CUdeviceptr values, CUdeviceptr sunlit_excitation,
                                      CUdeviceptr shaded_excitation, CUdeviceptr offsets, CUdeviceptr cells,
                                      CUdeviceptr bounds, CUdeviceptr bins, CUdeviceptr first, CUdeviceptr second,
                                      int32_t n_samples, int32_t n_owners, int32_t n_cells,
                                      const TurbidObservationInputs& in) {
    // Kind 0 stands for no spectral source and is refused, as is a request without wavelengths or
    // without both outputs.
    if (in.kind == 0 || in.wavelengths.empty() || !first || !second)
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    const uint64_t nw = in.wavelengths.size();
    std::vector<float> emissivity;
    if (in.kind == 1) {
        // A single emissivity applies to the whole spectrum: 0.95 with four wavelengths becomes
        // four values of 0.95. Any other length has to equal the number of wavelengths.
        if (in.emissivity.size() != 1 && in.emissivity.size() != nw)
            throw std::invalid_argument("invalid OptiX thermal emissivity");
        emissivity = in.emissivity.size() == 1 ? std::vector<float>(nw, in.emissivity[0]) : in.emissivity;
    } else {
        // Each matrix needs one value per excitation band and wavelength: 3 bands and 5
        // wavelengths require 15 values in forward and 15 in backward. A negative band count gives
        // 0 here and is refused by the test below.
        const uint64_t m = static_cast<uint64_t>(in.n_excitation > 0 ? in.n_excitation : 0) * nw;
        if (!sunlit_excitation || !shaded_excitation || in.n_excitation <= 0 || in.forward.size() != m ||
            in.backward.size() != m)
            throw std::invalid_argument("invalid OptiX SIF source matrices");
        // Emissivity plays no part in this kind, but the upload below copies one value per
        // wavelength, so zeros fill the array.
        emissivity.assign(nw, 0.0f);
    }
    const int32_t n_bins = grid_items(static_cast<uint64_t>(n_cells > 0 ? n_cells : 0) * turbid::kTurbidFieldBins);
    // A second limit, since wavelengths multiply the work: 1,000,000 bins at 100 wavelengths pass,
    // while 2,200 wavelengths would give 2,200,000,000 items and throw.
    const int32_t items = grid_items(static_cast<uint64_t>(n_bins) * nw);
    DeviceArray<float> d_wl(nw, scratch("observation wavelength upload"));
    DeviceArray<float> d_eps(nw, scratch("observation emissivity upload"));
    // An empty matrix, as a thermal source may have, still gets one element, so the kernel
    // parameters hold a real pointer.
    DeviceArray<float> d_fw(in.forward.empty() ? 1 : in.forward.size(), scratch("SIF forward matrix upload"));
    DeviceArray<float> d_bw(in.backward.empty() ? 1 : in.backward.size(), scratch("SIF backward matrix upload"));
    d_wl.upload(in.wavelengths.data());
    d_eps.upload(emissivity.data());
    if (!in.forward.empty()) {
        d_fw.upload(in.forward.data());
        d_bw.upload(in.backward.data());
    }
    // Keys are computed again here because the bin build freed its own sorted pair when it
    // returned.
    SortedKeys s = sorted_keys(samples, offsets, cells, bounds, n_samples, n_owners, n_cells,
                               "observation field key launch");
    if (items == 0) return;
    dev::ReduceObservationParams r{};
    r.state = reinterpret_cast<const float*>(values);
    r.sunlit_excitation = reinterpret_cast<const float*>(sunlit_excitation);
    r.shaded_excitation = reinterpret_cast<const float*>(shaded_excitation);
    r.keys = s.keys.get();
    r.indices = s.indices.get();
    r.wavelengths = d_wl.get();
    r.emissivity = d_eps.get();
    r.forward = d_fw.get();
    r.backward = d_bw.get();
    r.n_samples = static_cast<uint32_t>(n_samples > 0 ? n_samples : 0);
    r.n_bins = static_cast<uint32_t>(n_bins);
    r.n_wavelengths = static_cast<uint32_t>(nw);
    // Thermal sources report 0 bands whatever the input says, as their excitation inputs were not
    // checked above.
    r.n_excitation = static_cast<uint32_t>(in.kind == 1 ? 0 : in.n_excitation);
    r.kind = in.kind;
    r.first = reinterpret_cast<float*>(first);
    r.second = reinterpret_cast<float*>(second);
    field_launch(kernels::reduce_observation_spectra_kernel(), r, items, "observation spectral reduction launch");
    dev::RollupObservationParams u{};
    u.cells = reinterpret_cast<const dev::DeviceTurbidFieldCell*>(cells);
    // The reduction above works without the bins; they come in at the roll-up.
    u.bins = reinterpret_cast<const dev::DeviceTurbidFieldBin*>(bins);
    u.n_cells = static_cast<uint32_t>(n_cells);
    u.n_wavelengths = static_cast<uint32_t>(nw);
    u.first = r.first;
    u.second = r.second;
    // Same order as for the bins, children before parents, but each launch covers bins times
    // wavelengths.
    for (int32_t d = static_cast<int32_t>(turbid::kTurbidFieldMaxDepth) - 1; d >= 0; --d) {
        u.depth = static_cast<uint32_t>(d);
        field_launch(kernels::rollup_observation_spectra_kernel(), u, items, "observation spectral rollup launch");
    }
    // Waits before the wavelength, emissivity, matrix and key arrays go out of scope. The caller
    // relies on this too, since it may have passed temporary excitation arrays.
    check("observation source synchronization", api().cudaDeviceSynchronize());
}

// Runs a single work item that writes one record, then copies that record back. Depths are
// returned beside the value because an ancestor of the queried cell may have supplied the answer;
// the two depths then differ.
TurbidFieldDeviceLookup lookup_turbid_field_cuda(CUdeviceptr cells, CUdeviceptr bounds, CUdeviceptr bins,
                                                 int32_t n_owners, int32_t n_cells, uint32_t owner,
                                                 const float position[3], const float direction[3], uint32_t quantity) {
    DeviceArray<dev::DeviceTurbidFieldLookup> out(1, scratch("field lookup upload", "field lookup download"));
    dev::LookupFieldParams p{};
    p.cells = reinterpret_cast<const dev::DeviceTurbidFieldCell*>(cells);
    p.bounds = reinterpret_cast<const dev::DeviceTurbidFieldBounds*>(bounds);
    p.bins = reinterpret_cast<const dev::DeviceTurbidFieldBin*>(bins);
    p.n_owners = static_cast<uint32_t>(n_owners > 0 ? n_owners : 0);
    p.n_cells = static_cast<uint32_t>(n_cells > 0 ? n_cells : 0);
    p.owner = owner;
    p.quantity = quantity;
    for (int a = 0; a < 3; ++a) {
        p.position[a] = position[a];
        p.direction[a] = direction[a];
    }
    p.out = out.get();
    // Uses launch_kernel directly, so a lookup does not poll for an interrupt as the build
    // launches do.
    begin_kernel_group();
    launch_kernel(kernels::lookup_field_kernel(), p, 1, 1);
    check("field lookup launch", api().cudaGetLastError());
    dev::DeviceTurbidFieldLookup r{};
    out.download(&r);
    // An empty result is an error, not a value of 0, so callers can tell missing data from a true
    // zero.
    if (!r.found) throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    return TurbidFieldDeviceLookup{r.value, r.query_depth, r.answer_depth};
}

}  // namespace vexa::optix
