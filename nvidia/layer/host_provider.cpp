// The host provider: CUDA and OptiX served on the CPU. Device memory is host memory (a device pointer is the
// host address of a registered allocation), streams run their work at once and so in order, acceleration
// structures are Embree scenes, modules bind the entry names of their PTX text to the host-compiled programs,
// and a launch runs the ray-generation program over the grid on all cores.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <vector>

#include <unistd.h>

#include "cpu/embree_api.hpp"
#include "physics/cpu_threads.hpp"
#include "nvidia/layer/cuda_optix_api.hpp"
#include "nvidia/layer/host_runtime.hpp"
#include "scene/scene_checks.hpp"

namespace vexa::optix {

struct CudaStreamHandle {
    int unused = 0;
};

struct OptixDeviceContextState {
    OptixDeviceContextOptions options;
};

struct OptixModuleState {
    std::vector<std::string> entries;
};

struct OptixProgramGroupState {
    OptixProgramGroupKind kind;
    host::ProgramFn fn = nullptr;  // raygen, miss or closest-hit program
    host::ProgramFn any_hit = nullptr;  // a hit group's any-hit program, or null
};

struct OptixPipelineState {
    std::vector<OptixProgramGroup> groups;
};

namespace {

constexpr uint64_t kHeaderMagic = 0x7665786150524f47ull;  // marks a header packed by this provider

// ---- memory ----
std::mutex g_mem_mutex;
std::map<uintptr_t, size_t> g_allocations;  // base -> bytes
std::atomic<cudaError_t> g_last_error{cudaSuccess};

cudaError_t fail(cudaError_t e) {
    g_last_error = e;
    return e;
}

// True when [p, p + bytes) lies inside one allocation.
bool device_range(const void* p, size_t bytes) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    auto it = g_allocations.upper_bound(a);
    if (it == g_allocations.begin()) return false;
    --it;
    return a >= it->first && bytes <= it->second && a - it->first <= it->second - bytes;
}

// ---- acceleration structures ----
struct HostInstance {
    float transform[12];
    unsigned instance_id;
    unsigned sbt_offset;
};

struct HostAccel {
    bool alive = true;
    bool instances = false;
    // A triangle structure's scene is built when first traced or placed by a transform (triangle_scene): one that
    // instance structures only hold placed under the identity (a big mesh placed once) is never built twice.
    mutable embree::Scene scene = nullptr;
    mutable std::once_flag built;
    std::vector<HostInstance> table;           // instance structures
    std::vector<embree::Geometry> geometries;  // instance structures: one per instance
    std::vector<const HostAccel*> flat;        // instance structures: the structure an instance holds placed, or null
    std::vector<uint64_t> placed_from;         // instance structures: the `moves` of each held structure placed
    std::vector<float> vertices;               // triangle structures: the build input
    std::vector<unsigned> indices;
    uint64_t moves = 0;                        // triangle structures: how often its vertices were updated
};

std::mutex g_accel_mutex;
std::map<uintptr_t, HostAccel*> g_accels;  // output buffer -> structure
// Freed structures stay allocated (dead) so that a stale handle reads as an empty scene, never as freed memory.
std::vector<std::unique_ptr<HostAccel>> g_accel_store;
std::unordered_set<const HostAccel*> g_accel_known;

embree::Device embree_device() {
    static embree::Device d = embree::new_device();
    return d;
}

void kill_accel(HostAccel* a) {
    if (!a || !a->alive) return;
    a->alive = false;
    for (auto g : a->geometries) embree::release_geometry(g);
    a->geometries.clear();
    embree::release_scene(a->scene);
    a->scene = nullptr;
}

void release_accel_at(uintptr_t base) {
    std::lock_guard<std::mutex> lock(g_accel_mutex);
    auto it = g_accels.find(base);
    if (it == g_accels.end()) return;
    kill_accel(it->second);
    g_accels.erase(it);
}

// ---- CUDA runtime ----
cudaError_t h_set_device(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t h_get_device_properties(DeviceProperties* prop, int device) {
    if (!prop) return fail(cudaErrorInvalidValue);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    std::memset(prop, 0, sizeof(*prop));
    std::snprintf(prop->name, sizeof(prop->name), "VEXA host emulation (CPU, no NVIDIA device)");
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    prop->totalGlobalMem = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    prop->major = 7;
    prop->minor = 5;
    return cudaSuccess;
}

cudaError_t h_stream_create(cudaStream_t* s) {
    if (!s) return fail(cudaErrorInvalidValue);
    *s = new CudaStreamHandle;
    return cudaSuccess;
}

cudaError_t h_stream_destroy(cudaStream_t s) {
    delete s;
    return cudaSuccess;
}

cudaError_t h_stream_synchronize(cudaStream_t) { return cudaSuccess; }
cudaError_t h_device_synchronize() { return cudaSuccess; }

cudaError_t h_malloc(void** ptr, size_t bytes) {
    if (!ptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (bytes == 0) return cudaSuccess;
    void* p = ::operator new(bytes, std::align_val_t{256}, std::nothrow);
    if (!p) return fail(cudaErrorMemoryAllocation);
    std::lock_guard<std::mutex> lock(g_mem_mutex);
    g_allocations[reinterpret_cast<uintptr_t>(p)] = bytes;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t h_free(void* ptr) {
    if (!ptr) return cudaSuccess;
    const auto a = reinterpret_cast<uintptr_t>(ptr);
    {
        std::lock_guard<std::mutex> lock(g_mem_mutex);
        auto it = g_allocations.find(a);
        if (it == g_allocations.end()) return fail(cudaErrorInvalidValue);
        g_allocations.erase(it);
    }
    release_accel_at(a);
    ::operator delete(ptr, std::align_val_t{256});
    return cudaSuccess;
}

cudaError_t h_memcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    if (bytes == 0) return cudaSuccess;
    if (!dst || !src) return fail(cudaErrorInvalidValue);
    const bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice) return fail(cudaErrorInvalidValue);
    if ((dst_dev && !device_range(dst, bytes)) || (src_dev && !device_range(src, bytes)))
        return fail(cudaErrorInvalidValue);
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t h_memcpy_async(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t) {
    return h_memcpy(dst, src, bytes, kind);
}

cudaError_t h_memset(void* ptr, int value, size_t bytes) {
    if (bytes == 0) return cudaSuccess;
    if (!device_range(ptr, bytes)) return fail(cudaErrorInvalidValue);
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t h_mem_get_info(size_t* free_bytes, size_t* total_bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const long avail = sysconf(_SC_AVPHYS_PAGES), pages = sysconf(_SC_PHYS_PAGES);
    if (free_bytes) *free_bytes = avail > 0 && page > 0 ? static_cast<size_t>(avail) * static_cast<size_t>(page) : 0;
    if (total_bytes) *total_bytes = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
    return cudaSuccess;
}

cudaError_t h_get_last_error() {
    return g_last_error.exchange(cudaSuccess);
}

// Runs item(i) for every i in [0, total) on all cores, `chunk` items at a time from a shared counter; `begin`
// prepares each worker thread first.
template <class Begin, class Item>
void run_on_all_cores(uint64_t total, uint64_t chunk, Begin begin, Item item) {
    const unsigned hw = static_cast<unsigned>(usable_cpu_count());
    const unsigned n_threads = static_cast<unsigned>(std::min<uint64_t>(hw, (total + chunk - 1) / chunk));
    std::atomic<uint64_t> next{0};
    auto work = [&] {
        begin();
        for (;;) {
            const uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= total) break;
            const uint64_t last = std::min(total, first + chunk);
            for (uint64_t i = first; i < last; ++i) item(i);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < n_threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked: the ones running and this one still cover the work.
    }
    work();
    for (auto& t : pool) t.join();
}

// Kernels run as loops over the grid on all cores, one work item per call.
cudaError_t h_launch_kernel(const void* func, unsigned grid, unsigned block, void** args, size_t, cudaStream_t) {
    if (!func || grid == 0 || block == 0 || block > 1024) return fail(cudaErrorInvalidConfiguration);
    const auto fn = reinterpret_cast<host::KernelFn>(const_cast<void*>(func));
    run_on_all_cores(static_cast<uint64_t>(grid) * block, 256, [] {}, [&](uint64_t i) { fn(args, i); });
    return cudaSuccess;
}

const char* h_cuda_error_string(cudaError_t e) {
    switch (e) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        default: return "unrecognized error code";
    }
}

// ---- OptiX ----
OptixResult h_optix_init() { return OPTIX_SUCCESS; }

OptixResult h_context_create(void*, const OptixDeviceContextOptions* options, OptixDeviceContext* ctx) {
    if (!ctx) return OPTIX_ERROR_INVALID_VALUE;
    auto* s = new OptixDeviceContextState;
    if (options) s->options = *options;
    *ctx = s;
    return OPTIX_SUCCESS;
}

OptixResult h_context_destroy(OptixDeviceContext ctx) {
    delete ctx;
    return OPTIX_SUCCESS;
}

void write_log(char* log, size_t* log_size, const std::string& text) {
    if (!log || !log_size || *log_size == 0) return;
    const size_t n = std::min(text.size(), *log_size - 1);
    std::memcpy(log, text.data(), n);
    log[n] = '\0';
    *log_size = n + 1;
}

// Entry names of the PTX text: the identifier after each ".entry" directive.
std::vector<std::string> ptx_entries(const char* ptx, size_t size) {
    std::vector<std::string> names;
    const std::string text(ptx, size);
    size_t pos = 0;
    while ((pos = text.find(".entry", pos)) != std::string::npos) {
        pos += 6;
        if (pos >= text.size() || !(text[pos] == ' ' || text[pos] == '\t')) continue;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        size_t end = pos;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                     text[end] == '$'))
            ++end;
        if (end > pos) names.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return names;
}

OptixResult h_module_create(OptixDeviceContext ctx, const OptixModuleCompileOptions*, const OptixPipelineCompileOptions*,
                            const char* ptx, size_t ptx_size, char* log, size_t* log_size, OptixModule* module) {
    if (!ctx || !ptx || !module) return OPTIX_ERROR_INVALID_VALUE;
    const std::string text(ptx, ptx_size);
    if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos) {
        write_log(log, log_size, "not a PTX module: no .version or .target directive");
        return OPTIX_ERROR_INVALID_PTX;
    }
    auto entries = ptx_entries(ptx, ptx_size);
    if (entries.empty()) {
        write_log(log, log_size, "the PTX module has no entry function");
        return OPTIX_ERROR_INVALID_PTX;
    }
    for (const auto& e : entries)
        if (!host::find_host_program(e.c_str())) {
            write_log(log, log_size, "entry function " + e + " has no host-compiled program");
            return OPTIX_ERROR_INVALID_PTX;
        }
    *module = new OptixModuleState{std::move(entries)};
    return OPTIX_SUCCESS;
}

OptixResult h_module_destroy(OptixModule m) {
    delete m;
    return OPTIX_SUCCESS;
}

host::ProgramFn bind_entry(OptixModule m, const char* name, char* log, size_t* log_size) {
    if (!m || !name) {
        write_log(log, log_size, "program group without module or entry name");
        return nullptr;
    }
    if (std::find(m->entries.begin(), m->entries.end(), name) == m->entries.end()) {
        write_log(log, log_size, std::string("entry function ") + name + " is not in the module");
        return nullptr;
    }
    const host::HostProgram* p = host::find_host_program(name);
    return p ? p->fn : nullptr;
}

OptixResult h_group_create(OptixDeviceContext ctx, const OptixProgramGroupDesc* descs, unsigned count,
                           const OptixProgramGroupOptions*, char* log, size_t* log_size, OptixProgramGroup* groups) {
    if (!ctx || !descs || !groups) return OPTIX_ERROR_INVALID_VALUE;
    std::vector<OptixProgramGroup> made;
    for (unsigned i = 0; i < count; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        host::ProgramFn fn = nullptr, any_hit = nullptr;
        switch (d.kind) {
            case OPTIX_PROGRAM_GROUP_KIND_RAYGEN: fn = bind_entry(d.raygen.module, d.raygen.entryFunctionName, log, log_size); break;
            case OPTIX_PROGRAM_GROUP_KIND_MISS: fn = bind_entry(d.miss.module, d.miss.entryFunctionName, log, log_size); break;
            case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
                fn = bind_entry(d.hitgroup.moduleCH, d.hitgroup.entryFunctionNameCH, log, log_size);
                if (fn && d.hitgroup.entryFunctionNameAH) {
                    any_hit = bind_entry(d.hitgroup.moduleAH, d.hitgroup.entryFunctionNameAH, log, log_size);
                    if (!any_hit) fn = nullptr;
                }
                break;
            default: break;
        }
        if (!fn) {
            for (auto g : made) delete g;
            return OPTIX_ERROR_INVALID_VALUE;
        }
        made.push_back(new OptixProgramGroupState{d.kind, fn, any_hit});
    }
    for (unsigned i = 0; i < count; ++i) groups[i] = made[i];
    return OPTIX_SUCCESS;
}

OptixResult h_group_destroy(OptixProgramGroup g) {
    delete g;
    return OPTIX_SUCCESS;
}

// Host programs run on the caller's stack: a group needs no device stack.
OptixResult h_group_stack(OptixProgramGroup g, OptixStackSizes* sizes, OptixPipeline) {
    if (!g || !sizes) return OPTIX_ERROR_INVALID_VALUE;
    *sizes = OptixStackSizes{};
    return OPTIX_SUCCESS;
}

OptixResult h_pipeline_create(OptixDeviceContext ctx, const OptixPipelineCompileOptions*,
                              const OptixPipelineLinkOptions*, const OptixProgramGroup* groups, unsigned count, char*,
                              size_t*, OptixPipeline* pipeline) {
    if (!ctx || !pipeline || (count > 0 && !groups)) return OPTIX_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < count; ++i)
        if (!groups[i]) return OPTIX_ERROR_INVALID_VALUE;
    *pipeline = new OptixPipelineState{std::vector<OptixProgramGroup>(groups, groups + count)};
    return OPTIX_SUCCESS;
}

