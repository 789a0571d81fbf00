#include "scene/medium_crowns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_set>

#include "scene/build_rounding.hpp"
#include "scene/scene_checks.hpp"
#include "scene/moved_neighbourhood.hpp"
#include "scene/near_triangles.hpp"

namespace vexa {

namespace {

using namespace placed;

struct Face {
    D3 v[3];
    D3 n, c;          // unit normal (as wound), centroid
    D3 cn;            // the normal turned one way for both windings
    double tau, rho;  // how far the normal may be off; farthest corner from the centroid
    Magnitude magnitude;  // of the corners' placement
    int32_t instance;
};

struct Entry {
    uint64_t key;
    uint32_t face;
};

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

// Faces on one plane (within the corners' rounding and the tilt their normals may have), overlapping with positive
// area. Either winding: a cell placed by a mirroring transform, or wound inwards, shares its faces all the same.
bool shared_face(const Face& a, const Face& b, double eps, int k) {
    if (norm(a.cn - b.cn) > a.tau + b.tau) return false;
    return corners_in_each_others_plane(a, b, eps) && overlap_in_plane(a.v, b.v, k, eps);
}

}  // namespace

namespace {

int32_t medium_of(const SceneDescription& d, const InstanceRecord& r) {
    if (r.mesh_id < 0 || static_cast<size_t>(r.mesh_id) >= d.meshes.size()) return -1;
    const int32_t mat = d.meshes[static_cast<size_t>(r.mesh_id)].material_id;
    if (mat < 0 || static_cast<size_t>(mat) >= d.material_medium_ids.size()) return -1;
    return d.material_medium_ids[static_cast<size_t>(mat)];
}

// What the finder reads of the scene: each instance's medium, its box in the traced frame (empty for one alone in
// its medium: its faces need no look, a medium of one instance has one crown) and the corners' rounding.
struct CrownFrame {
    TracedPlacement frame;
    std::vector<int32_t> medium;
    std::vector<Box> boxes;
    std::vector<Magnitude> magnitudes;
    double eps = 0.0;
};

// By medium, how many instances are of it.
std::vector<int32_t> instances_per_medium(const SceneDescription& d) {
    std::vector<int32_t> count;
    for (const InstanceRecord& r : d.instances) {
        const int32_t k = medium_of(d, r);
        if (k < 0) continue;
        if (static_cast<size_t>(k) >= count.size()) count.resize(static_cast<size_t>(k) + 1, 0);
        ++count[static_cast<size_t>(k)];
    }
    return count;
}

CrownFrame crown_frame(const SceneDescription& d) {
    CrownFrame c;
    const size_t n_inst = d.instances.size();
    c.medium.resize(n_inst);
    for (size_t i = 0; i < n_inst; ++i) c.medium[i] = medium_of(d, d.instances[i]);
    const std::vector<int32_t> instances_of = instances_per_medium(d);
    // Only faces near another instance of their medium can join two crowns: those are placed, the others never.
    c.frame = traced_placement(d);
    c.boxes = placed_instance_boxes(d, c.frame, &c.magnitudes);
    // The magnitudes of the boxes' corners bound those of every vertex within.
    Magnitude magnitude;
    for (size_t i = 0; i < n_inst; ++i) {
        const int32_t k = c.medium[i];
        if (k >= 0 && instances_of[static_cast<size_t>(k)] >= 2)
            magnitude = max(magnitude, c.magnitudes[i]);
        else
            c.boxes[i] = Box{};
    }
    c.eps = rounding_of(magnitude);
    return c;
}

// The faces of the near triangles, placed in double, with normals and tolerances; `usable`: those whose plane can
// be told.
struct Faces {
    std::vector<Face> faces;
    std::vector<int32_t> medium;  // per face
    std::vector<uint32_t> usable;
};

Faces faces_of(const SceneDescription& d, const CrownFrame& c, const std::vector<std::vector<uint32_t>>& near,
               const std::vector<char>* only) {
    Faces out;
    std::vector<Face>& faces = out.faces;
    for (size_t i = 0; i < near.size(); ++i) {
        if (near[i].empty() || (only && !(*only)[i])) continue;
        const InstanceRecord& r = d.instances[i];
        const int32_t k = c.medium[i];
        const MeshRecord& mesh = d.meshes[static_cast<size_t>(r.mesh_id)];
        const size_t nv = mesh.vertices.size();
        const FramePlacement fp = frame_placement(c.frame, d, static_cast<int32_t>(i));
        for (const uint32_t t : near[i]) {
            const Int3 ix = mesh.indices[t];
            if (ix.x < 0 || ix.y < 0 || ix.z < 0 || static_cast<size_t>(ix.x) >= nv ||
                static_cast<size_t>(ix.y) >= nv || static_cast<size_t>(ix.z) >= nv)
                continue;
            Face f{};
            Magnitude sizes[3];
            f.v[0] = place(fp, mesh_vertex_d(d, r.mesh_id, ix.x), sizes[0]);
            f.v[1] = place(fp, mesh_vertex_d(d, r.mesh_id, ix.y), sizes[1]);
            f.v[2] = place(fp, mesh_vertex_d(d, r.mesh_id, ix.z), sizes[2]);
            f.magnitude = max(max(sizes[0], sizes[1]), sizes[2]);
            f.instance = static_cast<int32_t>(i);
            faces.push_back(f);
            out.medium.push_back(k);
        }
    }
    // Normals, tolerances and canonical normals; faces whose plane cannot be told are dropped.
    for (size_t q = 0; q < faces.size(); ++q) {
        Face& f = faces[q];
        const D3 e0 = f.v[1] - f.v[0], e1 = f.v[2] - f.v[1], e2 = f.v[0] - f.v[2];
        const D3 cr = cross(e0, f.v[2] - f.v[0]);
        const double twice_area = norm(cr);
        const double longest = std::sqrt(std::max({dot(e0, e0), dot(e1, e1), dot(e2, e2)}));
        if (!(twice_area > 0.0)) continue;
        f.n = cr * (1.0 / twice_area);
        f.c = (f.v[0] + f.v[1] + f.v[2]) * (1.0 / 3.0);
        f.rho = 0.0;
        for (const D3& v : f.v) f.rho = std::max(f.rho, norm(v - f.c));
        // A corner moved by its rounding off the plane tilts it by about that over the least height.
        f.tau = 2.0 * corner_rounding_of(f.magnitude) * longest / twice_area + 1e-12;
        if (!(f.tau <= kNormalCell / 2.0)) continue;
        // The first component past 0.55 (a unit vector has one past 0.577), away from the values common normals
        // take, so that both sides of a face turn the same way.
        const int a = std::fabs(f.n.x) > 0.55 ? 0 : std::fabs(f.n.y) > 0.55 ? 1 : 2;
        f.cn = at(f.n, a) >= 0.0 ? f.n : f.n * -1.0;
        out.usable.push_back(static_cast<uint32_t>(q));
    }
    return out;
}

D3 centre_normal(D3 n) {
    return D3{kNormalCell * static_cast<double>(cell(n.x + 0.5 * kNormalCell, kNormalCell)),
              kNormalCell * static_cast<double>(cell(n.y + 0.5 * kNormalCell, kNormalCell)),
              kNormalCell * static_cast<double>(cell(n.z + 0.5 * kNormalCell, kNormalCell))};
}

// Offsets along each normal cell's centre normal r: two faces of one plane (normal m) differ there by at most twice
// the rounding plus |r - m| times their reaches from the centroid.
double offset_error(const Face& f, double eps) { return eps + (norm(centre_normal(f.cn) - f.cn) + f.tau) * f.rho; }

// Offset cells: four times the tolerance most faces have, up to a power of two (so that moving a few instances
// keeps the cells a refit looks again in).
double offset_cell_of(double eps, std::vector<double> errs) {
    auto nth = errs.begin() + static_cast<std::ptrdiff_t>(errs.size() * 9 / 10);
    std::nth_element(errs.begin(), nth, errs.end());
    const double offset_cell = std::max(eps, 4.0 * *nth);
    const double up = std::exp2(std::ceil(std::log2(offset_cell)));
    return std::isfinite(up) && up >= offset_cell ? up : offset_cell;
}

// Each pair of usable faces of two instances of one cell whose boxes in the plane overlap, to pair(q, x, k) (k: the
// axis the cell's normals lie along most); each pair of one medium whose boxes meet within the rounding but may
// share no area, where the rounding is a tenth of the faces' extent or more (the input cannot tell touching from
// sharing), to undecided(q, x).
template <class Pair, class Undecided>
void candidate_pairs(const Faces& fs, double eps, double offset_cell, Pair&& pair, Undecided&& undecided) {
    const std::vector<Face>& faces = fs.faces;
    std::vector<Entry> entries;
    entries.reserve(fs.usable.size() * 2);
    for (uint32_t q : fs.usable) {
        const Face& f = faces[q];
        int64_t lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = cell(at(f.cn, k) - f.tau + 0.5 * kNormalCell, kNormalCell);
            hi[k] = cell(at(f.cn, k) + f.tau + 0.5 * kNormalCell, kNormalCell);
        }
        for (int64_t ca = lo[0]; ca <= hi[0]; ++ca)
            for (int64_t cb = lo[1]; cb <= hi[1]; ++cb)
                for (int64_t cc = lo[2]; cc <= hi[2]; ++cc) {
                    const D3 rn{ca * kNormalCell, cb * kNormalCell, cc * kNormalCell};
                    const double off = dot(rn, f.c);
                    const double err = eps + (norm(rn - f.cn) + f.tau) * f.rho;
                    const int64_t o0 = cell(off - err + 0.5 * offset_cell, offset_cell);
                    const int64_t o1 = cell(off + err + 0.5 * offset_cell, offset_cell);
                    if (o1 - o0 >= kMaxOffsetCells) continue;
                    for (int64_t o = o0; o <= o1; ++o) {
                        uint64_t key = mix(static_cast<uint64_t>(fs.medium[q]), static_cast<uint64_t>(ca));
                        key = mix(key, static_cast<uint64_t>(cb));
                        key = mix(key, static_cast<uint64_t>(cc));
                        key = mix(key, static_cast<uint64_t>(o));
                        entries.push_back(Entry{key, q});
                    }
                }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.face < b.face;
    });

