#version 460
// Forward photons of the flux maps (run kind 0) and of the layered radiation field (run kind 1): one
// invocation traces one photon for one band (work-group row y = band). The source and the walk follow the
// CPU runs function for function (cpu/photon_source.cpp, cpu/photon_walk.hpp, cpu/flux_transport.cpp,
// cpu/forward_transport.cpp); every band replays the photon's path from the same random stream. Up to
// kMirrorBands bands an invocation carries the weights of all bands in work-group memory and plays the CPU's
// roulette on the largest of them, so its path is the CPU path; beyond that each band plays its own roulette
// (unbiased as well). Tallies are 64-bit fixed-point words added atomically.
//
// Specialisation constant 0 selects the walk of scenes with optical Turbid media.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const int TURBID = 0;

#include "scene_rows.glsl"
#include "turbid_records.glsl"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene_tlas;
layout(std430, set = 0, binding = 1) readonly buffer NormalRows { uvec2 normal_row_chunks[]; };
layout(std430, set = 0, binding = 2) readonly buffer TriangleRows { uvec2 triangle_row_chunks[]; };
layout(std430, set = 0, binding = 3) readonly buffer MeshRows { ivec4 mesh_rows[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceRows { uvec2 instance_row_chunks[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialRows { SceneMaterialRow material_rows[]; };
layout(std430, set = 0, binding = 6) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 7) buffer Down { uint down_acc[]; };
layout(std430, set = 0, binding = 8) buffer Up { uint up_acc[]; };
layout(std430, set = 0, binding = 9) buffer DownDirect { uint down_direct_acc[]; };
layout(std430, set = 0, binding = 10) buffer DownDiffuse { uint down_diffuse_acc[]; };
layout(std430, set = 0, binding = 11) readonly buffer Params {
    int batch_photons;
    int bands;
    int nx;
    int ny;
    uint first_photon;
    int max_depth;
    int rr_depth;
    int max_bounces;
    float ex;
    float ey;
    float plane;
    float area_per_photon;
    vec4 emitter_direction;
    vec4 hw_sun_direction;
    float ex_again;
    float ey_again;
    float max_height;
    float num_repetitions;
    int emitter_offset;
    int uniform_offset;
    int hw_offset;
    uint decompose;
    float prob_sun;
    float reserved116;
    float device_incident;
    float reserved124;
    int run_kind;
    int layer_count;
    int terrain_instance;
    int per_element;
    int primitive_count;
    int directional_offset_plus1;
    int n_media;
    int n_material_media;
    vec4 scene_min;
    vec4 scene_max;
    vec4 grid_corner;  // the grid's corner, the user's (0, 0), in the traced frame (xy)
} P;
layout(std430, set = 0, binding = 12) buffer Grid { uint grid_acc[]; };
layout(std430, set = 0, binding = 13) buffer Elements { uint element_acc[]; };
layout(std430, set = 0, binding = 14) buffer Terrain { uint terrain_acc[]; };
layout(std430, set = 0, binding = 15) readonly buffer Layers { float layer_heights[]; };
layout(std430, set = 0, binding = 16) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 17) readonly buffer VertexRows { uvec2 vertex_row_chunks[]; };
layout(std430, set = 0, binding = 18) readonly buffer Media { OpticalTurbidMedium media[]; };
layout(std430, set = 0, binding = 19) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 20) buffer Escaped { uint escaped_acc[]; };
layout(std430, set = 0, binding = 21) buffer Incident { uint incident_acc[]; };
layout(std430, set = 0, binding = 22) buffer GridDirect { uint grid_direct_acc[]; };
layout(std430, set = 0, binding = 23) buffer GridDiffuse { uint grid_diffuse_acc[]; };
// Photons ended where they could not go on (more faces at one point, or more media at once, than a walk holds).
layout(std430, set = 0, binding = 24) buffer StoppedWalks { uint stopped_walk_count[2]; };
// By cause: kStopFacesAtPoint (0), kStopMediaAtOnce (1).
void walk_cannot_go_on(int cause) { atomicAdd(stopped_walk_count[cause], 1u); }

#define VEXA_SPECTRAL(i) spectral[(i)]
#define VEXA_MEDIUM(k) media[(k)]
#define VEXA_PRIMITIVE_OFFSET(inst) instance_primitive_offsets[(inst)]
#define VEXA_TILE_X P.ex_again
#define VEXA_TILE_Y P.ey_again
#define VEXA_NUM_REPETITIONS int(P.num_repetitions)
#define VEXA_SCENE_MIN_Z P.scene_min.z
#define VEXA_SCENE_MAX_Z P.scene_max.z
#define VEXA_N_MEDIA P.n_media
#define VEXA_N_MATERIAL_MEDIA P.n_material_media
int band;  // the band this invocation traces

#ifdef VEXA_RAY_COUNTER
// Benchmark build: every ray query adds 1 to the band's cell 0 of the downwelling-direct tally.
#define VEXA_COUNT_RAY() VEXA_FIXED_ADD(down_direct_acc, uint(band), 1.0)
#endif
#include "binning.glsl"
#include "camera.glsl"
#include "fixed_point.glsl"
#include "rng.glsl"
#include "sky_models.glsl"
#include "surface_models.glsl"
#include "turbid_optics.glsl"
#include "scene_trace.glsl"

const int kRunFlux = 0;
const int kRunRadiation = 1;

// ---- one photon of one band ----
struct ForwardPhoton {
    float weight;  // this band's; times power_scale whenever a run tallies it
    vec3 position;
    vec3 direction;
    float power_scale;
    bool from_sun;
    bool periodic;
};

Pcg32 rng;
ForwardPhoton ph;

// Weights of every band of the invocation's photon (when the run has at most kMirrorBands bands).
const int kMirrorBands = 16;
shared float s_weights[64 * kMirrorBands];
bool all_bands;
uint lane_base;
#define band_weight(b) s_weights[lane_base + uint(b)]

float draw() { return next_float(rng); }

float photon_power() { return ph.power_scale * ph.weight; }

// ---- source (cpu/photon_source.cpp) ----
vec3 wrap_into_tile(vec3 p) {
    const float X = P.ex_again, Y = P.ey_again;
    float x = p.x, y = p.y;
    if (!(x >= 0.0 && x < X)) {
        const float w = x - X * floor(x / X);
        x = w >= 0.0 && w < X ? w : 0.0;
    }
    if (!(y >= 0.0 && y < Y)) {
        const float w = y - Y * floor(y / Y);
        y = w >= 0.0 && w < Y ? w : 0.0;
    }
    return vec3(x, y, p.z);
}

bool sky_present() { return P.directional_offset_plus1 > 0 || P.hw_offset >= 0 || P.uniform_offset >= 0; }

float forward_sky_radiance(int b, vec3 v) {
    if (P.directional_offset_plus1 > 0) return directional_sky_radiance(P.directional_offset_plus1 - 1, v, b);
    if (P.hw_offset >= 0) return hosek_wilkie_sky_radiance(P.hw_offset, P.hw_sun_direction.xyz, v, b);
    if (P.uniform_offset >= 0) return spectral[P.uniform_offset + b];
    return 0.0;
}

// Entry of the sun's parallel beam (travelling along d) into the box through its lit faces.
vec3 sample_sun_entry(vec3 lo, vec3 hi, vec3 d, float u_pick, float u_a, float u_b, out float factor) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dy * dx * abs(d.z);
    const float a2 = a1 + abs(d.x) * (dy * dz);
    const float a3 = a2 + abs(d.y) * (dx * dz);
    factor = dx * dy > 0.0 ? a3 / (dx * dy) : 0.0;
    const float w = a3 * u_pick;
    if (a1 > w || a3 <= 0.0) return vec3(lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1);
    const float z = lo.z + dz * u_b;
    if (a2 > w) {
        const float x = d.x < 0.0 ? hi.x + 0.1 : lo.x - 0.1;
        return vec3(x, lo.y + dy * u_a, z);
    }
    const float y = d.y < 0.0 ? hi.y + 0.1 : lo.y - 0.1;
    return vec3(lo.x + dx * u_a, y, z);
}

