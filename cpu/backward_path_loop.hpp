// The path loop of the backward tracers, built once per instruction set: each translation unit that
// includes this file gets its own copy with every name internal (anonymous namespace), so copies built
// for different instruction sets never mix. A unit that builds it for another instruction set includes it
// twice: first with VEXA_PATH_LOOP_INCLUDES_ONLY defined (the headers, built for the baseline), then,
// after its target pragma, for the loop itself, at the one packet width VEXA_PATH_LOOP_WIDTH (each width in
// its own unit: the inlined loops are slow to compile).
#include <algorithm>
#include <array>
#include <cmath>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "cpu/backward_tracer.hpp"
#include "cpu/lane_math.hpp"
#include "cpu/turbid_collision_source.hpp"
#include "physics/ray_limits.hpp"
#include "physics/rng.hpp"
#include "scene/backward_path_events.hpp"
#include "scene/ray_geometry.hpp"

#ifndef VEXA_PATH_LOOP_INCLUDES_ONLY

#include "cpu/lane_gather.hpp"

#ifndef VEXA_PATH_LOOP_ENTRY
#define VEXA_PATH_LOOP_ENTRY
#endif

#include "cpu/lane_compress.hpp"

namespace vexa::embree {

namespace {

int32_t material_medium(const EmbreeSceneManager& s, int32_t material_id) {
    const auto& ids = s.material_medium_ids();
    if (material_id < 0 || static_cast<size_t>(material_id) >= ids.size()) return -1;
    const int32_t k = ids[static_cast<size_t>(material_id)];
    return (k >= 0 && k < s.num_optical_turbid_media()) ? k : -1;
}

float band_wavelength(const EmbreeSceneManager& s, int32_t b) {
    const auto& w = s.band_wavelengths();
    return static_cast<size_t>(b) < w.size() ? w[static_cast<size_t>(b)] : 0.0f;
}

// The scene's instance SIF source fields as the shared field lookups read them.
SifFieldsView sif_fields_view(const EmbreeSceneManager& s) {
    const auto& f = s.instance_sif_source_fields();
    const auto& dims = s.instance_sif_grid_dims();
    SifFieldsView v;
    v.spatial = f[0].data();
    v.spatial_len = f[0].size();
    v.orientation = f[1].data();
    v.orientation_len = f[1].size();
    v.joint = f[2].data();
    v.joint_len = f[2].size();
    v.direct_joint = f[3].data();
    v.direct_joint_len = f[3].size();
    const auto& b = s.traced_sif_bounds();
    v.bounds_min = b[0].data();
    v.bounds_max = b[1].data();
    v.grid_dims = dims.data();
    v.bounds_len = std::min(dims.size(), std::min(b[0].size(), b[1].size()));
    v.stride = s.sif_spatial_cell_stride();
    v.theta_bins = s.sif_theta_bins();
    v.phi_bins = s.sif_phi_bins();
    return v;
}

// One path: its ray, counters and random stream, and its lane of the worker's spectral lists.
struct Path {
    using Real = double;
    const EmbreeSceneManager* scene = nullptr;
    const float* spectral = nullptr;
    int32_t nb = 0;
    int32_t last_slot = 0;  // max_output_order + 1
    int32_t mode = kEmissionNone;
    Vec3f sun;
    PathScratch* ps = nullptr;
    int32_t lane = 0;
    double* thr = nullptr;
    double* rad = nullptr;
    double* ev = nullptr;   // null when event output is off
    double* ord = nullptr;  // null when order output is off
    Pcg32 rng;
    Vec3f origin, direction;
    int32_t depth = 0;
    int32_t wraps = 0;
    FacesAtPoint faces;  // the medium faces crossed at the path's point

    float draw() { return rng.next_float(); }

    int32_t slot(int32_t order) const { return std::min(order, last_slot); }

    // Adds c to the radiance, to event plane `plane` and to order slot `s`.
    void add(int plane, int32_t s, int32_t b, double c) {
        rad[b] += c;
        if (ev) ev[static_cast<size_t>(plane) * nb + b] += c;
        if (ord) ord[static_cast<size_t>(s) * nb + b] += c;
    }

    SurfaceHit closest(Vec3f o, Vec3f d) {
        ++ps->rays;
        return scene->trace_closest_hit(o, d, kClosestHitTMin, kClosestHitTMax);
    }
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, FacesAtPoint& f) {
        ++ps->rays;
        return scene->trace_closest_skipping(o, d, f);
    }

    void walk_cannot_go_on(int32_t cause) const { scene->run_guard().count_stopped_walks(cause); }

    bool sun_occluded(Vec3f o, Vec3f d) {
        ++ps->rays;
        return scene->occluded_periodic(o, d, kShadowTMax);
    }

    // The scene as the shared path events ask for it.
    const MaterialRecord* material(int32_t id) const {
        const auto& m = scene->materials();
        return id >= 0 && static_cast<size_t>(id) < m.size() ? &m[static_cast<size_t>(id)] : nullptr;
    }
    int32_t sun_spectral_offset() const { return scene->emitter().spectral_offset; }
    const SkyConfig& sky() const { return scene->sky_config(); }
    float band_wavelength(int32_t b) const { return embree::band_wavelength(*scene, b); }
    const float* primitive_sif(int32_t prim, uint64_t* n_primitives) const {
        const auto& sif = scene->primitive_sif_spectra();
        const int32_t nsb = scene->n_sif_bands();
        if (sif.empty() || nsb != nb || prim < 0) return nullptr;
        const size_t np = sif.size() / static_cast<size_t>(nsb);
        if (static_cast<size_t>(prim) >= np) return nullptr;
        *n_primitives = np;
        return sif.data();
    }
    bool primitive_temperature(int32_t prim, float* t) const {
        const auto& temps = scene->get_primitive_temperatures();
        if (temps.empty() || prim < 0 || static_cast<size_t>(prim) >= temps.size()) return false;
        *t = temps[static_cast<size_t>(prim)];
        return true;
    }
    const RepetitiveConfig& rep() const { return scene->repetitive_config(); }
    float max_height() const { return scene->traced_max_height(); }
    Vec3f bounds_lo() const { return scene->bounds_lo(); }
    Vec3f bounds_hi() const { return scene->bounds_hi(); }
    bool terrain_following() const { return scene->terrain_following(); }
    float ground_z() const { return scene->traced_ground_z(); }
    bool beyond_heights(Vec3f o, Vec3f d) const { return scene->beyond_height_range(o, d); }
    const OpticalTurbidMedium* media() const { return scene->optical_turbid_media().data(); }
    int32_t n_media() const { return static_cast<int32_t>(scene->optical_turbid_media().size()); }
    CrownTable crowns() const { return scene->crown_table(); }
    MergedMediaView merged() const { return scene->merged(); }
    TurbidSunPath sun_path(Vec3f start, const ActiveMediaSet& set, const ActiveMediaSet* tracked) {
        return trace_turbid_sun_path(*scene, start, sun, set, tracked, &ps->rays);
    }
    int32_t material_medium(int32_t id) const { return embree::material_medium(*scene, id); }
    // The media enclosing a point, found by one counted query.
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f d) {
        ps->rays += 1;
        return scene->find_enclosing_turbid_media(o, d);
    }
    // The Turbid core's emission of a leaf (kind 1 thermal, 2 SIF); null when the scene has none.
    const double* collision_emission(int kind, int32_t inst, Vec3f q, Vec3f n, bool back) const {
        return turbid_collision_emission(*scene, inst, q, n, kind, back, nb);
    }
    bool instance_thermal(int32_t inst, InstanceThermalState* t) const {
        const auto& ts = scene->instance_turbid_thermal_state();
        const size_t i = static_cast<size_t>(inst);
        if (ts[0].empty() || inst < 0 || i >= ts[0].size() || i >= ts[1].size() || i >= ts[2].size() ||
            i >= ts[3].size())
            return false;
        t->t_sun = ts[0][i];
        t->t_shade = ts[1][i];
        t->sunlit_fraction = ts[2][i];
        t->emissivity = ts[3][i];
        return true;
    }
    bool instance_sif(int32_t inst, InstanceSifTable* t) const {
        const auto& isif = scene->instance_sif_spectra();
        if (isif.empty() || inst < 0) return false;
        t->values = isif.data();
        t->len = isif.size();
        t->instances = static_cast<uint64_t>(scene->num_instances());
        t->fields = sif_fields_view(*scene);
        return true;
    }
};

// What make_paths last wrote into a thread's paths, all but the counters.
struct PathsMade {
    const EmbreeSceneManager* scene = nullptr;
    const float* spectral = nullptr;
    int32_t nb = 0, last_slot = 0, mode = 0;
    Vec3f sun;
    PathScratch* ps = nullptr;
    const double *thr = nullptr, *rad = nullptr, *ev = nullptr, *ord = nullptr;
    size_t ord_stride = 0;
    int32_t lanes = 0;  // paths 0 .. lanes - 1 hold these fields

