#include "scene/merged_instances.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <numeric>
#include <string>
#include <cstdio>
#include <cstring>
#include <utility>

#include "scene/build_rounding.hpp"
#include "scene/scene_checks.hpp"
#include "scene/shared_medium_faces.hpp"

namespace vexa {

namespace {

using placed::D3;
using placed::Magnitude;
using placed::root_of;

// A cell lies on a lattice when its box's corner is this close to a lattice point: the rounding of its placement
// (scene/build_rounding.hpp) and a small share of the cell.
constexpr double kCellShare = 1e-6;
// Past these a lattice is not looked for: the cells are too far off one another for a lattice index, or the rounding of
// their placement could move a cell by nearly half of it, so which cells touch cannot be told. Rounding short of that
// is what the lattice corrects: merged cells are traced at their lattice points.
constexpr double kMaxIndex = double{1 << 20};
constexpr double kMaxRoundingShare = 0.4;
// A group's lattice may hold this many empty cells per cell, beyond a fixed allowance (a crown of voxels in its box).
constexpr size_t kEmptyPerCell = 8;
constexpr size_t kEmptyAllowance = 4096;
// How many lattices of one material and linear part are looked for, and how many triangles all patterns may copy.
constexpr int kMaxLattices = 64;
constexpr size_t kMaxPatternTriangles = size_t{1} << 23;
// The faces one lattice's look may hold (about 400 bytes each while it runs); a larger lattice is traced as given.
constexpr size_t kMaxLatticeFaces = size_t{1} << 21;
// Corners this far apart, relative to the lattice's extent, lie on one plane (the cells are placed exactly here).
constexpr double kPlaneTolerance = 1e-9;

// A mesh that is its box (each triangle on one of the box's sides, wound outwards, each side covered once by its
// triangles): per triangle, its side (axis k, 2k low, 2k + 1 high); empty for any other mesh. Cells of such a mesh on
// a lattice share a side exactly where a neighbour is.
constexpr size_t kMaxBoxTriangles = 64;

std::vector<int8_t> box_sides(const std::vector<Int3>& tris, const std::vector<D3>& rel, const D3& cell) {
    if (tris.size() > kMaxBoxTriangles) return {};
    const double size[3] = {cell.x, cell.y, cell.z};
    const double tol = kPlaneTolerance * std::max({cell.x, cell.y, cell.z});
    std::vector<int8_t> side(tris.size(), -1);
    double area[6] = {0, 0, 0, 0, 0, 0};
    for (size_t t = 0; t < tris.size(); ++t) {
        const int ix[3] = {tris[t].x, tris[t].y, tris[t].z};
        D3 v[3];
        for (int q = 0; q < 3; ++q) {
            if (ix[q] < 0 || static_cast<size_t>(ix[q]) >= rel.size()) return {};
            v[q] = rel[static_cast<size_t>(ix[q])];
        }
        const D3 n = placed::cross(v[1] - v[0], v[2] - v[0]);
        for (int k = 0; k < 3 && side[t] < 0; ++k)
            for (int hi = 0; hi < 2; ++hi) {
                const double plane = hi ? size[k] : 0.0;
                bool on = true;
                for (const D3& p : v) on = on && std::fabs(placed::at(p, k) - plane) <= tol;
                const double out = hi ? placed::at(n, k) : -placed::at(n, k);
                if (on && out > 0.0) {
                    side[t] = static_cast<int8_t>(2 * k + hi);
                    area[2 * k + hi] += 0.5 * out;
                }
            }
        if (side[t] < 0) return {};
    }
    for (int s = 0; s < 6; ++s) {
        const int k = s / 2;
        const double whole = size[(k + 1) % 3] * size[(k + 2) % 3];
        if (std::fabs(area[s] - whole) > 1e-9 * whole) return {};
    }
    // Triangles of one side that overlap would leave part of it open.
    for (size_t a = 0; a < tris.size(); ++a)
        for (size_t b = a + 1; b < tris.size(); ++b) {
            if (side[a] != side[b]) continue;
            const D3 ta[3] = {rel[static_cast<size_t>(tris[a].x)], rel[static_cast<size_t>(tris[a].y)],
                              rel[static_cast<size_t>(tris[a].z)]};
            const D3 tb[3] = {rel[static_cast<size_t>(tris[b].x)], rel[static_cast<size_t>(tris[b].y)],
                              rel[static_cast<size_t>(tris[b].z)]};
            if (placed::overlap_in_plane(ta, tb, side[a] / 2, tol)) return {};
        }
    return side;
}

// A mesh through a linear part: its box in its own coordinates (a lattice's cell, whose axes are the linear part's
// columns: a grid turned to its plot is a lattice along its own axes), the box of its vertices through the linear
// part, and its sides when it is a box. Its vertices are placed again where a look at faces needs them: a scene of
// many meshes keeps only their boxes here.
struct Shape {
    int32_t mesh = -1;
    std::array<double, 9> linear{}, inverse{};
    D3 lo{0, 0, 0}, size{0, 0, 0};
    D3 placed_lo{0, 0, 0}, placed_size{0, 0, 0};
    std::vector<int8_t> sides;
    bool usable = false;
};

D3 through(const std::array<double, 9>& l, const D3& p) {
    return D3{l[0] * p.x + l[1] * p.y + l[2] * p.z, l[3] * p.x + l[4] * p.y + l[5] * p.z,
              l[6] * p.x + l[7] * p.y + l[8] * p.z};
}

// The inverse of an invertible linear part; false where its columns are too near one plane to tell cells apart.
bool invert(const std::array<double, 9>& l, std::array<double, 9>& out) {
    const D3 c0{l[0], l[3], l[6]}, c1{l[1], l[4], l[7]}, c2{l[2], l[5], l[8]};
    const D3 r0 = placed::cross(c1, c2), r1 = placed::cross(c2, c0), r2 = placed::cross(c0, c1);
    const double det = c0.x * r0.x + c0.y * r0.y + c0.z * r0.z;
    auto len = [](const D3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); };
    if (!(std::fabs(det) > 1e-6 * len(c0) * len(c1) * len(c2))) return false;
    out = {r0.x / det, r0.y / det, r0.z / det, r1.x / det, r1.y / det, r1.z / det, r2.x / det, r2.y / det, r2.z / det};
    return true;
}

// The shape's vertices in its own coordinates, less its box's low corner; `linear`: through its linear part.
std::vector<D3> relative_vertices(const SceneDescription& d, const Shape& s, bool linear) {
    const size_t n = d.meshes[static_cast<size_t>(s.mesh)].vertices.size();
    std::vector<D3> rel(n);
    for (size_t v = 0; v < n; ++v) {
        const std::array<double, 3> p = mesh_vertex_d(d, s.mesh, static_cast<int64_t>(v));
        rel[v] = D3{p[0], p[1], p[2]} - s.lo;
        if (linear) rel[v] = through(s.linear, rel[v]);
    }
    return rel;
}

// A cell: an instance, its mesh's shape, where its box's low corner (in its own coordinates) is placed, and that
// corner's magnitudes by axis.
struct Item {
    int32_t inst;
    int32_t mesh;
    const Shape* shape;
    D3 corner;
    std::array<Magnitude, 3> mag;
};

struct Builder {
    const SceneDescription& d;
    MergedInstances out;
    std::map<std::pair<int32_t, std::vector<char>>, int32_t> pattern_of;
    size_t pattern_triangles = 0;