OptixResult h_pipeline_destroy(OptixPipeline p) {
    delete p;
    return OPTIX_SUCCESS;
}

OptixResult h_pipeline_stack(OptixPipeline p, unsigned, unsigned, unsigned, unsigned) {
    return p ? OPTIX_SUCCESS : OPTIX_ERROR_INVALID_VALUE;
}

OptixResult h_pack_header(OptixProgramGroup g, void* header) {
    if (!g || !header) return OPTIX_ERROR_INVALID_VALUE;
    std::memset(header, 0, OPTIX_SBT_RECORD_HEADER_SIZE);
    std::memcpy(header, &kHeaderMagic, 8);
    std::memcpy(static_cast<char*>(header) + 8, &g, sizeof(g));
    return OPTIX_SUCCESS;
}

OptixProgramGroup header_group(CUdeviceptr record) {
    if (!record) return nullptr;
    uint64_t magic;
    std::memcpy(&magic, reinterpret_cast<const void*>(record), 8);
    if (magic != kHeaderMagic) return nullptr;
    OptixProgramGroup g;
    std::memcpy(&g, reinterpret_cast<const char*>(record) + 8, sizeof(g));
    return g;
}

OptixResult h_accel_memory(OptixDeviceContext ctx, const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                           unsigned count, OptixAccelBufferSizes* sizes) {
    if (!ctx || !options || !inputs || count != 1 || !sizes) return OPTIX_ERROR_INVALID_VALUE;
    sizes->outputSizeInBytes = 256;
    sizes->tempSizeInBytes = 256;
    sizes->tempUpdateSizeInBytes = (options->buildFlags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) ? 256 : 0;
    return OPTIX_SUCCESS;
}