    bool same(const PathsMade& o) const {
        return scene == o.scene && spectral == o.spectral && nb == o.nb && last_slot == o.last_slot &&
               mode == o.mode && sun.x == o.sun.x && sun.y == o.sun.y && sun.z == o.sun.z && ps == o.ps &&
               thr == o.thr && rad == o.rad && ev == o.ev && ord == o.ord && ord_stride == o.ord_stride;
    }
};

// The paths of lanes 0 .. n - 1 of the scratch, before their start. Field by field: a copy of a whole
// path per lane cost more than the stores it replaces. Paths that already hold the same fields (the thread's
// previous group of the run) get their counters alone.
void make_paths(Path* paths, int32_t n, const EmbreeSceneManager& s, int32_t nb, const OpticalOutputs& out,
                PathScratch& ps, PathsMade& made) {
    PathsMade now;
    now.scene = &s;
    now.spectral = s.spectral_params().data();
    now.nb = nb;
    now.last_slot = out.scattering_order ? out.max_output_order + 1 : 0;
    now.mode = s.emission_mode();
    const EmitterConfig& e = s.emitter();
    now.sun = Vec3f{e.direction[0], e.direction[1], e.direction[2]};
    now.ps = &ps;
    now.thr = ps.throughput.data();
    now.rad = ps.radiance.data();
    now.ev = ps.event_radiance.empty() ? nullptr : ps.event_radiance.data();
    now.ord = ps.order_radiance.empty() ? nullptr : ps.order_radiance.data();
    const size_t b = static_cast<size_t>(nb);
    now.ord_stride = static_cast<size_t>(ps.n_slots) * b;
    int32_t from = 0;
    if (made.same(now)) from = std::min(made.lanes, n);
    else made.lanes = 0;
    for (int lane = 0; lane < from; ++lane) {
        Path& p = paths[lane];
        p.depth = 0;
        p.wraps = 0;
        p.faces.count = 0;
    }
    for (int lane = from; lane < n; ++lane) {
        Path& p = paths[lane];
        const size_t k = static_cast<size_t>(lane);
        p.scene = &s;
        p.spectral = now.spectral;
        p.nb = nb;
        p.last_slot = now.last_slot;
        p.mode = now.mode;
        p.sun = now.sun;
        p.ps = &ps;
        p.lane = lane;
        p.thr = ps.throughput.data() + k * b;
        p.rad = ps.radiance.data() + k * b;
        p.ev = now.ev ? ps.event_radiance.data() + k * kEventPlanes * b : nullptr;
        p.ord = now.ord ? ps.order_radiance.data() + k * now.ord_stride : nullptr;
        p.depth = 0;
        p.wraps = 0;
        p.faces.count = 0;
    }
    const int32_t lanes = std::max(made.lanes, n);
    made = now;
    made.lanes = lanes;
}

// Clears the path's lists: throughput 1, everything gathered 0.
void reset_lane(Path& p) {
    // One band mostly: a loop of stores costs less than the call a fill of zeros becomes.
    for (int32_t b = 0; b < p.nb; ++b) {
        p.thr[b] = 1.0;
        p.rad[b] = 0.0;
    }
    if (p.ev) std::fill(p.ev, p.ev + kEventPlanes * p.nb, 0.0);
    if (p.ord) std::fill(p.ord, p.ord + static_cast<size_t>(p.ps->n_slots) * p.nb, 0.0);
}

// Lane k's pixel column x0 + k / passes and pass pass + k % passes (pixel-major), for lanes 0 .. n - 1: counted,
// not divided (a division per lane costs more than the rest of the count).
void lane_pixels(int32_t n, int32_t x0, int32_t pass, int32_t passes, int32_t* col, int32_t* run) {
    int32_t x = x0, r = 0;
    for (int32_t k = 0; k < n; ++k) {
        col[k] = x;
        run[k] = pass + r;
        if (++r == passes) r = 0, ++x;
    }
}

// The random streams of lanes 0 .. n - 1 (lane k: pixel col[k] of row y, pass run[k]), with the lanes side by
// side: the seeding is a long chain of multiplications, the same for every lane.
void seed_paths(Path* p, int32_t n, int32_t y, const int32_t* col, const int32_t* run) {
    const uint64_t row = static_cast<uint64_t>(y) * static_cast<uint64_t>(p[0].scene->sensor_config().width);
    const uint64_t salt = p[0].ps->rng_salt;
    alignas(64) uint64_t st[kMaxGroupPaths], inc[kMaxGroupPaths];
    n = std::min(n, kMaxGroupPaths);
#pragma omp simd
    for (int32_t k = 0; k < n; ++k) {
        const Pcg32 g = pcg32_stream(row + static_cast<uint64_t>(col[k]), static_cast<uint64_t>(run[k]), salt);
        st[k] = g.state;
        inc[k] = g.inc;
    }
    for (int32_t k = 0; k < n; ++k) {
        p[k].rng.state = st[k];
        p[k].rng.inc = inc[k];
    }
}

// Ray from the sensor, moved for terrain following and into the periodic tile, and the path's lists cleared.
// False: no ray.
bool start_path(Path& p, int32_t x, int32_t y) {
    if (!start_camera_ray(p, p.ps->camera, x, y)) return false;
    reset_lane(p);
    ++p.ps->paths;
    return true;
}

// The gathered light of the started paths of lanes 0 .. count - 1 (lane k: pixel col[k] of row y) into the
// accumulators, lane by lane; the image's layout looked up once for the group.
void accumulate_group(const Path* p, const bool* started, int32_t count, const int32_t* col, int32_t y,
                      const BackwardAccumulators& acc) {
    if (count <= 0) return;
    const SensorConfig& sc = p[0].scene->sensor_config();
    const size_t nb = static_cast<size_t>(p[0].nb);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(sc.width);
    const size_t plane = static_cast<size_t>(sc.width) * static_cast<size_t>(sc.height) * nb;
    const size_t slots = static_cast<size_t>(p[0].ps->n_slots);
    if (nb == 1 && !acc.event_sum && !acc.order_sum) {
        // The common image: one band, radiance and its square.
        double* const sum = acc.sum + row;
        double* const sum_sq = acc.sum_sq ? acc.sum_sq + row : nullptr;
        for (int32_t k = 0; k < count; ++k) {
            if (!started[k]) continue;
            const double r = p[k].rad[0];
            const size_t x = static_cast<size_t>(col[k]);
            sum[x] += r;
            if (sum_sq) sum_sq[x] += r * r;
        }
        return;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (!started[k]) continue;
        const Path& q = p[k];
        const size_t base = (row + static_cast<size_t>(col[k])) * nb;
        for (size_t b = 0; b < nb; ++b) {
            const double r = q.rad[b];
            acc.sum[base + b] += r;
            if (acc.sum_sq) acc.sum_sq[base + b] += r * r;
        }
        if (acc.event_sum && q.ev)
            for (size_t e = 0; e < kEventPlanes; ++e)
                for (size_t b = 0; b < nb; ++b) acc.event_sum[e * plane + base + b] += q.ev[e * nb + b];
        if (acc.order_sum && q.ord)
            for (size_t k2 = 0; k2 < slots; ++k2)
                for (size_t b = 0; b < nb; ++b) acc.order_sum[k2 * plane + base + b] += q.ord[k2 * nb + b];
    }
}

// One lane's light and new throughput band by band, grown to the band count.
struct LaneBands {
    std::vector<double> thr, add;
    void size(size_t bands) {
        if (thr.size() >= bands) return;
        thr.resize(bands), add.resize(bands);
    }
};

// Surface events of the hit paths surf[0 .. n - 1] in scenes without emission, with the lanes side by side
// (structure of arrays): the arithmetic of begin_surface_event and finish_surface_event in the same order, each
// path drawing from its own stream in its own order, except that the azimuth's cosine and sine are
// cos_sin_turns (vector form) rather than cosf and sinf, as finish_surface_event_turns takes them at width 1.
struct SurfaceLanes {
    static constexpr int kN = kMaxGroupPaths;
    LaneBands bands;
    alignas(64) float nx[kN], ny[kN], nz[kN], gx[kN], gy[kN], gz[kN], px[kN], py[kN], pz[kN];
    alignas(64) float tx[kN], ty[kN], tz[kN], bx[kN], by[kN], bz[kN];
    alignas(64) float u0[kN], r[kN], c[kN], s[kN], wr[kN], wt[kN], a0[kN], a1[kN], a2[kN];
    alignas(64) float dx[kN], dy[kN], dz[kN];  // the ray that hit
    alignas(64) float ex[kN], ey[kN], ez[kN];  // the hit point's error bound
    alignas(64) int32_t material[kN], back[kN];
    // The events: the outgoing direction in the frame, the sun's cosine, the ray towards the sun (query) and
    // its origin, the order slot.
    alignas(64) float wox[kN], woy[kN], woz[kN], cs[kN], qx[kN], qy[kN], qz[kN];
    alignas(64) int32_t query[kN], slot[kN];
    const MaterialRecord* m[kN];  // null: no such material, the path ends
    alignas(64) int32_t kind[kN];  // -1 no material (the path ends), 0 cosine, 1 reflect or transmit, 2 none
    alignas(64) int32_t own[kN], two[kN];  // light and throughput side by side (Lambertian, two-sided); two-sided