    // One lattice of cells at lattice indices idx, of cell size `cell` along the axes of `linear`.
    // `origin`, when given: the lattice's origin as fitted already (else fitted here to the cells as given).
    void lattice(std::vector<Item> cells, std::vector<std::array<int64_t, 3>> idx, const D3& cell,
                 const std::array<double, 9>& linear, const D3* origin = nullptr) {
        // Cells that share a lattice cell (a cube cut into tetrahedra, a cell given twice) are traced as given: a
        // point of the group must name one cell by where it lies.
        {
            std::vector<size_t> order(cells.size());
            std::iota(order.begin(), order.end(), size_t{0});
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return idx[a] < idx[b]; });
            std::vector<char> shared(cells.size(), 0);
            for (size_t k = 1; k < order.size(); ++k)
                if (idx[order[k]] == idx[order[k - 1]]) shared[order[k]] = shared[order[k - 1]] = 1;
            size_t w = 0;
            for (size_t k = 0; k < cells.size(); ++k)
                if (!shared[k]) cells[w] = cells[k], idx[w] = idx[k], ++w;
            cells.resize(w), idx.resize(w);
        }
        // A cell with no other at a lattice index one step away (along any of the axes) shares no face with
        // another: it stays as given, and its faces need no look.
        {
            std::vector<std::array<int64_t, 3>> sorted = idx;
            std::sort(sorted.begin(), sorted.end());
            auto held = [&](const std::array<int64_t, 3>& q) { return std::binary_search(sorted.begin(), sorted.end(), q); };
            size_t w = 0;
            for (size_t k = 0; k < cells.size(); ++k) {
                bool near = false;
                for (int64_t s = 0; s < 27 && !near; ++s) {
                    if (s == 13) continue;  // the cell itself
                    const std::array<int64_t, 3> q{idx[k][0] + s % 3 - 1, idx[k][1] + s / 3 % 3 - 1, idx[k][2] + s / 9 - 1};
                    near = held(q);
                }
                if (near) cells[w] = cells[k], idx[w] = idx[k], ++w;
            }
            cells.resize(w), idx.resize(w);
        }
        const size_t n = cells.size();
        if (n < 2) return;
        std::vector<size_t> first(n + 1, 0);  // each cell's first face
        for (size_t c = 0; c < n; ++c)
            first[c + 1] = first[c] + d.meshes[static_cast<size_t>(cells[c].mesh)].indices.size();
        if (first[n] > UINT32_MAX) return;  // faces are numbered in 32 bits
        std::vector<char> flags;
        std::vector<std::pair<uint32_t, uint32_t>> joined;  // cells whose shared faces are left out
        bool boxes = true;
        for (const Item& c : cells) boxes = boxes && !c.shape->sides.empty();
        if (boxes) {
            box_flags(cells, idx, first, flags, joined);
        } else {
            if (first[n] > kMaxLatticeFaces) return;
            std::vector<D3> corners(3 * first[n], D3{0.0, 0.0, 0.0});
            std::vector<uint32_t> cell_of(first[n]);
            std::map<const Shape*, std::vector<D3>> rels;
            double extent = 0.0;
            Magnitude magnitude;
            for (size_t c = 0; c < n; ++c) {
                const D3 at = through(linear, D3{static_cast<double>(idx[c][0]) * cell.x,
                                               static_cast<double>(idx[c][1]) * cell.y,
                                               static_cast<double>(idx[c][2]) * cell.z});
                const D3 reach = cells[c].shape->placed_size;
                extent = std::max(
                    {extent, std::fabs(at.x) + reach.x, std::fabs(at.y) + reach.y, std::fabs(at.z) + reach.z});
                for (const Magnitude& m : cells[c].mag) magnitude = max(magnitude, m);
                const std::vector<Int3>& tris = d.meshes[static_cast<size_t>(cells[c].mesh)].indices;
                auto known = rels.find(cells[c].shape);
                if (known == rels.end())
                    known = rels.emplace(cells[c].shape, relative_vertices(d, *cells[c].shape, true)).first;
                const std::vector<D3>& rel = known->second;
                for (size_t t = 0; t < tris.size(); ++t) {
                    cell_of[first[c] + t] = static_cast<uint32_t>(c);
                    const int ix[3] = {tris[t].x, tris[t].y, tris[t].z};
                    bool ok = true;
                    for (int q = 0; q < 3; ++q) ok = ok && ix[q] >= 0 && static_cast<size_t>(ix[q]) < rel.size();
                    if (!ok) continue;  // degenerate: never flagged
                    for (int q = 0; q < 3; ++q)
                        corners[3 * (first[c] + t) + static_cast<size_t>(q)] = at + rel[static_cast<size_t>(ix[q])];
                }
            }
            // Corners of one plane lie apart by the rounding of the cells' own input (each mesh rounded where it
            // was modelled, a few times over across the lattice; none where given in double) and of placing it in
            // double, however exactly they are placed here.
            const double eps = std::max(kPlaneTolerance * extent,
                                        placed::rounding_of(Magnitude{0.0, 4.0 * magnitude.given, magnitude.user}));
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            flags = flag_shared_faces(corners, eps, &pairs);
            for (const auto& [a, b] : pairs) joined.emplace_back(cell_of[a], cell_of[b]);
        }
        if (flags.empty()) return;
        std::vector<int32_t> parent(n);
        std::iota(parent.begin(), parent.end(), 0);
        bool across = false;
        for (const auto& [a, b] : joined) {
            const int32_t ca = root_of(parent, static_cast<int32_t>(a)), cb = root_of(parent, static_cast<int32_t>(b));
            if (ca == cb) continue;
            parent[static_cast<size_t>(std::max(ca, cb))] = std::min(ca, cb);
            across = true;
        }
        if (!across) return;
        std::map<int32_t, std::vector<size_t>> components;
        for (size_t c = 0; c < n; ++c) components[root_of(parent, static_cast<int32_t>(c))].push_back(c);
        for (const auto& [root, members] : components) {
            if (members.size() < 2) continue;
            std::array<int64_t, 3> lo = idx[members[0]], hi = lo;
            for (size_t c : members)
                for (size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], idx[c][k]), hi[k] = std::max(hi[k], idx[c][k]);
            size_t n_slots = 1;
            int32_t dims[3];
            for (size_t k = 0; k < 3; ++k) {
                dims[k] = static_cast<int32_t>(hi[k] - lo[k] + 1);
                n_slots *= static_cast<size_t>(dims[k]);
            }
            if (n_slots > kEmptyPerCell * members.size() + kEmptyAllowance) continue;
            // The patterns this group adds, within the budget.
            std::vector<std::vector<char>> rows(members.size());
            size_t added = 0;
            std::map<std::pair<int32_t, std::vector<char>>, int> fresh;
            for (size_t m = 0; m < members.size(); ++m) {
                const size_t c = members[m];
                rows[m].assign(flags.begin() + static_cast<std::ptrdiff_t>(first[c]),
                               flags.begin() + static_cast<std::ptrdiff_t>(first[c + 1]));
                const auto k = std::make_pair(cells[c].mesh, rows[m]);
                if (!pattern_of.count(k) && fresh.emplace(k, 0).second) added += rows[m].size();
            }
            if (pattern_triangles + added > kMaxPatternTriangles) continue;
            pattern_triangles += added;
            // The lattice's origin fitted to the cells as given (their mean offset from their lattice points), in
            // double: rounded input puts each cell a step off, never all the same way.
            const auto point = [&](const std::array<int64_t, 3>& j) {
                return through(linear, D3{static_cast<double>(j[0]) * cell.x, static_cast<double>(j[1]) * cell.y,
                                          static_cast<double>(j[2]) * cell.z});
            };
            D3 fitted{0.0, 0.0, 0.0};
            if (origin) {
                fitted = *origin;
            } else {
                for (size_t c : members) fitted = fitted + (cells[c].corner - point(idx[c]));
                fitted = fitted * (1.0 / static_cast<double>(members.size()));
            }
            MergedInstances::Group g;
            const D3 low = fitted + point(lo);
            g.origin[0] = low.x, g.origin[1] = low.y, g.origin[2] = low.z;
            g.cell[0] = cell.x, g.cell[1] = cell.y, g.cell[2] = cell.z;
            std::copy(linear.begin(), linear.end(), g.linear);
            std::copy(dims, dims + 3, g.dims);
            g.slots.assign(n_slots, -1);
            const int32_t group = static_cast<int32_t>(out.groups.size());
            int32_t key = cells[members[0]].inst;
            for (size_t c : members) key = std::min(key, cells[c].inst);
            for (size_t m = 0; m < members.size(); ++m) {
                const size_t c = members[m];
                const auto at = [&](size_t k) { return static_cast<size_t>(idx[c][k] - lo[k]); };
                g.slots[(at(2) * static_cast<size_t>(dims[1]) + at(1)) * static_cast<size_t>(dims[0]) + at(0)] =
                    cells[c].inst;
                auto [it, made] = pattern_of.emplace(std::make_pair(cells[c].mesh, rows[m]),
                                                     static_cast<int32_t>(out.patterns.size()));
                if (made) out.patterns.push_back(MergedInstances::Pattern{cells[c].mesh, rows[m]});
                const auto i = static_cast<size_t>(cells[c].inst);
                // The translation putting the cell's box corner at its lattice point; its own where that is it
                // within the rounding of double (exact input stays bit for bit as given).
                const std::array<double, 12> given = instance_transform_d(d, cells[c].inst);
                const D3 lp = fitted + point(idx[c]) - through(linear, cells[c].shape->lo);
                bool own = true;
                for (int k = 0; k < 3; ++k) {
                    const double t = given[static_cast<size_t>(4 * k + 3)];
                    own = own && std::fabs(placed::at(lp, k) - t) <=
                                     placed::rounding_of(Magnitude{0.0, 0.0, std::fabs(t) + placed::at(cells[c].shape->placed_size, k)});
                }
                if (!own) out.translation[i] = {lp.x, lp.y, lp.z};
                out.pattern[i] = it->second;
                out.key[i] = key;
                out.group[i] = group;
            }
            out.groups.push_back(std::move(g));
        }
    }

    // Box cells: a side is left out where exactly one cell is on each side of it (a lattice cell held twice
    // overlaps, and stays whole with its neighbours' sides on it).
    static void box_flags(const std::vector<Item>& cells, const std::vector<std::array<int64_t, 3>>& idx,
                          const std::vector<size_t>& first, std::vector<char>& flags,
                          std::vector<std::pair<uint32_t, uint32_t>>& joined) {
        const size_t n = cells.size();
        std::vector<std::pair<std::array<int64_t, 3>, uint32_t>> at(n);
        for (size_t c = 0; c < n; ++c) at[c] = {idx[c], static_cast<uint32_t>(c)};
        std::sort(at.begin(), at.end());
        auto lone = [&](const std::array<int64_t, 3>& q) -> int64_t {
            auto it = std::lower_bound(at.begin(), at.end(), std::make_pair(q, uint32_t{0}));
            if (it == at.end() || it->first != q) return -1;
            if (it + 1 != at.end() && (it + 1)->first == q) return -1;
            return it->second;
        };
        flags.assign(first[n], 0);
        bool any = false;
        for (size_t c = 0; c < n; ++c) {
            if (lone(idx[c]) != static_cast<int64_t>(c)) continue;
            const std::vector<int8_t>& sides = cells[c].shape->sides;
            for (int s = 0; s < 6; ++s) {
                std::array<int64_t, 3> q = idx[c];
                q[static_cast<size_t>(s / 2)] += (s & 1) ? 1 : -1;
                const int64_t o = lone(q);
                if (o < 0) continue;
                for (size_t t = 0; t < sides.size(); ++t)
                    if (sides[t] == s) flags[first[c] + t] = 1;
                any = true;
                if (static_cast<size_t>(o) > c) joined.emplace_back(static_cast<uint32_t>(c), static_cast<uint32_t>(o));
            }
        }
        if (!any) flags.clear();
    }
};

