/*
 * Two scene builders fill a scene manager in the same sequence: meshes, instances, one flat
 * spectral buffer, materials that hold offsets into it, sun, sky, camera and last the build.
 * Meshes carry material numbers 0, 1 and 2 before any material exists, so the materials must be
 * added in the order ground, crown, trunk. Fixed seeds repeat the tree layout for the same
 * arguments. Only the first builder tiles its scene.
 */
#pragma once
// The benchmark canopy, built natively: spheres-on-cylinders trees over a ground plane in one periodic
// tile, crowns and trunks placed by instancing (the same scene as bench/canopy.py).
#include <cmath>
#include <random>
#include <vector>

#include "cpu/embree_scene_manager.hpp"
#include "scene/mesh_generators.hpp"

namespace vexa::bench {

inline int32_t add_generated(embree::EmbreeSceneManager& s, const std::vector<float>& p, const std::vector<float>& n,
                             const std::vector<int32_t>& t, int32_t material) {
    return s.add_mesh(vec3_rows(p), vec3_rows(n), int3_rows(t), material);
}

inline void build_canopy(embree::EmbreeSceneManager& s, int pixels, int bands, int trees = 8, int subdiv = 5,
                         float spacing = 4.0f) {
    const float size = spacing * static_cast<float>(trees);
    std::vector<float> p, n;
    std::vector<int32_t> t;
    // The first two arguments are half extents: with the defaults size is 32, and 16 each way
    // gives a 32 x 32 plane.
    generate_ground_plane(size / 2, size / 2, p, n, t, size / 8);
    const int32_t ground = add_generated(s, p, n, t, 0);
    p.clear(), n.clear(), t.clear();
    generate_sphere(1.0f, 0, 0, 0, subdiv, p, n, t);
    const int32_t crown = add_generated(s, p, n, t, 1);
    generate_cylinder(0.15f, 2.0f, 12, p, n, t);
    const int32_t trunk = add_generated(s, p, n, t, 2);
    // The plane mesh is centred on the origin, so this shift makes it cover 0 to size, the range
    // the tree positions use.
    s.add_instance(ground, size / 2, size / 2, 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.5f, 0.5f), scale_d(0.8f, 1.3f);
    for (int i = 0; i < trees; ++i)
        for (int j = 0; j < trees; ++j) {
            // Each tree stays within 0.5 of its cell centre: at pitch 4 the first lies in 1.5 to
            // 2.5 on each axis. Neighbours can come as close as 3, so large crowns may overlap.
            const float x = (i + 0.5f) * spacing + jitter(rng), y = (j + 0.5f) * spacing + jitter(rng);
            const float sc = scale_d(rng);
            s.add_instance(trunk, x, y, 0.0f, sc);
            // Radius and centre height share one scale, so the crown's underside at 1.5 * sc stays
            // below the trunk's length of 2 * sc.
            s.add_instance(crown, x, y, 2.8f * sc, 1.3f * sc);
        }
    s.set_num_bands(bands);
    std::vector<float> spectral;
    // Appends one value per band, so the k-th call fills entries k * bands onwards and the call
    // order fixes the offsets used below. Three bands sample 450, 650 and 850; the max keeps a
    // single band from dividing by zero and puts it at 450.
    auto block = [&](auto f) {
        for (int b = 0; b < bands; ++b) {
            const float wl = 450.0f + 400.0f * static_cast<float>(b) / static_cast<float>(std::max(1, bands - 1));
            spectral.push_back(f(wl));
        }
    };
    block([](float wl) { return 0.1f + 0.2f * (wl - 450.0f) / 400.0f; });  // soil
    block([](float wl) { return wl > 700 ? 0.45f : 0.08f; });              // leaf front
    block([](float wl) { return wl > 700 ? 0.45f : 0.08f; });              // leaf back
    block([](float wl) { return wl > 700 ? 0.40f : 0.05f; });              // leaf transmittance
    block([](float) { return 0.25f; });                                    // bark
    block([](float) { return 1.0f; });                                     // sun
    block([](float) { return 0.05f; });                                    // sky
    s.add_material(kMaterialLambertian, 0);
    // The leaf offset is the start of three consecutive blocks, front, back and transmittance,
    // which is why bark begins at 4 * bands.
    s.add_material(kMaterialTwoSided, bands, {0.265f, 0.225f});
    s.add_material(kMaterialLambertian, 4 * bands);
    s.upload_spectral_params(spectral);
    s.set_emitter(0, normalize(Vec3f{0.3f, 0.2f, 0.93f}), 5 * bands);
    s.set_sky(6 * bands);
    SensorConfig cam{};
    cam.type = kSensorOrthographic;
    cam.width = cam.height = pixels;
    cam.ortho_width = cam.ortho_height = size;
    // Row-major, with the translation in the last column: the camera sits over the tile centre at
    // height 30, above the tallest crown top of 4.1 * 1.3 = 5.33.
    const float m[16] = {1, 0, 0, size / 2, 0, 1, 0, size / 2, 0, 0, 1, 30.0f, 0, 0, 0, 1};
    std::copy(m, m + 16, cam.camera_to_world);
    s.set_sensor(cam);
    // The period equals the ground's edge, so neighbouring copies meet without gap or overlap.
    s.set_repetitive(4, size, size);
    s.build();
}

}  // namespace vexa::bench