    // Lane j of the hit h of a ray along d.
    void put(int32_t j, const SurfaceHit& h, Vec3f d) {
        nx[j] = h.normal.x, ny[j] = h.normal.y, nz[j] = h.normal.z;
        gx[j] = h.geometric_normal.x, gy[j] = h.geometric_normal.y, gz[j] = h.geometric_normal.z;
        px[j] = h.position.x, py[j] = h.position.y, pz[j] = h.position.z;
        dx[j] = d.x, dy[j] = d.y, dz[j] = d.z;
        ex[j] = h.position_error.x, ey[j] = h.position_error.y, ez[j] = h.position_error.z;
        material[j] = h.material_id;
        back[j] = h.is_back_face;
    }
    // Lane j as a hit, with the fields the path events of scenes without emission read.
    SurfaceHit hit(int32_t j) const {
        SurfaceHit h;
        h.hit = 1;
        h.position = Vec3f{px[j], py[j], pz[j]};
        h.position_error = Vec3f{ex[j], ey[j], ez[j]};
        h.normal = Vec3f{nx[j], ny[j], nz[j]};
        h.geometric_normal = Vec3f{gx[j], gy[j], gz[j]};
        h.material_id = material[j];
        h.is_back_face = static_cast<uint8_t>(back[j]);
        return h;
    }
    // Lane j as an event.
    SurfaceEvent event(int32_t j) const {
        SurfaceEvent e;
        e.m = m[j];
        e.f.tangent = Vec3f{tx[j], ty[j], tz[j]};
        e.f.bitangent = Vec3f{bx[j], by[j], bz[j]};
        e.f.normal = Vec3f{nx[j], ny[j], nz[j]};
        e.wo = Vec3f{wox[j], woy[j], woz[j]};
        e.slot = slot[j];
        e.cos_sun = cs[j];
        e.query = query[j] ? kQuerySun : kQueryNone;
        e.query_origin = Vec3f{qx[j], qy[j], qz[j]};
        return e;
    }
};

// finish_surface_event of one path with the azimuth's cosine and sine as the side-by-side events take them
// (cos_sin_turns), so that the one-ray tracer's paths are the packet tracer's bit for bit. The light draws
// nothing, so drawing the three numbers after it keeps the stream's order.
bool finish_surface_event_turns(Path& p, const SurfaceHit& h, const SurfaceEvent& e, float v, int32_t rr_depth) {
    if (!e.m) return false;
    surface_event_light(p, h, e, v);
    const float u0 = p.draw(), u1 = p.draw(), u2 = p.draw();
    const MaterialRecord& m = *e.m;
    const bool cosine = m.type == kMaterialLambertian || m.type == kMaterialRpv;
    float c, s, pdf = 1.0f;
    cos_sin_turns(cosine ? u1 : u2, &c, &s);
    const float r = sqrtf(cosine ? u0 : u1);
    Vec3f wi{0.0f, 0.0f, 1.0f};
    if (cosine) wi = cosine_hemisphere_direction(r, c, s, &pdf);
    else if (m.type == kMaterialTwoSided)
        diffuse_scatter_direction(m.scalar_params[0], m.scalar_params[1], u0, r, c, s, &wi, &pdf);
    if (!scatter_throughput(p, m, e.wo, h.is_back_face != 0, wi, pdf, rr_depth)) return false;
    p.direction = keep_geometric_side(normalize(to_world(e.f, wi)), h.geometric_normal, wi.z);
    p.origin = spawn_ray_origin(h, p.direction);
    return true;
}

// Gathers the hits, builds each event's frame and its ray towards the sun.
void begin_surface_events(Path* p, const int32_t* surf, int32_t n, Vec3f sun, SurfaceLanes& l) {
    const float* const dx = l.dx;
    const float* const dy = l.dy;
    const float* const dz = l.dz;
    float* const cs = l.cs;
    float* const qx = l.qx;
    float* const qy = l.qy;
    float* const qz = l.qz;
    float* const wox = l.wox;
    float* const woy = l.woy;
    float* const woz = l.woz;
    // The group's paths share the scene and the slot limit: looked up once, not per lane.
    const Path& p0 = p[surf[0]];
    const std::vector<MaterialRecord>& mats = p0.scene->materials();
    const MaterialRecord* const mat = mats.data();
    const size_t n_mat = mats.size();
    const int32_t last_slot = p0.last_slot;
    // The scene's materials as the lanes read them, made at the run's first group.
    std::vector<MaterialLane>& table = p0.ps->material_lanes;
    if (table.size() != n_mat + 1) {
        table.assign(n_mat + 1, MaterialLane{});
        for (size_t i = 0; i < n_mat; ++i) {
            const int32_t type = mat[i].type;
            MaterialLane& ml = table[i];
            ml.kind = type == kMaterialLambertian || type == kMaterialRpv ? 0 : type == kMaterialTwoSided ? 1 : 2;
            ml.own = type == kMaterialLambertian || type == kMaterialTwoSided;
            ml.two = type == kMaterialTwoSided;
            ml.wr = ml.kind == 1 ? mat[i].scalar_params[0] : 0.0f;
            ml.wt = ml.kind == 1 ? mat[i].scalar_params[1] : 0.0f;
            // Only the materials in use were checked against the buffer: a row nothing reads may point anywhere.
            const int64_t blocks = ml.two ? 3 : 1;
            if (p0.nb == 1 && ml.own && mat[i].offset >= 0 &&
                static_cast<uint64_t>(mat[i].offset) + blocks <= p0.scene->spectral_params().size()) {
                const float* const blk = p0.spectral + mat[i].offset;  // one band: reflect, back, transmit in turn
                ml.a0 = blk[0];
                ml.a1 = ml.two ? blk[1] : 0.0f;
                ml.a2 = ml.two ? blk[2] : 0.0f;
            }
        }
    }
    const MaterialLane* const lane_mats = table.data();
    for (int32_t j = 0; j < n; ++j) {
        const int32_t k = surf[j];
        l.slot[j] = last_slot > 0 ? std::min(p[k].depth + 1, last_slot) : 0;  // no order output: slot 0
        const int32_t id = l.material[j];
        const bool some = id >= 0 && static_cast<size_t>(id) < n_mat;
        const size_t row = some ? static_cast<size_t>(id) : n_mat;  // the last row: no material
        const MaterialLane& ml = lane_mats[row];
        l.m[j] = some ? mat + row : nullptr;
        l.kind[j] = ml.kind;
        l.own[j] = ml.own;
        l.two[j] = ml.two;
        l.wr[j] = ml.wr;
        l.wt[j] = ml.wt;
        l.a0[j] = ml.a0;
        l.a1[j] = ml.a1;
        l.a2[j] = ml.a2;
    }
    // The frame normals first, then the events from them read back by component: passing the records from one
    // call to the next keeps copies that stop the loop from vectorising.
#pragma GCC ivdep
    for (int32_t j = 0; j < n; ++j) {
        const Vec3f nrm = scatter_normal(Vec3f{l.nx[j], l.ny[j], l.nz[j]}, Vec3f{l.gx[j], l.gy[j], l.gz[j]},
                                         -Vec3f{dx[j], dy[j], dz[j]});
        l.nx[j] = nrm.x, l.ny[j] = nrm.y, l.nz[j] = nrm.z;
    }
#pragma GCC ivdep
    for (int32_t j = 0; j < n; ++j) {
        const Vec3f nrm{l.nx[j], l.ny[j], l.nz[j]};
        const TangentFrame f = make_tangent_frame(nrm);
        const Vec3f wo = to_local(f, -Vec3f{dx[j], dy[j], dz[j]});
        const float cos_sun = light_cosine(nrm, Vec3f{l.gx[j], l.gy[j], l.gz[j]}, sun);
        const Vec3f q = spawn_ray_origin(Vec3f{l.px[j], l.py[j], l.pz[j]}, Vec3f{l.ex[j], l.ey[j], l.ez[j]},
                                         Vec3f{l.gx[j], l.gy[j], l.gz[j]}, sun);
        l.tx[j] = f.tangent.x, l.ty[j] = f.tangent.y, l.tz[j] = f.tangent.z;
        l.bx[j] = f.bitangent.x, l.by[j] = f.bitangent.y, l.bz[j] = f.bitangent.z;
        wox[j] = wo.x, woy[j] = wo.y, woz[j] = wo.z;
        cs[j] = cos_sun;
        l.query[j] = l.kind[j] >= 0 && (cos_sun > 0.0f || l.two[j]);
        qx[j] = q.x, qy[j] = q.y, qz[j] = q.z;
    }
}