bool medium_material(const SceneDescription& d, int32_t mesh, int32_t& material) {
    if (mesh < 0 || static_cast<size_t>(mesh) >= d.meshes.size()) return false;
    material = d.meshes[static_cast<size_t>(mesh)].material_id;
    return material >= 0 && static_cast<size_t>(material) < d.material_medium_ids.size() &&
           d.material_medium_ids[static_cast<size_t>(material)] >= 0;
}

Shape shape_of(const SceneDescription& d, int32_t mesh_id, const std::array<double, 9>& linear) {
    Shape s;
    s.mesh = mesh_id, s.linear = linear;
    const MeshRecord& mesh = d.meshes[static_cast<size_t>(mesh_id)];
    if (mesh.vertices.empty() || mesh.indices.empty() || !invert(linear, s.inverse)) return s;
    D3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    D3 plo = lo, phi = hi;
    for (const D3& r : relative_vertices(d, s, false)) {  // lo is zero yet
        lo = D3{std::min(lo.x, r.x), std::min(lo.y, r.y), std::min(lo.z, r.z)};
        hi = D3{std::max(hi.x, r.x), std::max(hi.y, r.y), std::max(hi.z, r.z)};
        const D3 p = through(linear, r);
        plo = D3{std::min(plo.x, p.x), std::min(plo.y, p.y), std::min(plo.z, p.z)};
        phi = D3{std::max(phi.x, p.x), std::max(phi.y, p.y), std::max(phi.z, p.z)};
    }
    s.lo = lo, s.size = hi - lo, s.placed_lo = plo, s.placed_size = phi - plo;
    if (!(s.size.x > 0.0 && s.size.y > 0.0 && s.size.z > 0.0) || !std::isfinite(s.size.x + s.size.y + s.size.z))
        return s;
    if (mesh.indices.size() <= kMaxBoxTriangles) s.sides = box_sides(mesh.indices, relative_vertices(d, s, false), s.size);
    s.usable = true;
    return s;
}

