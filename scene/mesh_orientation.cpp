/*
 * Gives the faces of each closed piece of a medium's boundary mesh one common winding, so that
 * they agree on which side is inside. Vertices are numbered by place, faces are joined over the
 * edges between those numbers, and each connected piece is walked to find the faces that disagree.
 * Open or one-sided pieces, and pieces that already agree, stay as given. Only the order of
 * corners within a triangle changes, in place.
 */
#include "scene/mesh_orientation.hpp"

#include <cstring>
#include <unordered_map>
#include <utility>

namespace vexa {

namespace {

// Compared by bits and not as floats, so that equality agrees with the hash and a NaN matches
// itself.
struct PositionKey {
    uint32_t bits[3];
    bool operator==(const PositionKey& k) const {
        return bits[0] == k.bits[0] && bits[1] == k.bits[1] && bits[2] == k.bits[2];
    }
};

struct PositionKeyHash {
    size_t operator()(const PositionKey& k) const {
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint32_t b : k.bits) h = (h ^ b) * 0x100000001b3ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// count goes on past 2 while only the first two faces are kept, so a neighbour is looked up only
// when count is exactly 2.
struct EdgeUse {
    uint32_t count = 0;
    uint32_t faces[2] = {0, 0};
    bool forward[2] = {false, false};  // the face runs the edge from its lower to its higher position id
};

// The lower id goes in the high half, so 3 to 7 and 7 to 3 give the same key.
inline uint64_t edge_key(uint32_t a, uint32_t b) {
    return a < b ? (uint64_t(a) << 32) | b : (uint64_t(b) << 32) | a;
}

// Six times the signed volume of the tetrahedron (o, a, b, c), in double.
double signed_volume6(const Vec3f& o, const Vec3f& a, const Vec3f& b, const Vec3f& c) {
    const double u[3] = {double(a.x) - o.x, double(a.y) - o.y, double(a.z) - o.z};
    const double v[3] = {double(b.x) - o.x, double(b.y) - o.y, double(b.z) - o.z};
    const double w[3] = {double(c.x) - o.x, double(c.y) - o.y, double(c.z) - o.z};
    return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

void orient_mesh(MeshRecord& mesh) {
    const size_t nt = mesh.indices.size(), nv = mesh.vertices.size();
    static_assert(sizeof(Vec3f) == 3 * sizeof(float), "Vec3f is three packed floats");
    // Edges are joined by place and not by vertex index, since a mesh may repeat a vertex, as the
    // sphere generator does.
    const std::vector<uint32_t> id = first_at_position(reinterpret_cast<const float*>(mesh.vertices.data()), nv);
    auto corner = [&](size_t t, int j) -> uint32_t {
        const Int3& f = mesh.indices[t];
        const int32_t v = j == 0 ? f.x : (j == 1 ? f.y : f.z);
        return v >= 0 && static_cast<size_t>(v) < nv ? id[static_cast<size_t>(v)] : UINT32_MAX;
    };
    // A face with an index out of range or two corners at one place takes no part: it is not
    // counted, walked or turned.
    auto usable = [&](size_t t) {
        const uint32_t a = corner(t, 0), b = corner(t, 1), c = corner(t, 2);
        return a != UINT32_MAX && b != UINT32_MAX && c != UINT32_MAX && a != b && b != c && a != c;
    };
    std::unordered_map<uint64_t, EdgeUse> edges;
    edges.reserve(nt * 3 / 2 + 1);
    for (size_t t = 0; t < nt; ++t) {
        if (!usable(t)) continue;
        for (int j = 0; j < 3; ++j) {
            const uint32_t a = corner(t, j), b = corner(t, (j + 1) % 3);
            EdgeUse& e = edges[edge_key(a, b)];
            if (e.count < 2) {
                e.faces[e.count] = static_cast<uint32_t>(t);
                e.forward[e.count] = a < b;
            }
            ++e.count;
        }
    }
    // Pieces by a walk over edges two faces share; flip[t]: face t turns against the piece's first face.
    std::vector<int8_t> seen(nt, 0), flip(nt, 0);
    std::vector<size_t> piece, stack;
    for (size_t first = 0; first < nt; ++first) {
        if (seen[first] || !usable(first)) continue;
        piece.clear();
        stack.assign(1, first);
        seen[first] = 1;
        bool closed = true, orientable = true;
        while (!stack.empty()) {
            const size_t t = stack.back();
            stack.pop_back();
            piece.push_back(t);
            for (int j = 0; j < 3; ++j) {
                // The key is always there: only usable faces are walked, and each of them entered
                // its three edges above.
                const EdgeUse& e = edges.at(edge_key(corner(t, j), corner(t, (j + 1) % 3)));
                // A count of 1 is a hole, 3 or more a branching; the walk crosses neither, and the
                // piece is left as given.
                if (e.count != 2) {
                    closed = false;
                    continue;
                }
                const int self = e.faces[0] == t ? 0 : 1;
                const size_t o = e.faces[1 - self];
                // Consistent faces run a shared edge in opposite directions.
                const int8_t want = static_cast<int8_t>(flip[t] ^ (e.forward[0] == e.forward[1] ? 1 : 0));
                if (!seen[o]) {
                    seen[o] = 1;
                    flip[o] = want;
                    stack.push_back(o);
                } else if (flip[o] != want) {
                    orientable = false;
                }
            }
        }
        if (!closed || !orientable) continue;
        const Vec3f origin = mesh.vertices[static_cast<size_t>(mesh.indices[piece[0]].x)];
        double given = 0.0, turned = 0.0;
        bool any = false;
        for (size_t t : piece) {
            const Int3& f = mesh.indices[t];
            const double v = signed_volume6(origin, mesh.vertices[static_cast<size_t>(f.x)],
                                            mesh.vertices[static_cast<size_t>(f.y)],
                                            mesh.vertices[static_cast<size_t>(f.z)]);
            given += v;
            turned += flip[t] ? -v : v;
            any = any || flip[t];
        }
        if (!any) continue;
        // Of the two consistent windings, the one whose volume has the input's sign is kept. A
        // unit cube with just its first face reversed has given = 6, while turned, which follows
        // that face, is -6; so invert is true and the one face with flip 0 is swapped, not the
        // other eleven.
        const bool invert = (turned < 0.0) != (given < 0.0);
        for (size_t t : piece)
            if ((flip[t] != 0) != invert) std::swap(mesh.indices[t].y, mesh.indices[t].z);
    }
}

}  // namespace

std::vector<uint32_t> first_at_position(const float* xyz, uint64_t count) {
    std::unordered_map<PositionKey, uint32_t, PositionKeyHash> first;
    first.reserve(static_cast<size_t>(count));
    std::vector<uint32_t> out(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        PositionKey k;
        for (int a = 0; a < 3; ++a) {
            const float c = xyz[3 * i + a] + 0.0f;  // -0 + 0 is +0
            std::memcpy(&k.bits[a], &c, sizeof c);
        }
        // emplace leaves an entry already there, so the places A, B, A, C give 0, 1, 0, 3.
        out[static_cast<size_t>(i)] = first.emplace(k, static_cast<uint32_t>(i)).first->second;
    }
    return out;
}

void orient_medium_boundaries(SceneDescription& d) {
    for (MeshRecord& mesh : d.meshes) {
        const int32_t m = mesh.material_id;
        // A mesh whose material id is out of range, or whose material has no medium, keeps its
        // winding.
        if (m < 0 || static_cast<size_t>(m) >= d.material_medium_ids.size() || d.material_medium_ids[m] < 0) continue;
        orient_mesh(mesh);
    }
}

}  // namespace vexa
