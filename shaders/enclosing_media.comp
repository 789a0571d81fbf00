#version 460
// The media enclosing a batch of points: one invocation per point, the crossing-rule query of scene_trace.glsl
// along the point's direction; point s writes its count and up to kMaxActiveMedia (medium, instance) pairs from
// s x kMaxActiveMedia. The bindings are those of turbid_leaf_rrt.comp up to its samples' normals.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "scene_rows.glsl"
#include "turbid_records.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer VertexRows { uvec2 vertex_row_chunks[]; };
layout(std430, set = 0, binding = 2) readonly buffer NormalRows { uvec2 normal_row_chunks[]; };
layout(std430, set = 0, binding = 3) readonly buffer TriangleRows { uvec2 triangle_row_chunks[]; };
layout(std430, set = 0, binding = 4) readonly buffer MeshRows { ivec4 mesh_rows[]; };
layout(std430, set = 0, binding = 5) readonly buffer InstanceRows { uvec2 instance_row_chunks[]; };
layout(std430, set = 0, binding = 6) readonly buffer MaterialRows { SceneMaterialRow material_rows[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(std430, set = 0, binding = 9) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 10) readonly buffer Positions { vec4 positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Counts { int counts[]; };
layout(std430, set = 0, binding = 13) writeonly buffer MediumIds { int out_medium_ids[]; };
layout(std430, set = 0, binding = 14) writeonly buffer InstanceIds { int out_instance_ids[]; };

layout(push_constant) uniform Push {
    int n;
    int gx;
} pc;

#define VEXA_SPECTRAL(i) spectral[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#define VEXA_PRIMITIVE_OFFSET(inst) instance_row(inst).mesh.z
#define VEXA_TILE_X 0.0
#define VEXA_TILE_Y 0.0
#define VEXA_NUM_REPETITIONS 0
#define VEXA_N_MEDIA int(media.length())
#define VEXA_N_MATERIAL_MEDIA int(material_medium_ids.length())
#include "constants.glsl"
#include "camera.glsl"
#include "turbid_optics.glsl"
#include "scene_trace.glsl"

void main() {
    const uint s = (gl_WorkGroupID.y * uint(pc.gx) + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (s >= uint(pc.n)) return;
    const ActiveMediaSet set = find_enclosing_turbid_media(positions[s].xyz, directions[s].xyz);
    const uint first = s * uint(kMaxActiveMedia);
    for (int e = 0; e < set.count && e < kMaxActiveMedia; ++e) {
        out_medium_ids[first + uint(e)] = set.medium_ids[e];
        out_instance_ids[first + uint(e)] = locate_merged_instance(set.instance_ids[e], positions[s].xyz);
    }
    counts[s] = set.count;
}