// How far apart two placed coordinates (or sizes) of cells of magnitudes m may be for one lattice.
double lattice_tolerance(Magnitude m, double size) { return placed::rounding_of(m) + kCellShare * size; }

// The magnitudes of a cell's box corner `corner` (user coordinates) by axis, placed by instance i: in the traced
// frame, of what was given in float, and in the user's coordinates.
std::array<Magnitude, 3> corner_magnitudes(const TracedPlacement& p, const SceneDescription& d, int32_t i,
                                           const Shape& s, const D3& corner) {
    const placed::FramePlacement f = placed::frame_placement(p, d, i);
    std::array<Magnitude, 3> out;
    for (int k = 0; k < 3; ++k) {
        const double at = placed::at(corner, k), size = placed::at(s.placed_size, k),
                     low = placed::at(s.placed_lo, k);
        out[static_cast<size_t>(k)] = Magnitude{
            std::fabs(at - p.frame.origin[k]) + size,
            (f.float_vertices || f.float_transform ? std::fabs(low) + size : 0.0) +
                (f.float_transform ? std::fabs(f.given[static_cast<size_t>(4 * k + 3)]) : 0.0),
            std::fabs(at) + size};
    }
    return out;
}

// Whether another cell of `items` lies within a cell's reach of items[first] (so the two may touch).
bool touching_cells(const std::vector<Item>& items, size_t first, const double (&tol)[3]) {
    const Item& ref = items[first];
    const D3 reach = ref.shape->placed_size;
    for (size_t q = 0; q < items.size(); ++q) {
        if (q == first) continue;
        const D3 delta = items[q].corner - ref.corner;
        bool near = true;
        for (int k = 0; k < 3; ++k) near = near && std::fabs(placed::at(delta, k)) <= placed::at(reach, k) + 2.0 * tol[k];
        if (near) return true;
    }
    return false;
}

std::string grid_warning(const Item& ref, size_t cells, double rounding, double cell) {
    return "float input cannot say which cells of a grid touch: the grid of instance " + std::to_string(ref.inst) +
           " (" + std::to_string(cells) + " cells of " + short_value_text(cell) + ") at (" +
           short_value_text(ref.corner.x) + ", " + short_value_text(ref.corner.y) + ", " + short_value_text(ref.corner.z) +
           ") is placed by values rounded to float, which may lie " + short_value_text(rounding) +
           " apart where the cells meet, so it is traced as separate cells; give its translations "
           "in float64 as exact values (not values read from float32), or model it about a local origin";
}

// ---- A grid whose input rounds coarser than its cells ----
// Float values a step of more than a cell apart put several cells of a grid on one rounded position. Where every
// cell sits on one such position with others of its own pattern and material only, which of them goes where does not
// change the scene: the lattice is fixed by the cells' own size (cells of a grid touch) and by how many cells each
// rounded position holds, and only where the whole lattice sits within the rounding is unknown.