// Column-major 4 x 4 of a 3 x 4 row-major transform.
void column_major(const float* m, float* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) out[c * 4 + r] = m[r * 4 + c];
    out[3] = out[7] = out[11] = 0.0f;
    out[15] = 1.0f;
}

// Embree cannot trace instances whose linear part it cannot invert; the scene managers' own rule (the same
// on every back end) says which transforms it traces reliably.
bool invertible(const float* m) {
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(m[i])) return false;
    double inverse[9];
    return well_conditioned_inverse(m, inverse);
}

OptixResult build_triangles(const OptixBuildInputTriangleArray& t, HostAccel& a) {
    if (!t.vertexBuffers || t.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 ||
        t.indexFormat != OPTIX_INDICES_FORMAT_UNSIGNED_INT3 || t.numVertices == 0 || t.numIndexTriplets == 0)
        return OPTIX_ERROR_INVALID_VALUE;
    const unsigned vs = t.vertexStrideInBytes ? t.vertexStrideInBytes : 12;
    const unsigned is = t.indexStrideInBytes ? t.indexStrideInBytes : 12;
    const auto* vb = reinterpret_cast<const char*>(t.vertexBuffers[0]);
    const auto* ib = reinterpret_cast<const char*>(t.indexBuffer);
    if (!device_range(vb, static_cast<size_t>(vs) * (t.numVertices - 1) + 12) ||
        !device_range(ib, static_cast<size_t>(is) * (t.numIndexTriplets - 1) + 12))
        return OPTIX_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < t.numIndexTriplets; ++i) {
        unsigned idx[3];
        std::memcpy(idx, ib + static_cast<size_t>(i) * is, 12);
        if (idx[0] >= t.numVertices || idx[1] >= t.numVertices || idx[2] >= t.numVertices)
            return OPTIX_ERROR_INVALID_VALUE;
    }
    // Kept for instances held placed, and for the scene when it is built.
    a.vertices.resize(3 * size_t{t.numVertices});
    for (unsigned i = 0; i < t.numVertices; ++i) std::memcpy(&a.vertices[3 * i], vb + static_cast<size_t>(i) * vs, 12);
    a.indices.resize(3 * size_t{t.numIndexTriplets});
    for (unsigned i = 0; i < t.numIndexTriplets; ++i) std::memcpy(&a.indices[3 * i], ib + static_cast<size_t>(i) * is, 12);
    return OPTIX_SUCCESS;
}

