#pragma once
// Which instances of Turbid media are traced merged (scene/merged_media.hpp), and how: found at build from the
// scene's description, the same for every lane.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scene/merged_media.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_frame.hpp"

namespace vexa {

struct MergedInstances {
    // A mesh traced with some faces left out: flags per triangle as in traced_triangles.
    struct Pattern {
        int32_t mesh = -1;
        std::vector<char> flags;
    };
    std::vector<Pattern> patterns;
    // Per instance: its pattern, or -1 (its mesh as every lane traces it without merging). Empty: none merged.
    std::vector<int32_t> pattern;
    // Per instance: its key (itself when not merged). Empty: none merged.
    std::vector<int32_t> key;
    // Per group: the lattice (user coordinates, double): its first cell's low corner, the cell size along its axes,
    // dimensions,
    // and per cell (x fastest) its instance or -1.
    struct Group {
        double origin[3] = {0, 0, 0}, cell[3] = {0, 0, 0};
        int32_t dims[3] = {0, 0, 0};
        std::vector<int32_t> slots;
        // The cells' linear part (row major): the lattice's axes are its columns, a cell spans `cell` along them.
        double linear[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    };
    std::vector<Group> groups;
    std::vector<int32_t> group;  // per instance, or -1; empty: none merged
    // Per instance: the translation (user coordinates) that puts its cell at its lattice point, NaN where its own
    // translation does (not merged, or on the lattice within the rounding of double). Empty: none merged.
    std::vector<std::array<double, 3>> translation;
    // The build's warning for the grid whose input rounds most past what tells its cells apart (empty when none),
    // kept so that a build warns without fitting the lattices again; no part of the merging itself.
    std::string warning;

    bool any() const { return !groups.empty(); }
};

inline bool operator==(const MergedInstances::Pattern& a, const MergedInstances::Pattern& b) {
    return a.mesh == b.mesh && a.flags == b.flags;
}
inline bool operator==(const MergedInstances::Group& a, const MergedInstances::Group& b) {
    for (int k = 0; k < 3; ++k)
        if (a.origin[k] != b.origin[k] || a.cell[k] != b.cell[k] || a.dims[k] != b.dims[k]) return false;
    for (int k = 0; k < 9; ++k)
        if (a.linear[k] != b.linear[k]) return false;
    return a.slots == b.slots;
}
// Two builds trace the same merging (a lane builds again when a change of the scene changes it).
inline bool operator==(const MergedInstances& a, const MergedInstances& b) {
    if (a.translation.size() != b.translation.size()) return false;
    for (size_t i = 0; i < a.translation.size(); ++i)
        for (size_t k = 0; k < 3; ++k)  // NaN alike
            if (!(a.translation[i][k] == b.translation[i][k]) &&
                !(a.translation[i][k] != a.translation[i][k] && b.translation[i][k] != b.translation[i][k]))
                return false;
    return a.patterns == b.patterns && a.pattern == b.pattern && a.key == b.key && a.groups == b.groups &&
           a.group == b.group;
}
inline bool operator!=(const MergedInstances& a, const MergedInstances& b) { return !(a == b); }
// Two mergings trace the same structures (each instance the same pattern): a lane keeps its structures and takes up
// the other's lattices and keys (cells moved together, a grid moved whole).
inline bool traces_alike(const MergedInstances& a, const MergedInstances& b) {
    return a.patterns == b.patterns && a.pattern == b.pattern;
}

// Instances merged: cells of one medium's material, each mesh of the same box (one mesh instanced, or a mesh per
// cell modelled where it goes), placed with one linear part on one lattice (each cell's placed box is a lattice
// cell, its axes the linear part's columns, however turned), whose shared faces are covered in full on both sides,
// as shared_medium_faces tells them for one mesh; a group is the cells joined by such faces. A mesh's own shared
// faces are in its cells' flags too (and a cell in no group keeps them as shared_medium_faces says). The lattice
// test allows the rounding of the placement as given (values given in float, or rounded to float and given in
// double, a step apart where the user meant them equal). Cells placed otherwise (rotated apart, of other sizes,
// overlapping) are traced as given: right, only slower.
// A merged cell is traced at its lattice point: the lattice (origin, cell, linear part) fitted in double to the
// cells as given, so a grid of rounded input is traced as the one volume the user meant, its outer faces where its
// lattice puts them; rounding that could move a cell by half a cell cannot say which cells touch, and the build
// warns.
// `warning`, when given, receives (as the result's `warning` does) the text of the build's warning for the grid whose input rounds most past what
// tells its cells apart (empty when none).
MergedInstances merged_instances(const SceneDescription& d, std::string* warning = nullptr);
// That warning alone.
std::string grid_rounding_warning(const SceneDescription& d);

// Puts p's merged cells at their lattice points: p.lattice_translations from m, and their traced transforms again.
void place_merged_cells(TracedPlacement& p, const MergedInstances& m, const SceneDescription& d);

// Whether instance i's lattice point differs between two placements' lattice translations `was` and `now` (NaN, or
// none, where it is at no lattice point): a refit in an unchanged frame keeps the place of a cell whose point is
// the same bit for bit, since its traced transform is then too.
bool lattice_point_moved(const std::vector<std::array<double, 3>>& was, const std::vector<std::array<double, 3>>& now,
                         size_t i);

struct MergedMediaPacked {
    std::vector<int32_t> ints{0, 0};
    std::vector<float> floats;
    MergedMediaView view() const { return MergedMediaView{ints.data(), floats.data()}; }
};

// The packed form of scene/merged_media.hpp, lattices in the traced frame f.
MergedMediaPacked pack_merged_media(const MergedInstances& m, const SceneFrame& f);

}  // namespace vexa