// surface_event_light and scatter_throughput of the Lambertian and two-sided events (own[j]) in scenes without
// emission: the same arithmetic in the same order, the light's direction in the frame having the z cos_sun (cs),
// the scattered one wz of density pdf; one band with the lanes side by side, several bands one lane at a time
// with its bands side by side. The roulette draws from each path's own stream.
template <bool kOneBand>
void own_light_and_throughput(Path* p, SurfaceLanes& l, const int32_t* surf, int32_t n, int32_t rr_depth,
                              const int32_t* own, const int32_t* two, const int32_t* back, const int32_t* lit,
                              const float* woz, const float* cs, const float* vis, const float* wz, const float* pdf,
                              bool* go) {
    constexpr int kN = SurfaceLanes::kN;
    const Path& p0 = p[surf[0]];
    const float* const spectral = p0.spectral;
    const float* const sun_e = spectral + p0.sun_spectral_offset();
    const bool plain = !p0.ev && !p0.ord;
    if constexpr (!kOneBand) {
        // Several bands: one lane at a time, its bands side by side along its own contiguous lists.
        const int32_t nb = p0.nb;
        const size_t bands = static_cast<size_t>(nb);
        LaneBands& lb = l.bands;
        lb.size(bands);
        double* const add = lb.add.data();
        double* const tn = lb.thr.data();
        for (int32_t j = 0; j < n; ++j) {
            if (!own[j]) continue;
            Path& q = p[surf[j]];
            double* const thr = q.thr;
            const float* const blk = spectral + l.m[j]->offset;
            const float* const front = two[j] && back[j] ? blk + bands : blk;  // the side the light meets
            const float* const through = blk + 2 * bands;
            const bool is_two = two[j] != 0;
            const float wo = woz[j], c = cs[j], w = wz[j], pd = pdf[j], v = vis[j];
#pragma omp simd
            for (size_t b = 0; b < bands; ++b) {
                const float f = is_two ? two_sided_bsdf(front[b], through[b], wo, c) : lambertian_bsdf(blk[b], wo, c);
                add[b] = static_cast<double>(sun_e[b] * f * fabsf(c) * v) * thr[b];
            }
            if (lit[j]) {
                if (plain)
                    for (size_t b = 0; b < bands; ++b) q.rad[b] += add[b];
                else
                    for (int32_t b = 0; b < nb; ++b) q.add(kPlaneSurface, l.slot[j], b, add[b]);
            }
            if (pd < 1e-8f || w == 0.0f) continue;  // not scattered: the path ends
#pragma omp simd
            for (size_t b = 0; b < bands; ++b) {
                const float f = is_two ? two_sided_bsdf(front[b], through[b], wo, w) : lambertian_bsdf(blk[b], wo, w);
                tn[b] = thr[b] * static_cast<double>(f * fabsf(w) / pd);
            }
            // Band by band as the one-path event: liveness and the largest throughput in band order.
            bool alive = false;
            double largest = 0.0;
            for (size_t b = 0; b < bands; ++b) {
                thr[b] = tn[b];
                alive |= tn[b] > 1e-6;
                largest = larger_of(largest, tn[b]);
            }
            if (!alive) continue;
            if (q.depth >= rr_depth) {
                const double r = smaller_of(0.95, largest);
                if (r <= q.draw()) continue;
                for (size_t b = 0; b < bands; ++b) thr[b] /= r;
            }
            go[surf[j]] = true;
        }
        return;
    }
    // One band: the lanes side by side, the band's values from the material table, path k's throughput and
    // radiance at k in the lists.
    const float* const a0 = l.a0;
    const float* const a1 = l.a1;
    const float* const a2 = l.a2;
    double* const thr0 = p0.ps->throughput.data();
    double* const rad0 = p0.ps->radiance.data();
    alignas(64) double tv[kN], add[kN], largest[kN];
    alignas(64) int32_t ok[kN], alive[kN];
    for (int32_t j = 0; j < n; ++j) tv[j] = thr0[surf[j]];
    const float sb = sun_e[0];
#pragma omp simd
    for (int32_t j = 0; j < n; ++j) {
        ok[j] = (own[j] != 0) & !((pdf[j] < 1e-8f) | (wz[j] == 0.0f));
        const float f = two[j] ? two_sided_bsdf(back[j] ? a1[j] : a0[j], a2[j], woz[j], cs[j])
                               : lambertian_bsdf(a0[j], woz[j], cs[j]);
        add[j] = static_cast<double>(sb * f * fabsf(cs[j]) * vis[j]) * tv[j];
    }
    // Without event and order output (the group's paths all alike) the light goes to the radiance alone.
    if (plain)
        for (int32_t j = 0; j < n; ++j) {
            if (lit[j]) rad0[surf[j]] += add[j];
        }
    else
        for (int32_t j = 0; j < n; ++j)
            if (lit[j]) p[surf[j]].add(kPlaneSurface, l.slot[j], 0, add[j]);
#pragma omp simd
    for (int32_t j = 0; j < n; ++j) {
        const float f = two[j] ? two_sided_bsdf(back[j] ? a1[j] : a0[j], a2[j], woz[j], wz[j])
                               : lambertian_bsdf(a0[j], woz[j], wz[j]);
        const double t = tv[j] * static_cast<double>(f * fabsf(wz[j]) / pdf[j]);
        tv[j] = t;
        alive[j] = t > 1e-6;
        largest[j] = larger_of(0.0, t);
    }
    for (int32_t j = 0; j < n; ++j) {
        if (!ok[j]) continue;
        Path& q = p[surf[j]];
        thr0[surf[j]] = tv[j];
        if (!alive[j]) continue;
        if (q.depth >= rr_depth) {
            const double r = smaller_of(0.95, largest[j]);
            if (r <= q.draw()) continue;
            thr0[surf[j]] /= r;
        }
        go[surf[j]] = true;
    }
}

