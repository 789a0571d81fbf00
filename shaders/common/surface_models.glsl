// Local surface models of physics/surface_models.hpp: tangent frames, BSDFs, scattering-direction and
// leaf-normal samplers. The spectral buffer is named by VEXA_SPECTRAL(i), defined by the including shader
// (the C++ functions take it as a pointer argument, dropped here).
#ifndef VEXA_SURFACE_MODELS_GLSL
#define VEXA_SURFACE_MODELS_GLSL
#include "constants.glsl"
#include "rng.glsl"

const int kMaterialLambertian = 0;
const int kMaterialRpv = 1;
const int kMaterialTwoSided = 13;

struct MaterialRecord {
    int type;
    int offset;
    float scalar_params[8];
};

struct TangentFrame {
    vec3 tangent;
    vec3 bitangent;
    vec3 normal;
};

TangentFrame make_tangent_frame(vec3 n) {
    TangentFrame f;
    if (abs(n.x) > abs(n.y)) {
        const float inv = 1.0 / sqrt(n.x * n.x + n.z * n.z);
        f.bitangent = vec3(n.z * inv, 0.0, -n.x * inv);
    } else {
        const float inv = 1.0 / sqrt(n.y * n.y + n.z * n.z);
        f.bitangent = vec3(0.0, n.z * inv, -n.y * inv);
    }
    f.tangent = cross(f.bitangent, n);
    f.normal = n;
    return f;
}

vec3 to_local(TangentFrame f, vec3 v) { return vec3(dot(v, f.tangent), dot(v, f.bitangent), dot(v, f.normal)); }

vec3 to_world(TangentFrame f, vec3 v) { return f.tangent * v.x + f.bitangent * v.y + f.normal * v.z; }

// The frame normal of a surface event, a scattered direction kept on its side of the geometric normal, and the
// cosine a light meets the event with (physics/surface_models.hpp).
vec3 scatter_normal(vec3 ns, vec3 ng, vec3 w) { return dot(ns, w) > 0.0 ? ns : ng; }

vec3 keep_geometric_side(vec3 d, vec3 ng, float z) {
    const float c = dot(d, ng);
    return (z > 0.0 ? c < 0.0 : c > 0.0) ? d - ng * (2.0 * c) : d;
}

float light_cosine(vec3 n, vec3 ng, vec3 l) {
    const float g = dot(l, ng);
    const float c = dot(l, n);
    const float mirrored = dot(l - ng * (2.0 * g), n);
    const float s = g > 0.0 ? 1.0 : g < 0.0 ? -1.0 : 0.0;
    const float own = s * c, other = s * mirrored;
    return s * ((own > 0.0 ? own : 0.0) + (other > 0.0 ? other : 0.0));
}

float cos_azimuth(vec3 v) {
    const float s = sqrt(max(0.0, 1.0 - v.z * v.z));
    return s < 1e-6 ? 1.0 : v.x / s;
}

float sin_azimuth(vec3 v) {
    const float s = sqrt(max(0.0, 1.0 - v.z * v.z));
    return s < 1e-6 ? 0.0 : v.y / s;
}

float tan_zenith(vec3 v) {
    const float s = sqrt(max(0.0, 1.0 - v.z * v.z));
    return abs(v.z) < 1e-6 ? 0.0 : s / v.z;
}

// Rahman-Pinty-Verstraete bidirectional reflectance factor.
float evaluate_rpv(float rho0, float k, float theta, float rho_c, vec3 wi, vec3 wo) {
    if (wi.z <= 0.0 || wo.z <= 0.0) return 0.0;
    const float m = pow(wi.z * wo.z * (wi.z + wo.z), k - 1.0);
    const float b = 2.0 * theta * dot(wi, wo) + theta * theta + 1.0;
    const float f = (1.0 - theta * theta) / (sqrt(max(b, 1e-6)) * b);
    float cos_dphi = 0.0;
    const float si = sqrt(max(0.0, 1.0 - wi.z * wi.z));
    const float so = sqrt(max(0.0, 1.0 - wo.z * wo.z));
    if (si > 1e-6 && so > 1e-6) {
        cos_dphi = cos_azimuth(wi) * cos_azimuth(wo) + sin_azimuth(wi) * sin_azimuth(wo);
        cos_dphi = min(1.0, max(-1.0, cos_dphi));
    }
    const float ti = tan_zenith(wi), to = tan_zenith(wo);
    const float g = sqrt(max(0.0, ti * ti + to * to - 2.0 * ti * to * cos_dphi));
    return max(0.0, (1.0 + (1.0 - rho_c) / (1.0 + g)) * m * rho0 * f);
}

// Kirchhoff's law of the thermal mode: emissivity e, diffuse reflectance 1 - e, no transmission.
float thermal_bsdf(float emissivity, float in_z, float out_z) {
    return in_z <= 0.0 || out_z <= 0.0 ? 0.0 : (1.0 - emissivity) * kInvPi;
}

