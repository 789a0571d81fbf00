/*
 * Lists the triangles of a mesh that remain once flagged ones are left out, and copies their
 * corner indices in that order.
 */
#include "scene/traced_faces.hpp"

#include <algorithm>

namespace vexa {

TracedFaces traced_faces(size_t n, const std::vector<char>* left_out) {
    TracedFaces f;
    if (!left_out || std::find(left_out->begin(), left_out->end(), char{1}) == left_out->end()) return f;
    f.all = false;
    // With n = 3 and flags {0, 1}, `kept` becomes {0, 2}: triangle 2 has no flag.
    f.kept.reserve(n);
    for (size_t t = 0; t < n; ++t)
        if (t >= left_out->size() || !(*left_out)[t]) f.kept.push_back(static_cast<uint32_t>(t));
    return f;
}

std::vector<Int3> kept_triangles(const MeshRecord& m, const TracedFaces& faces) {
    if (faces.all) return m.indices;
    std::vector<Int3> out;
    out.reserve(faces.kept.size());
    for (const uint32_t t : faces.kept) out.push_back(m.indices[t]);
    return out;
}

}  // namespace vexa