    // Within a cell: a sweep along one axis of the plane over the faces' boxes.
    struct Rect {
        double u0, u1, v0, v1;
        uint32_t face;
        int32_t instance;
    };
    std::vector<Rect> group;
    std::vector<uint32_t> active;  // indices into group
    for (size_t b = 0; b < entries.size();) {
        size_t e = b + 1;
        bool several = false;
        while (e < entries.size() && entries[e].key == entries[b].key) {
            several = several || faces[entries[e].face].instance != faces[entries[b].face].instance;
            ++e;
        }
        if (!several) {
            b = e;
            continue;
        }
        const D3 n0 = faces[entries[b].face].cn;
        const int k = std::fabs(n0.x) >= std::fabs(n0.y) && std::fabs(n0.x) >= std::fabs(n0.z) ? 0
                      : std::fabs(n0.y) >= std::fabs(n0.z)                                    ? 1
                                                                                              : 2;
        const int iu = (k + 1) % 3, iv = (k + 2) % 3;
        group.clear();
        for (size_t x = b; x < e; ++x) {
            const Face& f = faces[entries[x].face];
            group.push_back(Rect{std::min({at(f.v[0], iu), at(f.v[1], iu), at(f.v[2], iu)}),
                                 std::max({at(f.v[0], iu), at(f.v[1], iu), at(f.v[2], iu)}),
                                 std::min({at(f.v[0], iv), at(f.v[1], iv), at(f.v[2], iv)}),
                                 std::max({at(f.v[0], iv), at(f.v[1], iv), at(f.v[2], iv)}), entries[x].face,
                                 f.instance});
        }
        std::sort(group.begin(), group.end(), [](const Rect& x, const Rect& y) { return x.u0 < y.u0; });
        // Faces whose boxes only touch (within the rounding) share no area: they are no candidates.
        active.clear();
        for (uint32_t g = 0; g < group.size(); ++g) {
            const Rect& rq = group[g];
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [&](uint32_t x) { return group[x].u1 <= rq.u0 - eps; }),
                         active.end());
            for (uint32_t x : active) {
                const Rect& rx = group[x];
                if (rx.instance == rq.instance) continue;
                if (fs.medium[rx.face] != fs.medium[rq.face]) continue;  // a shared hash never joins two media
                if (rx.u1 > rq.u0 + eps && rx.v1 > rq.v0 + eps && rq.v1 > rx.v0 + eps) {
                    pair(rq.face, rx.face, k);
                    continue;
                }
                const double du = std::min(rx.u1, rq.u1) - rq.u0;
                const double dv = std::min(rx.v1, rq.v1) - std::max(rx.v0, rq.v0);
                if (du > -eps && dv > -eps) {
                    const double su = std::min(rx.u1 - rx.u0, rq.u1 - rq.u0);
                    const double sv = std::min(rx.v1 - rx.v0, rq.v1 - rq.v0);
                    if ((du <= eps && 10.0 * eps >= su) || (dv <= eps && 10.0 * eps >= sv))
                        undecided(rq.face, rx.face, k);
                }
            }
            active.push_back(g);
        }
        b = e;
    }
}