// Diffuse entry through the top or a side of the box, cosine-weighted about the inward normal.
vec3 sample_sky_entry(vec3 lo, vec3 hi, float u_pick, float u_a, float u_b, float u_r, float u_phi, out vec3 dir,
                      out float factor) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dx * dy;
    const float a2 = a1 + 2.0 * dy * dz;
    const float a3 = a2 + 2.0 * dx * dz;
    factor = a1 > 0.0 ? a3 / a1 : 0.0;
    const float w = a3 * u_pick;
    vec3 outward = vec3(0.0, 0.0, 1.0);
    vec3 pos;
    if (a1 > w || a3 <= 0.0) {
        pos = vec3(lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1);
    } else {
        const float yp = lo.y + dy * u_a, zp = lo.z + dz * u_b;
        if (w < a1 + dz * dy) {
            pos = vec3(lo.x - 0.1, yp, zp);
            outward = vec3(-1.0, 0.0, 0.0);
        } else if (w < a2) {
            pos = vec3(hi.x + 0.1, yp, zp);
            outward = vec3(1.0, 0.0, 0.0);
        } else {
            const float xp = lo.x + dx * u_a;
            if (w >= a2 + dz * dx) {
                pos = vec3(xp, hi.y + 0.1, zp);
                outward = vec3(0.0, 1.0, 0.0);
            } else {
                pos = vec3(xp, lo.y - 0.1, zp);
                outward = vec3(0.0, -1.0, 0.0);
            }
        }
    }
    const vec3 n = -outward;
    const TangentFrame f = make_tangent_frame(n);
    float pdf;
    const vec3 l = sample_cosine_hemisphere(u_r, u_phi, pdf);
    dir = safe_normalize(f.tangent * l.x + f.bitangent * l.y + n * l.z);
    return pos;
}

