#include "cpu/photon_source.hpp"

#include <cmath>

#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"

namespace vexa::embree {

namespace {

constexpr double kPiDouble = 3.141592653589793;

// A periodic photon starts where it crosses the measurement plane offset back along its direction,
// which can lie outside the tile; the same point inside the tile keeps the walk from treating the
// entering wall as an exit and wrapping the photon away from the scene.
Vec3f wrap_into_tile(Vec3f p, const RepetitiveConfig& rep) {
    auto wrap = [](float v, float size) {
        if (v >= 0.0f && v < size) return v;
        const float w = v - size * std::floor(v / size);
        return w >= 0.0f && w < size ? w : 0.0f;
    };
    return Vec3f{wrap(p.x, rep.scene_x_size), wrap(p.y, rep.scene_y_size), p.z};
}

bool sky_present(const SkyConfig& sky) {
    return sky.directional_offset >= 0 || sky.hw_offset >= 0 || sky.uniform_offset >= 0;
}

}  // namespace

Vec3f sample_cosine_hemisphere(float u_r, float u_phi) {
    float pdf = 0.0f;
    return vexa::sample_cosine_hemisphere(u_r, u_phi, &pdf);
}

SunEntry sample_sun_entry(Vec3f lo, Vec3f hi, Vec3f d, float u_pick, float u_a, float u_b) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dy * dx * std::fabs(d.z);
    const float a2 = a1 + std::fabs(d.x) * (dy * dz);
    const float a3 = a2 + std::fabs(d.y) * (dx * dz);
    SunEntry e;
    e.factor = dx * dy > 0.0f ? a3 / (dx * dy) : 0.0f;
    const float w = a3 * u_pick;
    if (a1 > w || a3 <= 0.0f) {
        e.position = Vec3f{lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1f};
        return e;
    }
    const float z = lo.z + dz * u_b;
    if (a2 > w) {
        const float x = d.x < 0.0f ? hi.x + 0.1f : lo.x - 0.1f;
        e.position = Vec3f{x, lo.y + dy * u_a, z};
    } else {
        const float y = d.y < 0.0f ? hi.y + 0.1f : lo.y - 0.1f;
        e.position = Vec3f{lo.x + dx * u_a, y, z};
    }
    return e;
}

SkyEntry sample_sky_entry(Vec3f lo, Vec3f hi, float u_pick, float u_a, float u_b, float u_r, float u_phi) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float a1 = dx * dy;
    const float a2 = a1 + 2.0f * dy * dz;
    const float a3 = a2 + 2.0f * dx * dz;
    SkyEntry e;
    e.factor = a1 > 0.0f ? a3 / a1 : 0.0f;
    const float w = a3 * u_pick;
    Vec3f outward{0.0f, 0.0f, 1.0f};
    if (a1 > w || a3 <= 0.0f) {
        e.position = Vec3f{lo.x + dx * u_a, lo.y + dy * u_b, hi.z + 0.1f};
    } else {
        const float yp = lo.y + dy * u_a, zp = lo.z + dz * u_b;
        if (w < a1 + dz * dy) {
            e.position = Vec3f{lo.x - 0.1f, yp, zp};
            outward = Vec3f{-1.0f, 0.0f, 0.0f};
        } else if (w < a2) {
            e.position = Vec3f{hi.x + 0.1f, yp, zp};
            outward = Vec3f{1.0f, 0.0f, 0.0f};
        } else {
            const float xp = lo.x + dx * u_a;
            if (w >= a2 + dz * dx) {
                e.position = Vec3f{xp, hi.y + 0.1f, zp};
                outward = Vec3f{0.0f, 1.0f, 0.0f};
            } else {
                e.position = Vec3f{xp, lo.y - 0.1f, zp};
                outward = Vec3f{0.0f, -1.0f, 0.0f};
            }
        }
    }
    const Vec3f n = -outward;
    const TangentFrame f = make_tangent_frame(n);
    const Vec3f l = sample_cosine_hemisphere(u_r, u_phi);
    e.direction = normalize(f.tangent * l.x + f.bitangent * l.y + n * l.z);
    return e;
}