// Adds the sunlight, samples the next directions and rays, counts the step; go[k]: path k goes on.
void finish_surface_events(Path* p, const bool* occluded, const int32_t* surf, int32_t n, int32_t rr_depth,
                           int32_t max_depth, SurfaceLanes& l, bool* go) {
    // Outputs apart from the inputs, so that each loop's lanes are plainly independent.
    alignas(64) float wx[SurfaceLanes::kN], wy[SurfaceLanes::kN], wz[SurfaceLanes::kN], pdf[SurfaceLanes::kN];
    alignas(64) float dx[SurfaceLanes::kN], dy[SurfaceLanes::kN], dz[SurfaceLanes::kN];
    alignas(64) float ox[SurfaceLanes::kN], oy[SurfaceLanes::kN], oz[SurfaceLanes::kN];
    // The three draws of each scattering path, its stream stepped with the lanes side by side; the light
    // below draws nothing, so each stream keeps its order.
    alignas(64) uint64_t st[SurfaceLanes::kN], inc[SurfaceLanes::kN];
    alignas(64) float ua[SurfaceLanes::kN], ub[SurfaceLanes::kN], uc[SurfaceLanes::kN];
    for (int32_t j = 0; j < n; ++j) {
        const Pcg32& g = p[surf[j]].rng;
        st[j] = g.state;
        inc[j] = g.inc;
    }
#pragma omp simd
    for (int32_t j = 0; j < n; ++j) {
        const uint64_t s0 = st[j], s1 = pcg32_advance(s0, inc[j]), s2 = pcg32_advance(s1, inc[j]);
        ua[j] = pcg32_unit_float(pcg32_output(s0));
        ub[j] = pcg32_unit_float(pcg32_output(s1));
        uc[j] = pcg32_unit_float(pcg32_output(s2));
        st[j] = l.kind[j] >= 0 ? pcg32_advance(s2, inc[j]) : s0;  // a path without a material draws nothing
    }
    // Lambertian and two-sided materials (own) take their light and throughput side by side below, others one
    // path at a time after them.
    alignas(64) float vis[SurfaceLanes::kN];
    alignas(64) int32_t lit[SurfaceLanes::kN];
    for (int32_t j = 0; j < n; ++j) {
        const int32_t k = surf[j];
        go[k] = false;
        p[k].rng.state = st[j];
    }
    // The answers read as bytes: the vectoriser finds no vector type for a bool turned into a float.
    const auto* const oc = reinterpret_cast<const unsigned char*>(occluded);
    int32_t others = 0;
#pragma omp simd reduction(+ : others)
    for (int32_t j = 0; j < n; ++j) {
        vis[j] = 1.0f - static_cast<float>(oc[j]);  // 0 or 1; false where no ray was asked for
        others += (l.kind[j] >= 0) & (l.own[j] == 0);
        // Both sides of each test evaluated (no branches across the lanes).
        lit[j] = (l.own[j] != 0) & (l.query[j] != 0) & (vis[j] > 1e-8f) & (fabsf(l.cs[j]) > 0.0f);
        const int32_t kind = l.kind[j];
        l.u0[j] = ua[j];
        l.r[j] = kind == 0 ? ua[j] : ub[j];
        l.c[j] = kind == 0 ? ub[j] : uc[j];
    }
    // The radius and the azimuth's cosine and sine, side by side, the azimuth's in vector form.
#pragma omp simd
    for (int32_t j = 0; j < n; ++j) {
        l.r[j] = sqrtf(l.r[j]);
        cos_sin_turns(l.c[j], &l.c[j], &l.s[j]);
    }
#pragma GCC ivdep
    for (int32_t j = 0; j < n; ++j) {
        // Both samplers, then the material's: no branches across the lanes.
        float pdf_c, pdf_d;
        const Vec3f wc = cosine_hemisphere_direction(l.r[j], l.c[j], l.s[j], &pdf_c);
        Vec3f wd;
        diffuse_scatter_direction(l.wr[j], l.wt[j], l.u0[j], l.r[j], l.c[j], l.s[j], &wd, &pdf_d);
        const int32_t kind = l.kind[j];
        wx[j] = kind == 0 ? wc.x : kind == 1 ? wd.x : 0.0f;
        wy[j] = kind == 0 ? wc.y : kind == 1 ? wd.y : 0.0f;
        wz[j] = kind == 0 ? wc.z : kind == 1 ? wd.z : 1.0f;
        pdf[j] = kind == 0 ? pdf_c : kind == 1 ? pdf_d : 1.0f;
    }
    if (p[surf[0]].nb == 1)
        own_light_and_throughput<true>(p, l, surf, n, rr_depth, l.own, l.two, l.back, lit, l.woz, l.cs, vis, wz, pdf, go);
    else
        own_light_and_throughput<false>(p, l, surf, n, rr_depth, l.own, l.two, l.back, lit, l.woz, l.cs, vis, wz, pdf,
                                        go);
    // The others: the light (it draws nothing), then the throughput and roulette.
    for (int32_t j = 0; others > 0 && j < n; ++j) {
        if (l.kind[j] < 0 || l.own[j]) continue;
        const int32_t k = surf[j];
        surface_event_light(p[k], l.hit(j), l.event(j), vis[j]);
        go[k] = scatter_throughput(p[k], *l.m[j], Vec3f{l.wox[j], l.woy[j], l.woz[j]}, l.back[j] != 0,
                                   Vec3f{wx[j], wy[j], wz[j]}, pdf[j], rr_depth);
    }
#pragma GCC ivdep
    for (int32_t j = 0; j < n; ++j) {
        TangentFrame f;
        f.tangent = Vec3f{l.tx[j], l.ty[j], l.tz[j]};
        f.bitangent = Vec3f{l.bx[j], l.by[j], l.bz[j]};
        f.normal = Vec3f{l.nx[j], l.ny[j], l.nz[j]};
        const Vec3f d = keep_geometric_side(normalize(to_world(f, Vec3f{wx[j], wy[j], wz[j]})),
                                            Vec3f{l.gx[j], l.gy[j], l.gz[j]}, wz[j]);
        dx[j] = d.x, dy[j] = d.y, dz[j] = d.z;
    }
    // The origins from the directions read back by component (as above, so that both loops vectorise).
#pragma GCC ivdep
    for (int32_t j = 0; j < n; ++j) {
        const Vec3f o = spawn_ray_origin(Vec3f{l.px[j], l.py[j], l.pz[j]}, Vec3f{l.ex[j], l.ey[j], l.ez[j]},
                                         Vec3f{l.gx[j], l.gy[j], l.gz[j]}, Vec3f{dx[j], dy[j], dz[j]});
        ox[j] = o.x, oy[j] = o.y, oz[j] = o.z;
    }
    // Each event counts a step; a path goes on with its next ray while steps are left.
    for (int32_t j = 0; j < n; ++j) {
        const int32_t k = surf[j];
        const int32_t depth = ++p[k].depth;
        if (!go[k]) continue;
        p[k].direction = Vec3f{dx[j], dy[j], dz[j]};
        p[k].origin = Vec3f{ox[j], oy[j], oz[j]};
        go[k] = depth < max_depth;
    }
}

// An Embree packet's hits decoded: whether lane k hit and, where it did, its side, its unit normals facing the ray
// and its material.
template <int W>
struct DecodedHits {
    alignas(64) float gx[W], gy[W], gz[W], sx[W], sy[W], sz[W];
    alignas(64) float px[W], py[W], pz[W], ex[W], ey[W], ez[W];  // the hit point and its error bound
    alignas(64) int32_t hit[W], back[W], material[W];
};

// The closest hits of an Embree packet, decoded with the lanes side by side (structure of arrays): the
// single-ray decode's arithmetic in the same order, so each hit is the one the one-ray query gives.
template <int W>
void decode_packet_hits(const EmbreeSceneManager& scene, int32_t m, const typename Packet<W>::RayHit& rh,
                        DecodedHits<W>& d) {
    static constexpr float kNoNormals[9] = {};
    const auto& rows = scene.instance_decode_rows();
    // Instance ids are below Embree's invalid id, so one comparison checks both.
    const unsigned n_rows = static_cast<unsigned>(rows.size());
    alignas(64) unsigned at[W];
    int any = 0;
#pragma omp simd reduction(| : any)
    for (int k = 0; k < W; ++k) {
        const unsigned inst = rh.hit.instID[0][k];
        d.hit[k] = (k < m) & (rh.hit.geomID[k] != kInvalidGeometryId) & (inst < n_rows);
        at[k] = d.hit[k] ? inst : 0u;
        any |= d.hit[k];
    }
    if (!any) return;
    alignas(64) float cf[9][W], nv[9][W];
    alignas(64) int32_t shading[W];
    // Gathered without branches: the instance's decode row (any row where the lane missed; its answer goes
    // unread), the vertex normals of the triangle hit (zeros where there are none). With hardware gathers
    // where the build has them, else one lane at a time.
    bool gathered = false;
#ifdef VEXA_LANE_GATHERS
    gathered = gather_decode<W>(scene, at, d.hit, rh.hit.primID, cf, nv, shading, d.material);
#endif
    for (int k = 0; !gathered && k < W; ++k) {
        const InstanceDecodeRow& row = rows[at[k]];
        const unsigned prim = rh.hit.primID[k];
        shading[k] = d.hit[k] & (prim < row.shading_triangles);
        const float* t = shading[k] ? row.triangle_normals + 9 * size_t{prim} : kNoNormals;
        const NormalCofactors& c = row.normal_cofactors;
        cf[0][k] = c.c00, cf[1][k] = c.c01, cf[2][k] = c.c02, cf[3][k] = c.c10, cf[4][k] = c.c11, cf[5][k] = c.c12;
        cf[6][k] = c.c20, cf[7][k] = c.c21, cf[8][k] = c.c22;
        for (int i = 0; i < 9; ++i) nv[i][k] = t[i];
        d.material[k] = row.material_id;
    }
    // Side by side: normals to world space and unit length, facing the ray.
    float* const gx = d.gx;
    float* const gy = d.gy;
    float* const gz = d.gz;
    float* const sx = d.sx;
    float* const sy = d.sy;
    float* const sz = d.sz;
    int32_t* const back = d.back;
#pragma omp simd
    for (int k = 0; k < W; ++k) {
        // apply_normal_cofactors, interpolate_normal and normalize, written out for the lanes
        const float c00 = cf[0][k], c01 = cf[1][k], c02 = cf[2][k], c10 = cf[3][k], c11 = cf[4][k], c12 = cf[5][k];
        const float c20 = cf[6][k], c21 = cf[7][k], c22 = cf[8][k];
        const float ox = rh.hit.Ng_x[k], oy = rh.hit.Ng_y[k], oz = rh.hit.Ng_z[k];
        float ax = c00 * ox + c01 * oy + c02 * oz, ay = c10 * ox + c11 * oy + c12 * oz, az = c20 * ox + c21 * oy + c22 * oz;
        const float u = rh.hit.u[k], v = rh.hit.v[k], w = 1.0f - u - v;
        const float nx = nv[0][k] * w + nv[3][k] * u + nv[6][k] * v;
        const float ny = nv[1][k] * w + nv[4][k] * u + nv[7][k] * v;
        const float nz = nv[2][k] * w + nv[5][k] * u + nv[8][k] * v;
        float bx = c00 * nx + c01 * ny + c02 * nz, by = c10 * nx + c11 * ny + c12 * nz, bz = c20 * nx + c21 * ny + c22 * nz;
        normalize_components(ax, ay, az);
        normalize_components(bx, by, bz);
        if (!shading[k]) bx = ax, by = ay, bz = az;
        const float dx = rh.ray.dir_x[k], dy = rh.ray.dir_y[k], dz = rh.ray.dir_z[k];
        const bool is_back = ax * dx + ay * dy + az * dz > 0.0f;
        if (is_back) ax = -ax, ay = -ay, az = -az;
        if (bx * ax + by * ay + bz * az < 0.0f) bx = -bx, by = -by, bz = -bz;
        gx[k] = ax, gy[k] = ay, gz[k] = az;
        sx[k] = bx, sy[k] = by, sz[k] = bz;
        back[k] = is_back;
    }
    // The hit points from the triangles' barycentrics, as the one-ray decode places them.
    // Corners and transforms fetched lane by lane (zeros where a lane missed; its answer goes unread), the
    // arithmetic then with the lanes side by side.
    const auto& points = scene.instance_point_rows();
    alignas(64) float corner[9][W], tm[12][W];
    for (int k = 0; k < W; ++k) {
        if (!d.hit[k]) {
            for (int i = 0; i < 9; ++i) corner[i][k] = 0.0f;
            for (int i = 0; i < 12; ++i) tm[i][k] = 0.0f;
            continue;
        }
        const InstancePointRow& row = points[at[k]];
        const float* x = row.triangle_corners + 9 * size_t{rh.hit.primID[k]};
        for (int i = 0; i < 9; ++i) corner[i][k] = x[i];
        for (int i = 0; i < 12; ++i) tm[i][k] = row.transform[i];
    }
    float* const px = d.px;
    float* const py = d.py;
    float* const pz = d.pz;
    float* const ex = d.ex;
    float* const ey = d.ey;
    float* const ez = d.ez;
    // surface_point in two passes: the point and the test of its distance to the edges side by side (branch
    // free, so it vectorises), then the few points near an edge again lane by lane, moved off it. No simd
    // pragma and no named vectors here: either leaves per-lane copies of small structs in memory, and the
    // loop then stays scalar.
    alignas(64) int32_t near_edge[W];
    for (int k = 0; k < W; ++k) {
        const float ax = corner[0][k], ay = corner[1][k], az = corner[2][k];
        const float e1x = corner[3][k] - ax, e1y = corner[4][k] - ay, e1z = corner[5][k] - az;
        const float e2x = corner[6][k] - ax, e2y = corner[7][k] - ay, e2z = corner[8][k] - az;
        const float u = rh.hit.u[k], v = rh.hit.v[k];
        const SurfacePoint sp = surface_point_at(Vec3f{ax, ay, az}, Vec3f{e1x, e1y, e1z}, Vec3f{e2x, e2y, e2z}, u, v,
                                                 &tm[0][k], W);
        px[k] = sp.position.x, py[k] = sp.position.y, pz[k] = sp.position.z;
        ex[k] = sp.error.x, ey[k] = sp.error.y, ez[k] = sp.error.z;
        near_edge[k] = d.hit[k] & !clear_of_edges(transform_vector(&tm[0][k], Vec3f{e1x, e1y, e1z}, W),
                                                  transform_vector(&tm[0][k], Vec3f{e2x, e2y, e2z}, W),
                                                  edge_reach_sq(sp.error), u, v);
    }
    int any_near = 0;
    for (int k = 0; k < W; ++k) any_near |= near_edge[k];
    for (int k = 0; any_near && k < W; ++k) {
        if (!near_edge[k]) continue;
        const SurfacePoint sp = surface_point(Vec3f{corner[0][k], corner[1][k], corner[2][k]},
                                              Vec3f{corner[3][k], corner[4][k], corner[5][k]},
                                              Vec3f{corner[6][k], corner[7][k], corner[8][k]}, rh.hit.u[k],
                                              rh.hit.v[k], &tm[0][k], W);
        px[k] = sp.position.x, py[k] = sp.position.y, pz[k] = sp.position.z;
        ex[k] = sp.error.x, ey[k] = sp.error.y, ez[k] = sp.error.z;
    }
    // As the one-ray decode: in a scene that weighs ties, a surface tied with the hit lies within its bound.
    for (int k = 0; scene.weighs_ties() && k < W; ++k) {
        if (!d.hit[k]) continue;
        const Vec3f ng{gx[k], gy[k], gz[k]}, dir{rh.ray.dir_x[k], rh.ray.dir_y[k], rh.ray.dir_z[k]};
        const Vec3f e = tied_point_error(
            Vec3f{ex[k], ey[k], ez[k]}, scene.hit_tie_depth(at[k], rh.hit.primID[k], rh.ray.tfar[k], dir, ng), ng);
        ex[k] = e.x, ey[k] = e.y, ez[k] = e.z;
    }
}