// The reals a float value stands for (rounding to nearest): halfway to its neighbours, exact in double.
struct Rounded {
    double value, lo, hi;
};
Rounded rounded_range(double v) {
    const float f = static_cast<float>(v);
    return {v, 0.5 * (v + static_cast<double>(std::nextafter(f, -HUGE_VALF))),
            0.5 * (v + static_cast<double>(std::nextafter(f, HUGE_VALF)))};
}

// A placement of one axis's lattice: per distinct rounded value (ascending), its first lattice index and how many
// lattice points round to it; the first point's translation lies in [lo, hi].
struct AxisFit {
    std::vector<std::pair<int64_t, int64_t>> points;
    double lo = 0.0, hi = 0.0;
};

// The distinct lattices of step s, from a first point rounding to the lowest value to a last rounding to the highest,
// whose points round onto exactly the values `r` (each value at least one point; points rounding to no value are
// empty), as many on each value as divide `counts` there (each of its rounded positions holds a product of the three
// axes' points); more than kMaxAxisFits: none (no placement follows from the input).
constexpr size_t kMaxAxisFits = 64;
constexpr size_t kMaxAxisValues = 4096;
// Steps this many times finer than the rounding leave too many placements to look at.
constexpr double kMaxPointsPerValue = 64.0;
// Placements per axis combined into lattices at most.
constexpr size_t kMaxCombinedFits = 8;
std::vector<AxisFit> axis_fits(const std::vector<Rounded>& r, const std::vector<size_t>& counts, double s) {
    std::vector<AxisFit> fits;
    if (r.empty() || r.size() > kMaxAxisValues || !(s > 0.0)) return fits;
    // The first point lies in the lowest value's range, the last in the highest's: the points each value holds change
    // only where a point crosses a value's bound.
    const double w0 = r.front().lo, w1 = r.front().hi;
    if (!((w1 - w0) / s < kMaxPointsPerValue) || !((r.back().hi - r.back().lo) / s < kMaxPointsPerValue)) return fits;
    std::vector<double> cuts{w0, w1};
    for (const Rounded& v : r)
        for (double b : {v.lo, v.hi})
            for (double j = std::ceil((b - w1) / s); j <= std::floor((b - w0) / s); j += 1.0) {
                const double o = b - j * s;
                if (o > w0 && o < w1) cuts.push_back(o);
            }
    std::sort(cuts.begin(), cuts.end());
    const double tiny = 1e-9 * s;
    std::map<std::vector<std::pair<int64_t, int64_t>>, std::pair<double, double>> found;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        if (!(cuts[c + 1] - cuts[c] > tiny)) continue;
        const double o = 0.5 * (cuts[c] + cuts[c + 1]);
        // The lattice's last point: any that rounds to the highest value.
        const Rounded& top = r.back();
        for (double last = std::max(0.0, std::ceil((top.lo - o) / s)); last <= std::floor((top.hi - o) / s);
             last += 1.0) {
            if (!(last < kMaxIndex)) break;
            std::vector<std::pair<int64_t, int64_t>> points;
            bool ok = true;
            for (size_t i = 0; i < r.size() && ok; ++i) {
                const Rounded& v = r[i];
                const double a = std::max(0.0, std::ceil((v.lo - o) / s)), b = std::min(last, std::floor((v.hi - o) / s));
                ok = b >= a && counts[i] % static_cast<size_t>(b - a + 1.0) == 0;
                if (!ok) break;
                points.emplace_back(static_cast<int64_t>(a), static_cast<int64_t>(b - a + 1.0));
            }
            if (!ok) continue;
            auto [it, made] = found.emplace(points, std::make_pair(cuts[c], cuts[c + 1]));
            if (!made) {  // one assignment holds over one interval
                it->second.first = std::min(it->second.first, cuts[c]);
                it->second.second = std::max(it->second.second, cuts[c + 1]);
            }
            if (found.size() > kMaxAxisFits) return {};
        }
    }
    for (const auto& [points, range] : found) fits.push_back(AxisFit{points, range.first, range.second});
    return fits;
}

// Cells placed by float values (a grid read from a float32 file: some of its values may read as written) joined into
// grids by neighbours within a cell and the rounding along every axis: per grid its cells (indices into items) and
// their translations.
struct FloatGrid {
    std::vector<size_t> cells;
    std::vector<std::array<double, 3>> at;
};
std::vector<FloatGrid> float_grids(const SceneDescription& d, const std::vector<Item>& items) {
    std::vector<size_t> can;
    std::vector<std::array<double, 3>> at;
    double reach[3] = {0, 0, 0};
    for (size_t q = 0; q < items.size(); ++q) {
        const std::array<double, 12> g = instance_transform_d(d, items[q].inst);
        bool floats = true;
        for (double v : g) floats = floats && static_cast<double>(static_cast<float>(v)) == v;
        if (!floats) continue;
        can.push_back(q), at.push_back({g[3], g[7], g[11]});
        for (int k = 0; k < 3; ++k) {
            const Rounded r = rounded_range(at.back()[static_cast<size_t>(k)]);
            reach[k] = std::max(reach[k], placed::at(items[q].shape->placed_size, k) + (r.hi - r.lo));
        }
    }
    const size_t n = can.size();
    std::vector<int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    std::map<std::array<int64_t, 3>, std::vector<int32_t>> buckets;
    for (size_t c = 0; c < n; ++c) {
        std::array<int64_t, 3> b{};
        for (size_t k = 0; k < 3; ++k) b[k] = placed::cell(at[c][k], reach[k]);
        buckets[b].push_back(static_cast<int32_t>(c));
    }
    for (const auto& [b, cs] : buckets)
        for (int s = 0; s < 27; ++s) {
            const std::array<int64_t, 3> o{b[0] + s % 3 - 1, b[1] + s / 3 % 3 - 1, b[2] + s / 9 - 1};
            if (o < b) continue;  // each pair of buckets once
            auto it = buckets.find(o);
            if (it == buckets.end()) continue;
            for (int32_t a : cs)
                for (int32_t c : it->second) {
                    bool near = true;
                    for (size_t k = 0; k < 3 && near; ++k)
                        near = std::fabs(at[static_cast<size_t>(a)][k] - at[static_cast<size_t>(c)][k]) <= reach[k];
                    if (!near) continue;
                    const int32_t ra = root_of(parent, a), rc = root_of(parent, c);
                    if (ra != rc) parent[static_cast<size_t>(std::max(ra, rc))] = std::min(ra, rc);
                }
        }
    std::map<int32_t, FloatGrid> grids;
    for (size_t c = 0; c < n; ++c) {
        FloatGrid& g = grids[root_of(parent, static_cast<int32_t>(c))];
        g.cells.push_back(can[c]), g.at.push_back(at[c]);
    }
    std::vector<FloatGrid> out;
    for (auto& [root, g] : grids)
        if (g.cells.size() > 1) out.push_back(std::move(g));
    return out;
}