uint64_t pair_key(int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b))) << 32) |
           static_cast<uint32_t>(std::max(a, b));
}

// Every pair of instances of `fs` that share a face (of those pair_wanted accepts), each once; in `undecided`, those
// whose faces the input's rounding leaves it unsaid whether they share (sorted, each once).
std::vector<uint64_t> sharing_pairs(const Faces& fs, double eps, double offset_cell,
                                    const std::function<bool(int32_t, int32_t)>& pair_wanted,
                                    std::vector<uint64_t>& undecided) {
    std::unordered_set<uint64_t> found, unsaid;
    candidate_pairs(
        fs, eps, offset_cell,
        [&](uint32_t q, uint32_t x, int k) {
            const int32_t a = fs.faces[q].instance, b = fs.faces[x].instance;
            const uint64_t key = pair_key(a, b);
            if (found.count(key) || (pair_wanted && !pair_wanted(a, b))) return;
            if (shared_face(fs.faces[q], fs.faces[x], eps, k)) found.insert(key);
        },
        [&](uint32_t q, uint32_t x, int) {
            const Face &f = fs.faces[q], &h = fs.faces[x];
            const uint64_t key = pair_key(f.instance, h.instance);
            if (unsaid.count(key) || (pair_wanted && !pair_wanted(f.instance, h.instance))) return;
            if (norm(f.cn - h.cn) <= f.tau + h.tau && corners_in_each_others_plane(f, h, eps)) unsaid.insert(key);
        });
    std::vector<uint64_t> out(found.begin(), found.end());
    std::sort(out.begin(), out.end());
    undecided.assign(unsaid.begin(), unsaid.end());
    std::sort(undecided.begin(), undecided.end());
    return out;
}

