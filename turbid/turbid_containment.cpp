/*
 * Builds the packed grid that answers whether a point lies inside a closed mesh, and prepares it
 * for host queries and placed use. The build gathers triangle corners, sizes the grid from their
 * box, lists per cell the triangles that reach it and lays everything out in one word array. Cell
 * windings come last, because that step reads the finished block through the same view and
 * crossing test as the queries. Placing a mesh only adds a rounding bound and a record in front of
 * that block.
 */
#include "turbid/turbid_containment.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "turbid/turbid_containment_query.hpp"

namespace vexa::turbid {

namespace {

// Winding number of the closed triangles at p, from their solid angles (double precision).
double winding_number(const std::vector<double>& corners, const double p[3]) {
    // Each triangle adds its signed solid angle seen from p; atan2 keeps the right quadrant when
    // the denominator turns negative, as it does for angles above pi. Inside an outward-facing
    // closed mesh the angles add up to 4 pi, giving 1; outside they cancel to 0.
    double sum = 0.0;
    const size_t nt = corners.size() / 9;
    for (size_t t = 0; t < nt; ++t) {
        const double* c = &corners[9 * t];
        const double a[3] = {c[0] - p[0], c[1] - p[1], c[2] - p[2]}, b[3] = {c[3] - p[0], c[4] - p[1], c[5] - p[2]},
                     e[3] = {c[6] - p[0], c[7] - p[1], c[8] - p[2]};
        const double det = a[0] * (b[1] * e[2] - b[2] * e[1]) - a[1] * (b[0] * e[2] - b[2] * e[0]) +
                           a[2] * (b[0] * e[1] - b[1] * e[0]);
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        const double le = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2], ae = a[0] * e[0] + a[1] * e[1] + a[2] * e[2];
        const double be = b[0] * e[0] + b[1] * e[1] + b[2] * e[2];
        sum += 2.0 * std::atan2(det, la * lb * le + ab * le + ae * lb + be * la);
    }
    return sum / (4.0 * M_PI);
}

}  // namespace

