#pragma once
// The one place where the Embree 4 calls of the CPU back end meet the Embree 3 library of this
// platform. Everything else uses the names below.
#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "physics/ray_limits.hpp"
#include "scene/closest_hit_rule.hpp"
#include "scene/merged_media.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_records.hpp"

namespace vexa::embree {

using Device = RTCDevice;
using Scene = RTCScene;
using Geometry = RTCGeometry;
using RayHit = RTCRayHit;
using Ray = RTCRay;

constexpr unsigned kInvalidGeometryId = RTC_INVALID_GEOMETRY_ID;

// `config`: Embree's device configuration ("max_isa=avx2", say), or null for its defaults.
inline Device new_device(const char* config = nullptr) { return rtcNewDevice(config); }
inline void release_device(Device d) { if (d) rtcReleaseDevice(d); }
// Robust scenes: Embree's default triangle test is not watertight, so a ray through an edge or vertex shared by
// two triangles of a closed surface could miss both (a pulse aimed at a mesh vertex came back 4 % low). The robust
// mode traverses with conservative bounds and tests triangles with edge equations shared by neighbours.
inline Scene new_scene(Device d) {
    Scene s = rtcNewScene(d);
    // Queries that skip faces filter every geometry's candidates through their context (closest_hit_context_filter).
    if (s)
        rtcSetSceneFlags(s, static_cast<RTCSceneFlags>(RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION));
    return s;
}
inline void release_scene(Scene s) { if (s) rtcReleaseScene(s); }
inline void commit_scene(Scene s) { rtcCommitScene(s); }

// Embree refuses (and, built with assertions, aborts on) rays whose origin or direction components are NaN or
// beyond 1.844e18, or that start before 0; the project's ray limits keep world and instance-space rays inside
// that range, and rays outside them are treated as misses before they reach it.
inline bool ray_valid(float ox, float oy, float oz, float dx, float dy, float dz, float tnear, float tfar) {
    return ray_query_valid(Vec3f{ox, oy, oz}, Vec3f{dx, dy, dz}, tnear, tfar);
}

// A hit on a top-level geometry traced in world space (scene/world_space.hpp) leaves instID unset: its own
// geometry id, which is its instance's index, stands in for it.
inline unsigned instance_or_geometry(unsigned inst, unsigned geom) { return inst == kInvalidGeometryId ? geom : inst; }

// A geometry holds only the triangles its instance traces (faces left out are not in the structure at all: as points
// they would still be boxes every ray through a voxel grid wades past), numbered in their order; `maps`, by
// instance, gives the mesh's number of each (null where every face is traced). A candidate is weighed, and a hit
// decoded, by its mesh's number.
inline unsigned mesh_primitive(const uint32_t* const* maps, unsigned n, unsigned inst, unsigned prim) {
    return inst < n && maps[inst] ? maps[inst][prim] : prim;
}

// A query whose candidate hits first pass `keep(instance, primitive, t, u, v, user)`: the faces a walk through
// media has already crossed at its point, or an any-hit program, turn candidates down before the tie rule weighs them.
using KeepHit = bool (*)(unsigned instance, unsigned primitive, float t, float u, float v, const void* user);

// The size of a hit's coordinates (placed_triangle_size, scene/closest_hit_rule.hpp) of triangle `primitive` of
// `instance`, for its tie window, from the scene's rows `rows`.
using HitSize = float (*)(unsigned instance, unsigned primitive, const void* rows);

// Coincident opaque surfaces: hits within the tie window of the ray's nearest hit (scene/closest_hit_rule.hpp) tie,
// and the lower instance index wins, then the lower primitive index, whatever order the traversal meets them in
// (the Vulkan query and the NVIDIA programs keep the same rule). Every closest-hit query carries, per packet lane
// (the ray's id), the hit it holds, the nearest distance met and the end of that one's window in its context. A
// filter, which sees each candidate no farther than the ray's tfar (the candidate's distance while it runs), turns
// down a tie that loses; a candidate it holds leaves tfar at the window's end rather than at its own distance
// (Embree's filters may move tfar), so that a tie a little farther is still met. Scenes without triangles that
// may coincide carry no filter (set_tie_filter): their candidates cost no call. A query with `keep` or faces to
// skip filters the candidates of every geometry through its context instead, those first: a candidate they turn
// down is never held, so it takes no tie from another. With `ties` off the filter leaves ties to `keep` (the
// NVIDIA host provider, whose programs carry the rule as a GPU runs it) and holds each candidate it takes at its
// own distance.
// The candidates a single ray's query met within the window of its nearest hit (the faces at its point, FacesAhead),
// as Embree reports them, for the caller to decode once the query has ended: those within `reach` then.
struct WindowCandidates {
    int n = 0;           // -1: more than held (the caller gathers none)
    float reach = 0.0f;  // the window's end when the query ended
    float t[kMaxFacesAhead], u[kMaxFacesAhead], v[kMaxFacesAhead], ng[kMaxFacesAhead][3];
    unsigned instance[kMaxFacesAhead], primitive[kMaxFacesAhead];
};

// Keeps a candidate within the current window (reach): a full record gives up the place of one the window has
// since left behind, or overflows.
inline void keep_window_candidate(WindowCandidates& w, float reach, float t, unsigned inst, unsigned prim, float u,
                                  float v, const float* ng) {
    if (w.n < 0) return;
    int i = -1;
    for (int j = 0; j < w.n; ++j)
        if (w.instance[j] == inst && w.primitive[j] == prim) i = j;
    for (int j = 0; i < 0 && j < w.n; ++j)
        if (w.t[j] > reach) i = j;
    if (i < 0) {
        if (w.n >= kMaxFacesAhead) {
            w.n = -1;
            return;
        }
        i = w.n++;
    }
    w.t[i] = t, w.u[i] = u, w.v[i] = v;
    w.ng[i][0] = ng[0], w.ng[i][1] = ng[1], w.ng[i][2] = ng[2];
    w.instance[i] = inst, w.primitive[i] = prim;
}

struct ClosestHitContext {
    RTCIntersectContext base;  // first: Embree hands the filter this address
    float t[16];
    unsigned instance[16], primitive[16];
    float nearest[16];  // the nearest candidate's distance
    float nearest_size[16], nearest_slant[16];  // its size and slant (tie_window)
    float held_size[16];  // the held hit's size
    float reach[16];    // the end of its tie window for the scene's largest size, within the query's span
    float tfar[16];     // the query's span
    float org[3][16], dir[3][16];  // the world ray of each lane (a filter on an instance sees its object ray)
    KeepHit keep;
    const void* user;
    const FacesAtPoint* skip;  // faces a walk has crossed at its point, turned down without a call
    MergedMediaView merged;    // the faces name merged cells by their keys (scene/merged_media.hpp)
    WindowCandidates* window;  // a single ray's candidates within its window, or null
    HitSize size;              // a hit's size for its window (null: its point's coordinates)
    const void* size_rows;
    float reach_size;          // the scene's largest size (its tie reach size)
    bool ties;
    const uint32_t* const* prim_maps;  // by instance: its mesh's numbers of its traced triangles (mesh_primitive)
    unsigned n_prim_maps;
};

inline void closest_hit_context_filter(const RTCFilterFunctionNArguments* a);

// `lanes`: the packet's width (1 for a single ray, whose id is 0).
inline void init_closest_hit_context(ClosestHitContext& c, KeepHit keep = nullptr, const void* user = nullptr,
                                     bool ties = true, int lanes = 16, const FacesAtPoint* skip = nullptr,
                                     WindowCandidates* window = nullptr, HitSize size = nullptr,
                                     const void* size_rows = nullptr, float reach_size = 0.0f) {
    rtcInitIntersectContext(&c.base);
    c.size = size;
    c.size_rows = size_rows;
    c.reach_size = reach_size;
    for (int k = 0; k < lanes; ++k) c.t[k] = -1.0f;  // no hit yet: rays start at t >= 0
    c.keep = keep;
    c.skip = skip;
    c.merged = MergedMediaView{};
    c.window = window;
    // A select, not a branch: walks alternate between queries with faces to skip and without.
    c.base.filter = (keep != nullptr) | (skip != nullptr) ? closest_hit_context_filter : nullptr;
    c.user = user;
    c.ties = ties;
    c.prim_maps = nullptr;
    c.n_prim_maps = 0;
}

// The world ray of lane k and its span, for the tie window.
inline void set_closest_hit_ray(ClosestHitContext& c, int k, float ox, float oy, float oz, float dx, float dy, float dz,
                                float tfar) {
    c.org[0][k] = ox, c.org[1][k] = oy, c.org[2][k] = oz;
    c.dir[0][k] = dx, c.dir[1][k] = dy, c.dir[2][k] = dz;
    c.tfar[k] = tfar;
}

// Whether the candidate (instance, primitive) at t on the ray of packet lane `lane` is held: `keep` takes it, it lies
// within the window of the nearest candidate met and itself, and no held hit within that window has lower indices.
// A held candidate becomes the lane's hit, and `tfar` the distance the query goes on to: the nearest's window for
// the scene's largest size. `ng`: the candidate's geometric normal, in the frame of the filter's ray direction
// `rd`; `window_ng`: kept with it when the query gathers its window's candidates (single rays).
inline bool hold_closest_candidate(ClosestHitContext* c, unsigned lane, float t, unsigned inst, unsigned prim, float u,
                                   float v, float& tfar, Vec3f ng, Vec3f rd, const float* window_ng = nullptr) {
    if ((c->skip && skips_face(*c->skip, merged_key(c->merged, static_cast<int32_t>(inst)), static_cast<int32_t>(prim))) ||
        (c->keep && !c->keep(inst, prim, t, u, v, c->user)))
        return false;
    const bool first = c->t[lane] < 0.0f;
    float size = 0.0f;
    if (c->ties) {
        const Vec3f d{c->dir[0][lane], c->dir[1][lane], c->dir[2][lane]};
        auto own_size = [&] {
            if (c->size) return c->size(inst, prim, c->size_rows);
            const Vec3f p = Vec3f{c->org[0][lane], c->org[1][lane], c->org[2][lane]} + d * t;
            return largest_magnitude(p.x, p.y, p.z);
        };
        if (first || t < c->nearest[lane]) {
            size = own_size();
            const float slant = tie_slant(rd, ng);
            c->nearest[lane] = t;
            c->nearest_size[lane] = size;
            c->nearest_slant[lane] = slant;
            c->reach[lane] = fminf(t + tie_window(size, larger_magnitude(c->reach_size, size), slant, d, t), c->tfar[lane]);
        } else {
            if (t > c->reach[lane]) return false;
            size = own_size();
        }
        const float near_t = c->nearest[lane];
        const auto ties = [&](float at, float other) {
            return at <= near_t + tie_window(c->nearest_size[lane], other, c->nearest_slant[lane], d, near_t);
        };
        if (!ties(t, size)) return false;
        const float reach = c->reach[lane];
        if (c->window && window_ng) keep_window_candidate(*c->window, reach, t, inst, prim, u, v, window_ng);
        if (!first && ties(c->t[lane], c->held_size[lane]) && loses_tie(inst, prim, c->instance[lane], c->primitive[lane]))
            return false;
        tfar = reach;
    } else {
        tfar = t;
    }
    c->t[lane] = t;
    c->held_size[lane] = size;
    c->instance[lane] = inst;
    c->primitive[lane] = prim;
    return true;
}

// Packets: the fields of lane i lie N apart. Out of line, so that the single-ray path saves no registers.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
inline void closest_hit_tie_filter_n(ClosestHitContext* c, const RTCFilterFunctionNArguments* a) {
    for (unsigned i = 0; i < a->N; ++i) {
        if (a->valid[i] == 0) continue;
        float& tfar = RTCRayN_tfar(a->ray, a->N, i);
        const Vec3f ng{RTCHitN_Ng_x(a->hit, a->N, i), RTCHitN_Ng_y(a->hit, a->N, i), RTCHitN_Ng_z(a->hit, a->N, i)};
        const Vec3f rd{RTCRayN_dir_x(a->ray, a->N, i), RTCRayN_dir_y(a->ray, a->N, i), RTCRayN_dir_z(a->ray, a->N, i)};
        const unsigned inst = instance_or_geometry(RTCHitN_instID(a->hit, a->N, i, 0), RTCHitN_geomID(a->hit, a->N, i));
        if (!hold_closest_candidate(c, RTCRayN_id(a->ray, a->N, i) & 15u, tfar, inst,
                                    mesh_primitive(c->prim_maps, c->n_prim_maps, inst, RTCHitN_primID(a->hit, a->N, i)),
                                    RTCHitN_u(a->hit, a->N, i), RTCHitN_v(a->hit, a->N, i), tfar, ng, rd))
            a->valid[i] = 0;
    }
}

// The context's filter: `keep`, then the tie rule, on every geometry's candidates.
inline void closest_hit_context_filter(const RTCFilterFunctionNArguments* a) {
    auto* c = reinterpret_cast<ClosestHitContext*>(const_cast<RTCIntersectContext*>(a->context));
    if (a->N != 1) return closest_hit_tie_filter_n(c, a);
    // Single rays, most calls: the fields at their fixed places.
    if (a->valid[0] == 0) return;
    RTCRay* r = reinterpret_cast<RTCRay*>(a->ray);
    const RTCHit* h = reinterpret_cast<const RTCHit*>(a->hit);
    const unsigned inst = instance_or_geometry(h->instID[0], h->geomID);
    if (!hold_closest_candidate(c, r->id & 15u, r->tfar, inst, mesh_primitive(c->prim_maps, c->n_prim_maps, inst, h->primID),
                                h->u, h->v, r->tfar, Vec3f{h->Ng_x, h->Ng_y, h->Ng_z},
                                Vec3f{r->dir_x, r->dir_y, r->dir_z}, &h->Ng_x))
        a->valid[0] = 0;
}

// A held hit's own distance, where its window left the ray's tfar.
inline float held_distance(const ClosestHitContext& c, int k, float tfar) { return c.t[k] >= 0.0f ? c.t[k] : tfar; }

// Embree 4: rtcIntersect1(scene, rayhit, args). Embree 3 needs an intersect context. `ties`, `skip`, `window`,
// `prim_maps`: as in ClosestHitContext (the hit's primID is its mesh's number).
inline void intersect1(Scene s, RayHit& rh, KeepHit keep = nullptr, const void* user = nullptr, bool ties = true,
                       const FacesAtPoint* skip = nullptr, WindowCandidates* window = nullptr, HitSize size = nullptr,
                       const void* size_rows = nullptr, MergedMediaView merged = MergedMediaView{},
                       float reach_size = 0.0f, const uint32_t* const* prim_maps = nullptr,
                       unsigned n_prim_maps = 0) {
    const RTCRay& r = rh.ray;
    if (!ray_valid(r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar)) return;
    rh.ray.id = 0;
    ClosestHitContext ctx;
    init_closest_hit_context(ctx, keep, user, ties, 1, skip, window, size, size_rows, reach_size);
    ctx.merged = merged;
    ctx.prim_maps = prim_maps;
    ctx.n_prim_maps = n_prim_maps;
    set_closest_hit_ray(ctx, 0, r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tfar);
    rtcIntersect1(s, &ctx.base, &rh);
    if (window) window->reach = ctx.t[0] >= 0.0f ? ctx.reach[0] : 0.0f;
    rh.hit.instID[0] = instance_or_geometry(rh.hit.instID[0], rh.hit.geomID);
    if (rh.hit.geomID != kInvalidGeometryId) {
        rh.ray.tfar = held_distance(ctx, 0, rh.ray.tfar);
        rh.hit.primID = mesh_primitive(prim_maps, n_prim_maps, rh.hit.instID[0], rh.hit.primID);
    }
}

// Embree 4: rtcOccluded1(scene, ray, args).
inline bool occluded1(Scene s, Ray& r) {
    if (!ray_valid(r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar)) return false;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    rtcOccluded1(s, &ctx, &r);
    return r.tfar < 0.0f;  // Embree sets tfar to -inf on an occlusion
}

// Ray packets. Embree 4 keeps the SOA layouts RTCRayHit4/8/16 and RTCRay4/8/16 and drops the context:
// rtcIntersect16(valid, scene, rayhit, args). `valid` holds -1 for an active lane and 0 for an idle one
// and, like the packet, is aligned to the packet size.
template <int W>
struct Packet;
template <>
struct Packet<4> {
    using RayHit = RTCRayHit4;
    using Ray = RTCRay4;
};
template <>
struct Packet<8> {
    using RayHit = RTCRayHit8;
    using Ray = RTCRay8;
};
template <>
struct Packet<16> {
    using RayHit = RTCRayHit16;
    using Ray = RTCRay16;
};

// Lane k of a packet ray (RTCRay4/8/16) but its origin and direction: its span, mask, flags, time and id.
template <class PacketRay>
inline void set_packet_ray_span(PacketRay& r, int k, float tnear, float tfar) {
    r.tnear[k] = tnear;
    r.tfar[k] = tfar;
    r.mask[k] = 0xFFFFFFFFu;
    r.flags[k] = 0;
    r.time[k] = 0.0f;
    r.id[k] = static_cast<unsigned>(k);  // the lane, for the closest-hit tie rule
}

// Fills lane k of a packet ray; returns its mask entry: -1 for an active lane whose ray Embree accepts, 0
// otherwise (an invalid ray is a miss, as for the single-ray calls).
template <class PacketRay>
inline int set_packet_ray(PacketRay& r, int k, bool active, float ox, float oy, float oz, float dx, float dy, float dz,
                          float tnear, float tfar) {
    r.org_x[k] = ox;
    r.org_y[k] = oy;
    r.org_z[k] = oz;
    r.dir_x[k] = dx;
    r.dir_y[k] = dy;
    r.dir_z[k] = dz;
    set_packet_ray_span(r, k, tnear, tfar);
    return active && ray_valid(ox, oy, oz, dx, dy, dz, tnear, tfar) ? -1 : 0;
}

// Embree traces a packet wider than the processor's native width by emulation, which (Debian's Embree 3.13.5 on
// AVX2) ignores the valid mask and keeps its assertions: a NaN in a masked lane aborts, and a lane the project
// counts as invalid gets a hit. So a masked lane holds, while Embree runs, a ray every traversal skips (finite,
// tnear = +inf, tfar = -inf), its own fields put back after; and no packet wider than the native width reaches
// Embree: it is traced in native-width parts.
template <int W, class PacketRay>
struct ParkedLanes {
    float kept[8][W];

