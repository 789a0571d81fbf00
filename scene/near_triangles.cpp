#include "scene/near_triangles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

namespace vexa::placed {

namespace {

// A mesh's triangles by the cells of a grid over its own box, for finding those near a region without placing all
// of them: each triangle in every cell its box meets, or, over too many cells, in a list found by every query.
struct MeshGrid {
    Box box;
    int64_t dims[3] = {1, 1, 1};
    double size[3] = {1.0, 1.0, 1.0};
    std::vector<uint32_t> start, items, wide;
};

constexpr double kGridCellsPerTriangle = 0.5;
constexpr int64_t kGridCellsOfTriangle = 64;

Box local_triangle_box(const SceneDescription& d, int32_t mesh, size_t t) {
    const Int3& ix = d.meshes[static_cast<size_t>(mesh)].indices[t];
    Box b;
    for (const int32_t v : {ix.x, ix.y, ix.z}) {
        const std::array<double, 3> p = mesh_vertex_d(d, mesh, v);
        b.add(D3{p[0], p[1], p[2]});
    }
    return b;
}

// The cells of box b (clamped to the grid), or false when it meets none.
bool grid_cells(const MeshGrid& g, const Box& b, int64_t (&lo)[3], int64_t (&hi)[3]) {
    for (int k = 0; k < 3; ++k) {
        const double o = at(g.box.lo, k);
        const double l = std::floor((at(b.lo, k) - o) / g.size[k]), u = std::floor((at(b.hi, k) - o) / g.size[k]);
        if (!(u >= 0.0 && l < static_cast<double>(g.dims[k]))) return false;
        lo[k] = static_cast<int64_t>(std::max(l, 0.0));
        hi[k] = static_cast<int64_t>(std::min(u, static_cast<double>(g.dims[k] - 1)));
    }
    return true;
}

MeshGrid grid_of(const SceneDescription& d, int32_t mesh) {
    const MeshRecord& m = d.meshes[static_cast<size_t>(mesh)];
    MeshGrid g;
    for (size_t v = 0; v < m.vertices.size(); ++v) {
        const std::array<double, 3> p = mesh_vertex_d(d, mesh, static_cast<int64_t>(v));
        g.box.add(D3{p[0], p[1], p[2]});
    }
    const size_t n = m.indices.size();
    const D3 ext = g.box.hi - g.box.lo;
    const double largest = std::max({ext.x, ext.y, ext.z});
    if (g.box.empty() || !(largest > 0.0) || !std::isfinite(largest)) {
        for (size_t t = 0; t < n; ++t) g.wide.push_back(static_cast<uint32_t>(t));
        return g;
    }
    // Cells of one size along every axis, about kGridCellsPerTriangle of them a triangle.
    const double target = std::max(1.0, kGridCellsPerTriangle * static_cast<double>(n));
    double h = largest;
    auto cells = [&](double side) {
        double c = 1.0;
        for (int k = 0; k < 3; ++k) c *= std::max(1.0, std::ceil(at(ext, k) / side));
        return c;
    };
    while (cells(h * 0.8) <= target) h *= 0.8;
    for (int k = 0; k < 3; ++k) {
        g.dims[k] = static_cast<int64_t>(std::max(1.0, std::ceil(at(ext, k) / h)));
        g.size[k] = at(ext, k) > 0.0 ? at(ext, k) / static_cast<double>(g.dims[k]) : 1.0;
    }
    const size_t n_cells = static_cast<size_t>(g.dims[0] * g.dims[1] * g.dims[2]);
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // (cell, triangle)
    for (size_t t = 0; t < n; ++t) {
        int64_t lo[3], hi[3];
        if (!grid_cells(g, local_triangle_box(d, mesh, t), lo, hi) ||
            (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1) > kGridCellsOfTriangle) {
            g.wide.push_back(static_cast<uint32_t>(t));
            continue;
        }
        for (int64_t x = lo[0]; x <= hi[0]; ++x)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t z = lo[2]; z <= hi[2]; ++z)
                    placed.emplace_back(static_cast<uint32_t>((z * g.dims[1] + y) * g.dims[0] + x),
                                        static_cast<uint32_t>(t));
    }
    std::sort(placed.begin(), placed.end());
    g.start.assign(n_cells + 1, 0);
    for (const auto& [c, t] : placed) ++g.start[c + 1];
    for (size_t c = 0; c < n_cells; ++c) g.start[c + 1] += g.start[c];
    g.items.reserve(placed.size());
    for (const auto& [c, t] : placed) g.items.push_back(t);
    return g;
}

// The triangles of grid g whose boxes may meet box b (mesh coordinates), appended to out (with repeats).
void grid_query(const MeshGrid& g, const Box& b, std::vector<uint32_t>& out) {
    out.insert(out.end(), g.wide.begin(), g.wide.end());
    int64_t lo[3], hi[3];
    if (g.start.empty() || !grid_cells(g, b, lo, hi)) return;
    for (int64_t z = lo[2]; z <= hi[2]; ++z)
        for (int64_t y = lo[1]; y <= hi[1]; ++y)
            for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                const size_t c = static_cast<size_t>((z * g.dims[1] + y) * g.dims[0] + x);
                out.insert(out.end(), g.items.begin() + g.start[c], g.items.begin() + g.start[c + 1]);
            }
}