// Triangle structure a's Embree scene, built from its input on first need (by any thread, once).
embree::Scene triangle_scene(const HostAccel& a) {
    std::call_once(a.built, [&a] {
        embree::Device dev = embree_device();
        embree::Scene s = embree::new_scene(dev);
        embree::Geometry g = embree::new_placed_triangle_geometry(dev, a.vertices.data(), a.vertices.size() / 3, 3,
                                                                  a.indices.data(), a.indices.size() / 3, 3, nullptr,
                                                                  false);
        embree::attach_geometry(s, g);
        embree::release_geometry(g);
        embree::commit_scene(s);
        a.scene = s;
    });
    return a.scene;
}

OptixResult read_instances(const OptixBuildInputInstanceArray& in, std::vector<OptixInstance>& out) {
    out.resize(in.numInstances);
    if (in.numInstances == 0) return OPTIX_SUCCESS;
    if (!device_range(reinterpret_cast<const void*>(in.instances), sizeof(OptixInstance) * in.numInstances))
        return OPTIX_ERROR_INVALID_VALUE;
    std::memcpy(out.data(), reinterpret_cast<const void*>(in.instances), sizeof(OptixInstance) * in.numInstances);
    for (const auto& r : out)
        if (!invertible(r.transform)) return OPTIX_ERROR_INVALID_VALUE;
    return OPTIX_SUCCESS;
}