    ParkedLanes(const int* valid, PacketRay& r) : r_(r), valid_(valid) {
        for (int k = 0; k < W; ++k) {
            if (valid[k] != 0) continue;
            float* f[8] = {r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar};
            static constexpr float kSkip[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, INFINITY, -INFINITY};
            for (int j = 0; j < 8; ++j) kept[j][k] = f[j][k], f[j][k] = kSkip[j];
        }
    }
    ~ParkedLanes() {
        for (int k = 0; k < W; ++k) {
            if (valid_[k] != 0) continue;
            float* f[8] = {r_.org_x, r_.org_y, r_.org_z, r_.dir_x, r_.dir_y, r_.dir_z, r_.tnear, r_.tfar};
            for (int j = 0; j < 8; ++j) f[j][k] = kept[j][k];
        }
    }
    ParkedLanes(const ParkedLanes&) = delete;
    ParkedLanes& operator=(const ParkedLanes&) = delete;

private:
    PacketRay& r_;
    const int* valid_;
};

// Copies lanes [at, at + H) of packet ray `from` (width W) into lanes [0, H) of `to` (width H), or back (`out`).
template <int H, int W, class Small, class Big>
inline void copy_ray_lanes(Small& to, Big& from, int at, bool out) {
    float* sf[9] = {to.org_x, to.org_y, to.org_z, to.tnear, to.dir_x, to.dir_y, to.dir_z, to.time, to.tfar};
    float* bf[9] = {from.org_x, from.org_y, from.org_z, from.tnear, from.dir_x, from.dir_y, from.dir_z, from.time, from.tfar};
    unsigned* su[3] = {to.mask, to.id, to.flags};
    unsigned* bu[3] = {from.mask, from.id, from.flags};
    for (int k = 0; k < H; ++k) {
        for (int j = 0; j < 9; ++j) (out ? bf[j][at + k] : sf[j][k]) = (out ? sf[j][k] : bf[j][at + k]);
        for (int j = 0; j < 3; ++j) (out ? bu[j][at + k] : su[j][k]) = (out ? su[j][k] : bu[j][at + k]);
    }
}

template <int H, int W, class Small, class Big>
inline void copy_hit_lanes(Small& to, Big& from, int at, bool out) {
    float* sf[5] = {to.Ng_x, to.Ng_y, to.Ng_z, to.u, to.v};
    float* bf[5] = {from.Ng_x, from.Ng_y, from.Ng_z, from.u, from.v};
    unsigned* su[3] = {to.primID, to.geomID, to.instID[0]};
    unsigned* bu[3] = {from.primID, from.geomID, from.instID[0]};
    for (int k = 0; k < H; ++k) {
        for (int j = 0; j < 5; ++j) (out ? bf[j][at + k] : sf[j][k]) = (out ? sf[j][k] : bf[j][at + k]);
        for (int j = 0; j < 3; ++j) (out ? bu[j][at + k] : su[j][k]) = (out ? su[j][k] : bu[j][at + k]);
    }
}

// One Embree intersect call of width W, its masked lanes parked.
template <int W>
inline void intersect_native(const int* valid, Scene s, RTCIntersectContext* ctx, typename Packet<W>::RayHit& rh) {
    ParkedLanes<W, decltype(rh.ray)> parked(valid, rh.ray);
    if constexpr (W == 4) rtcIntersect4(valid, s, ctx, &rh);
    else if constexpr (W == 8) rtcIntersect8(valid, s, ctx, &rh);
    else rtcIntersect16(valid, s, ctx, &rh);
}

template <int W>
inline void occluded_native(const int* valid, Scene s, RTCIntersectContext* ctx, typename Packet<W>::Ray& r) {
    ParkedLanes<W, typename Packet<W>::Ray> parked(valid, r);
    if constexpr (W == 4) rtcOccluded4(valid, s, ctx, &r);
    else if constexpr (W == 8) rtcOccluded8(valid, s, ctx, &r);
    else rtcOccluded16(valid, s, ctx, &r);
}

// A packet of width W traced in parts of width H (W > H), lanes keeping their ids, so one closest-hit context
// serves every part.
template <int H, int W>
inline void intersect_parts(const int* valid, Scene s, RTCIntersectContext* ctx, typename Packet<W>::RayHit& rh) {
    for (int at = 0; at < W; at += H) {
        bool any = false;
        for (int k = 0; k < H; ++k) any |= valid[at + k] != 0;
        if (!any) continue;
        alignas(64) typename Packet<H>::RayHit part;
        alignas(64) int part_valid[H];
        for (int k = 0; k < H; ++k) part_valid[k] = valid[at + k];
        copy_ray_lanes<H, W>(part.ray, rh.ray, at, false);
        copy_hit_lanes<H, W>(part.hit, rh.hit, at, false);
        intersect_native<H>(part_valid, s, ctx, part);
        copy_ray_lanes<H, W>(part.ray, rh.ray, at, true);
        copy_hit_lanes<H, W>(part.hit, rh.hit, at, true);
    }
}

template <int H, int W>
inline void occluded_parts(const int* valid, Scene s, RTCIntersectContext* ctx, typename Packet<W>::Ray& r) {
    for (int at = 0; at < W; at += H) {
        bool any = false;
        for (int k = 0; k < H; ++k) any |= valid[at + k] != 0;
        if (!any) continue;
        alignas(64) typename Packet<H>::Ray part;
        alignas(64) int part_valid[H];
        for (int k = 0; k < H; ++k) part_valid[k] = valid[at + k];
        copy_ray_lanes<H, W>(part, r, at, false);
        occluded_native<H>(part_valid, s, ctx, part);
        copy_ray_lanes<H, W>(part, r, at, true);
    }
}

// Embree's coherent-packet context flag is for intersect packets only (`coherent`: rays that start close
// together in similar directions): with it, rtcOccluded16 of this platform's Embree 3.13.5 never returned
// for a packet of parallel downward rays. `native`: the processor's native packet width (native_packet_width).
template <int W>
inline void intersect_packet(const int* valid, Scene s, typename Packet<W>::RayHit& rh, int native,
                             bool coherent = false, HitSize size = nullptr, const void* size_rows = nullptr,
                             float reach_size = 0.0f, const uint32_t* const* prim_maps = nullptr,
                             unsigned n_prim_maps = 0) {
    ClosestHitContext ctx;
    init_closest_hit_context(ctx, nullptr, nullptr, true, W, nullptr, nullptr, size, size_rows, reach_size);
    ctx.prim_maps = prim_maps;
    ctx.n_prim_maps = n_prim_maps;
    for (int k = 0; k < W; ++k)
        set_closest_hit_ray(ctx, k, rh.ray.org_x[k], rh.ray.org_y[k], rh.ray.org_z[k], rh.ray.dir_x[k], rh.ray.dir_y[k],
                            rh.ray.dir_z[k], rh.ray.tfar[k]);
    if (coherent) ctx.base.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    if constexpr (W > 4) {
        if (W > native) {
            if (W > 8 && native >= 8) intersect_parts<8, W>(valid, s, &ctx.base, rh);
            else intersect_parts<4, W>(valid, s, &ctx.base, rh);
        } else {
            intersect_native<W>(valid, s, &ctx.base, rh);
        }
    } else {
        intersect_native<W>(valid, s, &ctx.base, rh);  // SSE's 4 lanes: native on every x86-64
    }
    for (int k = 0; k < W; ++k) {
        rh.hit.instID[0][k] = instance_or_geometry(rh.hit.instID[0][k], rh.hit.geomID[k]);
        if (rh.hit.geomID[k] == kInvalidGeometryId) continue;
        rh.ray.tfar[k] = held_distance(ctx, k, rh.ray.tfar[k]);
        rh.hit.primID[k] = mesh_primitive(prim_maps, n_prim_maps, rh.hit.instID[0][k], rh.hit.primID[k]);
    }
}

// Occluded lanes get tfar = -inf.
template <int W>
inline void occluded_packet(const int* valid, Scene s, typename Packet<W>::Ray& r, int native) {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    if constexpr (W > 4) {
        if (W > native) {
            if (W > 8 && native >= 8) occluded_parts<8, W>(valid, s, &ctx, r);
            else occluded_parts<4, W>(valid, s, &ctx, r);
        } else {
            occluded_native<W>(valid, s, &ctx, r);
        }
    } else {
        occluded_native<W>(valid, s, &ctx, r);
    }
}

// Widest packet this processor traces natively (16, 8 or 4), or 1 when it has none.
inline int native_packet_width(Device d) {
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY16_SUPPORTED)) return 16;
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY8_SUPPORTED)) return 8;
    if (rtcGetDeviceProperty(d, RTC_DEVICE_PROPERTY_NATIVE_RAY4_SUPPORTED)) return 4;
    return 1;
}