bool start_forward_photon(uint index) {
    const vec3 s = P.emitter_direction.xyz;
    if (abs(s.z) < 0.01 || P.bands <= 0) return false;
    rng = pcg32_stream(uvec2(index, 0u), uvec2(0u), P.run_kind == kRunFlux ? kRngSaltFluxPhotons
                                                                          : kRngSaltForwardPhotons);
    ph.weight = 0.0;
    ph.periodic = int(P.num_repetitions) > 0 && P.ex_again > 0.0 && P.ey_again > 0.0;
    const bool has_sky = sky_present();
    const float u0 = has_sky ? draw() : 0.0;
    const vec3 lo = P.scene_min.xyz, hi = P.scene_max.xyz;
    const float plane = P.plane;
    if (!has_sky || P.prob_sun > u0) {
        ph.from_sun = true;
        if (s.z <= 0.0 || P.prob_sun <= 0.0) return false;
        const float u1 = draw(), u2 = draw();
        ph.direction = -s;
        if (ph.periodic) {
            const float h = (plane + 0.1) - plane;
            const float t = h / s.z;
            ph.position = wrap_into_tile(vec3(u1 * P.ex + s.x * t, u2 * P.ey + s.y * t, plane + 0.1));
            for (int b = 0; all_bands && b < P.bands; ++b) band_weight(b) = spectral[P.emitter_offset + b] * abs(s.z);
            ph.weight = spectral[P.emitter_offset + band] * abs(s.z);
        } else {
            const float u3 = draw();
            float factor;
            ph.position = sample_sun_entry(lo, hi, ph.direction, u3, u2, u1, factor);
            for (int b = 0; all_bands && b < P.bands; ++b) band_weight(b) = spectral[P.emitter_offset + b] * factor;
            ph.weight = spectral[P.emitter_offset + band] * factor;
        }
        ph.power_scale = P.area_per_photon / P.prob_sun;  // also without a sky, as on the CPU
        return true;
    }
    ph.from_sun = false;
    if (P.prob_sun >= 1.0) return false;
    const float u1 = draw(), u2 = draw();
    if (ph.periodic) {
        float pdf;
        const vec3 v = sample_cosine_hemisphere(u1, u2, pdf);
        ph.direction = vec3(v.x, v.y, -v.z);
        const float u3 = draw(), u4 = draw();
        const float h = (plane + 0.1) - plane;
        const float t = h / v.z;
        ph.position = wrap_into_tile(vec3(u3 * P.ex - v.x * t, u4 * P.ey - v.y * t, plane + 0.1));
        for (int b = 0; all_bands && b < P.bands; ++b) band_weight(b) = forward_sky_radiance(b, v) * kPi;
        ph.weight = forward_sky_radiance(band, v) * kPi;
    } else {
        const float u3 = draw(), u4 = draw(), u5 = draw();
        float factor;
        vec3 dir;
        ph.position = sample_sky_entry(lo, hi, u5, u4, u3, u2, u1, dir, factor);
        ph.direction = dir;
        for (int b = 0; all_bands && b < P.bands; ++b) band_weight(b) = forward_sky_radiance(b, -dir) * kPi * factor;
        ph.weight = forward_sky_radiance(band, -dir) * kPi * factor;
    }
    ph.power_scale = P.area_per_photon / (1.0 - P.prob_sun);
    return true;
}