OptixResult build_instances(const OptixBuildInputInstanceArray& in, HostAccel& a) {
    std::vector<OptixInstance> recs;
    if (OptixResult r = read_instances(in, recs)) return r;
    embree::Device dev = embree_device();
    std::lock_guard<std::mutex> lock(g_accel_mutex);
    for (const auto& r : recs) {
        auto* gas = reinterpret_cast<HostAccel*>(r.traversableHandle);
        if (!g_accel_known.count(gas) || !gas->alive || gas->instances) return OPTIX_ERROR_INVALID_VALUE;
    }
    a.instances = true;
    a.scene = embree::new_scene(dev);
    // The scene hands over the instances it traces in world space as placed copies under the identity. An instance
    // under the identity is held here as its triangles, tested on the world ray with every other such: Embree's
    // instance traversal lets rays through the edges between instances, even under the identity (an instance's
    // triangles sit where OptiX would test them; later transforms place them).
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (const auto& r : recs) {
        auto* gas = reinterpret_cast<HostAccel*>(r.traversableHandle);
        const bool flat = std::memcmp(r.transform, kIdentity, sizeof(kIdentity)) == 0;
        embree::Geometry g = flat ? embree::new_placed_triangle_geometry(dev, gas->vertices.data(), gas->vertices.size() / 3,
                                                                         3, gas->indices.data(), gas->indices.size() / 3,
                                                                         3, r.transform, false)
                                  : embree::new_instance_geometry(dev, triangle_scene(*gas));
        if (!flat) {
            float cm[16];
            column_major(r.transform, cm);
            embree::set_instance_transform(g, cm);
            embree::commit_geometry(g);
        }
        embree::attach_geometry(a.scene, g);
        a.geometries.push_back(g);
        a.flat.push_back(flat ? gas : nullptr);
        a.placed_from.push_back(gas->moves);
        HostInstance hi;
        std::memcpy(hi.transform, r.transform, sizeof(hi.transform));
        hi.instance_id = r.instanceId;
        hi.sbt_offset = r.sbtOffset;
        a.table.push_back(hi);
    }
    embree::commit_scene(a.scene);
    return OPTIX_SUCCESS;
}

OptixResult update_instances(const OptixBuildInputInstanceArray& in, HostAccel& a) {
    std::vector<OptixInstance> recs;
    if (OptixResult r = read_instances(in, recs)) return r;
    if (!a.alive || !a.instances || recs.size() != a.table.size()) return OPTIX_ERROR_INVALID_VALUE;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (const HostAccel* gas = a.flat[i]) {
            // Its structure's vertices as they are now (a refitted structure's too), placed; where neither they nor
            // the transform changed, its geometry is left as it is (a big mesh placed once is not built again).
            if (gas->moves == a.placed_from[i] &&
                std::memcmp(recs[i].transform, a.table[i].transform, sizeof(a.table[i].transform)) == 0)
                continue;
            embree::place_vertices(a.geometries[i], gas->vertices.data(), gas->vertices.size() / 3, 3,
                                   recs[i].transform);
            a.placed_from[i] = gas->moves;
        } else {
            float cm[16];
            column_major(recs[i].transform, cm);
            embree::set_instance_transform(a.geometries[i], cm);
        }
        embree::commit_geometry(a.geometries[i]);
        std::memcpy(a.table[i].transform, recs[i].transform, sizeof(a.table[i].transform));
    }
    embree::commit_scene(a.scene);
    return OPTIX_SUCCESS;
}

