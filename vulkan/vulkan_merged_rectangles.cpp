#include "vulkan/vulkan_merged_rectangles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexa::vulkan {

namespace {

// The largest custom index of a top-level row.
constexpr int64_t kMaxCustomIndex = (int64_t{1} << 24) - 1;

// One kept face of a cell: its instance, its two structure primitives and their corners on the unit square.
struct CellFace {
    int32_t instance = -1;
    int32_t prim[2] = {-1, -1};
    int32_t corners = 0;  // A's three corners (two bits each), then B's
    int32_t ccw = 0;      // the triangles turn counter-clockwise about the face's axis (s, t order)
};

// A cell's box corners by their bits along the lattice axes (bit k: the far side along axis k), and its kept faces
// by axis and side; false when its kept triangles are not whole faces of a box.
struct CellShape {
    std::array<Vec3f, 8> corner{};
    std::array<CellFace, 6> face{};  // 2 axis + side
    std::array<bool, 6> has{};
};

bool cell_shape(const std::vector<Vec3f>& v, const MeshRecord& mesh, const std::vector<int32_t>& kept,
                const std::vector<char>& flags, const double axes[3][3], int32_t instance, CellShape& out) {
    if (v.size() != mesh.vertices.size() || v.empty()) return false;
    double c[3] = {0, 0, 0};
    for (const Vec3f& x : v) c[0] += x.x, c[1] += x.y, c[2] += x.z;
    for (double& x : c) x /= static_cast<double>(v.size());
    std::vector<int> bits(v.size());
    std::array<bool, 8> seen{};
    for (size_t j = 0; j < v.size(); ++j) {
        const double r[3] = {v[j].x - c[0], v[j].y - c[1], v[j].z - c[2]};
        int b = 0;
        for (int k = 0; k < 3; ++k) {
            const double p = r[0] * axes[k][0] + r[1] * axes[k][1] + r[2] * axes[k][2];
            if (p == 0.0) return false;
            if (p > 0.0) b |= 1 << k;
        }
        bits[j] = b;
        // A corner given twice (a vertex per face) must be the same floats, or the faces do not meet.
        if (seen[b] && (out.corner[b].x != v[j].x || out.corner[b].y != v[j].y || out.corner[b].z != v[j].z))
            return false;
        seen[b] = true;
        out.corner[b] = v[j];
    }
    for (bool s : seen)
        if (!s) return false;
    // Per face, its kept triangles: their corners as (s, t) bits on the face's square.
    std::array<int, 6> count{};
    std::array<std::array<int, 2>, 6> local{};  // corner bits a triangle
    std::array<std::array<int, 2>, 6> turn{};
    for (size_t k = 0; k < kept.size(); ++k) {
        const int32_t t = kept[k];
        if (t < 0 || static_cast<size_t>(t) >= mesh.indices.size()) return false;
        if (static_cast<size_t>(t) < flags.size() && flags[static_cast<size_t>(t)]) continue;  // a point, never met
        const Int3 tri = mesh.indices[static_cast<size_t>(t)];
        const int b[3] = {bits[static_cast<size_t>(tri.x)], bits[static_cast<size_t>(tri.y)],
                          bits[static_cast<size_t>(tri.z)]};
        int axis = -1;
        for (int a = 0; a < 3; ++a)
            if (((b[0] ^ b[1]) & (1 << a)) == 0 && ((b[0] ^ b[2]) & (1 << a)) == 0) {
                if (axis >= 0) return false;
                axis = a;
            }
        if (axis < 0) return false;
        const int side = (b[0] >> axis) & 1, f = 2 * axis + side;
        const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
        int st[3][2], code = 0;
        for (int q = 0; q < 3; ++q) {
            st[q][0] = (b[q] >> a1) & 1;
            st[q][1] = (b[q] >> a2) & 1;
            code |= (st[q][0] | st[q][1] << 1) << (2 * q);
        }
        const int cross = (st[1][0] - st[0][0]) * (st[2][1] - st[0][1]) - (st[1][1] - st[0][1]) * (st[2][0] - st[0][0]);
        if (cross == 0 || count[static_cast<size_t>(f)] >= 2) return false;
        const int n = count[static_cast<size_t>(f)]++;
        local[static_cast<size_t>(f)][static_cast<size_t>(n)] = code;
        turn[static_cast<size_t>(f)][static_cast<size_t>(n)] = cross > 0 ? 1 : 0;
        out.face[static_cast<size_t>(f)].prim[n] = static_cast<int32_t>(k);
    }
    for (size_t f = 0; f < 6; ++f) {
        if (count[f] == 0) continue;
        // Two triangles covering the square, turning alike: they share its diagonal and hold its four corners.
        if (count[f] != 2 || turn[f][0] != turn[f][1]) return false;
        int held = 0;
        for (int n = 0; n < 2; ++n)
            for (int q = 0; q < 3; ++q) held |= 1 << ((local[f][static_cast<size_t>(n)] >> (2 * q)) & 3);
        if (held != 15) return false;
        out.has[f] = true;
        out.face[f].instance = instance;
        out.face[f].corners = local[f][0] | local[f][1] << 6;
        out.face[f].ccw = turn[f][0];
    }
    return true;
}

}  // namespace

