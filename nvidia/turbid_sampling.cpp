/*
 * Runs Turbid candidate sampling on a CUDA device and copies the results back into the caller's
 * host records. run_turbid_sampling_optix loads the PTX module for one call and gives
 * accept_turbid_candidates a callback, which launches the kernel for whatever owner and index
 * range is asked for. Each launch call uploads the owner's words once, then per slice runs the
 * kernel, downloads four result arrays and waits for the stream. A module must be loaded first,
 * because loading also sets the function and the stream that the launches use. Driver failures
 * surface as exceptions from check_turbid_driver_call.
 */
#include "nvidia/turbid_sampling.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vexa::optix {

namespace {

// A device allocation of one batch, freed on every exit (result not tested).
struct DriverBuffer {
    CUdeviceptr ptr = 0;
    explicit DriverBuffer(size_t bytes) {
        // If this throws, the destructor of this object does not run, but there is no allocation
        // to free yet. Buffers built earlier in the same declaration are released by stack
        // unwinding.
        check_turbid_driver_call(driver_interface().cuMemAlloc(&ptr, bytes), "cuMemAlloc");
    }
    ~DriverBuffer() {
        if (ptr) driver_interface().cuMemFree(ptr);
    }
    // A copy would hold the same pointer and free it a second time.
    DriverBuffer(const DriverBuffer&) = delete;
    DriverBuffer& operator=(const DriverBuffer&) = delete;
};

constexpr const char* kFeature = "Backend 'optix' private feature '_turbid_sampling_debug'";

}  // namespace

TurbidSamplingModule::~TurbidSamplingModule() {
    // The loader sets module back to null when it fails, so a half-loaded object unloads nothing
    // here.
    if (module) driver_interface().cuModuleUnload(module);
}

void check_turbid_driver_call(CUresult result, const char* label) {
    if (result == CUDA_SUCCESS) return;
    const DriverApi& d = driver_interface();
    const char* name = nullptr;
    const char* text = nullptr;
    // A failed lookup must not hide the original error, so the pointer is cleared and the message
    // says "unknown" in its place.
    if (d.cuGetErrorName(result, &name) != CUDA_SUCCESS) name = nullptr;
    if (d.cuGetErrorString(result, &text) != CUDA_SUCCESS) text = nullptr;
    throw std::runtime_error(std::string("OptiX CUDA Turbid sampling: ") + label + " failed (" +
                             (name ? name : "unknown") + ": " + (text ? text : "unknown") + ")");
}