// ---- tallies (cpu/flux_transport.cpp FluxTally, cpu/forward_transport.cpp ForwardTally) ----
int prev_cell;
int recorded;

uint band_index(int element) { return uint(element) * uint(P.bands) + uint(band); }

void add_positive(int which, int element, float v) {
    if (!(v > 0.0)) return;
    const uint i = band_index(element);
    switch (which) {
        case 0: VEXA_FIXED_ADD(down_acc, i, v) break;
        case 1: VEXA_FIXED_ADD(up_acc, i, v) break;
        case 2: VEXA_FIXED_ADD(down_direct_acc, i, v) break;
        case 3: VEXA_FIXED_ADD(down_diffuse_acc, i, v) break;
        case 4: VEXA_FIXED_ADD(grid_acc, i, v) break;
        case 5: VEXA_FIXED_ADD(element_acc, i, v) break;
        case 6: VEXA_FIXED_ADD(terrain_acc, i, v) break;
        case 7: VEXA_FIXED_ADD(escaped_acc, i, v) break;
        case 8: VEXA_FIXED_ADD(incident_acc, i, v) break;
        case 9: VEXA_FIXED_ADD(grid_direct_acc, i, v) break;
        case 10: VEXA_FIXED_ADD(grid_diffuse_acc, i, v) break;
    }
}
const int kDown = 0, kUp = 1, kDownDirect = 2, kDownDiffuse = 3, kGrid = 4, kElement = 5, kTerrain = 6,
          kEscaped = 7, kIncident = 8, kGridDirect = 9, kGridDiffuse = 10;

// Layered cell of a point (forward_cell_index): columns clamped, layers [h[l], h[l+1]).
int column_of(float v, float size, int n) {
    const float q = v / size;
    if (!(q >= 1.0)) return 0;
    if (q >= float(n)) return n - 1;
    return int(q);
}

int forward_cell_index(vec3 p) {
    const vec2 u = p.xy - P.grid_corner.xy;
    const int ix = column_of(u.x, P.ex / float(P.nx), P.nx), iy = column_of(u.y, P.ey / float(P.ny), P.ny);
    const int nz = P.layer_count;
    int iz = -1;
    for (int l = 0; l < nz; ++l) {
        if (layer_heights[l] <= p.z && p.z < layer_heights[l + 1]) {
            iz = l;
            break;
        }
    }
    if (iz < 0) iz = p.z < layer_heights[0] ? 0 : nz - 1;
    return ix + P.nx * (iy + P.ny * iz);
}

// Flux: records an interaction at p before its absorption; returns its column or -1.
int record(vec3 p) {
    const vec2 u = p.xy - P.grid_corner.xy;
    const int ix = uniform_bin_index(u.x, P.ex, P.nx);
    const int iy = uniform_bin_index(u.y, P.ey, P.ny);
    if (ix < 0 || iy < 0) {
        prev_cell = -1;
        return -1;
    }
    const int c = ix + P.nx * iy;
    if (P.max_bounces == 0 || recorded < P.max_bounces) {
        const float pw = photon_power();
        add_positive(kDown, c, pw);
        if (P.decompose != 0u) add_positive(ph.from_sun ? kDownDirect : kDownDiffuse, c, pw);
        if (prev_cell >= 0 && prev_cell != c) add_positive(kUp, prev_cell, pw);
        ++recorded;
    }
    prev_cell = c;
    return c;
}

