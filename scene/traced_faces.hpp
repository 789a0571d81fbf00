#pragma once
// The faces of a mesh an acceleration structure traces where some are left out (faces between cells of one
// medium, scene/shared_medium_faces.hpp; a merged cell's pattern, scene/merged_instances.hpp): only the others, so
// that no ray meets a face left out, and the mesh's number of each, so that a hit decodes as the mesh's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/scene_records.hpp"

namespace vexa {

// All of a mesh's faces, or those `kept` (the mesh's numbers, in order: a hit's map back to its mesh).
struct TracedFaces {
    bool all = true;
    std::vector<uint32_t> kept;
    const uint32_t* map() const { return all ? nullptr : kept.data(); }
};

// The faces of a mesh of n triangles traced where `left_out` (flags by triangle, or null; a triangle past its end
// stays) leaves some out: all of them where it flags none.
TracedFaces traced_faces(size_t n, const std::vector<char>* left_out);

// The triangles of mesh m that `faces` keeps, in its order.
std::vector<Int3> kept_triangles(const MeshRecord& m, const TracedFaces& faces);

}  // namespace vexa