// The cells of a grid of float placements (float_grids), each at its lattice index, and the lattice's origin (its
// index 0 cell's box corner), when the cells' rounded translations fix a lattice of steps of the cells' own size as
// above; false otherwise. `stacked`: per translation, how many Turbid cells the scene places there.
bool rounded_lattice(const SceneDescription& d, const std::vector<Item>& items, const FloatGrid& g,
                     const std::map<std::array<double, 3>, size_t>& stacked, std::vector<size_t>& member,
                     std::vector<std::array<int64_t, 3>>& idx, D3& origin) {
    const Item& ref = items[g.cells.front()];
    const Shape& shape = *ref.shape;
    const std::array<double, 9>& l = shape.linear;
    // Along the axes only (a lattice turned from them mixes its indices in each coordinate), of box cells, whose
    // shared sides are left out by lattice index alone.
    if (l[1] != 0.0 || l[2] != 0.0 || l[3] != 0.0 || l[5] != 0.0 || l[6] != 0.0 || l[7] != 0.0) return false;
    if (shape.sides.empty()) return false;
    const double step[3] = {std::fabs(l[0]) * shape.size.x, std::fabs(l[4]) * shape.size.y, std::fabs(l[8]) * shape.size.z};
    bool rounded = false;  // some cell's values rounded to float: the grid's are
    for (size_t q : g.cells) {
        const int32_t i = items[q].inst;
        rounded = rounded || !instance_given_in_double(d, i) || placed::rounded_to_float(instance_transform_d(d, i));
    }
    if (!rounded) return false;
    const std::vector<std::array<double, 3>>& at = g.at;
    // Every cell of the grid of the reference's mesh (so pattern) and nothing else stacked on its places.
    std::map<std::array<double, 3>, size_t> here;
    for (size_t c = 0; c < g.cells.size(); ++c) {
        if (items[g.cells[c]].mesh != ref.mesh) return false;
        ++here[at[c]];
    }
    for (const auto& [t, count] : here) {
        auto it = stacked.find(t);
        if (it == stacked.end() || it->second != count) return false;
    }
    // Each axis's distinct values, the lattices they allow, and the cells on each rounded position.
    std::vector<Rounded> values[3];
    std::vector<AxisFit> fits[3];
    for (size_t k = 0; k < 3; ++k) {
        std::vector<double> v;
        for (size_t c = 0; c < g.cells.size(); ++c) v.push_back(at[c][k]);
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        for (double x : v) values[k].push_back(rounded_range(x));
    }
    std::map<std::array<size_t, 3>, std::vector<size_t>> positions;
    for (size_t c = 0; c < g.cells.size(); ++c) {
        std::array<size_t, 3> p{};
        for (size_t k = 0; k < 3; ++k)
            p[k] = static_cast<size_t>(std::lower_bound(values[k].begin(), values[k].end(), at[c][k],
                                                        [](const Rounded& r, double x) { return r.value < x; }) -
                                       values[k].begin());
        positions[p].push_back(c);
    }
    for (size_t k = 0; k < 3; ++k) {
        std::vector<size_t> counts(values[k].size(), 0);  // per value, the greatest common divisor of its positions'
        for (const auto& [p, cs] : positions) counts[p[k]] = std::gcd(counts[p[k]], cs.size());
        fits[k] = axis_fits(values[k], counts, step[k]);
    }
    // An axis's placement divides the count of every position (the count is the product of the three axes'), and
    // a few are left to combine.
    for (size_t k = 0; k < 3; ++k) {
        std::vector<AxisFit> kept;
        for (AxisFit& f : fits[k]) {
            bool ok = true;
            for (const auto& [p, cs] : positions)
                if (cs.size() % static_cast<size_t>(f.points[p[k]].second) != 0) ok = false;
            if (ok) kept.push_back(std::move(f));
        }
        if (kept.empty() || kept.size() > kMaxCombinedFits) return false;
        fits[k] = std::move(kept);
    }
    // One placement of the three axes puts exactly the given cells on every rounded position.
    const AxisFit* chosen[3] = {nullptr, nullptr, nullptr};
    int found = 0;
    for (const AxisFit& fx : fits[0])
        for (const AxisFit& fy : fits[1])
            for (const AxisFit& fz : fits[2]) {
                bool ok = true;
                for (const auto& [p, cs] : positions) {
                    ok = static_cast<size_t>(fx.points[p[0]].second * fy.points[p[1]].second * fz.points[p[2]].second) ==
                         cs.size();
                    if (!ok) break;
                }
                if (ok) chosen[0] = &fx, chosen[1] = &fy, chosen[2] = &fz, ++found;
            }
    if (found != 1) return false;
    // The cells of a position take its lattice points in list order (any order makes the same scene); the lattice
    // sits in the middle of what the rounding allows, so no cell moves by more than its own rounding.
    double o[3];
    for (size_t k = 0; k < 3; ++k) o[k] = 0.5 * (chosen[k]->lo + chosen[k]->hi);
    member.clear(), idx.clear();
    for (const auto& [p, cs] : positions) {
        const std::pair<int64_t, int64_t> a[3] = {chosen[0]->points[p[0]], chosen[1]->points[p[1]],
                                                  chosen[2]->points[p[2]]};
        for (size_t m = 0; m < cs.size(); ++m) {
            const int64_t j[3] = {a[0].first + static_cast<int64_t>(m) % a[0].second,
                                  a[1].first + static_cast<int64_t>(m) / a[0].second % a[1].second,
                                  a[2].first + static_cast<int64_t>(m) / (a[0].second * a[1].second)};
            std::array<int64_t, 3> ix{};
            for (size_t k = 0; k < 3; ++k) {
                const Rounded r = values[k][p[k]];
                const double placed_at = o[k] + static_cast<double>(j[k]) * step[k];
                if (!(placed_at >= r.lo && placed_at <= r.hi)) return false;
                ix[k] = l[4 * k] < 0.0 ? -j[k] : j[k];
            }
            member.push_back(g.cells[cs[m]]);
            idx.push_back(ix);
        }
    }
    origin = D3{o[0], o[1], o[2]} + through(l, shape.lo);
    return true;
}

}  // namespace

