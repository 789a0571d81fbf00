#pragma once
// A merged group of cells (scene/merged_instances.hpp) traced as its outer surface: the coplanar faces its cells
// keep, per lattice axis, side and layer, merged into maximal rectangles, all of them one geometry. lavapipe walks
// a 10 x 10 x 10 grid's 12 triangles instead of its cells' 1,200. A hit on a rectangle is read back to the cell it
// falls in, that cell's traced triangle and the barycentrics there (shaders/common/hit_instance.glsl), so every
// program reads it as a hit on the cell.
#include <array>
#include <cstdint>
#include <vector>

#include "scene/merged_instances.hpp"
#include "scene/scene_description.hpp"

namespace vexa::vulkan {

// Rows of four words of the table the programs decode rectangle hits with. A group's block starts at its header
// row h (the custom index of its top-level row): row h holds the rectangle count R; per rectangle r, row h + 1 + r
// its cells along its two in-plane lattice axes (ns, nt), whether its triangles turn counter-clockwise about its
// axis (1) or not (0), and the row of its first cell face; per cell face (row t, column s: that row + t ns + s) the
// cell's instance, the structure primitives of its two triangles (A, B) and their corners on the face's unit
// square, two bits each (s, t), corner c of A at bits 2c, of B at 6 + 2c.
constexpr int32_t kRectangleRowWords = 4;

struct GroupRectangles {
    int32_t group = -1;
    int32_t header = 0;            // its block's first row in the table
    std::vector<float> vertices;   // four corners a rectangle, three floats each (traced frame)
    std::vector<uint32_t> indices; // two triangles a rectangle, into `vertices`
};

struct MergedRectangles {
    std::vector<int32_t> of_group;  // by group: its entry in `groups`, or -1 (traced cell by cell)
    std::vector<GroupRectangles> groups;
    std::vector<int32_t> words;     // the decode table, four words a row (empty: none)
};

// The rectangles of the merged groups whose cells are all placed in `placed` (by instance: its mesh's vertices as
// its own structure would hold them, traced frame; empty where not traced in world space), from the triangles each
// pattern keeps (`kept`, by pattern: a structure primitive's mesh triangle). A group stays traced cell by cell when
// a cell's kept triangles are not whole faces of its box, two triangles a face, or the table would pass the
// 24-bit custom index.
MergedRectangles merged_rectangles(const SceneDescription& d, const MergedInstances& m,
                                   const std::vector<std::vector<int32_t>>& kept,
                                   const std::vector<std::vector<Vec3f>>& placed);

}  // namespace vexa::vulkan