// The decoded hits of packet lanes 0 .. m - 1 as records out[dest[k]].
template <int W>
void store_packet_hits(const EmbreeSceneManager& scene, int32_t m, float t_max, const typename Packet<W>::RayHit& rh,
                       const DecodedHits<W>& d, SurfaceHit* out, const int32_t* dest) {
    const auto& rows = scene.instance_decode_rows();
    for (int k = 0; k < m; ++k) {
        SurfaceHit& h = out[dest[k]];
        if (!d.hit[k]) {
            h = SurfaceHit{};
            h.t = t_max;
            continue;
        }
        const unsigned inst = rh.hit.instID[0][k];
        h.hit = 1;
        h.t = rh.ray.tfar[k];
        h.position = Vec3f{d.px[k], d.py[k], d.pz[k]};
        h.position_error = Vec3f{d.ex[k], d.ey[k], d.ez[k]};
        h.instance_id = merged_key(scene.merged(), static_cast<int32_t>(inst));  // a merged cell: its key
        h.primitive_id = static_cast<int32_t>(rh.hit.primID[k]);
        h.material_id = d.material[k];
        h.global_primitive_id = rows[inst].primitive_offset + h.primitive_id;
        h.is_back_face = d.back[k] ? 1 : 0;
        h.normal = Vec3f{d.sx[k], d.sy[k], d.sz[k]};
        h.geometric_normal = Vec3f{d.gx[k], d.gy[k], d.gz[k]};
    }
}

// The decoded hits of packet lanes 0 .. m - 1 straight into the surface lanes, the hits packed from lane
// *n_surf on in packet order, surf[j] the path of surface lane j; the paths that missed listed from miss[*n_miss] on.
template <int W>
void store_packet_lanes(int32_t m, const typename Packet<W>::RayHit& rh, const DecodedHits<W>& d, SurfaceLanes& l,
                        int32_t* n_surf, int32_t* miss, int32_t* n_miss, const int32_t* dest, int32_t* surf) {
    int32_t nm = *n_miss;
    for (int k = 0; k < m; ++k) {
        miss[nm] = dest[k];
        nm += !d.hit[k];
    }
    *n_miss = nm;
    // The vector form may write a whole packet of lanes from *n_surf on: here always room for it, as a round's
    // hits so far are at most its packets' lanes, and those and this packet's at most kN.
    if constexpr (kLaneVectors<W>) {
        if (*n_surf <= SurfaceLanes::kN - W) {
            const LanePack<W> pack(d.hit, m, *n_surf);
            const auto& r = rh.ray;
            pack(d.px, l.px), pack(d.py, l.py), pack(d.pz, l.pz);
            pack(d.ex, l.ex), pack(d.ey, l.ey), pack(d.ez, l.ez);
            pack(r.dir_x, l.dx), pack(r.dir_y, l.dy), pack(r.dir_z, l.dz);
            pack(d.sx, l.nx), pack(d.sy, l.ny), pack(d.sz, l.nz);
            pack(d.gx, l.gx), pack(d.gy, l.gy), pack(d.gz, l.gz);
            pack(d.material, l.material), pack(d.back, l.back);
            pack.head_lanes(dest, surf);
            *n_surf += pack.count();
            return;
        }
    }
    int32_t j = *n_surf;
    for (int k = 0; k < m; ++k) {
        if (!d.hit[k]) continue;
        l.px[j] = d.px[k], l.py[j] = d.py[k], l.pz[j] = d.pz[k];
        l.ex[j] = d.ex[k], l.ey[j] = d.ey[k], l.ez[j] = d.ez[k];
        l.dx[j] = rh.ray.dir_x[k], l.dy[j] = rh.ray.dir_y[k], l.dz[j] = rh.ray.dir_z[k];
        l.nx[j] = d.sx[k], l.ny[j] = d.sy[k], l.nz[j] = d.sz[k];
        l.gx[j] = d.gx[k], l.gy[j] = d.gy[k], l.gz[j] = d.gz[k];
        l.material[j] = d.material[k];
        l.back[j] = d.back[k];
        surf[j] = dest[k];
        ++j;
    }
    *n_surf = j;
}

// The fixed fields of packet ray lanes 0 .. W - 1 (lanes m .. W - 1 masked off), with the lanes side by side;
// each lane's ray already in place. Returns whether any lane is traced.
template <int W, class PacketRay>
bool finish_packet_rays(PacketRay& r, int32_t m, float t_min, float t_max, int* valid) {
    int any = 0;
#pragma omp simd reduction(| : any)
    for (int k = 0; k < W; ++k) {
        set_packet_ray_span(r, k, t_min, t_max);
        const bool ok = k < m && ray_query_valid(Vec3f{r.org_x[k], r.org_y[k], r.org_z[k]},
                                                 Vec3f{r.dir_x[k], r.dir_y[k], r.dir_z[k]}, t_min, t_max);
        valid[k] = ok ? -1 : 0;
        any |= ok;
    }
    return any != 0;
}