// BSDF value per steradian; spectral block k of the material is read at offset + k * num_bands + band.
// `complement` (thermal mode): every material type is the thermal_bsdf of emissivity block 0.
float evaluate_bsdf(MaterialRecord m, int band, vec3 dir_in, vec3 dir_out, int num_bands, bool back_face,
                    bool complement) {
    const int blk = m.offset + band;
    const bool known = m.type == kMaterialLambertian || m.type == kMaterialRpv || m.type == kMaterialTwoSided;
    if (complement && known) return thermal_bsdf(VEXA_SPECTRAL(blk), dir_in.z, dir_out.z);
    if (m.type == kMaterialLambertian) {
        if (dir_in.z <= 0.0 || dir_out.z <= 0.0) return 0.0;
        return VEXA_SPECTRAL(blk) * kInvPi;
    }
    if (m.type == kMaterialRpv)
        return evaluate_rpv(VEXA_SPECTRAL(blk), VEXA_SPECTRAL(blk + num_bands), VEXA_SPECTRAL(blk + 2 * num_bands),
                            VEXA_SPECTRAL(blk + 3 * num_bands), dir_in, dir_out) *
               kInvPi;
    if (m.type == kMaterialTwoSided) {
        if (dir_in.z <= 0.0) return 0.0;
        if (dir_out.z > 0.0) return (back_face ? VEXA_SPECTRAL(blk + num_bands) : VEXA_SPECTRAL(blk)) * kInvPi;
        return VEXA_SPECTRAL(blk + 2 * num_bands) * kInvPi;
    }
    return 0.0;
}

// Cosine-weighted hemisphere about +z.
vec3 sample_cosine_hemisphere(float u0, float u1, out float pdf) {
    const float r = sqrt(u0);
    const float phi = 2.0 * kPi * u1;
    const float x = r * cos(phi), y = r * sin(phi);
    const float z = sqrt(max(0.0, 1.0 - x * x - y * y));
    pdf = max(0.0, z) * kInvPi;
    return vec3(x, y, z);
}

// Reflects (z > 0) with probability wr / (wr + wt), else transmits (z < 0); cosine-weighted either way.
void sample_diffuse_scatter_direction(float wr, float wt, float u0, float u1, float u2, out vec3 dir, out float pdf) {
    if (wr + wt < 1e-8) {
        dir = vec3(0.0, 0.0, 1.0);
        pdf = 1.0;
        return;
    }
    const float r = sqrt(u1);
    const float phi = 2.0 * kPi * u2;
    const float x = r * cos(phi), y = r * sin(phi);
    float z = sqrt(max(0.0, 1.0 - x * x - y * y));
    const float p = wr / (wr + wt);
    if (u0 < p) {
        pdf = max(0.0, z) * kInvPi * p;
    } else {
        z = -z;
        pdf = max(0.0, abs(z)) * kInvPi * (1.0 - p);
    }
    dir = vec3(x, y, z);
}

void sample_bsdf_direction(MaterialRecord m, float u0, float u1, float u2, out vec3 dir, out float pdf) {
    if (m.type == kMaterialLambertian || m.type == kMaterialRpv) {
        dir = sample_cosine_hemisphere(u0, u1, pdf);
    } else if (m.type == kMaterialTwoSided) {
        sample_diffuse_scatter_direction(m.scalar_params[0], m.scalar_params[1], u0, u1, u2, dir, pdf);
    } else {
        dir = vec3(0.0, 0.0, 1.0);
        pdf = 1.0;
    }
}

// The next local direction of a scattering path: in thermal mode the cosine hemisphere of thermal_bsdf whatever
// the material; else the weighted reflect-or-transmit choice (`use_weights`) or the material's own sampler.
void sample_scatter_direction(MaterialRecord m, bool thermal, bool use_weights, float wr, float wt, float u0, float u1,
                              float u2, out vec3 dir, out float pdf) {
    if (thermal) dir = sample_cosine_hemisphere(u0, u1, pdf);
    else if (use_weights) sample_diffuse_scatter_direction(wr, wt, u0, u1, u2, dir, pdf);
    else sample_bsdf_direction(m, u0, u1, u2, dir, pdf);
}

// Leaf normal (z >= 0) drawn from leaf angle distribution `type` (0 spherical, 1 planophile,
// 2 erectophile, 3 plagiophile, 4 extremophile, 5 uniform).
vec3 sample_leaf_normal(int type, inout Pcg32 rng) {
    float theta = 0.0;
    if (type == 0) {
        theta = acos(min(1.0, next_float(rng)));
    } else if (type == 5) {
        theta = next_float(rng) * (kPi * 0.5);
    } else {
        const float k = (type == 1 || type == 2) ? 2.0 : 4.0;
        const float s = (type == 1 || type == 4) ? 1.0 : -1.0;
        bool accepted = false;
        for (int i = 0; i < 64 && !accepted; ++i) {
            const float t = next_float(rng) * (kPi * 0.5);
            const float a = next_float(rng);
            if (a <= (1.0 + s * cos(k * t)) * 0.5) {
                theta = t;
                accepted = true;
            }
        }
        if (!accepted) theta = 0.0;
    }
    const float phi = 2.0 * kPi * next_float(rng);
    const float st = sin(theta);
    return vec3(cos(phi) * st, sin(phi) * st, cos(theta));
}

// Leaf normal drawn in proportion to |n . direction| by rejection; (0, 0, 1) after 64 refusals.
vec3 sample_visible_leaf_normal(int leaf_angle_type, vec3 direction, inout Pcg32 rng) {
    for (int i = 0; i < 64; ++i) {
        const vec3 n = sample_leaf_normal(leaf_angle_type, rng);
        const float a = next_float(rng);
        if (abs(dot(n, direction)) >= a) return n;
    }
    return vec3(0.0, 0.0, 1.0);
}

#endif