std::string grid_rounding_warning(const SceneDescription& d) {
    std::string w;
    merged_instances(d, &w);
    return w;
}

MergedInstances merged_instances(const SceneDescription& d, std::string* warning) {
    const size_t n = d.instances.size();
    Builder b{d, {}, {}, 0};
    b.out.pattern.assign(n, -1);
    b.out.group.assign(n, -1);
    b.out.key.resize(n);
    std::iota(b.out.key.begin(), b.out.key.end(), 0);
    b.out.translation.assign(n, {NAN, NAN, NAN});

    // The frame, placed once a cell needs it: a scene of no two cells alike needs none.
    std::optional<TracedPlacement> frame;
    // Cells by material (so medium and winding) and linear part, exactly; each mesh's shape through it once.
    std::map<std::pair<int32_t, std::array<double, 9>>, Shape> shapes;
    std::map<std::pair<int32_t, std::array<double, 9>>, std::vector<Item>> sets;
    // A cell alone in its material and linear part joins no lattice: its shape is never needed (each of a forest's
    // turned crowns is alone so).
    auto linear_of = [&](size_t i, int32_t& material, std::array<double, 12>& t, std::array<double, 9>& linear) {
        if (!medium_material(d, d.instances[i].mesh_id, material)) return false;
        t = instance_transform_d(d, static_cast<int32_t>(i));
        if (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); })) return false;
        for (size_t r = 0; r < 3; ++r)
            for (size_t c = 0; c < 3; ++c) linear[3 * r + c] = t[4 * r + c];
        return true;
    };
    std::map<std::pair<int32_t, std::array<double, 9>>, size_t> counts;
    for (size_t i = 0; i < n; ++i) {
        int32_t material = -1;
        std::array<double, 12> t{};
        std::array<double, 9> linear{};
        if (linear_of(i, material, t, linear)) ++counts[{material, linear}];
    }
    for (size_t i = 0; i < n; ++i) {
        const int32_t mesh = d.instances[i].mesh_id;
        int32_t material = -1;
        std::array<double, 12> t{};
        std::array<double, 9> linear{};
        if (!linear_of(i, material, t, linear) || counts[{material, linear}] < 2) continue;
        auto it = shapes.find({mesh, linear});
        if (it == shapes.end()) it = shapes.emplace(std::make_pair(mesh, linear), shape_of(d, mesh, linear)).first;
        const Shape& s = it->second;
        if (!s.usable) continue;
        const D3 corner = D3{t[3], t[7], t[11]} + through(linear, s.lo);
        sets[{material, linear}].push_back(Item{static_cast<int32_t>(i), mesh, &s, corner,
                                                corner_magnitudes(frame ? *frame : frame.emplace(traced_placement(d)), d,
                                                                  static_cast<int32_t>(i), s, corner)});
    }
    std::map<std::array<double, 3>, size_t> stacked;  // Turbid cells per translation, counted once needed
    // Whether a cell's placement rounds past the share of its cell that tells cells apart.
    auto coarse = [](const Item& it) {
        const Shape& shape = *it.shape;
        double shortest = HUGE_VAL;
        for (size_t c = 0; c < 3; ++c)
            shortest = std::min(shortest, std::hypot(shape.linear[c], shape.linear[3 + c], shape.linear[6 + c]) *
                                              placed::at(shape.size, static_cast<int>(c)));
        for (int k = 0; k < 3; ++k)
            if (!(lattice_tolerance(it.mag[static_cast<size_t>(k)], placed::at(shape.placed_size, k)) <
                  kMaxRoundingShare * shortest))
                return true;
        return false;
    };
    double worst = 0.0;  // of the grids whose input rounds past kMaxRoundingShare of their cell: rounding per cell
    for (auto& [what, items] : sets) {
        if (items.size() < 2) continue;
        std::vector<char> taken(items.size(), 0);
        // Rounding past the share of a cell: a grid is placed from how many cells each rounded position holds,
        // where that fixes it.
        if (std::any_of(items.begin(), items.end(), coarse))
            for (const FloatGrid& g : float_grids(d, items)) {
                if (!std::any_of(g.cells.begin(), g.cells.end(), [&](size_t q) { return coarse(items[q]); })) continue;
                if (stacked.empty())
                    for (size_t i = 0; i < n; ++i) {
                        int32_t material = -1;
                        std::array<double, 12> t{};
                        std::array<double, 9> linear{};
                        if (linear_of(i, material, t, linear)) ++stacked[{t[3], t[7], t[11]}];
                    }
                std::vector<size_t> member;
                std::vector<std::array<int64_t, 3>> idx;
                D3 fitted{0.0, 0.0, 0.0};
                if (!rounded_lattice(d, items, g, stacked, member, idx, fitted)) continue;
                for (size_t c : g.cells) taken[c] = 1;
                std::vector<Item> cells;
                for (size_t c : member) cells.push_back(items[c]);
                const Shape& shape = *items[g.cells.front()].shape;
                b.lattice(cells, idx, shape.size, shape.linear, &fitted);
            }
        for (int lattices = 0; lattices < kMaxLattices; ++lattices) {
            size_t first = 0;
            while (first < items.size() && taken[first]) ++first;
            if (first + 1 >= items.size()) break;
            const Item& ref = items[first];
            const Shape& shape = *ref.shape;
            const D3 origin = ref.corner, cell = shape.size;
            const double size[3] = {cell.x, cell.y, cell.z};
            // The lattice's steps (the linear part's columns over the cell) and the shortest of them.
            D3 step[3];
            double shortest = HUGE_VAL;
            for (int k = 0; k < 3; ++k) {
                const size_t c = static_cast<size_t>(k);
                step[k] = D3{shape.linear[c], shape.linear[3 + c], shape.linear[6 + c]} * size[k];
                shortest = std::min(shortest, std::sqrt(step[k].x * step[k].x + step[k].y * step[k].y +
                                                        step[k].z * step[k].z));
            }
            std::vector<Item> cells;
            std::vector<std::array<int64_t, 3>> idx;
            for (size_t q = first; q < items.size(); ++q) {
                if (taken[q]) continue;
                const Item& it = items[q];
                double tol[3];
                bool on = true;
                for (int k = 0; k < 3; ++k) {
                    tol[k] = lattice_tolerance(max(it.mag[static_cast<size_t>(k)], ref.mag[static_cast<size_t>(k)]),
                                               placed::at(shape.placed_size, k));
                    on = on && tol[k] < kMaxRoundingShare * shortest;
                }
                if (!on && q == first) {
                    const double share = std::max({tol[0], tol[1], tol[2]}) / shortest;
                    if (share > worst && touching_cells(items, first, tol)) {
                        worst = share;
                        b.out.warning = grid_warning(items.front(), items.size(), share * shortest, shortest);
                    }
                }
                // The cell's own size, placed, as the lattice's within its rounding.
                const D3 own = through(shape.linear, it.shape->size - cell);
                for (int k = 0; k < 3 && on; ++k) on = std::fabs(placed::at(own, k)) <= 2.0 * tol[k];
                const D3 delta = it.corner - origin;
                const D3 u = through(shape.inverse, delta);
                std::array<int64_t, 3> at{};
                for (int k = 0; k < 3 && on; ++k) {
                    const double uk = placed::at(u, k) / size[k];
                    on = std::fabs(uk) < kMaxIndex;
                    if (on) at[static_cast<size_t>(k)] = static_cast<int64_t>(std::llround(uk));
                }
                if (on) {
                    const D3 off = delta - (step[0] * static_cast<double>(at[0]) + step[1] * static_cast<double>(at[1]) +
                                            step[2] * static_cast<double>(at[2]));
                    for (int k = 0; k < 3 && on; ++k) on = std::fabs(placed::at(off, k)) <= tol[k];
                }
                if (q == first && !on) break;  // rounding past the share of its own cell: traced as given
                if (!on) continue;
                taken[q] = 1;
                cells.push_back(it);
                idx.push_back(at);
            }
            if (!taken[first]) {
                taken[first] = 1;
                continue;
            }
            b.lattice(cells, idx, cell, shape.linear);
        }
    }
    if (warning) *warning = b.out.warning;
    if (b.out.groups.empty()) {
        MergedInstances none;
        none.warning = std::move(b.out.warning);
        return none;
    }
    return std::move(b.out);
}