// The box, in the mesh's coordinates as given, that placement f puts over box b of the traced frame: the inverse's
// image of b's corners, grown by the rounding of both ways; false when f cannot be inverted.
bool mesh_box_of(const FramePlacement& f, const Box& b, const Box& mesh, Box& out) {
    const double a[9] = {f.m[0], f.m[1], f.m[2], f.m[4], f.m[5], f.m[6], f.m[8], f.m[9], f.m[10]};
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    const double inv[9] = {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det,
                           (a[1] * a[5] - a[2] * a[4]) / det, (a[5] * a[6] - a[3] * a[8]) / det,
                           (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
                           (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det,
                           (a[0] * a[4] - a[1] * a[3]) / det};
    out = Box{};
    for (int corner = 0; corner < 8; ++corner) {
        const D3 w{(corner & 1 ? b.hi.x : b.lo.x) - f.m[3], (corner & 2 ? b.hi.y : b.lo.y) - f.m[7],
                   (corner & 4 ? b.hi.z : b.lo.z) - f.m[11]};
        out.add(D3{inv[0] * w.x + inv[1] * w.y + inv[2] * w.z, inv[3] * w.x + inv[4] * w.y + inv[5] * w.z,
                   inv[6] * w.x + inv[7] * w.y + inv[8] * w.z} +
                f.centre);
    }
    const D3 ext = mesh.hi - mesh.lo;
    const double pad = 1e-9 * (std::max({ext.x, ext.y, ext.z}) + norm(out.hi - out.lo) + norm(f.centre)) + 1e-30;
    out = out.grown(pad);
    return std::isfinite(out.lo.x + out.lo.y + out.lo.z + out.hi.x + out.hi.y + out.hi.z);
}

// A placed triangle's box, by its number in its mesh.
struct Near {
    uint32_t prim;
    Box box;
};

Box placed_triangle_box(const SceneDescription& d, const FramePlacement& f, int32_t mesh, uint32_t t) {
    const Int3& ix = d.meshes[static_cast<size_t>(mesh)].indices[t];
    Magnitude mag;
    Box b;
    for (const int32_t v : {ix.x, ix.y, ix.z}) b.add(place(f, mesh_vertex_d(d, mesh, v), mag));
    return b;
}

bool finite(const Box& b) { return std::isfinite(b.lo.x + b.lo.y + b.lo.z + b.hi.x + b.hi.y + b.hi.z); }

// The triangles of instance i whose placed boxes meet `region`, with those boxes, into out.
void triangles_in(const SceneDescription& d, const TracedPlacement& frame, const MeshGrid& g, size_t i,
                  const Box& region, std::vector<Near>& out, std::vector<uint32_t>& found, std::vector<char>& seen) {
    const InstanceRecord& r = d.instances[i];
    const MeshRecord& mesh = d.meshes[static_cast<size_t>(r.mesh_id)];
    const FramePlacement f = frame_placement(frame, d, static_cast<int32_t>(i));
    found.clear();
    Box local;
    if (mesh_box_of(f, region, g.box, local)) {
        grid_query(g, local, found);
        // Each once, in order (a triangle over several cells is found in each).
        seen.resize(mesh.indices.size(), 0);
        size_t w = 0;
        for (const uint32_t t : found)
            if (!seen[t]) seen[t] = 1, found[w++] = t;
        found.resize(w);
        for (const uint32_t t : found) seen[t] = 0;
        std::sort(found.begin(), found.end());
    } else {
        for (size_t t = 0; t < mesh.indices.size(); ++t) found.push_back(static_cast<uint32_t>(t));
    }
    out.clear();
    for (const uint32_t t : found) {
        const Box tb = placed_triangle_box(d, f, r.mesh_id, t);
        if (tb.meets(region) || !finite(tb)) out.push_back(Near{t, tb});
    }
}

// Of triangles a and b (their boxes), those of each whose box grown by `margin` meets a box of the other: b's boxes
// in the cells of a grid (twice their median size) over their extent, each over too many cells against every a.
void refine(std::vector<Near>& a, std::vector<Near>& b, double margin, std::vector<char>& keep_b,
            std::vector<uint32_t>& start, std::vector<uint32_t>& items) {
    keep_b.assign(b.size(), 0);
    if (a.empty() || b.empty()) {
        a.clear(), b.clear();
        return;
    }
    std::vector<double> ext;
    ext.reserve(b.size());
    Box all;
    for (const Near& x : b) {
        ext.push_back(std::max({x.box.hi.x - x.box.lo.x, x.box.hi.y - x.box.lo.y, x.box.hi.z - x.box.lo.z}));
        if (finite(x.box)) all.add(x.box);
    }
    std::nth_element(ext.begin(), ext.begin() + static_cast<std::ptrdiff_t>(ext.size() / 2), ext.end());
    const double h = std::max(2.0 * ext[ext.size() / 2], 4.0 * margin);
    all = all.empty() ? Box{D3{0, 0, 0}, D3{0, 0, 0}} : all.grown(margin);
    constexpr int64_t kMaxDim = 256;
    int64_t dims[3];
    double size[3];
    for (int k = 0; k < 3; ++k) {
        const double e = at(all.hi, k) - at(all.lo, k);
        const double c = std::ceil(e / h);
        dims[k] = std::isfinite(c) ? std::clamp<int64_t>(static_cast<int64_t>(std::min(c, 1e9)), 1, kMaxDim) : 1;
        size[k] = e > 0.0 ? e / static_cast<double>(dims[k]) : 1.0;
    }
    // The cells box x grown by `margin` meets (clamped to the grid); false when outside it or over too many.
    auto span = [&](const Box& x, int64_t (&lo)[3], int64_t (&hi)[3]) {
        int64_t count = 1;
        for (int k = 0; k < 3; ++k) {
            const double l = std::floor((at(x.lo, k) - margin - at(all.lo, k)) / size[k]);
            const double u = std::floor((at(x.hi, k) + margin - at(all.lo, k)) / size[k]);
            if (!(l <= u) || !(u >= 0.0) || !(l < static_cast<double>(dims[k]))) return false;
            lo[k] = static_cast<int64_t>(std::max(l, 0.0));
            hi[k] = static_cast<int64_t>(std::min(u, static_cast<double>(dims[k] - 1)));
            count *= hi[k] - lo[k] + 1;
        }
        return count <= 64;
    };
    const size_t n_cells = static_cast<size_t>(dims[0] * dims[1] * dims[2]);
    auto cell_of = [&](int64_t x, int64_t y, int64_t z) { return static_cast<size_t>((z * dims[1] + y) * dims[0] + x); };
    std::vector<uint32_t> wide;
    start.assign(n_cells + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t q = 0; q < b.size(); ++q) {
            int64_t lo[3], hi[3];
            if (!span(b[q].box, lo, hi)) {
                if (pass == 0) wide.push_back(q);
                continue;
            }
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                        const size_t c = cell_of(x, y, z);
                        if (pass == 0) ++start[c + 1];
                        else items[start[c]++] = q;
                    }
        }
        if (pass == 0) {
            for (size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
            items.resize(start[n_cells]);
        } else {
            for (size_t c = n_cells; c > 0; --c) start[c] = start[c - 1];
            start[0] = 0;
        }
    }
    size_t kept = 0;
    for (size_t p = 0; p < a.size(); ++p) {
        const Box ga = a[p].box.grown(margin);
        bool near = false;
        auto test = [&](uint32_t q) {
            if (ga.meets(b[q].box) || !finite(ga) || !finite(b[q].box)) near = true, keep_b[q] = 1;
        };
        int64_t lo[3], hi[3];
        if (span(a[p].box, lo, hi)) {
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                        const size_t c = cell_of(x, y, z);
                        for (uint32_t k = start[c]; k < start[c + 1]; ++k) test(items[k]);
                    }
        } else if (!finite(ga) || ga.meets(all)) {
            for (uint32_t q = 0; q < b.size(); ++q) test(q);
        }
        for (uint32_t q : wide) test(q);
        if (near) a[kept++] = a[p];
    }
    a.resize(kept);
    size_t kb = 0;
    for (size_t q = 0; q < b.size(); ++q)
        if (keep_b[q]) b[kb++] = b[q];
    b.resize(kb);
}

}  // namespace

