#include "scene/medium_crowns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "scene/build_rounding.hpp"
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

std::vector<int32_t> medium_crowns(const SceneDescription& d, const MergedInstances* merged) {
    const size_t n_inst = d.instances.size();
    std::vector<int32_t> parent(n_inst);
    std::iota(parent.begin(), parent.end(), 0);
    const bool grouped = merged && merged->any() && merged->key.size() == n_inst;
    auto group_of = [&](size_t i) { return grouped ? merged->group[i] : -1; };
    // A merged group's cells are one crown, named by its lowest instance (its key).
    if (grouped)
        for (size_t i = 0; i < n_inst; ++i)
            if (group_of(i) >= 0) parent[i] = std::min(parent[i], merged->key[i]);
    auto medium_of = [&](const InstanceRecord& r) -> int32_t {
        if (r.mesh_id < 0 || static_cast<size_t>(r.mesh_id) >= d.meshes.size()) return -1;
        const int32_t mat = d.meshes[static_cast<size_t>(r.mesh_id)].material_id;
        if (mat < 0 || static_cast<size_t>(mat) >= d.material_medium_ids.size()) return -1;
        return d.material_medium_ids[static_cast<size_t>(mat)];
    };

    // The faces of instances of media, placed in double.
    // A medium of one instance has one crown: its faces need no look.
    std::vector<int32_t> instances_of;
    for (const InstanceRecord& r : d.instances) {
        const int32_t k = medium_of(r);
        if (k < 0) continue;
        if (static_cast<size_t>(k) >= instances_of.size()) instances_of.resize(static_cast<size_t>(k) + 1, 0);
        ++instances_of[static_cast<size_t>(k)];
    }
    // Only faces near another instance of their medium can join two crowns: those are placed, the others never.
    const TracedPlacement frame = traced_placement(d);
    std::vector<Magnitude> magnitudes;
    std::vector<Box> boxes = placed_instance_boxes(d, frame, &magnitudes);
    // The magnitudes of the boxes' corners bound those of every vertex within.
    Magnitude magnitude;
    for (size_t i = 0; i < n_inst; ++i) {
        const int32_t k = medium_of(d.instances[i]);
        if (k >= 0 && instances_of[static_cast<size_t>(k)] >= 2)
            magnitude = max(magnitude, magnitudes[i]);
        else
            boxes[i] = Box{};
    }
    const double eps = rounding_of(magnitude);
    const std::vector<std::vector<uint32_t>> near =
        near_triangles(d, frame, boxes, magnitudes, NearRule{4.0 * eps, eps},
                       [&](size_t i, size_t j) {
                           return medium_of(d.instances[i]) == medium_of(d.instances[j]) &&
                                  (group_of(i) < 0 || group_of(i) != group_of(j));
                       });
    std::vector<Face> faces;
    std::vector<int32_t> medium;  // per face
    for (size_t i = 0; i < n_inst; ++i) {
        if (near[i].empty()) continue;
        const InstanceRecord& r = d.instances[i];
        const int32_t k = medium_of(r);
        const MeshRecord& mesh = d.meshes[static_cast<size_t>(r.mesh_id)];
        const size_t nv = mesh.vertices.size();
        const FramePlacement fp = frame_placement(frame, d, static_cast<int32_t>(i));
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
            medium.push_back(k);
        }
    }

    // Normals, tolerances and canonical normals; faces whose plane cannot be told are dropped.
    std::vector<uint32_t> usable;
    std::vector<double> errs;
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
        usable.push_back(static_cast<uint32_t>(q));
    }
    if (usable.empty()) return parent;

    // Offsets along each normal cell's centre normal r: two faces of one plane (normal m) differ there by at most
    // twice the rounding plus |r - m| times their reaches from the centroid. Offset cells: four times the
    // tolerance most faces have.
    auto centre_normal = [](D3 n) {
        return D3{kNormalCell * static_cast<double>(cell(n.x + 0.5 * kNormalCell, kNormalCell)),
                  kNormalCell * static_cast<double>(cell(n.y + 0.5 * kNormalCell, kNormalCell)),
                  kNormalCell * static_cast<double>(cell(n.z + 0.5 * kNormalCell, kNormalCell))};
    };
    for (uint32_t q : usable) {
        const Face& f = faces[q];
        errs.push_back(eps + (norm(centre_normal(f.cn) - f.cn) + f.tau) * f.rho);
    }
    auto nth = errs.begin() + static_cast<std::ptrdiff_t>(errs.size() * 9 / 10);
    std::nth_element(errs.begin(), nth, errs.end());
    const double offset_cell = std::max(eps, 4.0 * *nth);

    std::vector<Entry> entries;
    entries.reserve(usable.size() * 2);
    for (uint32_t q : usable) {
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
                        uint64_t key = mix(static_cast<uint64_t>(medium[q]), static_cast<uint64_t>(ca));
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

    // Within a cell: a sweep along one axis of the plane; pairs of faces of two instances not yet joined, of one
    // medium (a shared hash never joins two media), tested exactly.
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
        // Faces whose boxes only touch (within the rounding) share no area: they never meet in the sweep.
        active.clear();
        for (uint32_t g = 0; g < group.size(); ++g) {
            const Rect& rq = group[g];
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [&](uint32_t x) { return group[x].u1 <= rq.u0 + eps; }),
                         active.end());
            for (uint32_t x : active) {
                const Rect& rx = group[x];
                if (rx.instance == rq.instance || rx.v1 <= rq.v0 + eps || rq.v1 <= rx.v0 + eps) continue;
                const int32_t ra = root_of(parent, rq.instance), rb = root_of(parent, rx.instance);
                if (ra == rb || medium[rx.face] != medium[rq.face] ||
                    !shared_face(faces[rq.face], faces[rx.face], eps, k))
                    continue;
                parent[static_cast<size_t>(std::max(ra, rb))] = std::min(ra, rb);
            }
            active.push_back(g);
        }
        b = e;
    }
    std::vector<int32_t> crown(n_inst);
    for (size_t i = 0; i < n_inst; ++i) crown[i] = root_of(parent, static_cast<int32_t>(i));
    return crown;
}

}  // namespace vexa