// Closest hits of the rays of paths live[0 .. n - 1]: one query per path at width 1, else masked
// packets of W consecutive live paths, except for a last packet less than half full: scattered rays
// then run faster one by one. Into the records h[live[i]], or, with `lanes`, straight into the surface
// lanes (the hits packed in live order, *n_surf of them, surf[j] the path of lane j) with the paths that
// missed listed in miss[0 .. *n_miss - 1]. A ray above the scene's top heading up (or below its bottom heading down), as
// after most wraps through a tile wall above the canopy, misses without a query.
template <int W>
void closest_hits(const EmbreeSceneManager& scene, const int32_t* live, int32_t n, const Path* p, SurfaceHit* h,
                  int64_t& rays, bool coherent = false, SurfaceLanes* lanes = nullptr, int32_t* miss = nullptr,
                  int32_t* n_miss = nullptr, int32_t* n_surf = nullptr, int32_t* surf = nullptr) {
    rays += n;
    int32_t traced[group_capacity(W)];
    int32_t n_traced = 0;
    // Only a wrap through a tile wall starts a ray there: without tiles every ray is traced.
    const bool tiles = tiling_active(scene.repetitive_config());
    for (int32_t i = 0; tiles && i < n; ++i) {
        const int32_t k = live[i];
        if (!scene.beyond_height_range(p[k].origin, p[k].direction)) {
            traced[n_traced++] = k;
            continue;
        }
        if (lanes) {
            miss[(*n_miss)++] = k;
        } else {
            h[k] = SurfaceHit{};
            h[k].t = kClosestHitTMax;
        }
    }
    if (tiles) {
        live = traced;
        n = n_traced;
    }
    int32_t i = 0;
    if constexpr (W > 1) {
        alignas(64) int valid[W];
        alignas(64) typename Packet<W>::RayHit rh;
        for (; n - i >= W / 2; i += W) {
            const int32_t m = std::min(W, n - i);
            if constexpr (kLaneVectors<W>) {
                // The origin and direction of a path: six floats in a row, records sizeof(Path) apart.
                static_assert(offsetof(Path, direction) == offsetof(Path, origin) + 3 * sizeof(float) &&
                              sizeof(Vec3f) == 3 * sizeof(float) && sizeof(Path) % sizeof(float) == 0);
                float* const out[6] = {rh.ray.org_x, rh.ray.org_y, rh.ray.org_z,
                                       rh.ray.dir_x, rh.ray.dir_y, rh.ray.dir_z};
                gather_packet_rays<W, sizeof(Path) / sizeof(float)>(&p[0].origin.x, live + i, m, out);
            } else {
                for (int k = 0; k < W; ++k) {
                    const Path& q = p[live[i + (k < m ? k : 0)]];
                    rh.ray.org_x[k] = q.origin.x, rh.ray.org_y[k] = q.origin.y, rh.ray.org_z[k] = q.origin.z;
                    rh.ray.dir_x[k] = q.direction.x, rh.ray.dir_y[k] = q.direction.y, rh.ray.dir_z[k] = q.direction.z;
                }
            }
            const bool any = finish_packet_rays<W>(rh.ray, m, kClosestHitTMin, kClosestHitTMax, valid);
            for (int k = 0; k < W; ++k) rh.hit.geomID[k] = kInvalidGeometryId, rh.hit.instID[0][k] = kInvalidGeometryId;
            if (any) scene.intersect_filled_packet<W>(valid, rh, coherent);
            DecodedHits<W> d;
            decode_packet_hits<W>(scene, m, rh, d);
            if (lanes) store_packet_lanes<W>(m, rh, d, *lanes, n_surf, miss, n_miss, live + i, surf);
            else store_packet_hits<W>(scene, m, kClosestHitTMax, rh, d, h, live + i);
        }
    }
    for (; i < n; ++i) {
        const Path& q = p[live[i]];
        if (!lanes) {
            h[live[i]] = scene.trace_closest_hit(q.origin, q.direction, kClosestHitTMin, kClosestHitTMax);
            continue;
        }
        const SurfaceHit hk = scene.trace_closest_hit(q.origin, q.direction, kClosestHitTMin, kClosestHitTMax);
        if (!hk.hit) {
            miss[(*n_miss)++] = live[i];
            continue;
        }
        surf[*n_surf] = live[i];
        lanes->put((*n_surf)++, hk, q.direction);
    }
}

// Sun shadow rays, through the tiles, from origin(query[0 .. n - 1]) into occluded[query[i]]. Packets as above
// for the rays of the camera rays' hits (`coherent`: they start close together); the later ones start wherever
// the bounces took them, and as packets of one direction they cost Embree more than one by one (the
// benchmark's second sun shadow rays: 0.87x on the canopy and on plane and trees).
template <int W, class Origin>
void sun_occlusions(const EmbreeSceneManager& scene, const int32_t* query, int32_t n, Origin origin, Vec3f sun,
                    bool* occluded, int64_t& rays, bool coherent) {
    rays += n;
    int32_t i = 0;
    if constexpr (W > 1) {
        alignas(64) int valid[W];
        alignas(64) typename Packet<W>::Ray r;
        bool out[W];
        for (; coherent && n - i >= W / 2; i += W) {
            const int32_t m = std::min(W, n - i);
            for (int k = 0; k < W; ++k) {
                const Vec3f o = origin(query[i + (k < m ? k : 0)]);
                r.org_x[k] = o.x, r.org_y[k] = o.y, r.org_z[k] = o.z;
            }
            // Broadcasts, apart from the origins.
            for (int k = 0; k < W; ++k) r.dir_x[k] = sun.x, r.dir_y[k] = sun.y, r.dir_z[k] = sun.z;
            finish_packet_rays<W>(r, m, kClosestHitTMin, kShadowTMax, valid);
            scene.occluded_periodic_filled_packet<W>(valid, r, m, kShadowTMax, out);
            for (int k = 0; k < m; ++k) occluded[query[i + k]] = out[k];
        }
    }
    for (; i < n; ++i) occluded[query[i]] = scene.occluded_periodic(origin(query[i]), sun, kShadowTMax);
}

// Lanes 0 .. count - 1 made, seeded and started (lane k: pixel col[k] = x0 + k / passes, pass pass + k % passes);
// live[] lists the started paths with steps left. Returns their number.
int32_t start_group(Path* p, bool* started, int32_t* live, int32_t* col, const EmbreeSceneManager& scene, int32_t x0,
                    int32_t count, int32_t y, int32_t pass, int32_t passes, int32_t nb, int32_t max_depth,
                    const OpticalOutputs& outputs, PathScratch& ps, PathsMade& made) {
    make_paths(p, count, scene, nb, outputs, ps, made);
    alignas(64) int32_t run[kMaxGroupPaths];
    lane_pixels(std::min(count, kMaxGroupPaths), x0, pass, passes, col, run);
    seed_paths(p, count, y, col, run);
    int32_t n_live = 0;
    const SensorConfig& sc = ps.camera;
    if (count > 1 && sc.type == kSensorOrthographic && sc.width > 0 && sc.height > 0) {
        // An orthographic sensor's rays side by side: each path's two draws, then its ray, as start_camera_ray
        // makes them one at a time.
        constexpr int kN = kMaxGroupPaths;
        alignas(64) uint64_t st[kN], inc[kN];
        alignas(64) int32_t ok[kN];
        alignas(64) float ju[kN], jv[kN], ox[kN], oy[kN], oz[kN], dx[kN], dy[kN], dz[kN];
        const int32_t n = std::min(count, kN);
        for (int32_t k = 0; k < n; ++k) {
            st[k] = p[k].rng.state;
            inc[k] = p[k].rng.inc;
        }
#pragma omp simd
        for (int32_t k = 0; k < n; ++k) {
            const uint64_t s1 = pcg32_advance(st[k], inc[k]);
            ju[k] = pcg32_unit_float(pcg32_output(st[k]));
            jv[k] = pcg32_unit_float(pcg32_output(s1));
            st[k] = pcg32_advance(s1, inc[k]);
            const CameraRay r = orthographic_camera_ray(sc, col[k], y, ju[k], jv[k]);
            ok[k] = r.ok;
            ox[k] = r.origin.x, oy[k] = r.origin.y, oz[k] = r.origin.z;
            dx[k] = r.direction.x, dy[k] = r.direction.y, dz[k] = r.direction.z;
        }
        // Every lane's lists cleared at once (a lane that does not start is not gathered).
        const size_t lanes = static_cast<size_t>(n) * static_cast<size_t>(nb);
        std::fill(ps.throughput.begin(), ps.throughput.begin() + static_cast<std::ptrdiff_t>(lanes), 1.0);
        std::fill(ps.radiance.begin(), ps.radiance.begin() + static_cast<std::ptrdiff_t>(lanes), 0.0);
        if (!ps.event_radiance.empty())
            std::fill(ps.event_radiance.begin(), ps.event_radiance.begin() + static_cast<std::ptrdiff_t>(lanes * kEventPlanes), 0.0);
        if (!ps.order_radiance.empty())
            std::fill(ps.order_radiance.begin(),
                      ps.order_radiance.begin() + static_cast<std::ptrdiff_t>(lanes * static_cast<size_t>(ps.n_slots)), 0.0);
        // A lane that does not start keeps a zero ray.
        const int32_t go_on = max_depth > 0;
        int32_t n_started = 0;
        for (int32_t k = 0; k < n; ++k) {
            Path& q = p[k];
            q.rng.state = st[k];
            const bool on = ok[k] != 0;
            started[k] = on;
            q.origin = on ? Vec3f{ox[k], oy[k], oz[k]} : Vec3f{};
            q.direction = on ? Vec3f{dx[k], dy[k], dz[k]} : Vec3f{};
            if (on) place_camera_ray(q, sc);
            n_started += on;
            live[n_live] = k;
            n_live += on & go_on;
        }
        ps.paths += n_started;
        return n_live;
    }
    for (int32_t k = 0; k < count; ++k) {
        started[k] = start_path(p[k], col[k], y);
        if (started[k] && max_depth > 0) live[n_live++] = k;
    }
    return n_live;
}

