// The instance a ray query's intersection names: its top-level row's custom index (the instance's id) plus the
// index of the geometry hit within the row's structure. Every structure holds one geometry but the one the cells
// of a merged group share, a geometry per cell in id order under the first cell's row
// (vulkan/vulkan_scene_manager.hpp, WorldSpaceStructures).
#ifndef VEXA_HIT_INSTANCE_GLSL
#define VEXA_HIT_INSTANCE_GLSL

#define hit_instance(q, committed)                                                                                  \
    (rayQueryGetIntersectionInstanceCustomIndexEXT(q, committed) + rayQueryGetIntersectionGeometryIndexEXT(q, committed))

#endif