std::shared_ptr<const TurbidContainment> build_turbid_containment(const float* vertices, const uint32_t* triangles,
                                                                  uint64_t count) {
    auto g = std::make_shared<TurbidContainment>();
    std::vector<double> corners(static_cast<size_t>(9 * count));
    double hi[3];
    for (int a = 0; a < 3; ++a) {
        g->lo[a] = INFINITY;
        hi[a] = -INFINITY;
    }
    for (uint64_t t = 0; t < count; ++t)
        for (int j = 0; j < 3; ++j)
            for (int a = 0; a < 3; ++a) {
                const double v = vertices[3 * static_cast<uint64_t>(triangles[3 * t + j]) + a];
                corners[static_cast<size_t>(9 * t + 3 * j + a)] = v;
                g->lo[a] = std::min(g->lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - g->lo[a]);
    // About one triangle per cell on a closed surface: n^2 cells meet it on each of the box's 6 faces' worth.
    const int32_t res = std::clamp(static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(count) / 6.0))), 1, 96);
    // The band scales with the mesh, so it is the same fraction of a small crown and a large one.
    // The padding below is 100 times wider and keeps the faces off the grid's border.
    g->near = 1e-6 * extent;
    for (int a = 0; a < 3; ++a) {
        const double pad = 1e-4 * extent;
        g->lo[a] -= pad;
        const double span = hi[a] + pad - g->lo[a];
        // With 600 triangles res is 10, as sqrt(600 / 6) = 10. A flat mesh still gets a positive
        // span from the padding; the single cell of size 1 serves an extent of zero or an empty
        // mesh.
        g->n[a] = span > 0.0 ? res : 1;
        g->cell[a] = span > 0.0 ? span / g->n[a] : 1.0;
    }
    const size_t cells = static_cast<size_t>(g->n[0]) * g->n[1] * g->n[2];
    // Cells per triangle: those its box meets (grown by `near`).
    std::vector<uint32_t> fill(cells + 1, 0), listed;
    auto range = [&](uint64_t t, int a, int32_t& first, int32_t& last) {
        double mn = INFINITY, mx = -INFINITY;
        for (int j = 0; j < 3; ++j) {
            mn = std::min(mn, corners[static_cast<size_t>(9 * t + 3 * j + a)]);
            mx = std::max(mx, corners[static_cast<size_t>(9 * t + 3 * j + a)]);
        }
        first = std::clamp(static_cast<int32_t>(std::floor((mn - g->near - g->lo[a]) / g->cell[a])), 0, g->n[a] - 1);
        last = std::clamp(static_cast<int32_t>(std::floor((mx + g->near - g->lo[a]) / g->cell[a])), 0, g->n[a] - 1);
    };
    std::vector<uint32_t> first_of;
    // The first pass counts, the second writes. Counts go one slot up, so the running sum turns
    // fill[c] into the start of cell c: counts 2, 0, 3 become 0, 2, 2, 5. Writing then advances
    // fill[c] to its cell's end, which is why the starts are saved in first_of beforehand.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t t = 0; t < count; ++t) {
            int32_t f[3], l[3];
            for (int a = 0; a < 3; ++a) range(t, a, f[a], l[a]);
            for (int32_t k = f[2]; k <= l[2]; ++k)
                for (int32_t j = f[1]; j <= l[1]; ++j)
                    for (int32_t i = f[0]; i <= l[0]; ++i) {
                        const size_t c = (static_cast<size_t>(k) * g->n[1] + j) * g->n[0] + i;
                        if (pass == 0)
                            ++fill[c + 1];
                        else
                            listed[fill[c]++] = static_cast<uint32_t>(t);
                    }
        }
        if (pass == 0) {
            for (size_t c = 0; c < cells; ++c) fill[c + 1] += fill[c];
            first_of = fill;
            listed.resize(fill[cells]);
        }
    }
    // The packed block, its windings still to come.
    std::vector<uint32_t>& w = g->words;
    w.assign(kTurbidGridHeaderWords, 0u);
    w[0] = kTurbidGridMagic;
    for (int a = 0; a < 3; ++a) w[1 + a] = static_cast<uint32_t>(g->n[a]);
    w[4] = static_cast<uint32_t>(count);
    w[5] = static_cast<uint32_t>(cells);
    w[6] = static_cast<uint32_t>(listed.size());
    auto put = [&w](size_t at, double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof d);
        w[at] = static_cast<uint32_t>(bits);
        w[at + 1] = static_cast<uint32_t>(bits >> 32);
    };
    for (int a = 0; a < 3; ++a) {
        put(8 + 2 * a, g->lo[a]);
        put(14 + 2 * a, g->cell[a]);
    }
    put(20, g->near);
    w.resize(static_cast<size_t>(kTurbidGridHeaderWords + 18 * count), 0u);
    for (size_t k = 0; k < corners.size(); ++k) put(kTurbidGridHeaderWords + 2 * k, corners[k]);
    w.insert(w.end(), first_of.begin(), first_of.end());
    w.insert(w.end(), listed.begin(), listed.end());
    // This offset has to equal the one turbid_grid_view derives from the header counts, so the
    // order corners, offsets, lists, windings is fixed.
    const size_t winding = w.size();
    w.resize(winding + cells, static_cast<uint32_t>(kTurbidUndecided));
    // The view keeps a raw pointer into `w`, so the block must not grow from here on; the loop
    // only overwrites winding words in place.
    const TurbidGridView view = turbid_grid_view(w.data());
    // Centre windings along each x row, from a point left of the box (outside: 0); a step that cannot be told
    // takes the centre's full solid-angle sum.
    for (int32_t k = 0; k < g->n[2]; ++k)
        for (int32_t j = 0; j < g->n[1]; ++j) {
            double from[3];
            turbid_grid_centre(view, -1, j, k, from);
            int wn = 0;
            bool known = true;
            for (int32_t i = 0; i < g->n[0]; ++i) {
                double to[3];
                turbid_grid_centre(view, i, j, k, to);
                const uint32_t c = turbid_grid_cell(view, i, j, k);
                // The segment joins neighbouring centres and stays within their two cells, whose
                // lists hold the triangles it can meet. Left of the first cell there is no list
                // and no face either.
                const uint32_t pair[2] = {i > 0 ? turbid_grid_cell(view, i - 1, j, k) : c, c};
                int crossed = 0;
                if (known && turbid_grid_crossings(view, from, to, pair, i > 0 ? 2 : 1, g->near, crossed)) {
                    wn -= crossed;  // crossing against an outward face enters the volume
                } else {
                    // After an undecided centre the next one has nothing to step from and also
                    // comes here. A sum of 0.9 counts as winding 1, while 0.6 is too far from a
                    // whole number.
                    const double exact = winding_number(corners, to);
                    known = std::fabs(exact - std::round(exact)) < 0.25;
                    wn = static_cast<int>(std::lround(exact));
                }
                w[winding + c] = known ? static_cast<uint32_t>(std::clamp(wn, -1, 1)) : static_cast<uint32_t>(kTurbidUndecided);
                std::copy(to, to + 3, from);
            }
        }
    return g;
}

