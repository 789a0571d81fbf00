/*
 * Turns a built scene and a set of microwave rays into four floats per ray by running a three-pass
 * compute shader. A run checks the request, flattens meshes and instances into 16-byte rows,
 * uploads them with the response tables, then submits the rays in slices and reads back the last
 * workspace slot. Buffers, pipeline and scene rows live in a workspace hung on the scene manager
 * and are reused by later runs. The scene rows are rebuilt just when the geometry revision or the
 * chunk size has changed. Releasing the workspace clears the manager's pointer, so a later run
 * starts from a fresh one.
 */
#include "vulkan/vulkan_microwave.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vulkan/vulkan_scene_manager.hpp"

namespace vexa::vulkan {

namespace {

// Vulkan guarantees at least 65,535 groups along each dispatch axis, so x needs no device check
// when held to this, while y is compared with the device's limit at run time.
constexpr uint32_t kMaxGroupsX = 65535;

// Creates the workspace on first use. The scene manager holds it by raw pointer, and
// release_microwave is what deletes it.
MicrowaveWorkspace& workspace_of(VulkanSceneManager& s) {
    if (!s.microwave) s.microwave = new MicrowaveWorkspace();
    return *s.microwave;
}


// Vulkan allows neither a buffer nor a descriptor range of zero bytes, so an empty table is bound
// as a single fallback element. A table with content is copied unchanged.
template <class T>
std::vector<T> or_one(const std::vector<T>& v, T fallback) {
    return v.empty() ? std::vector<T>{fallback} : v;
}

// Row numbers are stored as signed 32-bit words, so a larger one must throw before it wraps to a
// negative row. Some callers drop the result and use this as a size check alone.
int32_t row_index(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("Vulkan microwave scene rows exceed native device indexing");
    return static_cast<int32_t>(v);
}

}  // namespace

// Builds vertex rows (x, y, z, 1), triangle rows and one row per instance: first vertex, first
// triangle, material, rectangle table. Triangle rows are numbered from zero while they are
// gathered, because placed copies keep adding vertex rows in front of them; the last loop shifts
// them once the vertex count is final.
MicrowaveSceneRows microwave_scene_rows(const SceneDescription& d, const WorldSpacePlacements& world) {
    MicrowaveSceneRows p;
    std::vector<std::array<int32_t, 2>> first(d.meshes.size());
    for (size_t m = 0; m < d.meshes.size(); ++m) {
        const MeshRecord& mesh = d.meshes[m];
        const std::vector<Vec3f>& v = world.mesh_vertices(mesh, m);
        first[m][0] = row_index(p.vertices.size() / 4);
        for (const Vec3f& x : v) p.vertices.insert(p.vertices.end(), {x.x, x.y, x.z, 1.0f});
        first[m][1] = row_index(p.triangles.size() / 4);
        // The program reads the corners at these rows.
        for (const Int3& t : mesh.indices) {
            // Corners count from the mesh's own first vertex, and all meshes share one table. An
            // index past the mesh would read another mesh's row without any error, so it is
            // refused here.
            if (t.x < 0 || t.y < 0 || t.z < 0 || static_cast<size_t>(t.x) >= v.size() ||
                static_cast<size_t>(t.y) >= v.size() || static_cast<size_t>(t.z) >= v.size())
                throw std::out_of_range("Vulkan: triangle vertex index is outside its mesh");
            p.triangles.insert(p.triangles.end(), {t.x, t.y, t.z, 0});
        }
    }
    p.instances.reserve(4 * d.instances.size());
    // A merged cell's structure holds its pattern's kept faces only: its hits index a run of those rows.
    std::vector<int32_t> pattern_first(world.pattern_triangles.size(), -1);
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const int32_t mesh_id = d.instances[i].mesh_id;
        if (mesh_id < 0 || static_cast<size_t>(mesh_id) >= d.meshes.size())
            throw std::out_of_range("Vulkan: instance mesh id is outside the mesh table");
        const MeshRecord& mesh = d.meshes[static_cast<size_t>(mesh_id)];
        int32_t first_vertex = first[static_cast<size_t>(mesh_id)][0];
        // An instance traced in world space reads its own placed vertices, under the identity its hits carry.
        const int32_t copy = world.copy(i);
        // The copy's vertices are appended in the mesh's vertex order, so the mesh's triangle rows
        // fit them as they are and only the first vertex row differs.
        if (copy >= 0) {
            first_vertex = row_index(p.vertices.size() / 4);
            for (size_t j = 0; j < mesh.vertices.size(); ++j) {
                const Vec3f w = world.copy_vertex(copy, j);
                p.vertices.insert(p.vertices.end(), {w.x, w.y, w.z, 1.0f});
            }
        }
        int32_t first_triangle = first[static_cast<size_t>(mesh_id)][1];
        const int32_t pattern = i < world.pattern_of.size() ? world.pattern_of[i] : -1;
        if (pattern >= 0) {
            // The first instance of a pattern writes its run of triangles and records where it
            // starts; -1 means not yet written. Later instances of that pattern share the run, so
            // its rows are stored once.
            int32_t& at = pattern_first[static_cast<size_t>(pattern)];
            if (at < 0) {
                at = row_index(p.triangles.size() / 4);
                for (const int32_t k : world.pattern_triangles[static_cast<size_t>(pattern)]) {
                    const Int3 t = mesh.indices.at(static_cast<size_t>(k));
                    p.triangles.insert(p.triangles.end(), {t.x, t.y, t.z, 0});
                }
            }
            first_triangle = at;
        }
        p.instances.insert(p.instances.end(), {first_vertex, first_triangle, mesh.material_id, 0});
    }
    // Vertices first, then triangles, in one table of 16-byte rows.
    const int32_t triangles_at = row_index(p.vertices.size() / 4);
    // Checks that the combined row count still fits before the triangle offset is added to
    // instance rows below.
    row_index(p.vertices.size() / 4 + p.triangles.size() / 4);
    // Then the rectangle table (shaders/common/hit_instance.glsl): every instance row names its first row in w.
    p.triangles.resize((p.triangles.size() + 3) / 4 * 4, 0);
    const int32_t rectangles_at = row_index(p.vertices.size() / 4 + p.triangles.size() / 4);
    p.triangles.insert(p.triangles.end(), world.rectangle_words.begin(), world.rectangle_words.end());
    // Pads the rectangle words to whole rows of four, since the table is uploaded by row count and
    // a partial row would be cut off.
    p.triangles.resize((p.triangles.size() + 3) / 4 * 4, 0);
    row_index(p.vertices.size() / 4 + p.triangles.size() / 4);
    // Vertex rows come first, so word 0 needs no shift. With 100 vertex rows and 40 triangle rows,
    // a first triangle of 12 becomes 112 and the rectangle table starts at row 140.
    for (size_t i = 0; i < p.instances.size(); i += 4) {
        p.instances[i + 1] += triangles_at;
        p.instances[i + 3] = rectangles_at;
    }
    return p;
}