void load_turbid_sampling_module(TurbidSamplingModule& loaded, const OptiXContext& context, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
    // cuModuleLoadDataEx gets no length, so PTX text has to end in a null character; c_str() on
    // this string supplies it.
    const std::string ptx((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    loaded.stream = context.stream;
    const DriverApi& d = driver_interface();
    try {
        check_turbid_driver_call(d.cuModuleLoadDataEx(&loaded.module, ptx.c_str(), 0, nullptr, nullptr),
                                 "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        // Cleared so that the destructor does not unload a handle from a failed load.
        loaded.module = nullptr;
        throw std::runtime_error(std::string(kFeature) + " could not load artifact '" + path + "': " + e.what() +
                                 ". No fallback was performed.");
    }
    try {
        check_turbid_driver_call(d.cuModuleGetFunction(&loaded.function, loaded.module, "turbidSamplingCandidates"),
                                 "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        // The module did load here, so it is unloaded at once; the null that follows keeps the
        // destructor from unloading it again.
        d.cuModuleUnload(loaded.module);
        loaded.module = nullptr;
        throw std::runtime_error(std::string(kFeature) + " artifact '" + path +
                                 "' is missing symbol 'turbidSamplingCandidates': " + e.what() +
                                 ". No fallback was performed.");
    }
}

void launch_turbid_sampling_candidates(const TurbidSamplingModule& loaded, const turbid::TurbidSamplingOwner& owner,
                                       uint32_t first, turbid::TurbidSamplingCandidate* candidates, uint32_t count) {
    // Returns before anything is allocated, so an empty batch needs neither device memory nor a
    // launch.
    if (count == 0) return;
    // The kernel takes the batch's first index and size as int32.
    if (count > 0x7FFFFFFFu || first > 0x7FFFFFFFu - count)
        throw std::overflow_error("Turbid candidate batch exceeds the int32 kernel indexing. No fallback was performed.");
    const DriverApi& d = driver_interface();
    const uint64_t triangles = owner.triangle_count();
    if (triangles > 0xFFFFFFFFull)
        throw std::overflow_error("Turbid closed boundary exceeds uint32 triangle indexing. No fallback was performed.");
    // The batch goes as the CPU lane's bounded slices, one kernel launch each with Ctrl-C checked between them.
    const uint32_t piece = std::min(count, turbid::turbid_candidate_slice(owner));
    // The corners (48 bytes per triangle) and after them the owner's containment record, which the kernel reads.
    const std::vector<uint32_t> words = turbid::turbid_owner_device_words(owner);
    const size_t corner_bytes = words.size() * 4;
    // The result buffers hold one slice and are reused by the next one. Positions and normals take
    // 16 bytes per candidate, four floats, although three are read back into the records.
    DriverBuffer corners(corner_bytes), positions(size_t(piece) * 16), normals(size_t(piece) * 16),
        indices(size_t(piece) * 4), statuses(size_t(piece) * 4);
    // The copy is asynchronous, so words has to outlive it; it stays in scope past the synchronize
    // of the first slice.
    check_turbid_driver_call(d.cuMemcpyHtoDAsync(corners.ptr, words.data(), corner_bytes, loaded.stream),
                             "upload closed triangles");
    uint64_t a_corners = corners.ptr, a_positions = positions.ptr, a_normals = normals.ptr, a_indices = indices.ptr,
             a_statuses = statuses.ptr;
    uint32_t a_triangles = static_cast<uint32_t>(triangles), a_key = owner.stream_key;
    // Minimum corner in b[0..2], maximum corner in b[3..5], passed to the kernel as six separate
    // scalars.
    float b[6];
    for (int k = 0; k < 3; ++k) {
        b[k] = owner.component.bounds_min[k];
        b[3 + k] = owner.component.bounds_max[k];
    }
    int32_t a_lad = owner.component.leaf_angle_distribution, a_closed = owner.component.closed_orientation,
            a_first = 0, a_count = 0;
    // The driver reads parameters through these addresses at each launch. The order and types must
    // match the kernel's signature, and changing a_first or a_count is enough to set up the next
    // slice.
    void* args[17] = {&a_corners, &a_triangles, &b[0],      &b[1],       &b[2],   &b[3],        &b[4],
                      &b[5],      &a_key,       &a_lad,     &a_closed,   &a_first, &a_count,    &a_positions,
                      &a_normals, &a_indices,   &a_statuses};
    std::vector<float> p(size_t(piece) * 4), n(size_t(piece) * 4);
    std::vector<int32_t> ids(piece), st(piece);
    turbid::for_each_turbid_candidate_slice(owner, count, [&](uint32_t offset, uint32_t slice) {
        // Cannot overflow: the check at the top keeps first + count within int32, and offset lies
        // inside the batch.
        a_first = static_cast<int32_t>(first + offset);
        a_count = static_cast<int32_t>(slice);
        // Rounds up to whole blocks of 128 threads. A slice of 300 gives 427 / 128 = 3 blocks, so
        // 384 threads for 300 candidates; a_count carries the true number.
        check_turbid_driver_call(d.cuLaunchKernel(loaded.function, (slice + 127) / 128, 1, 1, 128, 1, 1, 0,
                                                  loaded.stream, args, nullptr),
                                 "cuLaunchKernel(turbidSamplingCandidates)");
        check_turbid_driver_call(d.cuMemcpyDtoHAsync(p.data(), positions.ptr, size_t(slice) * 16, loaded.stream),
                                 "download Turbid candidate positions");
        check_turbid_driver_call(d.cuMemcpyDtoHAsync(n.data(), normals.ptr, size_t(slice) * 16, loaded.stream),
                                 "download Turbid candidate normals");
        check_turbid_driver_call(d.cuMemcpyDtoHAsync(ids.data(), indices.ptr, size_t(slice) * 4, loaded.stream),
                                 "download Turbid candidate ids");
        check_turbid_driver_call(d.cuMemcpyDtoHAsync(st.data(), statuses.ptr, size_t(slice) * 4, loaded.stream),
                                 "download Turbid candidate status");
        // The host vectors may be read only after this wait, and the next slice overwrites both
        // them and the device buffers.
        check_turbid_driver_call(d.cuStreamSynchronize(loaded.stream), "synchronize Turbid sampling");
        for (uint32_t j = 0; j < slice; ++j) {
            // The host array is indexed from the start of the batch, so first is not added here,
            // while the kernel's index a_first includes it.
            turbid::TurbidSamplingCandidate& c = candidates[offset + j];
            for (int k = 0; k < 3; ++k) {
                // Stride of four floats per candidate; the fourth is skipped.
                c.position[k] = p[size_t(j) * 4 + k];
                c.normal[k] = n[size_t(j) * 4 + k];
            }
            c.candidate_index = static_cast<uint32_t>(ids[j]);
            c.status = static_cast<uint32_t>(st[j]);
        }
    });
}

void run_turbid_sampling_optix(turbid::TurbidSampleSet& result, const OptiXContext& context, const std::string& path,
                               const turbid::TurbidSamplingRequest& request) {
    // Owned by this call: the module is unloaded on return and on any exception. The callback
    // below holds it by reference and so must not be kept beyond this function.
    TurbidSamplingModule loaded;
    load_turbid_sampling_module(loaded, context, path);
    const LaneDescriptor lane{static_cast<uint8_t>(NativeBackend::optix),
                              static_cast<uint8_t>(NativeWorkflow::unassigned), "optix.cuda.turbid_sampling", true};
    turbid::accept_turbid_candidates(
        result, request, lane,
        [&loaded](const turbid::TurbidSamplingOwner& owner, uint32_t first, turbid::TurbidSamplingCandidate* candidates,
                  uint32_t count) { launch_turbid_sampling_candidates(loaded, owner, first, candidates, count); });
}

}  // namespace vexa::optix