int turbid_containment_query(const TurbidContainment& g, const double p[3], double near) {
    return turbid_grid_query(turbid_grid_view(g.words.data()), p, near);
}

double turbid_placed_rounding(const float m[12], const double inv[12], const TurbidContainment& g) {
    // The largest placed coordinate, bounded through the grid's box corners, and how far a world step of one
    // float rounding there moves in the mesh's frame (the inverse's largest row sum).
    double magnitude = 0.0;
    // A linear map reaches its extremes over a box at the corners, so eight points are enough.
    // Each bit of `corner` picks one axis's low or high end: 5 is high x, low y, high z.
    for (int corner = 0; corner < 8; ++corner) {
        double p[3];
        for (int a = 0; a < 3; ++a) p[a] = g.lo[a] + ((corner >> a) & 1) * g.n[a] * g.cell[a];
        for (int r = 0; r < 3; ++r)
            magnitude = std::max(magnitude, std::fabs(m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] +
                                                      m[4 * r + 3]));
    }
    // The translation entries inv[4 * r + 3] stay out, because a rounding error is a difference of
    // positions and a shift does not change it.
    double stretch = 0.0;
    for (int r = 0; r < 3; ++r)
        stretch = std::max(stretch, std::fabs(inv[4 * r]) + std::fabs(inv[4 * r + 1]) + std::fabs(inv[4 * r + 2]));
    // A placed corner is rounded in each of its three products and sums; a point drawn is rounded once more.
    return 6.0 * 0x1p-24 * magnitude * stretch;
}

void append_turbid_placed_containment(std::vector<uint32_t>& out, const TurbidContainment& g,
                                      const double world_to_object[12], double placed_rounding) {
    const size_t at = out.size();
    out.resize(at + kTurbidPlacementWords, 0u);
    out[at] = kTurbidPlacementMagic;
    // The doubles start at word 2, and the 13th, the rounding, fills words 26 and 27, right up to
    // kTurbidPlacementWords. The mesh block must follow directly, since turbid_placed_grid_query
    // expects its magic there.
    for (int k = 0; k < 13; ++k) {
        const double d = k < 12 ? world_to_object[k] : placed_rounding;
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof d);
        out[at + 2 + 2 * k] = static_cast<uint32_t>(bits);
        out[at + 3 + 2 * k] = static_cast<uint32_t>(bits >> 32);
    }
    out.insert(out.end(), g.words.begin(), g.words.end());
}

}  // namespace vexa::turbid