// A group's paths, hits and events, kept per thread and width so that no group pays for clearing them: every
// field a group reads it first writes.
template <int32_t N>
struct GroupArrays {
    Path p[N];
    SurfaceHit h[N];
    SurfaceEvent e[N];
    SurfaceLanes lanes;
    PathsMade made;
    int32_t col[N];  // each lane's pixel column
};

template <int32_t N>
GroupArrays<N>& group_arrays() {
    static thread_local GroupArrays<N> g;
    return g;
}

template <int W>
VEXA_PATH_LOOP_ENTRY void trace_backward_paths(const EmbreeSceneManager& scene, int32_t x0, int32_t count, int32_t y, int32_t pass,
                          int32_t passes, const BackwardAccumulators& acc, int32_t nb, int32_t max_depth,
                          int32_t rr_depth, const OpticalOutputs& outputs, PathScratch& ps) {
    constexpr int32_t N = group_capacity(W);
    count = std::clamp(count, 0, N);
    GroupArrays<N>& g = group_arrays<N>();
    Path* const p = g.p;
    SurfaceHit* const h = g.h;
    SurfaceEvent* const e = g.e;
    bool started[N], occluded[N];
    int32_t live[N], query[N];
    passes = std::max(passes, 1);
    int32_t n_live =
        start_group(p, started, live, g.col, scene, x0, count, y, pass, passes, nb, max_depth, outputs, ps, g.made);
    const Vec3f sun = count > 0 ? p[0].sun : Vec3f{};
    // Packets: the surface events of a round side by side where there is no emission.
    const bool side_by_side = W > 1 && count > 0 && p[0].mode == kEmissionNone;
    SurfaceLanes& lanes = g.lanes;
    int32_t surf[N], miss[N];
    bool go[N];
    // Each round moves every live path by one ray query; the list of live paths keeps their order.
    bool hit[N];
    for (bool camera = true; n_live > 0; camera = false) {
        int32_t n_query = 0, n_surf = 0, n_miss = 0;
        if (side_by_side) {
            closest_hits<W>(scene, live, n_live, p, h, ps.rays, camera, &lanes, miss, &n_miss, &n_surf, surf);
        } else {
            closest_hits<W>(scene, live, n_live, p, h, ps.rays, camera);
            for (int32_t i = 0; i < n_live; ++i) hit[live[i]] = h[live[i]].hit != 0;
        }
        // A miss leaves the scene or wraps into the next tile; go[k] (side by side): the path goes on.
        if (side_by_side) {
            for (int32_t i = 0; i < n_miss; ++i) {
                const int32_t k = miss[i];
                go[k] = wrap_path_tile(p[k]);
                if (!go[k]) escape_to_sky(p[k]);
            }
        } else {
            for (int32_t i = 0; i < n_live; ++i) {
                const int32_t k = live[i];
                if (hit[k]) {
                    begin_surface_event(p[k], h[k], e[k]);
                    if (e[k].query != kQueryNone) query[n_query++] = k;
                } else if (!wrap_path_tile(p[k])) {
                    escape_to_sky(p[k]);
                    live[i] = -1;
                }
            }
        }
        if (n_surf > 0) {
            // The side-by-side events' queries by lane, the others' by path.
            begin_surface_events(p, surf, n_surf, sun, lanes);
            for (int32_t j = 0; j < n_surf; ++j) {
                query[n_query] = j;
                n_query += lanes.query[j] != 0;
                occluded[j] = false;
            }
            if (n_query > 0)
                sun_occlusions<W>(scene, query, n_query,
                                  [&](int32_t j) { return Vec3f{lanes.qx[j], lanes.qy[j], lanes.qz[j]}; }, sun,
                                  occluded, ps.rays, camera);
            finish_surface_events(p, occluded, surf, n_surf, rr_depth, max_depth, lanes, go);
        } else if (n_query > 0) {
            sun_occlusions<W>(scene, query, n_query, [&](int32_t k) { return e[k].query_origin; }, sun, occluded,
                              ps.rays, camera);
        }
        int32_t kept = 0;
        if (side_by_side) {
            for (int32_t i = 0; i < n_live; ++i) {
                const int32_t k = live[i];
                live[kept] = k;
                kept += go[k];
            }
            n_live = kept;
            continue;
        }
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (k < 0) continue;
            if (hit[k]) {
                const float v = e[k].query != kQueryNone && occluded[k] ? 0.0f : 1.0f;
                const bool go_on = p[k].mode == kEmissionNone ? finish_surface_event_turns(p[k], h[k], e[k], v, rr_depth)
                                                              : finish_surface_event(p[k], h[k], e[k], v, rr_depth);
                ++p[k].depth;
                if (!go_on || p[k].depth >= max_depth) continue;
            }
            live[kept++] = k;
        }
        n_live = kept;
    }
    accumulate_group(p, started, count, g.col, y, acc);
}

template <int W>
VEXA_PATH_LOOP_ENTRY void trace_backward_paths_turbid(const EmbreeSceneManager& scene, int32_t x0, int32_t count, int32_t y, int32_t pass,
                                 int32_t passes, const BackwardAccumulators& acc, int32_t nb, int32_t max_depth,
                                 int32_t rr_depth, const OpticalOutputs& outputs, PathScratch& ps) {
    constexpr int32_t N = group_capacity(W);
    count = std::clamp(count, 0, N);
    GroupArrays<N>& g = group_arrays<N>();
    Path* const p = g.p;
    SurfaceHit* const h = g.h;
    bool started[N];
    int32_t live[N];
    ActiveMediaSet current[N], tracked[N];
    passes = std::max(passes, 1);
    int32_t n_live =
        start_group(p, started, live, g.col, scene, x0, count, y, pass, passes, nb, max_depth, outputs, ps, g.made);
    bool told[N];
    for (int32_t k = 0; k < count; ++k) told[k] = !started[k] || start_path_media(p[k], current[k], tracked[k]);
    int32_t n_told = 0;
    for (int32_t i = 0; i < n_live; ++i)
        if (told[live[i]]) live[n_told++] = live[i];
    n_live = n_told;
    for (bool camera = true; n_live > 0; camera = false) {
        // Paths on medium faces skip those they have crossed there: one at a time, with a filtered query.
        int32_t plain[N];
        int32_t n_plain = 0;
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (p[k].faces.count > 0) h[k] = p[k].closest_skipping(p[k].origin, p[k].direction, p[k].faces);
            else plain[n_plain++] = k;
        }
        closest_hits<W>(scene, plain, n_plain, p, h, ps.rays, camera);
        int32_t kept = 0;
        for (int32_t i = 0; i < n_live; ++i) {
            const int32_t k = live[i];
            if (turbid_path_step(p[k], h[k], rr_depth, current[k], tracked[k]) && p[k].depth < max_depth) live[kept++] = k;
        }
        n_live = kept;
    }
    accumulate_group(p, started, count, g.col, y, acc);
}

#ifndef VEXA_PATH_LOOP_WIDTH
// This copy's group tracers by width (1, 4, 8 or 16).
GroupTracer path_loop_group_tracer(bool turbid, int32_t width) {
    switch (width) {
        case 16: return turbid ? trace_backward_paths_turbid<16> : trace_backward_paths<16>;
        case 8: return turbid ? trace_backward_paths_turbid<8> : trace_backward_paths<8>;
        case 4: return turbid ? trace_backward_paths_turbid<4> : trace_backward_paths<4>;
        default: return turbid ? trace_backward_paths_turbid<1> : trace_backward_paths<1>;
    }
}
#endif

}  // namespace

#ifdef VEXA_PATH_LOOP_WIDTH
// This build's group tracer of one packet width, for the dispatch (one unit per width, so that the widths
// compile side by side).
GroupTracer VEXA_PATH_LOOP_ISA_ENTRY(bool turbid) {
    return turbid ? trace_backward_paths_turbid<VEXA_PATH_LOOP_WIDTH> : trace_backward_paths<VEXA_PATH_LOOP_WIDTH>;
}
#endif

}  // namespace vexa::embree

#endif  // VEXA_PATH_LOOP_INCLUDES_ONLY
