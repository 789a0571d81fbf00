#pragma once
// What the host provider gives the host-compiled device programs: the launch state of the calling launch
// thread (launch index, parameter block, SBT data of the current hit, hit attributes, payloads) and the
// trace call. Device code reaches these only through nvidia/programs/device_api.hpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nvidia/layer/cuda_optix_api.hpp"

namespace vexa::optix::host {

using ProgramFn = void (*)();

struct HostProgram {
    const char* name;
    ProgramFn fn;
};

// The host-compiled program of an entry name, or null (defined with the programs).
const HostProgram* find_host_program(const char* name);
// Every entry name of the host-compiled programs, null-terminated.
const HostProgram* host_programs();

// A host-compiled kernel: one call per thread of the launch grid (`thread` = block index x block size + lane).
using KernelFn = void (*)(void** args, uint64_t thread);

// The host-compiled kernel that the driver interface binds a PTX entry name to, or null (defined with the kernels).
KernelFn find_host_kernel(const char* name);
// Entry names of a PTX text: the identifier after each ".entry" directive.
std::vector<std::string> ptx_entry_names(const char* ptx, size_t size);

// Payload words a trace may carry (OptiX allows up to 32; the programs use fewer).
constexpr unsigned kMaxPayloadValues = 8;

struct ThreadState {
    unsigned index[3] = {0, 0, 0};
    unsigned dims[3] = {1, 1, 1};
    const void* params = nullptr;
    const OptixShaderBindingTable* sbt = nullptr;
    // The trace being served.
    const void* sbt_data = nullptr;
    unsigned payload[kMaxPayloadValues] = {};
    int primitive_index = -1;
    unsigned instance_id = 0;
    float barycentrics[2] = {0, 0};
    float ray_tmax = 0.0f;
    float ray_origin[3] = {0, 0, 0};
    float ray_direction[3] = {0, 0, 0};
    const float* object_to_world = nullptr;  // 3 x 4 row-major, null for the identity
    bool ignored = false;                    // set by an any-hit program that ignores its candidate
};

ThreadState& thread_state();

constexpr unsigned kRayFlagDisableAnyHit = 1u << 0;
constexpr unsigned kRayFlagTerminateOnFirstHit = 1u << 2;
constexpr unsigned kRayFlagDisableClosestHit = 1u << 3;

// Traces one ray through the acceleration structure behind `handle`, calling the closest-hit program of the
// hit's record (SBT index: instance offset + sbt_offset) or the miss program `miss_index`. Unless the ray flags
// disable it, each candidate hit first meets its hit group's any-hit program, which alone decides between hits
// at the same distance.
void trace(OptixTraversableHandle handle, const float origin[3], const float direction[3], float tmin, float tmax,
           unsigned ray_flags, unsigned sbt_offset, unsigned sbt_stride, unsigned miss_index, unsigned* payload,
           unsigned payload_count);

// Traces the host provider has served while counting is on (off by default: the count costs an atomic add
// per trace), for tests that hold a walk's cost in traces.
void set_trace_counting(bool on);
uint64_t trace_count();

}  // namespace vexa::optix::host