// Embree 4 takes the instanced scene with rtcSetGeometryInstancedScene; Embree 3 as well.
inline Geometry new_instance_geometry(Device d, Scene instanced) {
    Geometry g = rtcNewGeometry(d, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, instanced);
    rtcSetGeometryTimeStepCount(g, 1);
    return g;
}

// Column-major 4 x 4 (Embree's RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR).
inline void set_instance_transform(Geometry g, const float* col_major_4x4) {
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, col_major_4x4);
}

// Writes the vertices xyz (n points, `stride` floats apart) placed by the 3 x 4 row-major transform m into g's
// vertex buffer, as every instance of them computes them (so shared corners come out the same floats).
inline void place_vertices(Geometry g, const float* xyz, size_t n, size_t stride, const float* m) {
    float* vb = static_cast<float*>(rtcGetGeometryBufferData(g, RTC_BUFFER_TYPE_VERTEX, 0));
    for (size_t i = 0; i < n; ++i) {
        const Vec3f p = transform_point(m, Vec3f{xyz[i * stride], xyz[i * stride + 1], xyz[i * stride + 2]});
        vb[3 * i] = p.x, vb[3 * i + 1] = p.y, vb[3 * i + 2] = p.z;
    }
    rtcUpdateGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0);
}

inline void commit_geometry(Geometry g) { rtcCommitGeometry(g); }