std::vector<Box> placed_instance_boxes(const SceneDescription& d, const TracedPlacement& frame,
                                       std::vector<Magnitude>* magnitudes) {
    std::vector<Box> mesh_boxes(d.meshes.size());
    for (size_t m = 0; m < d.meshes.size(); ++m)
        for (size_t v = 0; v < d.meshes[m].vertices.size(); ++v) {
            const std::array<double, 3> p = mesh_vertex_d(d, static_cast<int32_t>(m), static_cast<int64_t>(v));
            mesh_boxes[m].add(D3{p[0], p[1], p[2]});
        }
    std::vector<Box> boxes(d.instances.size());
    if (magnitudes) magnitudes->assign(d.instances.size(), Magnitude{});
    for (size_t i = 0; i < d.instances.size(); ++i) {
        const InstanceRecord& r = d.instances[i];
        const Box& mb = mesh_boxes[static_cast<size_t>(r.mesh_id)];
        if (d.meshes[static_cast<size_t>(r.mesh_id)].indices.empty() || mb.empty()) continue;
        const FramePlacement f = frame_placement(frame, d, static_cast<int32_t>(i));
        Magnitude mag;
        for (int corner = 0; corner < 8; ++corner)
            boxes[i].add(place(f, {corner & 1 ? mb.hi.x : mb.lo.x, corner & 2 ? mb.hi.y : mb.lo.y,
                                   corner & 4 ? mb.hi.z : mb.lo.z},
                               mag));
        if (magnitudes) (*magnitudes)[i] = mag;
    }
    return boxes;
}

