// The instance a ray query's intersection names: its top-level row's custom index (the instance's id) plus the
// index of the geometry hit within the row's structure. Every structure holds one geometry but the one the cells
// of a merged group share, a geometry per cell in id order under the first cell's row
// (vulkan/vulkan_scene_manager.hpp, WorldSpaceStructures).
#ifndef VEXA_HIT_INSTANCE_GLSL
#define VEXA_HIT_INSTANCE_GLSL

#define hit_instance(q, committed)                                                                                  \
    (rayQueryGetIntersectionInstanceCustomIndexEXT(q, committed) + rayQueryGetIntersectionGeometryIndexEXT(q, committed))

// The scene-wide number of primitive `prim` of instance inst's structure, from its table of instance offsets: a
// merged cell's structure holds its kept faces alone, and its offset, -(1 + r), names the row r of the same table
// where the scene-wide numbers of its structure's primitives start
// (VulkanSceneManager::traced_instance_primitive_offsets).
#define traced_global_primitive(offsets, inst, prim) \
    (offsets[inst] >= 0 ? offsets[inst] + (prim) : offsets[-offsets[inst] - 1 + (prim)])

#endif