// The geometry's filter: the tie rule alone, left to the context's filter in a query with `keep` or faces to
// skip (which runs after it).
inline void closest_hit_tie_filter(const RTCFilterFunctionNArguments* a) {
    const auto* c = reinterpret_cast<const ClosestHitContext*>(a->context);
    if (c->keep == nullptr && c->skip == nullptr) closest_hit_context_filter(a);
}

// Whether the tie rule weighs the candidates of triangle geometry g (committed again by the caller). Every
// intersect query passes a ClosestHitContext (intersect1, intersect_packet), which the filter reads.
inline void set_tie_filter(Geometry g, bool on) {
    rtcSetGeometryIntersectFilterFunction(g, on ? closest_hit_tie_filter : nullptr);
}

inline Geometry new_triangle_geometry(Device d) { return rtcNewGeometry(d, RTC_GEOMETRY_TYPE_TRIANGLE); }

// A committed triangle geometry of the vertices xyz (n points, `stride` floats apart) placed by the 3 x 4
// row-major transform m (null: as they are) and the triangles idx (n_tri triplets, `index_stride` apart), with
// the tie filter or without.
inline Geometry new_placed_triangle_geometry(Device d, const float* xyz, size_t n, size_t stride, const unsigned* idx,
                                             size_t n_tri, size_t index_stride, const float* m, bool ties) {
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    Geometry g = new_triangle_geometry(d);
    rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), n);
    place_vertices(g, xyz, n, stride, m ? m : kIdentity);
    auto* ib = static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n_tri));
    for (size_t t = 0; t < n_tri; ++t)
        for (int k = 0; k < 3; ++k) ib[3 * t + k] = idx[t * index_stride + k];
    if (ties) set_tie_filter(g, true);
    commit_geometry(g);
    return g;
}

inline unsigned attach_geometry(Scene s, Geometry g) { return rtcAttachGeometry(s, g); }
inline void release_geometry(Geometry g) { rtcReleaseGeometry(g); }
inline Geometry get_geometry(Scene s, unsigned id) { return rtcGetGeometry(s, id); }

// Instance id of a hit on a one-level instanced scene (Embree 3 and 4 both fill instID[0]).
inline unsigned hit_instance_id(const RayHit& rh) { return rh.hit.instID[0]; }

}  // namespace vexa::embree
