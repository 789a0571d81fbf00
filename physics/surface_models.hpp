#pragma once
// Local surface models shared by every transport: tangent frames, BSDFs of the material types, the
// scattering-direction samplers and the leaf-normal samplers of the leaf angle distributions.
#include <cmath>
#include <cstdint>

#include "physics/constants.hpp"
#include "physics/hd.hpp"
#include "physics/rng.hpp"
#include "physics/vec3.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

struct TangentFrame {
    Vec3f tangent{1.0f, 0.0f, 0.0f};
    Vec3f bitangent{0.0f, 1.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
};

VEXA_HD inline TangentFrame make_tangent_frame(Vec3f n) {
    TangentFrame f;
    // The larger of n.x, n.y picked by selects (no branch), so that loops over lanes vectorise.
    const bool along_x = fabsf(n.x) > fabsf(n.y);
    const float a = along_x ? n.x : n.y;
    const float inv = 1.0f / sqrtf(a * a + n.z * n.z);
    const float s = n.z * inv, r = -a * inv;
    f.bitangent = Vec3f{along_x ? s : 0.0f, along_x ? 0.0f : s, r};
    f.tangent = cross(f.bitangent, n);
    f.normal = n;
    return f;
}

VEXA_HD inline Vec3f to_local(const TangentFrame& f, Vec3f v) {
    return Vec3f{dot(v, f.tangent), dot(v, f.bitangent), dot(v, f.normal)};
}

VEXA_HD inline Vec3f to_world(const TangentFrame& f, Vec3f v) {
    return f.tangent * v.x + f.bitangent * v.y + f.normal * v.z;
}

// Interpolated (shading) normals tilt away from the triangle's own normal, so near the horizon the two disagree.
// Every transport scattering off a surface follows the two rules below, so that a closed mesh keeps its paths
// whatever its normals and a scatter carries exactly what the material's model gives (a white closed mesh loses
// nothing, an isothermal enclosure holds Planck radiance).

// The normal a surface event's frame is built on: the shading normal ns (turned to the side of the geometric
// normal ng that faces the arrival), unless `w`, the direction back towards the arrival, lies on or below its
// horizon: there ns describes no side the path can have come from, and ng does.
VEXA_HD inline Vec3f scatter_normal(Vec3f ns, Vec3f ng, Vec3f w) {
    const bool own = dot(ns, w) > 0.0f;
    return Vec3f{own ? ns.x : ng.x, own ? ns.y : ng.y, own ? ns.z : ng.z};
}

// A world direction d drawn in that frame as a reflection (local z > 0) or a transmission (z < 0), kept on its
// side of the geometric normal ng (facing the arrival): drawn onto the other side, it is mirrored in the
// triangle's plane. The mirror maps the wrong side one to one onto the right one and keeps solid angle, so the
// sample keeps the weight f |z| / pdf it was drawn with: nothing leaks through the surface, and nothing is lost
// or gained (discarding such directions would darken smooth meshes; weighting photons by ratios of shading and
// geometric cosines would make a scatter's energy depend on its angles).
VEXA_HD inline Vec3f keep_geometric_side(Vec3f d, Vec3f ng, float z) {
    const float c = dot(d, ng);
    const bool mirror = (z > 0.0f ? -c : c) > 0.0f;  // a reflection below ng, a transmission above it
    const Vec3f m = d - ng * (2.0f * c);
    return Vec3f{mirror ? m.x : d.x, mirror ? m.y : d.y, mirror ? m.z : d.z};
}

// The same rules seen from a light (or an observer) in world direction l: the cosine to weigh a surface event's
// BSDF with, about the frame normal n, and signed by the side of ng that l lies on, which picks the lobe. The
// directions the event sends to l are l itself and its mirror in the triangle's plane, each where drawn in that
// lobe; so the cosine is the sum of their cosines where they lie in it (a light behind the triangle lights no
// reflection). With n = ng it is dot(l, n).
VEXA_HD inline float light_cosine(Vec3f n, Vec3f ng, Vec3f l) {
    const float g = dot(l, ng);
    const float c = dot(l, n);
    const float mirrored = dot(l - ng * (2.0f * g), n);
    const float s = g > 0.0f ? 1.0f : g < 0.0f ? -1.0f : 0.0f;
    const float own = s * c, other = s * mirrored;
    return s * ((own > 0.0f ? own : 0.0f) + (other > 0.0f ? other : 0.0f));
}

VEXA_HD inline float cos_azimuth(Vec3f v) {
    const float s = sqrtf(fmaxf(0.0f, 1.0f - v.z * v.z));
    return s < 1e-6f ? 1.0f : v.x / s;
}

VEXA_HD inline float sin_azimuth(Vec3f v) {
    const float s = sqrtf(fmaxf(0.0f, 1.0f - v.z * v.z));
    return s < 1e-6f ? 0.0f : v.y / s;
}

VEXA_HD inline float tan_zenith(Vec3f v) {
    const float s = sqrtf(fmaxf(0.0f, 1.0f - v.z * v.z));
    return fabsf(v.z) < 1e-6f ? 0.0f : s / v.z;
}

// Rahman-Pinty-Verstraete bidirectional reflectance factor (dimensionless; a Lambertian surface of
// reflectance rho0 has factor rho0): rho0 (cos_i cos_o (cos_i + cos_o))^(k-1) F(Theta) (1 + R(G)).
VEXA_HD inline float evaluate_rpv(float rho0, float k, float theta, float rho_c, Vec3f wi, Vec3f wo) {
    if (wi.z <= 0.0f || wo.z <= 0.0f) return 0.0f;
    const float m = powf(wi.z * wo.z * (wi.z + wo.z), k - 1.0f);
    const float b = 2.0f * theta * dot(wi, wo) + theta * theta + 1.0f;
    const float f = (1.0f - theta * theta) / (sqrtf(fmaxf(b, 1e-6f)) * b);
    float cos_dphi = 0.0f;
    const float si = sqrtf(fmaxf(0.0f, 1.0f - wi.z * wi.z));
    const float so = sqrtf(fmaxf(0.0f, 1.0f - wo.z * wo.z));
    if (si > 1e-6f && so > 1e-6f) {
        cos_dphi = cos_azimuth(wi) * cos_azimuth(wo) + sin_azimuth(wi) * sin_azimuth(wo);
        cos_dphi = fminf(1.0f, fmaxf(-1.0f, cos_dphi));
    }
    const float ti = tan_zenith(wi), to = tan_zenith(wo);
    const float g = sqrtf(fmaxf(0.0f, ti * ti + to * to - 2.0f * ti * to * cos_dphi));
    return fmaxf(0.0f, (1.0f + (1.0f - rho_c) / (1.0f + g)) * m * rho0 * f);
}

// The Lambertian BSDF of reflectance r and the two-sided one (reflectance of the hit side, transmittance) from
// the z of the directions evaluate_bsdf below takes, as selects without loads, so that loops over many samples
// run them side by side.
VEXA_HD inline float lambertian_bsdf(float r, float in_z, float out_z) {
    return in_z <= 0.0f || out_z <= 0.0f ? 0.0f : r * kInvPi;
}
VEXA_HD inline float two_sided_bsdf(float reflect, float transmit, float in_z, float out_z) {
    return in_z <= 0.0f ? 0.0f : out_z > 0.0f ? reflect * kInvPi : transmit * kInvPi;
}

// Kirchhoff's law of the thermal mode: a surface or leaf of emissivity e emits e x Planck and scatters the rest,
// 1 - e, diffusely back to the side it is seen from, transmitting nothing, whatever its optical model; so an
// isothermal enclosure holds Planck radiance whatever it is made of.
VEXA_HD inline float thermal_bsdf(float emissivity, float in_z, float out_z) {
    return lambertian_bsdf(1.0f - emissivity, in_z, out_z);
}

// BSDF value per steradian. dir_in points to the side the path arrived from (z > 0), dir_out towards the
// light or the next vertex; spectral block k of the material is read at offset + k * num_bands + band.
// `complement` (thermal mode): every material type is the thermal_bsdf of emissivity block 0.
VEXA_HD inline float evaluate_bsdf(const MaterialRecord& m, int32_t band, Vec3f dir_in, Vec3f dir_out,
                                   const float* spectral, int32_t num_bands, bool back_face, bool complement) {
    const float* blk = spectral + m.offset + band;
    const bool known = m.type == kMaterialLambertian || m.type == kMaterialRpv || m.type == kMaterialTwoSided;
    if (complement && known) return thermal_bsdf(blk[0], dir_in.z, dir_out.z);
    switch (m.type) {
        case kMaterialLambertian:
            return lambertian_bsdf(blk[0], dir_in.z, dir_out.z);
        case kMaterialRpv:
            return evaluate_rpv(blk[0], blk[num_bands], blk[2 * num_bands], blk[3 * num_bands], dir_in, dir_out) *
                   kInvPi;
        case kMaterialTwoSided:
            return two_sided_bsdf(back_face ? blk[num_bands] : blk[0], blk[2 * num_bands], dir_in.z, dir_out.z);
        default:
            return 0.0f;
    }
}

// max(0, v), NaN to 0, as a select: unlike fmaxf it runs side by side in loops over many samples.
VEXA_HD inline float at_least_zero(float v) { return v > 0.0f ? v : 0.0f; }

// The azimuth 2 pi u of the samplers below; its cosine and sine are their only calls, so that loops over many
// samples can take them apart from the rest.
VEXA_HD inline float sample_azimuth(float u) { return 2.0f * kPi * u; }

// Cosine-weighted hemisphere about +z, from r = sqrt(u0) and the cosine and sine of the azimuth.
VEXA_HD inline Vec3f cosine_hemisphere_direction(float r, float cos_phi, float sin_phi, float* pdf) {
    const float x = r * cos_phi, y = r * sin_phi;
    const float z = sqrtf(at_least_zero(1.0f - x * x - y * y));
    *pdf = at_least_zero(z) * kInvPi;
    return Vec3f{x, y, z};
}

// Cosine-weighted hemisphere about +z.
VEXA_HD inline Vec3f sample_cosine_hemisphere(float u0, float u1, float* pdf) {
    const float phi = sample_azimuth(u1);
    return cosine_hemisphere_direction(sqrtf(u0), cosf(phi), sinf(phi), pdf);
}

// Reflects (z > 0) with probability wr / (wr + wt), else transmits (z < 0); cosine-weighted either way: from u0,
// r = sqrt(u1) and the cosine and sine of the azimuth of u2.
// Without branches, so that loops over many samples run side by side.
VEXA_HD inline void diffuse_scatter_direction(float wr, float wt, float u0, float r, float cos_phi, float sin_phi,
                                              Vec3f* dir, float* pdf) {
    const bool none = wr + wt < 1e-8f;
    const float x = r * cos_phi, y = r * sin_phi;
    const float z = sqrtf(at_least_zero(1.0f - x * x - y * y));
    const float p = wr / (wr + wt);
    const bool reflect = u0 < p;
    const float pdf_reflect = at_least_zero(z) * kInvPi * p;
    const float pdf_transmit = at_least_zero(fabsf(-z)) * kInvPi * (1.0f - p);
    *pdf = none ? 1.0f : reflect ? pdf_reflect : pdf_transmit;
    *dir = none ? Vec3f{0.0f, 0.0f, 1.0f} : Vec3f{x, y, reflect ? z : -z};
}

VEXA_HD inline void sample_diffuse_scatter_direction(float wr, float wt, float u0, float u1, float u2, Vec3f* dir,
                                                     float* pdf) {
    if (wr + wt < 1e-8f) {
        *dir = Vec3f{0.0f, 0.0f, 1.0f};
        *pdf = 1.0f;
        return;
    }
    const float phi = sample_azimuth(u2);
    diffuse_scatter_direction(wr, wt, u0, sqrtf(u1), cosf(phi), sinf(phi), dir, pdf);
}

VEXA_HD inline void sample_bsdf_direction(const MaterialRecord& m, float u0, float u1, float u2, Vec3f* dir,
                                          float* pdf) {
    if (m.type == kMaterialLambertian || m.type == kMaterialRpv) {
        *dir = sample_cosine_hemisphere(u0, u1, pdf);
    } else if (m.type == kMaterialTwoSided) {
        sample_diffuse_scatter_direction(m.scalar_params[0], m.scalar_params[1], u0, u1, u2, dir, pdf);
    } else {
        *dir = Vec3f{0.0f, 0.0f, 1.0f};
        *pdf = 1.0f;
    }
}

// The next local direction of a scattering path and its density: in thermal mode (`thermal`) the cosine hemisphere
// of thermal_bsdf whatever the material; else with `use_weights` the diffuse reflect-or-transmit choice of weights
// wr and wt (a two-sided leaf's band means), or the material's own sampler.
VEXA_HD inline void sample_scatter_direction(const MaterialRecord& m, bool thermal, bool use_weights, float wr,
                                             float wt, float u0, float u1, float u2, Vec3f* dir, float* pdf) {
    if (thermal) *dir = sample_cosine_hemisphere(u0, u1, pdf);
    else if (use_weights) sample_diffuse_scatter_direction(wr, wt, u0, u1, u2, dir, pdf);
    else sample_bsdf_direction(m, u0, u1, u2, dir, pdf);
}

// Leaf normal (z >= 0) drawn from leaf angle distribution `type` (0 spherical, 1 planophile,
// 2 erectophile, 3 plagiophile, 4 extremophile, 5 uniform).
VEXA_HD inline Vec3f sample_leaf_normal(int32_t type, Pcg32& rng) {
    float theta = 0.0f;
    if (type == 0) {
        theta = acosf(fminf(1.0f, rng.next_float()));
    } else if (type == 5) {
        theta = rng.next_float() * (kPi * 0.5f);
    } else {
        const float k = (type == 1 || type == 2) ? 2.0f : 4.0f;
        const float s = (type == 1 || type == 4) ? 1.0f : -1.0f;
        bool accepted = false;
        for (int i = 0; i < 64 && !accepted; ++i) {
            const float t = rng.next_float() * (kPi * 0.5f);
            const float a = rng.next_float();
            if (a <= (1.0f + s * cosf(k * t)) * 0.5f) {
                theta = t;
                accepted = true;
            }
        }
        if (!accepted) theta = 0.0f;
    }
    const float phi = 2.0f * kPi * rng.next_float();
    const float st = sinf(theta);
    return Vec3f{cosf(phi) * st, sinf(phi) * st, cosf(theta)};
}

// Leaf normal drawn in proportion to |n . direction| by rejection; (0, 0, 1) after 64 refusals.
VEXA_HD inline Vec3f sample_visible_leaf_normal(int32_t leaf_angle_type, Vec3f direction, Pcg32& rng) {
    for (int i = 0; i < 64; ++i) {
        const Vec3f n = sample_leaf_normal(leaf_angle_type, rng);
        const float a = rng.next_float();
        if (fabsf(dot(n, direction)) >= a) return n;
    }
    return Vec3f{0.0f, 0.0f, 1.0f};
}

VEXA_HD inline Vec3f sample_visible_leaf_normal(const OpticalTurbidMedium& medium, Vec3f direction, Pcg32& rng) {
    return sample_visible_leaf_normal(medium.leaf_angle_type, direction, rng);
}

}  // namespace vexa