void place_merged_cells(TracedPlacement& p, const MergedInstances& m, const SceneDescription& d) {
    p.lattice_translations.clear();
    const size_t n = std::min(m.translation.size(), p.transforms.size());
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) any = !std::isnan(m.translation[i][0]);
    if (!any) return;
    p.lattice_translations.assign(p.transforms.size(), {NAN, NAN, NAN});
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(m.translation[i][0])) continue;
        p.lattice_translations[i] = m.translation[i];
        p.transforms[i] = traced_instance_transform(p, d, static_cast<int32_t>(i));
    }
}

bool lattice_point_moved(const std::vector<std::array<double, 3>>& was, const std::vector<std::array<double, 3>>& now,
                         size_t i) {
    const bool at_was = i < was.size() && !std::isnan(was[i][0]);
    const bool at_now = i < now.size() && !std::isnan(now[i][0]);
    if (at_was != at_now) return true;
    return at_now && std::memcmp(was[i].data(), now[i].data(), sizeof(was[i])) != 0;
}

MergedMediaPacked pack_merged_media(const MergedInstances& m, const SceneFrame& f) {
    MergedMediaPacked p;
    if (!m.any()) return p;
    const auto n = static_cast<int32_t>(m.key.size());
    const auto g = static_cast<int32_t>(m.groups.size());
    p.ints.assign(static_cast<size_t>(kMergedHeader + 2 * n + 4 * g), 0);
    p.ints[0] = n, p.ints[1] = g;
    std::copy(m.key.begin(), m.key.end(), p.ints.begin() + kMergedHeader);
    std::copy(m.group.begin(), m.group.end(), p.ints.begin() + kMergedHeader + n);
    p.floats.reserve(static_cast<size_t>(kMergedGroupFloats * g));
    for (int32_t q = 0; q < g; ++q) {
        const MergedInstances::Group& gr = m.groups[static_cast<size_t>(q)];
        const size_t h = static_cast<size_t>(kMergedHeader + 2 * n + 4 * q);
        std::copy(gr.dims, gr.dims + 3, p.ints.begin() + static_cast<std::ptrdiff_t>(h));
        p.ints[h + 3] = static_cast<int32_t>(p.ints.size());
        p.ints.insert(p.ints.end(), gr.slots.begin(), gr.slots.end());
        const Vec3f o = to_traced(f, gr.origin[0], gr.origin[1], gr.origin[2]);
        p.floats.insert(p.floats.end(), {o.x, o.y, o.z, static_cast<float>(gr.cell[0]), static_cast<float>(gr.cell[1]),
                                         static_cast<float>(gr.cell[2])});
        std::array<double, 9> linear{}, inverse{};
        std::copy(gr.linear, gr.linear + 9, linear.begin());
        if (!invert(linear, inverse)) inverse = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // never merged so
        for (double v : inverse) p.floats.push_back(static_cast<float>(v));
    }
    return p;
}

}  // namespace vexa