namespace vexa::bench {

// Plane and trees: a 40 x 40 m Lambertian ground (0.2) under 20 trees, icosphere crowns of radius 2
// (2 subdivisions, centre 4.5 m, 0.45) on open 8-sided trunks (radius 0.25, height 3, 0.3); sun at 30
// degrees zenith (irradiance 1), uniform sky 0.05, one band, nadir orthographic camera over the ground.
inline void build_plane_and_trees(embree::EmbreeSceneManager& s, int pixels) {
    std::vector<float> p, n;
    std::vector<int32_t> t;
    generate_ground_plane(20.0f, 20.0f, p, n, t, 40.0f);
    const int32_t ground = add_generated(s, p, n, t, 0);
    p.clear(), n.clear(), t.clear();
    generate_sphere(2.0f, 0, 0, 0, 2, p, n, t);
    const int32_t crown = add_generated(s, p, n, t, 1);
    generate_cylinder(0.25f, 3.0f, 8, p, n, t);
    const int32_t trunk = add_generated(s, p, n, t, 2);
    // The ground stays centred on the origin here, so the camera matrix below needs no x or y
    // shift.
    s.add_instance(ground, 0.0f, 0.0f, 0.0f);
    std::mt19937 rng(20);
    // A crown of radius 2 reaches at most 19 from the centre line, inside the ground's edge at 20.
    // Nothing keeps trees apart, so crowns can overlap.
    std::uniform_real_distribution<float> pos(-17.0f, 17.0f);
    for (int i = 0; i < 20; ++i) {
        const float x = pos(rng), y = pos(rng);
        s.add_instance(trunk, x, y, 0.0f);
        s.add_instance(crown, x, y, 4.5f);
    }
    s.set_num_bands(1);
    s.add_material(kMaterialLambertian, 0);
    s.add_material(kMaterialLambertian, 1);
    s.add_material(kMaterialLambertian, 2);
    // With one band an offset is simply an index: ground 0, crown 1, trunk 2, sun 3, sky 4.
    s.upload_spectral_params({0.2f, 0.45f, 0.3f, 1.0f, 0.05f});
    const float zen = 30.0f * 3.14159265f / 180.0f;
    s.set_emitter(0, Vec3f{std::sin(zen), 0.0f, std::cos(zen)}, 3);
    s.set_sky(4);
    SensorConfig cam{};
    cam.type = kSensorOrthographic;
    cam.width = cam.height = pixels;
    cam.ortho_width = cam.ortho_height = 40.0f;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 30.0f, 0, 0, 0, 1};
    std::copy(m, m + 16, cam.camera_to_world);
    s.set_sensor(cam);
    s.build();
}

}  // namespace vexa::bench