// A merged group's cells, each with its group and key (its lowest instance), or empty vectors when none merged.
struct Groups {
    const std::vector<int32_t>* group = nullptr;
    const std::vector<int32_t>* key = nullptr;
    int32_t of(size_t i) const { return group ? (*group)[i] : -1; }
};

Groups groups_of(const MergedInstances* merged, size_t n_inst) {
    if (merged && merged->any() && merged->group.size() == n_inst && merged->key.size() == n_inst)
        return Groups{&merged->group, &merged->key};
    return Groups{};
}

std::vector<int32_t> crowns_of(size_t n_inst, const std::vector<uint64_t>& pairs, const Groups& g) {
    std::vector<int32_t> parent(n_inst);
    std::iota(parent.begin(), parent.end(), 0);
    auto join = [&](int32_t a, int32_t b) {
        const int32_t ra = root_of(parent, a), rb = root_of(parent, b);
        if (ra != rb) parent[static_cast<size_t>(std::max(ra, rb))] = std::min(ra, rb);
    };
    // A merged group's cells are one crown, named by its lowest instance (its key).
    for (size_t i = 0; i < n_inst; ++i)
        if (g.of(i) >= 0) join(static_cast<int32_t>(i), (*g.key)[i]);
    for (const uint64_t p : pairs)
        join(static_cast<int32_t>(p >> 32), static_cast<int32_t>(p & 0xffffffffu));
    std::vector<int32_t> crown(n_inst);
    for (size_t i = 0; i < n_inst; ++i) crown[i] = root_of(parent, static_cast<int32_t>(i));
    return crown;
}

// Cells of one merged group are one crown already: faces between them need no look, and the group is one box while
// the near pairs are gathered (a rounded grid's tolerance reaches across many of its cells).
std::vector<std::vector<uint32_t>> near_of(const SceneDescription& d, const CrownFrame& c,
                                           const std::vector<Box>& boxes, const Groups& g,
                                           const std::function<bool(size_t, size_t)>& also,
                                           MeshStructures* structures) {
    return near_triangles(
        d, c.frame, boxes, c.magnitudes, NearRule{4.0 * c.eps, c.eps},
        [&](size_t i, size_t j) { return c.medium[i] == c.medium[j] && (!also || also(i, j)); }, structures,
        g.group);
}