void tally_start() { add_positive(kIncident, 0, photon_power()); }

void tally_surface(SurfaceHit h, float absorbed) {
    if (P.run_kind == kRunFlux) {
        const int c = record(h.position);
        if (h.instance_id == P.terrain_instance) {
            add_positive(kTerrain, 0, absorbed);
            return;
        }
        if (c < 0) return;
        add_positive(kGrid, c, absorbed);
        add_positive(ph.from_sun ? kGridDirect : kGridDiffuse, c, absorbed);
        if (P.per_element != 0) add_positive(kElement, h.global_primitive_id, absorbed);
        return;
    }
    if (P.terrain_instance >= 0 && h.instance_id == P.terrain_instance) {
        add_positive(kTerrain, 0, absorbed);
        return;
    }
    const int cell = forward_cell_index(h.position);
    add_positive(kGrid, cell, absorbed);
    add_positive(ph.from_sun ? kGridDirect : kGridDiffuse, cell, absorbed);
    if (P.per_element != 0) add_positive(kElement, h.global_primitive_id, absorbed);
}

void tally_collision(vec3 q, int medium, float absorbed) {
    int cell;
    if (P.run_kind == kRunFlux) {
        cell = record(q);
        if (cell < 0) return;
    } else {
        cell = forward_cell_index(q);
    }
    add_positive(kGrid, cell, absorbed);
    add_positive(ph.from_sun ? kGridDirect : kGridDiffuse, cell, absorbed);
    if (P.per_element != 0) add_positive(kElement, P.primitive_count + medium, absorbed);
}

void tally_escape(int bounce) {
    const float pw = photon_power();
    if (P.run_kind == kRunFlux && bounce >= 1 && prev_cell >= 0) add_positive(kUp, prev_cell, pw);
    add_positive(kEscaped, 0, pw);
}

// ---- walk (cpu/photon_walk.hpp) ----
// Reflectance that leaves the interaction: block 0 for types 0 and 1, transmittance plus the reflectance
// of the hit side for type 13, nothing for other types.
float interaction_reflectance(MaterialRecord m, int b, bool back) {
    const int blk = m.offset + b;
    const int nb = P.bands;
    if (m.type == kMaterialLambertian || m.type == kMaterialRpv) return spectral[blk];
    if (m.type == kMaterialTwoSided) return spectral[blk + 2 * nb] + (back ? spectral[blk + nb] : spectral[blk]);
    return 0.0;
}

// Scales the weights by f |wo.z| / pdf and plays roulette on the largest; false when the walk ends.
bool scatter_weight(MaterialRecord m, vec3 wi, vec3 wo, float pdf, bool back, bool roulette) {
    if (all_bands) {
        float largest = 0.0;
        for (int b = 0; b < P.bands; ++b) {
            band_weight(b) *= evaluate_bsdf(m, b, wi, wo, P.bands, back, false) * abs(wo.z) / pdf;
            largest = max(largest, band_weight(b));
        }
        if (!(largest > 1e-8)) return false;
        if (roulette) {
            const float q = min(0.95, largest);
            const float u = draw();
            if (u >= q) return false;
            for (int b = 0; b < P.bands; ++b) band_weight(b) /= q;
        }
        ph.weight = band_weight(band);
        return true;
    }
    const float f = evaluate_bsdf(m, band, wi, wo, P.bands, back, false);
    ph.weight *= f * abs(wo.z) / pdf;
    if (!(ph.weight > 1e-8)) return false;
    if (roulette) {
        const float q = min(0.95, ph.weight);
        const float u = draw();
        if (u >= q) return false;
        ph.weight /= q;
    }
    return true;
}

int bounce;

bool surface_interaction(SurfaceHit h) {
    const MaterialRecord m = material_record(h.material_id);
    const vec3 d = ph.direction;
    const TangentFrame frame = make_tangent_frame(scatter_normal(h.normal, h.geometric_normal, -d));
    const vec3 wi = to_local(frame, -d);
    const bool back = h.is_back_face;
    tally_surface(h, (1.0 - interaction_reflectance(m, band, back)) * ph.weight * ph.power_scale);
    const float d1 = draw(), d2 = draw(), d3 = draw();
    vec3 wo;
    float pdf = 0.0;
    sample_bsdf_direction(m, d3, d2, d1, wo, pdf);
    if (pdf < 1e-8) return false;
    if (!scatter_weight(m, wi, wo, pdf, back, bounce >= P.rr_depth)) return false;
    const vec3 dn = keep_geometric_side(safe_normalize(to_world(frame, wo)), h.geometric_normal, wo.z);
    ph.position = spawn_ray_origin(h.position, h.position_error, h.geometric_normal, dn);
    ph.direction = dn;
    ++bounce;
    return true;
}