// Splits rays into groups of 64, rounded up, and lays the groups out as gx by gy. 1,000 rays give
// 16 groups as 16 x 1; 70,000 groups give 65,535 x 2, which dispatches more groups than needed.
// The limit of 65,535 squared keeps both the group count and the rounding sum within 32 bits. Zero
// rays give an empty grid without dividing by zero.
MicrowaveGrid microwave_grid(uint64_t rays) {
    const uint64_t groups = (rays + 63) / 64;
    if (groups > static_cast<uint64_t>(kMaxGroupsX) * kMaxGroupsX)
        throw std::length_error("Vulkan microwave wavefront: too many rays for one dispatch");
    const uint32_t g = static_cast<uint32_t>(groups);
    const uint32_t gx = std::min(g, kMaxGroupsX);
    return MicrowaveGrid{g, gx, gx ? (g + gx - 1) / gx : 0};
}

// Does nothing when no workspace exists, so it can be called twice. The pipeline family needs a
// live device to be destroyed and is skipped without one; the buffers are released either way.
void release_microwave(VulkanSceneManager& scene) {
    MicrowaveWorkspace* w = scene.microwave;
    if (!w) return;
    if (scene.context && scene.context->device) release_compute_family(*scene.context, w->family);
    for (Buffer*& b : w->slots) release_buffer(b);
    delete w;
    scene.microwave = nullptr;
}