std::vector<double> errors_of(const Faces& fs, double eps) {
    std::vector<double> errs;
    for (uint32_t q : fs.usable) errs.push_back(offset_error(fs.faces[q], eps));
    return errs;
}

// The warning for the first pair of instances the input leaves undecided that the crowns keep apart, or "".
std::string crown_warning(const SceneDescription& d, const std::vector<int32_t>& crown,
                          const std::vector<uint64_t>& undecided, double eps) {
    for (const uint64_t p : undecided) {
        const int32_t a = static_cast<int32_t>(p >> 32), b = static_cast<int32_t>(p & 0xffffffffu);
        if (crown[static_cast<size_t>(a)] == crown[static_cast<size_t>(b)]) continue;
        const std::array<double, 12> t = instance_transform_d(d, a);
        return "float input cannot say which instances of a medium touch: instances " + std::to_string(a) + " and " +
               std::to_string(b) + " near (" + short_value_text(t[3]) + ", " + short_value_text(t[7]) + ", " +
               short_value_text(t[11]) +
               ") are placed by values rounded to float, which may lie " + short_value_text(eps) +
               " apart where their faces meet, so they are traced as separate crowns; give their translations in "
               "float64 as exact values (not values read from float32), or model them about a local origin";
    }
    return "";
}

std::vector<int32_t> full_crowns(const SceneDescription& d, CrownsKept* kept, const MergedInstances* merged) {
    const size_t n_inst = d.instances.size();
    const Groups g = groups_of(merged, n_inst);
    CrownFrame c = crown_frame(d);
    std::shared_ptr<MeshStructures> structures = kept ? kept_mesh_structures() : nullptr;
    const Faces fs = faces_of(d, c, near_of(d, c, c.boxes, g, {}, structures.get()), nullptr);
    std::vector<uint64_t> pairs, undecided;
    double offset_cell = 0.0;
    if (!fs.usable.empty()) {
        offset_cell = offset_cell_of(c.eps, errors_of(fs, c.eps));
        pairs = sharing_pairs(fs, c.eps, offset_cell, {}, undecided);
    }
    std::vector<int32_t> crown = crowns_of(n_inst, pairs, g);
    if (kept) {
        CrownsKept& k = *kept;
        k = CrownsKept{};
        k.valid = true;
        k.transforms.resize(n_inst), k.given.resize(n_inst), k.mesh_of.resize(n_inst);
        for (size_t i = 0; i < n_inst; ++i) {
            k.transforms[i] = instance_transform_d(d, static_cast<int32_t>(i));
            k.given[i] = d.instances[i].transform;
            k.mesh_of[i] = d.instances[i].mesh_id;
        }
        k.n_meshes = d.meshes.size();
        k.medium = c.medium;
        k.frame = c.frame.frame;
        k.eps = c.eps, k.offset_cell = offset_cell;
        k.boxes = std::move(c.boxes);
        k.errs.assign(n_inst, {});
        for (uint32_t q : fs.usable)
            k.errs[static_cast<size_t>(fs.faces[q].instance)].push_back(offset_error(fs.faces[q], k.eps));
        k.pairs = std::move(pairs);
        k.warning = crown_warning(d, crown, undecided, c.eps);
        k.undecided = std::move(undecided);
        k.structures = std::move(structures);
        k.crowns = crown;
        if (g.group) k.group = *g.group, k.key = *g.key;
        k.looked_again = n_inst;
    }
    return crown;
}

}  // namespace

std::vector<int32_t> medium_crowns(const SceneDescription& d, const MergedInstances* merged) {
    return full_crowns(d, nullptr, merged);
}

namespace {
// Whether two instances are of one medium: else every instance is its own crown, found without placing any.
bool media_shared(const SceneDescription& d) {
    const std::vector<int32_t> count = instances_per_medium(d);
    return std::any_of(count.begin(), count.end(), [](int32_t n) { return n >= 2; });
}
}  // namespace