double forward_sky_radiance(const EmbreeSceneManager& scene, int32_t band, Vec3f v) {
    const SkyConfig& sky = scene.sky_config();
    const float* buffer = scene.spectral_params().data();
    if (sky.directional_offset >= 0) return directional_sky_radiance(buffer, sky.directional_offset, v, band);
    if (sky.hw_offset >= 0) {
        const Vec3f sun{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
        return hosek_wilkie_sky_radiance(buffer, sky.hw_offset, sun, v, band);
    }
    if (sky.uniform_offset >= 0) return buffer[sky.uniform_offset + band];
    return 0.0;
}

bool start_forward_photon(const EmbreeSceneManager& scene, uint64_t photon_index, uint64_t salt, float extent_x,
                          float extent_y, double power_per_photon, float prob_sun, int32_t num_bands, Pcg32& rng,
                          ForwardPhoton& photon) {
    const EmitterConfig& em = scene.emitter();
    const Vec3f s{em.direction[0], em.direction[1], em.direction[2]};
    if (std::fabs(s.z) < 0.01f || num_bands <= 0) return false;
    rng = pcg32_stream(photon_index, 0, salt);
    photon.weights.assign(static_cast<size_t>(num_bands), 0.0);
    const RepetitiveConfig& rep = scene.repetitive_config();
    photon.periodic = rep.num_repetitions > 0 && rep.scene_x_size > 0.0f && rep.scene_y_size > 0.0f;
    photon.num_repetitions = rep.num_repetitions;
    const SkyConfig& sky = scene.sky_config();
    const bool has_sky = sky_present(sky);
    const float u0 = has_sky ? rng.next_float() : 0.0f;
    const float* buffer = scene.spectral_params().data();
    const float plane = scene.measurement_plane();
    const auto [lo, hi] = scene.aabb();

    if (!has_sky || prob_sun > u0) {
        photon.from_sun = true;
        if (s.z <= 0.0f || prob_sun <= 0.0f) return false;
        const float u1 = rng.next_float(), u2 = rng.next_float();
        photon.direction = -s;
        if (photon.periodic) {
            const float h = (plane + 0.1f) - plane;
            const float t = h / s.z;
            photon.position =
                wrap_into_tile(Vec3f{u1 * extent_x + s.x * t, u2 * extent_y + s.y * t, plane + 0.1f}, rep);
            for (int32_t b = 0; b < num_bands; ++b)
                photon.weights[static_cast<size_t>(b)] =
                    static_cast<double>(buffer[em.spectral_offset + b]) * static_cast<double>(std::fabs(s.z));
        } else {
            const float u3 = rng.next_float();
            const SunEntry e = sample_sun_entry(lo, hi, photon.direction, u3, u2, u1);
            photon.position = e.position;
            for (int32_t b = 0; b < num_bands; ++b)
                photon.weights[static_cast<size_t>(b)] =
                    static_cast<double>(buffer[em.spectral_offset + b]) * static_cast<double>(e.factor);
        }
        photon.power_scale = power_per_photon / static_cast<double>(prob_sun);
        return true;
    }

    photon.from_sun = false;
    if (prob_sun >= 1.0f) return false;
    const float u1 = rng.next_float(), u2 = rng.next_float();
    if (photon.periodic) {
        const Vec3f v = sample_cosine_hemisphere(u1, u2);
        photon.direction = Vec3f{v.x, v.y, -v.z};
        const float u3 = rng.next_float(), u4 = rng.next_float();
        const float h = (plane + 0.1f) - plane;
        const float t = h / v.z;
        photon.position =
            wrap_into_tile(Vec3f{u3 * extent_x - v.x * t, u4 * extent_y - v.y * t, plane + 0.1f}, rep);
        for (int32_t b = 0; b < num_bands; ++b)
            photon.weights[static_cast<size_t>(b)] = forward_sky_radiance(scene, b, v) * kPiDouble;
    } else {
        const float u3 = rng.next_float(), u4 = rng.next_float(), u5 = rng.next_float();
        const SkyEntry e = sample_sky_entry(lo, hi, u5, u4, u3, u2, u1);
        photon.position = e.position;
        photon.direction = e.direction;
        for (int32_t b = 0; b < num_bands; ++b)
            photon.weights[static_cast<size_t>(b)] =
                forward_sky_radiance(scene, b, -e.direction) * kPiDouble * static_cast<double>(e.factor);
    }
    photon.power_scale = power_per_photon / (1.0 - static_cast<double>(prob_sun));
    return true;
}

}  // namespace vexa::embree