// A triangle structure refitted to its vertices' new places (the same count and triangles).
OptixResult update_triangles(const OptixBuildInputTriangleArray& t, HostAccel& a) {
    if (a.instances || !a.alive || !t.vertexBuffers || t.numVertices != a.vertices.size() / 3 ||
        t.numIndexTriplets != a.indices.size() / 3)
        return OPTIX_ERROR_INVALID_VALUE;
    const unsigned vs = t.vertexStrideInBytes ? t.vertexStrideInBytes : 12;
    const auto* vb = reinterpret_cast<const char*>(t.vertexBuffers[0]);
    if (!device_range(vb, static_cast<size_t>(vs) * (t.numVertices - 1) + 12)) return OPTIX_ERROR_INVALID_VALUE;
    for (unsigned i = 0; i < t.numVertices; ++i) std::memcpy(&a.vertices[3 * i], vb + static_cast<size_t>(i) * vs, 12);
    ++a.moves;
    // A scene not built yet is built from the vertices as they are when it is.
    if (!a.scene) return OPTIX_SUCCESS;
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    embree::Geometry g = embree::get_geometry(a.scene, 0);
    embree::place_vertices(g, a.vertices.data(), t.numVertices, 3, kIdentity);
    embree::commit_geometry(g);
    embree::commit_scene(a.scene);
    return OPTIX_SUCCESS;
}

OptixResult h_accel_build(OptixDeviceContext ctx, cudaStream_t, const OptixAccelBuildOptions* options,
                          const OptixBuildInput* inputs, unsigned count, CUdeviceptr, size_t, CUdeviceptr output,
                          size_t output_bytes, OptixTraversableHandle* handle, const void*, unsigned) {
    if (!ctx || !options || !inputs || count != 1 || !handle || output_bytes < 256 ||
        !device_range(reinterpret_cast<const void*>(output), output_bytes))
        return OPTIX_ERROR_INVALID_VALUE;
    const OptixBuildInput& in = inputs[0];
    if (options->operation == OPTIX_BUILD_OPERATION_UPDATE) {
        HostAccel* a = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_accel_mutex);
            auto it = g_accels.find(output);
            if (it != g_accels.end()) a = it->second;
        }
        if (!a) return OPTIX_ERROR_INVALID_VALUE;
        if (in.type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) {
            if (OptixResult r = update_triangles(in.triangleArray, *a)) return r;
        } else if (in.type != OPTIX_BUILD_INPUT_TYPE_INSTANCES) {
            return OPTIX_ERROR_INVALID_VALUE;
        } else if (OptixResult r = update_instances(in.instanceArray, *a)) {
            return r;
        }
        *handle = reinterpret_cast<OptixTraversableHandle>(a);
        return OPTIX_SUCCESS;
    }
    auto a = std::make_unique<HostAccel>();
    OptixResult r = OPTIX_ERROR_INVALID_VALUE;
    if (in.type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) r = build_triangles(in.triangleArray, *a);
    else if (in.type == OPTIX_BUILD_INPUT_TYPE_INSTANCES) r = build_instances(in.instanceArray, *a);
    if (r != OPTIX_SUCCESS) {
        kill_accel(a.get());
        return r;
    }
    release_accel_at(output);
    std::lock_guard<std::mutex> lock(g_accel_mutex);
    HostAccel* raw = a.get();
    g_accel_known.insert(raw);
    g_accel_store.push_back(std::move(a));
    g_accels[output] = raw;
    *handle = reinterpret_cast<OptixTraversableHandle>(raw);
    return OPTIX_SUCCESS;
}

// ---- launch ----
thread_local host::ThreadState t_state;
thread_local uint64_t t_linear = 0;  // the launch index this worker ran last
constexpr uint64_t kWholeRowItems = 4096;
constexpr uint64_t kWholeRowMinRows = 64;