// Through the wall to the opposite one, from the wall point itself.
void wrap_position(float distance, int axis) {
    const vec3 d = ph.direction;
    vec3 p = ph.position + d * distance;
    if (axis == 0) p.x += d.x > 0.0 ? -P.ex_again : P.ex_again;
    else p.y += d.y > 0.0 ? -P.ey_again : P.ey_again;
    ph.position = p;
}

void walk_plain() {
    int wraps = 0;
    while (bounce < P.max_depth) {
        const SurfaceHit h = trace_closest_hit(ph.position, ph.direction, kClosestHitTMin, kClosestHitTMax);
        if (h.hit) {
            if (!surface_interaction(h)) return;
            continue;
        }
        if (!ph.periodic || wraps >= int(P.num_repetitions) || beyond_height_range(ph.position, ph.direction)) {
            tally_escape(bounce);
            return;
        }
        int axis;
        const float t = tile_wall_distance(ph.position, ph.direction, axis);
        if (axis < 0) {
            tally_escape(bounce);
            return;
        }
        wrap_position(t, axis);
        ++wraps;
    }
}

// Next event of a Turbid walk (next_path_event): 0 leaves the scene, 1 surface, 2 medium boundary,
// 3 tile wall, 4 leaf collision.
struct PathEvent {
    int kind;
    SurfaceHit hit;
    int wall_axis;
    float distance;
    vec3 position;
    int medium;
    int instance;
};

PathEvent next_path_event(vec3 origin, vec3 direction, ActiveMediaSet active_set, FacesAtPoint faces, int wraps) {
    PathEvent e;
    e.kind = 0;
    e.distance = 1e16;
    e.position = vec3(0.0);
    e.medium = -1;
    e.instance = -1;
    e.hit = trace_closest_skipping(origin, direction, faces);
    int axis;
    const float wall = tile_wall_distance(origin, direction, axis);
    e.wall_axis = axis;
    const bool hit = e.hit.hit;
    const int c = hit ? material_medium(e.hit.material_id) : -1;
    const bool wall_counts = wraps < int(P.num_repetitions) && axis >= 0 &&
                             (!hit || wall < e.hit.t || (c >= 0 && wall <= e.hit.t + 5e-4)) &&
                             !(active_set.count == 0 && beyond_height_range(origin, direction));
    float limit = hit ? e.hit.t : 1e16;
    if (wall_counts) limit = wall;
    if (active_set.count > 0) {
        const float u = draw();
        const TurbidFreePathSample fp =
            sample_turbid_free_path(P.n_media, active_set.medium_ids, active_set.count, direction, u, 0.0);
        const float start = crossing_start(faces);  // the free path runs from the walk's point
        if (fp.sigma_total > 0.0 && start + fp.distance < limit) {
            const float xi = draw();
            const int slot = select_active_turbid_slot(active_set, direction, xi);
            if (slot >= 0) {
                e.kind = 4;
                e.distance = start + fp.distance;
                e.position = origin + direction * e.distance;
                e.medium = active_set.medium_ids[slot];
                // The cell the collision lies in (a merged group's key names all its cells).
                e.instance = locate_merged_instance(active_set.instance_ids[slot], e.position);
            } else {
                e.kind = 0;
            }
            return e;
        }
    }
    if (wall_counts) {
        e.kind = 3;
        e.distance = wall;
        e.position = origin + direction * wall;
        return e;
    }
    if (hit) {
        e.kind = c >= 0 ? 2 : 1;
        e.distance = e.hit.t;
        e.position = e.hit.position;
        e.medium = c;
        e.instance = e.hit.instance_id;
        return e;
    }
    e.kind = 0;
    return e;
}