// Needs a placed and built scene with a top-level structure, and throws before touching the
// workspace if the request's shapes do not agree. A request without rays returns an empty result
// once its dimensions and scalars have passed, before the table sizes are compared.
std::vector<float> VulkanSceneManager::run_microwave_wavefront(const MicrowaveWavefrontRequest& r) {
    // 1-4. Checks, in order.
    run_guard().require_placed();
    if (!is_built() || !tlas) throw std::runtime_error("Vulkan: build the scene before microwave transport");
    if (r.max_depth < 1 || r.response_table_size < 2 || r.soil_count < 0 || r.vegetation_count < 0 ||
        r.trunk_count < 0)
        throw std::invalid_argument("Vulkan microwave wavefront received invalid dimensions");
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size())
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    // A NaN or infinite scalar would come out as NaN values without a word.
    check_radiometry(r.air_temperature, "air_temperature");
    check_radiometry(r.atmosphere_tau, "atmosphere_tau");
    const uint64_t N = r.origins.size() / 4;
    if (N == 0) return {};
    // The counts were found non-negative above, so these casts keep their values. In 64 bits, 4 *
    // s * c cannot wrap even at the largest 32-bit counts.
    const uint64_t s = static_cast<uint64_t>(r.soil_count), v = static_cast<uint64_t>(r.vegetation_count);
    const uint64_t t = static_cast<uint64_t>(r.trunk_count), c = static_cast<uint64_t>(r.response_table_size);
    // Two soils with 181 table entries need 4 * 2 * 181 = 1,448 floats in the passive and active
    // tables and 724 in the smooth one.
    if (r.passive_soil_table.size() != 4 * s * c || r.active_soil_table.size() != 4 * s * c ||
        r.smooth_soil_table.size() != 2 * s * c)
        throw std::invalid_argument("Vulkan microwave soil response tables have invalid sizes");
    if (r.vegetation_parameters.size() != 8 * v || r.trunk_parameters.size() != 8 * t ||
        r.trunk_response_table.size() != 4 * t * c || r.trunk_dihedral_scattering.size() != kTrunkDihedralValues * t ||
        r.dihedral_ground_table.size() != 2 * s * c || r.lut_info.size() != 8 * (v + t))
        throw std::invalid_argument("Vulkan microwave vegetation/trunk data has invalid sizes");

    // 5, 6. Rows: each mesh's vertices and triangles once, and a row per instance naming its mesh's rows and
    // material; a hit is placed by its instance's transform in the program.
    const SceneDescription& d = description();
    // The material id indexes material_map, so it must lie within it. A mesh without triangles
    // cannot be hit, and its material is not checked.
    for (const InstanceRecord& inst : d.instances) {
        const int32_t material = d.meshes.at(static_cast<size_t>(inst.mesh_id)).material_id;
        if (!d.meshes[static_cast<size_t>(inst.mesh_id)].indices.empty() &&
            (material < 0 || static_cast<size_t>(material) >= r.material_map.size()))
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
    }
    // An empty map gets this far only if no instance has triangles, so the single -1 just fills
    // the binding.
    const std::vector<int32_t> map = or_one(r.material_map, -1);
    const std::vector<float> veg = r.vegetation_parameters.empty() ? std::vector<float>(8, 0.0f) : r.vegetation_parameters;
    const std::vector<float> trunks = r.trunk_parameters.empty() ? std::vector<float>(8, 0.0f) : r.trunk_parameters;
    const std::vector<int32_t> luts = r.lut_info.empty() ? std::vector<int32_t>(8, 0) : r.lut_info;
    // The order here fixes the stand_ins index used by the uploads below; moving an entry would
    // send a table to the wrong binding.
    const std::vector<float>* tables[] = {&r.passive_soil_table, &r.active_soil_table, &r.smooth_soil_table,
                                          &r.trunk_response_table, &r.trunk_dihedral_scattering,
                                          &r.dihedral_ground_table, &r.mueller_lut, &r.cosine_cdf, &r.azimuth_cdf};
    std::vector<float> stand_ins[9];
    for (int i = 0; i < 9; ++i) stand_ins[i] = or_one(*tables[i], 0.0f);

    // 7. Workspace: slots in binding order 1 to 19.
    const VkPhysicalDeviceLimits& limits = context->limits();
    MicrowaveWorkspace& ws = workspace_of(*this);
    VkDescriptorBufferInfo info[kMicrowaveBindings]{};
    // Maps slot k to its shader binding, and the two part ways from slot 9 on: slot 9 goes to
    // binding 15 and slot 13 to binding 10. No slot maps to binding 0, as the top-level structure
    // is passed to the descriptor set separately. Slots 2 and 3 are not filled through put,
    // because bindings 3 and 4 come from the chunked scene rows.
    const uint32_t slot_binding[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 14, 16, 17, 10, 11, 12, 13, 18, 19};
    // Checks the size against the device limits before growing the slot's buffer, then records the
    // binding. Null data reserves space without an upload, for buffers the shader itself writes.
    auto put = [&](int k, const void* data, uint64_t bytes) {
        check_storage_buffer_range(bytes, limits, "microwave buffer");
        Buffer* b = grow_host_buffer(ws.slots[static_cast<size_t>(k)], context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        if (data) b->upload_buffer(data, bytes, 0);
        info[slot_binding[k]] = VkDescriptorBufferInfo{b->buffer, 0, bytes};  // exact: the program reads lengths
    };
    // The rays start at the user's points, carried into the traced frame (the fourth word as given).
    std::vector<float> origins = r.origins;
    for (uint64_t i = 0; i < N; ++i) {
        const Vec3f o = to_traced(frame(), Vec3f{origins[4 * i], origins[4 * i + 1], origins[4 * i + 2]});
        origins[4 * i] = o.x, origins[4 * i + 1] = o.y, origins[4 * i + 2] = o.z;
    }
    put(0, origins.data(), N * 16);
    put(1, r.directions.data(), N * 16);
    const uint64_t chunk_bytes = row_chunk_bytes();
    // The revision is set to all ones first, so if an upload throws midway, the next run finds a
    // mismatch and fills both tables again instead of using half-written rows.
    if (!ws.scene_rows.table || ws.rows_revision != geometry_build_revision() || ws.rows_chunk_bytes != chunk_bytes) {
        ws.rows_revision = ~uint64_t{0};  // stale until both tables are filled
        const MicrowaveSceneRows rows = microwave_scene_rows(d, world_placements);
        std::vector<float> table = rows.vertices;
        const size_t at = table.size();
        table.resize(at + rows.triangles.size());
        // Copies the integer rows bit for bit into the float table. Converting them to float would
        // change the stored bits and round indices above 2^24.
        if (!rows.triangles.empty()) std::memcpy(table.data() + at, rows.triangles.data(), 4 * rows.triangles.size());
        upload_row_chunks(ws.scene_rows, context, table.data(), table.size() / 4, 16);
        upload_row_chunks(ws.instance_rows, context, rows.instances.data(), rows.instances.size() / 4, 16);
        ws.rows_revision = geometry_build_revision();
        ws.rows_chunk_bytes = chunk_bytes;
    }
    // Set on each run, even when the rows are reused, because info is local to the call.
    info[3] = ws.scene_rows.info();
    info[4] = ws.instance_rows.info();
    put(4, map.data(), map.size() * 4);
    put(5, stand_ins[0].data(), stand_ins[0].size() * 4);
    put(6, stand_ins[1].data(), stand_ins[1].size() * 4);
    put(7, stand_ins[2].data(), stand_ins[2].size() * 4);
    put(8, veg.data(), veg.size() * 4);
    put(9, trunks.data(), trunks.size() * 4);
    put(10, stand_ins[3].data(), stand_ins[3].size() * 4);
    put(11, stand_ins[4].data(), stand_ins[4].size() * 4);
    put(12, stand_ins[5].data(), stand_ins[5].size() * 4);
    put(13, luts.data(), luts.size() * 4);
    put(14, stand_ins[6].data(), stand_ins[6].size() * 4);
    put(15, stand_ins[7].data(), stand_ins[7].size() * 4);
    put(16, stand_ins[8].data(), stand_ins[8].size() * 4);
    // Slot 17 holds the state the rays carry between passes and slot 18 the four result floats per
    // ray; neither is uploaded.
    put(17, nullptr, N * kMicrowaveRayStateBytes);
    put(18, nullptr, N * 16);

    // 8. Pipeline.
    if (!ws.family.pipeline) {
        // Built on the first run and kept in the workspace until it is released.
        ComputeFamilySpec spec;
        spec.label = "microwave";
        spec.acceleration_structure = true;
        spec.bindings = kMicrowaveBindings;
        spec.push_bytes = sizeof(MicrowavePushConstants);
        create_compute_family(*context, ws.family, spec, shader_path_beside(shader_path, "microwave_wavefront.spv"));
    }

    // 9. Descriptor pool and set.
    const RunDescriptorSet run_set(*context, ws.family.set_layout, kMicrowaveBindings, &tlas->handle, info,
                                   "vkCreateDescriptorPool(microwave)", "vkAllocateDescriptorSets(microwave)");
    const VkDescriptorSet set = run_set.set;

    // 10, 11. The three passes of a range of rays in one submission, range after range.
    const MicrowaveGrid grid = microwave_grid(N);
    // Tested on the whole grid. A slice has no more groups than that, so its own y count passes
    // too.
    if (grid.gy > limits.maxComputeWorkGroupCount[1])
        throw std::length_error("Vulkan microwave wavefront: too many rays for one dispatch");
    MicrowavePushConstants pc{};
    pc.rays = static_cast<uint32_t>(N);
    pc.active_mode = r.active_mode ? 1u : 0u;
    pc.max_depth = r.max_depth;
    pc.soil_count = r.soil_count;
    pc.vegetation_count = r.vegetation_count;
    pc.table_size = r.response_table_size;
    pc.num_repetitions = std::max(0, d.repetitive.num_repetitions);
    pc.trunk_count = r.trunk_count;
    pc.air_temperature = r.air_temperature;
    pc.atmosphere_tau = r.atmosphere_tau;
    pc.scene_x_size = d.repetitive.scene_x_size;
    pc.scene_y_size = d.repetitive.scene_y_size;
    const VkPipeline pipeline = ws.family.pipeline;
    const VkPipelineLayout layout = ws.family.pipeline_layout;
    // Slices shrink as rays may cross more surfaces: a max_depth of 3 divides the group budget by
    // 4, if the crossing cap is no lower. The outer max keeps a slice from becoming empty when the
    // division gives zero.
    const uint32_t per_dispatch = std::max<uint32_t>(
        1, kMicrowaveGroupsPerDispatch / static_cast<uint32_t>(std::min(r.max_depth, kMicrowaveMaxCrossings) + 1));
    submit_group_slices(*context, grid.groups, per_dispatch,
                        [&](VkCommandBuffer cmd, uint64_t first, uint32_t count) {
        // The slice gets its own grid, so groups_x must be the slice's width and not the whole
        // run's. A slice starting at group 32 begins at ray 2,048, while pc.rays keeps the full
        // count.
        const MicrowaveGrid range = microwave_grid(64ull * count);
        pc.groups_x = range.gx;
        pc.first_ray = static_cast<uint32_t>(64 * first);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        for (uint32_t pass = 0; pass < 3; ++pass) {
            // The pass index at byte 4 and the pass value (always 0) at byte 28.
            pc.pass_index = pass;
            pc.pass_value = 0;
            // The values are copied into the command buffer as this is recorded, so the shared pc
            // can be changed for the next pass or slice.
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(pc), &pc);
            vkCmdDispatch(cmd, range.gx, range.gy, 1);
            // Each pass reads what the one before it wrote, so those writes must be visible before
            // the next dispatch starts.
            record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                  VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
        }
        // Makes the shader's writes visible to the host, which the download of slot 18 depends on.
        record_memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    });

    // 12. Results.
    std::vector<float> out(N * 4);
    ws.slots[18]->download_buffer(out.data(), N * 16, 0);
    return out;
}

}  // namespace vexa::vulkan