MergedRectangles merged_rectangles(const SceneDescription& d, const MergedInstances& m,
                                   const std::vector<std::vector<int32_t>>& kept,
                                   const std::vector<std::vector<Vec3f>>& placed) {
    MergedRectangles out;
    out.of_group.assign(m.groups.size(), -1);
    for (size_t g = 0; g < m.groups.size(); ++g) {
        const MergedInstances::Group& grp = m.groups[g];
        const int64_t dims[3] = {grp.dims[0], grp.dims[1], grp.dims[2]};
        // The lattice's axes: the linear part's columns.
        double axes[3][3];
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 3; ++r) axes[k][r] = grp.linear[3 * r + k];
        std::vector<CellShape> shapes(grp.slots.size());
        bool ok = !grp.slots.empty();
        for (size_t s = 0; s < grp.slots.size() && ok; ++s) {
            const int32_t i = grp.slots[s];
            if (i < 0) continue;
            const size_t inst = static_cast<size_t>(i);
            const int32_t p = inst < m.pattern.size() ? m.pattern[inst] : -1;
            ok = inst < placed.size() && p >= 0 && static_cast<size_t>(p) < kept.size() &&
                 cell_shape(placed[inst], d.meshes.at(static_cast<size_t>(d.instances.at(inst).mesh_id)),
                            kept[static_cast<size_t>(p)], m.patterns.at(static_cast<size_t>(p)).flags, axes, i,
                            shapes[s]);
        }
        if (!ok) continue;
        const auto slot = [&](int64_t x, int64_t y, int64_t z) { return static_cast<size_t>((z * dims[1] + y) * dims[0] + x); };
        GroupRectangles rects;
        rects.group = static_cast<int32_t>(g);
        std::vector<int32_t> words;
        std::vector<int32_t> faces;
        std::vector<std::array<int32_t, 4>> rows;  // ns, nt, ccw, first face (relative to the faces)
        for (int a = 0; a < 3; ++a) {
            const int a1 = (a + 1) % 3, a2 = (a + 2) % 3;
            const int64_t ns = dims[a1], nt = dims[a2];
            for (int side = 0; side < 2; ++side) {
                const size_t f = static_cast<size_t>(2 * a + side);
                for (int64_t layer = 0; layer < dims[a]; ++layer) {
                    // The layer's kept faces: 0 none, else 1 + whether they turn counter-clockwise.
                    std::vector<int> mask(static_cast<size_t>(ns * nt), 0);
                    std::vector<size_t> at(mask.size());
                    for (int64_t t = 0; t < nt; ++t)
                        for (int64_t s = 0; s < ns; ++s) {
                            int64_t c[3];
                            c[a] = layer, c[a1] = s, c[a2] = t;
                            const size_t q = slot(c[0], c[1], c[2]);
                            const size_t k = static_cast<size_t>(t * ns + s);
                            at[k] = q;
                            if (grp.slots[q] >= 0 && shapes[q].has[f]) mask[k] = 1 + shapes[q].face[f].ccw;
                        }
                    // Greedy: a rectangle from the first face left, as wide along s, then as tall along t, as the
                    // faces of its kind allow.
                    for (int64_t t0 = 0; t0 < nt; ++t0)
                        for (int64_t s0 = 0; s0 < ns; ++s0) {
                            const int kind = mask[static_cast<size_t>(t0 * ns + s0)];
                            if (kind == 0) continue;
                            int64_t s1 = s0;
                            while (s1 + 1 < ns && mask[static_cast<size_t>(t0 * ns + s1 + 1)] == kind) ++s1;
                            int64_t t1 = t0;
                            for (bool grow = true; grow && t1 + 1 < nt;) {
                                for (int64_t s = s0; s <= s1 && grow; ++s)
                                    grow = mask[static_cast<size_t>((t1 + 1) * ns + s)] == kind;
                                if (grow) ++t1;
                            }
                            const int ccw = kind - 1;
                            rows.push_back({static_cast<int32_t>(s1 - s0 + 1), static_cast<int32_t>(t1 - t0 + 1), ccw,
                                            static_cast<int32_t>(faces.size())});
                            for (int64_t t = t0; t <= t1; ++t)
                                for (int64_t s = s0; s <= s1; ++s) {
                                    const size_t k = static_cast<size_t>(t * ns + s);
                                    mask[k] = 0;
                                    const CellFace& cf = shapes[at[k]].face[f];
                                    faces.insert(faces.end(), {cf.instance, cf.prim[0], cf.prim[1], cf.corners});
                                }
                            // Its corners: the cells' own at the rectangle's corners (bits: the side along a, then
                            // s and t).
                            const auto corner = [&](int64_t s, int64_t t, int bs, int bt) {
                                const int b = side << a | bs << a1 | bt << a2;
                                return shapes[at[static_cast<size_t>(t * ns + s)]].corner[static_cast<size_t>(b)];
                            };
                            const Vec3f c00 = corner(s0, t0, 0, 0), c10 = corner(s1, t0, 1, 0),
                                        c01 = corner(s0, t1, 0, 1), c11 = corner(s1, t1, 1, 1);
                            const uint32_t v0 = static_cast<uint32_t>(rects.vertices.size() / 3);
                            for (const Vec3f& x : {c00, c10, c01, c11}) rects.vertices.insert(rects.vertices.end(), {x.x, x.y, x.z});
                            // Counter-clockwise: (c00, c10, c11), (c00, c11, c01); else each the other way round.
                            if (ccw)
                                rects.indices.insert(rects.indices.end(), {v0, v0 + 1, v0 + 3, v0, v0 + 3, v0 + 2});
                            else
                                rects.indices.insert(rects.indices.end(), {v0, v0 + 3, v0 + 1, v0, v0 + 2, v0 + 3});
                        }
                }
            }
        }
        if (rows.empty()) continue;
        const int64_t header = static_cast<int64_t>(out.words.size()) / kRectangleRowWords;
        const int64_t first_face = header + 1 + static_cast<int64_t>(rows.size());
        if (first_face + static_cast<int64_t>(faces.size()) / kRectangleRowWords > kMaxCustomIndex) continue;
        words = {static_cast<int32_t>(rows.size()), 0, 0, 0};
        for (const auto& r : rows)
            words.insert(words.end(), {r[0], r[1], r[2], static_cast<int32_t>(first_face + r[3] / kRectangleRowWords)});
        words.insert(words.end(), faces.begin(), faces.end());
        rects.header = static_cast<int32_t>(header);
        out.words.insert(out.words.end(), words.begin(), words.end());
        out.of_group[g] = static_cast<int32_t>(out.groups.size());
        out.groups.push_back(std::move(rects));
    }
    return out;
}

}  // namespace vexa::vulkan