// Leaf collision inside medium e.medium; false when the walk ends.
bool leaf_collision(PathEvent e) {
    const int mi = e.medium;
    if (mi < 0 || mi >= P.n_media) return false;
    const int mat = media[mi].material_id;
    if (mat < 0 || mat >= material_rows.length()) return false;
    const MaterialRecord m = material_record(mat);
    const vec3 d = ph.direction;
    vec3 n = sample_visible_leaf_normal(media[mi].leaf_angle_type, d, rng);
    const bool back = dot(n, -d) < 0.0;
    if (back) n = -n;
    const TangentFrame frame = make_tangent_frame(n);
    const vec3 wi = to_local(frame, -d);
    tally_collision(e.position, mi, max(0.0, 1.0 - interaction_reflectance(m, band, back)) * ph.weight * ph.power_scale);
    const float d1 = draw(), d2 = draw(), d3 = draw();
    vec3 wo;
    float pdf = 0.0;
    if (m.type == kMaterialTwoSided) {
        const int nb = P.bands;
        float wr = 0.0, wt = 0.0;
        for (int b = 0; b < nb; ++b) {
            wr += spectral[m.offset + (back ? nb : 0) + b];
            wt += spectral[m.offset + 2 * nb + b];
        }
        sample_diffuse_scatter_direction(wr / float(nb), wt / float(nb), d3, d2, d1, wo, pdf);
    } else {
        sample_bsdf_direction(m, d3, d2, d1, wo, pdf);
    }
    if (pdf < 1e-8 || !(abs(wo.z) > 0.0)) return false;
    if (!scatter_weight(m, wi, wo, pdf, back, bounce >= P.rr_depth)) return false;
    // On from the collision point itself (no surface to step off there): a step could cross the medium's
    // boundary unseen and leave the photon with the wrong media.
    const vec3 dn = safe_normalize(to_world(frame, wo));
    ph.position = e.position;
    ph.direction = dn;
    ++bounce;
    return true;
}

void walk_turbid() {
    int wraps = 0;
    ActiveMediaSet active_set = find_enclosing_turbid_media(ph.position, ph.direction);
    FacesAtPoint faces = no_faces();  // the medium faces crossed at the walk's point
    tally_start();
    if (!media_told(active_set)) {
        walk_cannot_go_on(untold_cause(active_set));
        return;
    }
    while (bounce < P.max_depth) {
        const vec3 d = ph.direction;
        const PathEvent e = next_path_event(ph.position, d, active_set, faces, wraps);
        if (e.kind == 0) {
            tally_escape(bounce);
            return;
        }
        if (e.kind == 3) {
            wrap_position(e.distance, e.wall_axis);
            faces.count = 0;
            ++wraps;
            active_set = find_enclosing_turbid_media(ph.position, d);
            if (!media_told(active_set)) {
                walk_cannot_go_on(untold_cause(active_set));
                return;
            }
        } else if (e.kind == 2) {
            if (!cross_medium_face(faces, active_set, e.hit, e.medium, d, ph.position)) {
                walk_cannot_go_on(untold_cause(active_set));
                return;
            }
        } else if (e.kind == 1) {
            const FacesAtPoint at = before_surface_event(faces, e.hit, active_set);
            if (!surface_interaction(e.hit)) return;
            after_surface_event(at, e.hit, ph.direction, active_set);
        } else if (e.kind == 4) {
            faces.count = 0;
            if (!leaf_collision(e)) return;
        } else {
            return;
        }
    }
}

void main() {
    if (gl_GlobalInvocationID.x >= uint(P.batch_photons)) return;
    band = int(gl_WorkGroupID.y);
    if (band >= P.bands) return;
    const uint index = P.first_photon + gl_GlobalInvocationID.x;
    prev_cell = -1;
    recorded = 0;
    bounce = 0;
    all_bands = P.bands <= kMirrorBands;
    lane_base = gl_LocalInvocationID.x * uint(kMirrorBands);
    if (!start_forward_photon(index)) return;
    if (TURBID != 0) {
        walk_turbid();
    } else {
        // Plain scenes count the started energy here too; the host replaces it by the closed form.
        tally_start();
        walk_plain();
    }
}
