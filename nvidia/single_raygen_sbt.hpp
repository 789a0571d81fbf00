#pragma once
// The shader binding table of a transport with one raygen and one miss program over the scene's hit groups.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvidia/device_buffers.hpp"
#include "nvidia/launch_records.hpp"
#include "nvidia/scene_manager.hpp"

namespace vexa::optix {

// Releases the old records and makes new ones: raygen `rg_pg`, miss `miss_pg` (its first three data floats
// `miss_value`) and two records of `hit_pg` per scene geometry (one pair without data when there is none).
// `tag` ends the step labels of the error texts ("sbt rg <tag>", "sbt hg <tag> up", ...).
inline OptixShaderBindingTable build_single_raygen_sbt(const SceneManager& scene, OptixProgramGroup rg_pg,
                                                       OptixProgramGroup miss_pg, OptixProgramGroup hit_pg,
                                                       float miss_value, CUdeviceptr& rg_record,
                                                       CUdeviceptr& miss_record, CUdeviceptr& hit_records,
                                                       const std::string& tag) {
    const Api& a = api();
    for (CUdeviceptr* p : {&rg_record, &miss_record, &hit_records}) release(*p);
    const auto label = [&](const char* what, const char* suffix = "") {
        return std::string("sbt ") + what + " " + tag + suffix;
    };
    SbtRecord rg, miss;
    std::memset(static_cast<void*>(&rg), 0, sizeof(rg));
    std::memset(static_cast<void*>(&miss), 0, sizeof(miss));
    a.optixSbtRecordPackHeader(rg_pg, rg.header);
    a.optixSbtRecordPackHeader(miss_pg, miss.header);
    miss.data[0] = miss.data[1] = miss.data[2] = miss_value;
    rg_record = allocate(sizeof(rg), label("rg").c_str());
    cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(rg_record), &rg, sizeof(rg), cudaMemcpyHostToDevice),
               label("rg", " up").c_str());
    miss_record = allocate(sizeof(miss), label("miss").c_str());
    cuda_check(a.cudaMemcpy(reinterpret_cast<void*>(miss_record), &miss, sizeof(miss), cudaMemcpyHostToDevice),
               label("miss", " up").c_str());
    const std::vector<GeometryHitData> rows = scene.hitgroup_records();
    const size_t n = std::max<size_t>(1, rows.size());
    std::vector<HitgroupRecord> hit(2 * n);
    std::memset(static_cast<void*>(hit.data()), 0, hit.size() * sizeof(HitgroupRecord));
    for (size_t m = 0; m < n; ++m)
        for (size_t k = 0; k < 2; ++k) {
            a.optixSbtRecordPackHeader(hit_pg, hit[2 * m + k].header);
            if (m < rows.size()) hit[2 * m + k].data = rows[m];
        }
    void* p = nullptr;
    inline_check(a.cudaMalloc(&p, hit.size() * sizeof(HitgroupRecord)), label("hg").c_str());
    hit_records = reinterpret_cast<CUdeviceptr>(p);
    inline_check(a.cudaMemcpy(p, hit.data(), hit.size() * sizeof(HitgroupRecord), cudaMemcpyHostToDevice),
                 label("hg", " up").c_str());
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = rg_record;
    sbt.missRecordBase = miss_record;
    sbt.missRecordStrideInBytes = sizeof(SbtRecord);
    sbt.missRecordCount = 1;
    sbt.hitgroupRecordBase = hit_records;
    sbt.hitgroupRecordStrideInBytes = sizeof(HitgroupRecord);
    sbt.hitgroupRecordCount = static_cast<unsigned>(hit.size());
    return sbt;
}

}  // namespace vexa::optix