std::vector<int32_t> medium_crowns_kept(const SceneDescription& d, CrownsKept& k, const MergedInstances* merged) {
    const size_t n_inst = d.instances.size();
    const Groups g = groups_of(merged, n_inst);
    if (!media_shared(d)) {
        k = CrownsKept{};
        k.crowns.resize(n_inst);
        std::iota(k.crowns.begin(), k.crowns.end(), 0);
        return k.crowns;
    }
    if (!k.valid || n_inst != k.transforms.size() || d.meshes.size() != k.n_meshes) return full_crowns(d, &k, merged);
    // Cells that join or leave a merged group change which faces are looked at: look at the whole scene.
    const bool same_groups = g.group ? *g.group == k.group && *g.key == k.key : k.group.empty() && k.key.empty();
    if (!same_groups) return full_crowns(d, &k, merged);
    std::vector<uint32_t> moved;
    for (size_t i = 0; i < n_inst; ++i) {
        if (d.instances[i].mesh_id != k.mesh_of[i] || medium_of(d, d.instances[i]) != k.medium[i])
            return full_crowns(d, &k, merged);
        if (instance_transform_d(d, static_cast<int32_t>(i)) != k.transforms[i] ||
            d.instances[i].transform != k.given[i])
            moved.push_back(static_cast<uint32_t>(i));
    }
    if (moved.empty()) {
        k.looked_again = 0;
        return k.crowns;
    }
    // The tolerances follow the extent of the media's instances: where they change, every join may.
    CrownFrame c = crown_frame(d);
    if (c.frame.frame != k.frame || c.eps != k.eps) return full_crowns(d, &k, merged);
    // Instances of media alone in theirs have no box and join nothing, moved or not.
    std::vector<uint32_t> seeds;
    for (uint32_t i : moved)
        if (!c.boxes[i].empty() || !k.boxes[i].empty()) seeds.push_back(i);
    const MovedNeighbourhood nb = moved_neighbourhood(c.boxes, k.boxes, seeds, 8.0 * c.eps);
    std::vector<Box> partners(n_inst);
    for (size_t i = 0; i < n_inst; ++i)
        if (nb.partner[i]) partners[i] = c.boxes[i];
    const std::vector<std::vector<uint32_t>> near =
        near_of(d, c, partners, g, [&](size_t i, size_t j) { return nb.again[i] || nb.again[j]; },
                k.structures.get());
    const Faces fs = faces_of(d, c, near, &nb.partner);
    // The offset cells from every instance's faces: those looked at again found anew, the others' kept.
    std::vector<std::vector<double>> errs(n_inst);
    for (uint32_t q : fs.usable) {
        const size_t i = static_cast<size_t>(fs.faces[q].instance);
        if (nb.again[i]) errs[i].push_back(offset_error(fs.faces[q], c.eps));
    }
    std::vector<double> all;
    for (size_t i = 0; i < n_inst; ++i) {
        const std::vector<double>& e = nb.again[i] ? errs[i] : k.errs[i];
        all.insert(all.end(), e.begin(), e.end());
    }
    const double offset_cell = all.empty() ? 0.0 : offset_cell_of(c.eps, all);
    if (offset_cell != k.offset_cell) return full_crowns(d, &k, merged);
    std::vector<uint64_t> pairs, undecided;
    if (!fs.usable.empty())
        pairs = sharing_pairs(
            fs, c.eps, offset_cell,
            [&](int32_t a, int32_t b) { return nb.again[static_cast<size_t>(a)] || nb.again[static_cast<size_t>(b)]; },
            undecided);
    // The pairs kept between instances not looked at again, with those found anew.
    for (const uint64_t p : k.pairs)
        if (!nb.again[p >> 32] && !nb.again[p & 0xffffffffu]) pairs.push_back(p);
    std::sort(pairs.begin(), pairs.end());
    for (const uint64_t p : k.undecided)
        if (!nb.again[p >> 32] && !nb.again[p & 0xffffffffu]) undecided.push_back(p);
    std::sort(undecided.begin(), undecided.end());
    for (size_t i = 0; i < n_inst; ++i)
        if (nb.again[i]) k.errs[i] = std::move(errs[i]);
    for (uint32_t i : moved) {
        k.transforms[i] = instance_transform_d(d, static_cast<int32_t>(i));
        k.given[i] = d.instances[i].transform;
    }
    k.boxes = std::move(c.boxes);
    k.pairs = std::move(pairs);
    k.crowns = crowns_of(n_inst, k.pairs, g);
    k.warning = crown_warning(d, k.crowns, undecided, c.eps);
    k.undecided = std::move(undecided);
    k.looked_again = nb.again_list.size();
    return k.crowns;
}

}  // namespace vexa