std::vector<std::vector<uint32_t>> near_triangles(const SceneDescription& d, const TracedPlacement& frame,
                                                  const std::vector<Box>& boxes, double margin,
                                                  const std::function<bool(size_t, size_t)>& pairs) {
    const size_t n_inst = boxes.size();
    std::vector<std::vector<uint32_t>> near(n_inst);
    // The pairs of instances whose grown boxes meet: a sweep along x.
    std::vector<uint32_t> order;
    for (size_t i = 0; i < n_inst; ++i)
        if (!boxes[i].empty()) order.push_back(static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return boxes[a].lo.x < boxes[b].lo.x; });
    std::vector<std::pair<uint32_t, uint32_t>> met;
    std::vector<uint32_t> active;
    for (uint32_t i : order) {
        const Box bi = boxes[i].grown(margin);
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](uint32_t j) { return boxes[j].hi.x + 2.0 * margin < boxes[i].lo.x; }),
                     active.end());
        for (uint32_t j : active)
            if (bi.meets(boxes[j].grown(margin)) && (!pairs || pairs(std::min(i, j), std::max(i, j))))
                met.emplace_back(std::min(i, j), std::max(i, j));
        active.push_back(i);
    }
    if (met.empty()) return near;
    std::vector<MeshGrid> grids(d.meshes.size());
    std::vector<char> gridded(d.meshes.size(), 0);
    for (const auto& [i, j] : met)
        gridded[static_cast<size_t>(d.instances[i].mesh_id)] = gridded[static_cast<size_t>(d.instances[j].mesh_id)] = 1;
    for (size_t m = 0; m < d.meshes.size(); ++m)
        if (gridded[m]) grids[m] = grid_of(d, static_cast<int32_t>(m));
    // Each pair of instances apart, on all threads; each thread's (instance, triangle) rows joined after.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows;
    std::exception_ptr failure;
#pragma omp parallel if (met.size() > 1)
    {
        std::vector<std::pair<uint32_t, uint32_t>> mine;
        std::vector<Near> a, b;
        std::vector<uint32_t> found;
        std::vector<char> keep_b, seen;
        std::vector<uint32_t> start, items;
#pragma omp for schedule(dynamic, 4)
        for (int64_t k = 0; k < static_cast<int64_t>(met.size()); ++k) try {
            const auto [i, j] = met[static_cast<size_t>(k)];
            const Box region_i = boxes[j].grown(margin), region_j = boxes[i].grown(margin);
            triangles_in(d, frame, grids[static_cast<size_t>(d.instances[i].mesh_id)], i, region_i, a, found, seen);
            triangles_in(d, frame, grids[static_cast<size_t>(d.instances[j].mesh_id)], j, region_j, b, found, seen);
            refine(a, b, margin, keep_b, start, items);

            for (const Near& x : a) mine.emplace_back(i, x.prim);
            for (const Near& x : b) mine.emplace_back(j, x.prim);
        } catch (...) {
#pragma omp critical(near_triangles_failure)
            if (!failure) failure = std::current_exception();
        }
#pragma omp critical(near_triangles_rows)
        rows.push_back(std::move(mine));
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<std::pair<uint32_t, uint32_t>> all;
    for (auto& r : rows) {
        all.insert(all.end(), r.begin(), r.end());
        r = {};
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (const auto& [i, t] : all) near[i].push_back(t);
    return near;
}

}  // namespace vexa::placed