OptixResult h_launch(OptixPipeline pipeline, cudaStream_t, CUdeviceptr params, size_t params_bytes,
                     const OptixShaderBindingTable* sbt, unsigned w, unsigned h, unsigned d) {
    if (!pipeline || !sbt || (params_bytes > 0 && !device_range(reinterpret_cast<const void*>(params), params_bytes)))
        return OPTIX_ERROR_INVALID_VALUE;
    OptixProgramGroup rg = header_group(sbt->raygenRecord);
    if (!rg || rg->kind != OPTIX_PROGRAM_GROUP_KIND_RAYGEN) return OPTIX_ERROR_INVALID_VALUE;
    if (std::find(pipeline->groups.begin(), pipeline->groups.end(), rg) == pipeline->groups.end())
        return OPTIX_ERROR_INVALID_VALUE;
    const uint64_t total = static_cast<uint64_t>(w) * h * d;
    if (total > kOptixMaxLaunchIndices) return OPTIX_ERROR_INVALID_VALUE;
    if (total == 0) return OPTIX_SUCCESS;
    const host::ProgramFn fn = rg->fn;
    // A short row of a grid with many rows goes to one thread whole: a row is often one record's work (the beam
    // sub-rays of a LiDAR pulse adding into its waveform), and rows split over the threads made them fight over that
    // record's cache lines (the waveform's atomic adds were a quarter of the run's time). Otherwise workers take
    // chunks of consecutive indices: at least 8, up to 1024 while each worker still gets about 64 chunks (one shared
    // counter per index chunk of a 2^30-index launch cost more than the programs' early exits).
    const uint64_t workers = static_cast<uint64_t>(usable_cpu_count());
    const uint64_t rows = static_cast<uint64_t>(h) * d;
    const uint64_t chunk = w <= kWholeRowItems && rows >= kWholeRowMinRows
                               ? w
                               : std::clamp<uint64_t>(total / (64 * workers), 8, 1024);
    run_on_all_cores(
        total, chunk,
        [&] {
            host::ThreadState& st = t_state;
            st = host::ThreadState{};
            st.dims[0] = w;
            st.dims[1] = h;
            st.dims[2] = d;
            st.params = reinterpret_cast<const void*>(params);
            st.sbt = sbt;
            t_linear = ~uint64_t{0};
        },
        [&](uint64_t i) {
            host::ThreadState& st = t_state;
            // A worker takes consecutive indices: the next one along a row costs no division.
            if (i > 0 && i == t_linear + 1 && st.index[0] + 1 < w) {
                ++st.index[0];
            } else {
                st.index[0] = static_cast<unsigned>(i % w);
                st.index[1] = static_cast<unsigned>((i / w) % h);
                st.index[2] = static_cast<unsigned>(i / (static_cast<uint64_t>(w) * h));
            }
            t_linear = i;
            fn();
        });
    return OPTIX_SUCCESS;
}

}  // namespace

// The hit group record of a hit on instance `inst` (null: none), as the trace below picks it.
const uint8_t* hit_record(const OptixShaderBindingTable* sbt, const HostInstance* inst, unsigned sbt_offset) {
    if (!sbt || !sbt->hitgroupRecordBase) return nullptr;
    const unsigned index = (inst ? inst->sbt_offset : 0u) + sbt_offset;
    if (index >= sbt->hitgroupRecordCount) return nullptr;
    return reinterpret_cast<const uint8_t*>(sbt->hitgroupRecordBase) +
           static_cast<size_t>(index) * sbt->hitgroupRecordStrideInBytes;
}

// A candidate hit passed to its hit group's any-hit program, as OptiX does when a trace leaves any-hit enabled.
struct AnyHitQuery {
    const HostAccel* accel;
    const OptixShaderBindingTable* sbt;
    unsigned sbt_offset;
    host::ThreadState* state;
};
bool run_any_hit(unsigned instance, unsigned primitive, float t, float u, float v, const void* user) {
    const auto* q = static_cast<const AnyHitQuery*>(user);
    const HostInstance* inst = nullptr;
    if (q->accel->instances) {
        if (instance >= q->accel->table.size()) return true;
        inst = &q->accel->table[instance];
    }
    const uint8_t* record = hit_record(q->sbt, inst, q->sbt_offset);
    OptixProgramGroup g = record ? header_group(reinterpret_cast<CUdeviceptr>(record)) : nullptr;
    if (!g || !g->any_hit) return true;
    host::ThreadState& s = *q->state;
    s.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
    s.primitive_index = static_cast<int>(primitive);
    s.instance_id = inst ? inst->instance_id : 0u;
    s.barycentrics[0] = u;
    s.barycentrics[1] = v;
    s.ray_tmax = t;
    s.object_to_world = inst ? inst->transform : nullptr;
    s.ignored = false;
    g->any_hit();
    return !s.ignored;
}

namespace host {

std::vector<std::string> ptx_entry_names(const char* ptx, size_t size) { return ptx_entries(ptx, size); }

ThreadState& thread_state() { return t_state; }

namespace {
std::atomic<bool> g_count_traces{false};
std::atomic<uint64_t> g_traces{0};
}  // namespace

void set_trace_counting(bool on) { g_count_traces.store(on); }
uint64_t trace_count() { return g_traces.load(); }

void trace(OptixTraversableHandle handle, const float origin[3], const float direction[3], float tmin, float tmax,
           unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride, unsigned miss_index, unsigned* payload,
           unsigned payload_count) {
    if (g_count_traces.load(std::memory_order_relaxed)) g_traces.fetch_add(1, std::memory_order_relaxed);
    ThreadState& s = t_state;
    const ThreadState saved = s;
    const unsigned words = std::min(payload_count, kMaxPayloadValues);
    std::copy(payload, payload + words, s.payload);
    std::memcpy(s.ray_origin, origin, sizeof(s.ray_origin));
    std::memcpy(s.ray_direction, direction, sizeof(s.ray_direction));
    const auto* a = reinterpret_cast<const HostAccel*>(handle);
    const OptixShaderBindingTable* sbt = s.sbt;
    const HostInstance* inst = nullptr;
    int prim = -1;
    float t_hit = tmax, u = 0.0f, v = 0.0f;
    const embree::Scene scene = a && a->alive ? (a->instances ? a->scene : triangle_scene(*a)) : nullptr;
    if (scene) {
        const bool any = (ray_flags & kRayFlagTerminateOnFirstHit) && (ray_flags & kRayFlagDisableClosestHit);
        if (any) {
            embree::Ray r{};
            r.org_x = origin[0]; r.org_y = origin[1]; r.org_z = origin[2];
            r.dir_x = direction[0]; r.dir_y = direction[1]; r.dir_z = direction[2];
            r.tnear = tmin; r.tfar = tmax; r.mask = 0xFFFFFFFFu;
            if (embree::occluded1(scene, r)) {
                std::copy(s.payload, s.payload + words, payload);
                s = saved;
                return;
            }
        } else {
            embree::RayHit rh{};
            rh.ray.org_x = origin[0]; rh.ray.org_y = origin[1]; rh.ray.org_z = origin[2];
            rh.ray.dir_x = direction[0]; rh.ray.dir_y = direction[1]; rh.ray.dir_z = direction[2];
            rh.ray.tnear = tmin; rh.ray.tfar = tmax; rh.ray.mask = 0xFFFFFFFFu;
            rh.hit.geomID = embree::kInvalidGeometryId;
            rh.hit.instID[0] = embree::kInvalidGeometryId;
            AnyHitQuery q{a, sbt, sbt_offset, &s};
            // Ties go as the any-hit programs decide (or as traversal meets them, with any-hit disabled), as on
            // a GPU: the host adds no rule of its own.
            embree::intersect1(scene, rh, (ray_flags & kRayFlagDisableAnyHit) ? nullptr : run_any_hit, &q, false);
            if (rh.hit.geomID != embree::kInvalidGeometryId) {
                prim = static_cast<int>(rh.hit.primID);
                t_hit = rh.ray.tfar;
                u = rh.hit.u;
                v = rh.hit.v;
                if (a->instances) {
                    const unsigned id = embree::hit_instance_id(rh);
                    if (id < a->table.size()) inst = &a->table[id];
                    else prim = -1;
                }
            }
        }
    }
    const uint8_t* record = nullptr;
    (void)sbt_stride;  // one geometry per structure: the stride multiplies a geometry index of 0
    if (prim >= 0 && !(ray_flags & kRayFlagDisableClosestHit) && sbt && sbt->hitgroupRecordBase) {
        record = hit_record(sbt, inst, sbt_offset);
    } else if (prim < 0 && sbt && sbt->missRecordBase && miss_index < sbt->missRecordCount) {
        record = reinterpret_cast<const uint8_t*>(sbt->missRecordBase) +
                 static_cast<size_t>(miss_index) * sbt->missRecordStrideInBytes;
    }
    if (record) {
        OptixProgramGroup g = header_group(reinterpret_cast<CUdeviceptr>(record));
        if (g && g->fn) {
            s.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
            s.primitive_index = prim;
            s.instance_id = inst ? inst->instance_id : 0u;
            s.barycentrics[0] = u;
            s.barycentrics[1] = v;
            s.ray_tmax = t_hit;
            s.object_to_world = inst ? inst->transform : nullptr;
            g->fn();
        }
    }
    std::copy(s.payload, s.payload + words, payload);
    s = saved;
}

}  // namespace host

const Api& host_api() {
    static const Api a{
        "host",
        h_set_device,
        h_get_device_properties,
        h_stream_create,
        h_stream_destroy,
        h_stream_synchronize,
        h_device_synchronize,
        h_malloc,
        h_free,
        h_memcpy,
        h_memcpy_async,
        h_memset,
        h_mem_get_info,
        h_get_last_error,
        h_launch_kernel,
        h_cuda_error_string,
        h_optix_init,
        optix_error_name,
        optix_error_text,
        h_context_create,
        h_context_destroy,
        h_module_create,
        h_module_destroy,
        h_group_create,
        h_group_destroy,
        h_group_stack,
        h_pipeline_create,
        h_pipeline_destroy,
        h_pipeline_stack,
        h_pack_header,
        h_accel_memory,
        h_accel_build,
        h_launch,
    };
    return a;
}

}  // namespace vexa::optix
