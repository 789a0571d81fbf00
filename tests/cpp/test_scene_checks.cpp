#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"

using namespace vexa;

namespace {

MeshRecord tri_mesh(int nv, Int3 t, int n_normals) {
    MeshRecord m;
    for (int i = 0; i < nv; ++i) m.vertices.push_back({float(i), 0, 0});
    for (int i = 0; i < n_normals; ++i) m.normals.push_back({0, 0, 1});
    m.indices.push_back(t);
    return m;
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

double inclination_density(int type, double t) {
    switch (type) {
        case 0: return std::sin(t);
        case 1: return 2 / M_PI * (1 + std::cos(2 * t));
        case 2: return 2 / M_PI * (1 - std::cos(2 * t));
        case 3: return 2 / M_PI * (1 - std::cos(4 * t));
        case 4: return 2 / M_PI * (1 + std::cos(4 * t));
        default: return 2 / M_PI;
    }
}

// Simpson quadrature over [0, pi/2].
template <class F>
double simpson(F f, int n = 2000) {
    const double h = (M_PI / 2) / n;
    double s = f(0.0) + f(M_PI / 2);
    for (int i = 1; i < n; ++i) s += (i % 2 ? 4 : 2) * f(i * h);
    return s * h / 3;
}

}  // namespace

TEST(SceneChecks, MeshChecksRunInOrderWithExactTexts) {
    struct Case {
        MeshRecord mesh;
        std::string message;
    };
    MeshRecord empty;
    MeshRecord no_tri;
    no_tri.vertices.push_back({0, 0, 0});
    const Case cases[] = {
        {empty, "mesh must contain at least one vertex"},
        {no_tri, "mesh must contain at least one triangle"},
        // normals short by one wins over the bad index
        {tri_mesh(3, {0, 1, 3}, 2), "mesh normals must be empty or have one entry per vertex"},
        {tri_mesh(3, {0, 1, 3}, 0), "mesh triangle 0 references a vertex outside the vertex buffer"},
        {tri_mesh(3, {-1, 1, 2}, 3), "mesh triangle 0 references a vertex outside the vertex buffer"},
        {tri_mesh(1, {0, 0, 0}, 0), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { validate_mesh(c.mesh); }), c.message);
    }
}

TEST(SceneChecks, InstanceMeshIdRange) {
    EXPECT_NO_THROW(check_instance_mesh_id(2, 3));
    try {
        check_instance_mesh_id(-1, 3);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "instance mesh id -1 is outside [0, 3)");
    }
    EXPECT_THROW(check_instance_mesh_id(3, 3), std::out_of_range);
}

TEST(ProjectionTable, MatchesIndependentQuadratureAtNadirAndHorizon) {
    const float* g = projection_g_table();
    for (int t = 0; t < 6; ++t) {
        // At zenith 0 the projection is the mean cosine of the leaf normal; at 90 degrees it is
        // (2/pi) times the mean sine.
        const double g0 = simpson([&](double x) { return std::cos(x) * inclination_density(t, x); });
        const double g90 = simpson([&](double x) { return 2 / M_PI * std::sin(x) * inclination_density(t, x); });
        EXPECT_NEAR(g[t * 91 + 0], g0, 2e-6) << "type " << t;
        EXPECT_NEAR(g[t * 91 + 90], g90, 2e-6) << "type " << t;
    }
    for (int j = 0; j <= 90; ++j) EXPECT_NEAR(g[j], 0.5, 1e-6);  // spherical
    EXPECT_NEAR(g[1 * 91 + 0], 8.0 / (3.0 * M_PI), 1e-6);         // planophile
}

TEST(OpticalTurbidMedia, ValidationTableAndLastMaterialWins) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> lad;
        std::vector<int32_t> types, orient;
        std::vector<float> len;
        std::vector<int32_t> mmi;
        std::string message;
    };
    const Case cases[] = {
        {{1}, {0, 0}, {1}, {0}, {-1}, "Optical turbid-medium parameter arrays must have equal length."},
        {{1}, {0}, {1}, {0}, {}, "material_medium_ids length must equal the material count."},
        {{nan}, {0}, {1}, {0}, {-1}, "Optical turbid-medium leaf area density must be finite and >= 0."},
        {{-1}, {0}, {1}, {0}, {-1}, "Optical turbid-medium leaf area density must be finite and >= 0."},
        {{1}, {0}, {1}, {INFINITY}, {-1}, "Optical turbid-medium leaf characteristic length must be finite and >= 0."},
        {{1}, {6}, {1}, {0}, {-1}, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {{1}, {0}, {0}, {0}, {-1}, "Optical turbid-medium orientation must be -1 or 1."},
        {{1}, {0}, {1}, {0}, {1}, "material_medium_ids contains an invalid medium index."},
        {{0}, {0}, {1}, {0}, {-1}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { validate_optical_turbid_media(c.lad, c.types, c.orient, c.len, c.mmi, 1); }),
                  c.message);
    }
    const auto t = validate_optical_turbid_media({2.0f}, {1}, {-1}, {0.1f}, {0, 0, -1}, 3);
    ASSERT_EQ(t.media.size(), 1u);
    EXPECT_EQ(t.media[0].material_id, 1);
    EXPECT_EQ(t.media[0].orientation, -1);
    EXPECT_FLOAT_EQ(t.media[0].projection_g[0], projection_g_table()[91]);
}

TEST(EmissionMode, SwitchRules) {
    // sif on, thermal on, sif off -> thermal
    int mode = emission_mode_after_sif_only(true, false);
    mode = emission_mode_after_thermal(true, mode, true);
    EXPECT_EQ(mode, kEmissionSifOnly);
    mode = emission_mode_after_sif_only(false, true);
    EXPECT_EQ(mode, kEmissionThermal);
    EXPECT_EQ(emission_mode_after_thermal(false, kEmissionThermal, false), kEmissionNone);
    EXPECT_EQ(emission_mode_after_thermal(false, kEmissionSifOnly, true), kEmissionSifOnly);
}

TEST(SceneReferences, MaterialIdsAndSpectralOffsetsAreBounded) {
    std::vector<MeshRecord> meshes{tri_mesh(3, {0, 1, 2}, 0)};
    std::vector<MaterialRecord> mats(1);
    EmitterConfig sun{};
    SkyConfig sky{};
    SceneReferenceView v{&meshes, &mats, 4, 2, &sun, &sky};
    EXPECT_NO_THROW(validate_scene_references(v));
    meshes[0].material_id = 1;
    EXPECT_THROW(validate_scene_references(v), std::invalid_argument);
    meshes[0].material_id = 0;
    mats[0].offset = 3;  // needs 2 bands from 3 in a buffer of 4
    EXPECT_THROW(validate_scene_references(v), std::out_of_range);
    mats[0].offset = 0;
    mats[0].type = kMaterialRpv;  // 4 blocks x 2 bands > 4
    EXPECT_THROW(validate_scene_references(v), std::out_of_range);
    mats[0].type = kMaterialLambertian;
    sky.directional_offset = 0;  // 512 floats per band
    EXPECT_THROW(validate_scene_references(v), std::out_of_range);
    sky.directional_offset = -1;
    sun.spectral_offset = -2;
    EXPECT_THROW(validate_scene_references(v), std::out_of_range);
    sun.spectral_offset = 0;
    // Materials nothing reads are not checked; a medium's leaf material is read.
    mats.resize(3);
    mats[1].offset = -1;
    mats[2].offset = 1000000000;
    mats[2].type = kMaterialTwoSided;
    EXPECT_NO_THROW(validate_scene_references(v));
    std::vector<OpticalTurbidMedium> media(1);
    media[0].material_id = 2;
    v.media = &media;
    v.backend = NativeBackend::vulkan;
    EXPECT_EQ(message_of([&] { validate_scene_references(v); }),
              "Vulkan: material spectrum is outside the spectral parameter buffer: material 2 spectral offset "
              "1000000000 with 6 values lies outside the spectral buffer of 4 values");
    // A type without spectral blocks reads nothing, wherever its offset points.
    mats[2].type = 7;
    EXPECT_NO_THROW(validate_scene_references(v));
}

TEST(SunDirection, ScaledDirectionsNormaliseAndUnusableOnesAreNamed) {
    // Squared lengths beyond a float (x 1e20) or below its smallest normal (x 1e-39) are still directions.
    const Vec3f unit = checked_sun_direction(Vec3f{0.3f, 0.2f, 0.9f});
    for (float scale : {1e20f, 1e-39f, 3e38f / 0.9f}) {
        const Vec3f d = checked_sun_direction(Vec3f{0.3f * scale, 0.2f * scale, 0.9f * scale});
        EXPECT_NEAR(d.x, unit.x, 1e-6f);
        EXPECT_NEAR(d.y, unit.y, 1e-6f);
        EXPECT_NEAR(d.z, unit.z, 1e-6f);
    }
    EXPECT_NEAR(std::sqrt(unit.x * unit.x + unit.y * unit.y + unit.z * unit.z), 1.0f, 1e-6f);
    EXPECT_EQ(message_of([] { checked_sun_direction(Vec3f{NAN, 0, 1}, "sun"); }), "sun must be finite");
    EXPECT_EQ(message_of([] { checked_sun_direction(Vec3f{0, INFINITY, 1}, "sun"); }), "sun must be finite");
    EXPECT_EQ(message_of([] { checked_sun_direction(Vec3f{0, 0, 0}, "sun"); }), "sun must be non-zero");
    EXPECT_EQ(message_of([] { checked_sun_direction(Vec3f{0, -0.0f, 1e-45f}, "sun"); }), "");
}

TEST(BrfDirection, ScaledLikeTheSunAndRefusedBelowTheHorizon) {
    // Before, 1e20 x a direction overflowed its squared length ("must point upward") and a denormal one underflowed
    // it ("must be nonzero").
    const Vec3f unit = checked_brf_direction(Vec3f{0.3f, 0.2f, 0.9f}, NativeBackend::embree);
    for (float scale : {1e20f, 1e-39f}) {
        const Vec3f v = checked_brf_direction(Vec3f{0.3f * scale, 0.2f * scale, 0.9f * scale}, NativeBackend::embree);
        EXPECT_NEAR(v.x, unit.x, 1e-5f) << scale;  // denormal components keep about five digits
        EXPECT_NEAR(v.z, unit.z, 1e-5f) << scale;
    }
    EXPECT_EQ(message_of([] { checked_brf_direction(Vec3f{0, 0, 0}, NativeBackend::vulkan); }),
              "Vulkan BRF observation directions must be nonzero");
    EXPECT_EQ(message_of([] { checked_brf_direction(Vec3f{1e30f, 0, 1e25f}, NativeBackend::embree); }),
              "Embree BRF observation directions must point upward");
}

TEST(UntiledFootprint, WarnsOnlyForAScenePastAFootprintTheRunTakes) {
    RepetitiveConfig untiled{}, tiled{};
    tiled.num_repetitions = 1;
    tiled.scene_x_size = tiled.scene_y_size = 5.0f;
    SensorConfig sensor{};
    sensor.ortho_width = sensor.ortho_height = 5.0f;
    const Vec3f lo{0, 0, 0};
    EXPECT_NE(untiled_footprint_warning(untiled, sensor, lo, Vec3f{10, 5, 1}, "flux run").find("about 0.5."),
              std::string::npos);
    // Deeper than the footprint only: y counts as x does.
    EXPECT_NE(untiled_footprint_warning(untiled, sensor, lo, Vec3f{5, 10, 1}, "flux run").find("spans 5 x 10"),
              std::string::npos);
    EXPECT_NE(untiled_footprint_warning(untiled, sensor, lo, Vec3f{5, 10, 1}, "flux run").find("about 0.5."),
              std::string::npos);
    EXPECT_EQ(untiled_footprint_warning(untiled, sensor, lo, Vec3f{5.0001f, 5, 1}, "flux run"), "");  // round-off
    EXPECT_EQ(untiled_footprint_warning(tiled, sensor, lo, Vec3f{10, 10, 1}, "flux run"), "");
    sensor.ortho_width = INFINITY;  // refused by the run itself
    EXPECT_EQ(untiled_footprint_warning(untiled, sensor, lo, Vec3f{10, 10, 1}, "flux run"), "");
}

TEST(ObservationArea, WarnsOnlyForASceneTheAreaHoldsNoneOf) {
    RepetitiveConfig untiled{}, tiled{};
    tiled.num_repetitions = 1;
    tiled.scene_x_size = tiled.scene_y_size = 20.0f;
    SensorConfig sensor{};
    sensor.ortho_width = sensor.ortho_height = 10.0f;
    const auto warned = [&](const RepetitiveConfig& rep, Vec3f lo, Vec3f hi) {
        return !observation_area_miss_warning(rep, sensor, lo, hi, "flux run").empty();
    };
    EXPECT_TRUE(warned(untiled, Vec3f{4e5f, 5e6f, 300}, Vec3f{4e5f + 2, 5e6f + 2, 302}));  // survey coordinates
    EXPECT_TRUE(warned(untiled, Vec3f{10, 0, 0}, Vec3f{12, 5, 1}));    // from the area's open edge on
    EXPECT_TRUE(warned(untiled, Vec3f{-5, -5, 0}, Vec3f{-1, 5, 1}));   // beside it
    EXPECT_FALSE(warned(untiled, Vec3f{-5, -5, 0}, Vec3f{0, 5, 1}));   // reaching its closed edge
    EXPECT_FALSE(warned(untiled, Vec3f{-50, -50, 0}, Vec3f{50, 50, 1}));  // over it
    EXPECT_FALSE(warned(tiled, Vec3f{10, 0, 0}, Vec3f{12, 5, 1}));     // the tile is the area
    EXPECT_TRUE(warned(tiled, Vec3f{20, 0, 0}, Vec3f{22, 5, 1}));
    EXPECT_NE(observation_area_miss_warning(tiled, sensor, Vec3f{20, 0, 0}, Vec3f{22, 5, 1}, "BRF run")
                  .find("tiled BRF run: the scene spans x from 20 to 22 and y from 0 to 5 but the observation area "
                        "(the tile) is [0, 20) x [0, 20)"),
              std::string::npos);
    sensor.ortho_width = INFINITY;  // refused by the run itself
    EXPECT_FALSE(warned(untiled, Vec3f{20, 0, 0}, Vec3f{22, 5, 1}));
}

TEST(SceneReferences, SunAndSkySpectraHoldUsableRadiometry) {
    std::vector<float> buffer(2 + 10, 0.5f);  // sun [0], uniform sky [1], Hosek-Wilkie [2, 12)
    EmitterConfig sun{};
    SkyConfig sky{};
    sky.uniform_offset = 1;
    SceneReferenceView v{nullptr, nullptr, buffer.size(), 1, &sun, &sky};
    v.spectral = buffer.data();
    EXPECT_NO_THROW(validate_scene_references(v));
    for (float bad : {NAN, INFINITY, -1.0f}) {
        buffer[0] = bad;
        EXPECT_EQ(message_of([&] { validate_scene_references(v); }), "emitter spectrum must be finite and non-negative");
        buffer[0] = 0.5f;
        buffer[1] = bad;
        EXPECT_EQ(message_of([&] { validate_scene_references(v); }),
                  "uniform sky spectrum must be finite and non-negative");
        buffer[1] = 0.5f;
    }
    v.spectral = nullptr;  // spans only
    buffer[0] = NAN;
    EXPECT_NO_THROW(validate_scene_references(v));
    buffer[0] = 0.5f;
    v.spectral = buffer.data();
    sky.uniform_offset = -1;
    sky.hw_offset = 2;
    buffer[2] = -3.0f;  // a shape term may be negative
    EXPECT_NO_THROW(validate_scene_references(v));
    const std::string hw = "Hosek-Wilkie sky coefficients must be finite with a non-negative radiance scale";
    buffer[11] = -1.0f;  // the radiance scale may not
    EXPECT_EQ(message_of([&] { validate_scene_references(v); }), hw);
    buffer[11] = 0.5f;
    buffer[5] = NAN;
    EXPECT_EQ(message_of([&] { validate_scene_references(v); }), hw);
}

TEST(RunArguments, CountsBandTypesAndBandsCarryTheBackEndLabel) {
    EXPECT_EQ(message_of([] { check_positive_run_count(NativeBackend::embree, "energy balance", "n_samples", 0); }),
              "Embree energy balance n_samples must be positive");
    EXPECT_EQ(message_of([] { check_positive_run_count(NativeBackend::vulkan, "turbid leaf RRT", "max_depth", -1); }),
              "Vulkan turbid leaf RRT max_depth must be positive");
    EXPECT_EQ(message_of([] { check_positive_run_count(NativeBackend::optix, "x", "y", 1); }), "");
    EXPECT_EQ(message_of([] { check_energy_balance_band_type(NativeBackend::embree, 7); }),
              "Embree energy balance band_type must be 0 or 1");
    EXPECT_EQ(message_of([] { check_energy_balance_band_type(NativeBackend::vulkan, 1); }), "");
    EXPECT_EQ(message_of([] { check_scene_band_count(0); }), "num_bands must be positive");
    EXPECT_EQ(message_of([] { check_scene_band_count(128); }), "");
    EXPECT_THROW(check_scene_band_count(2147483647), std::runtime_error);
}

TEST(Tiling, WholeTilesIsDefinedForEveryQuotient) {
    EXPECT_EQ(vexa::whole_tiles(25.0f, 10.0f), 2.0f);
    EXPECT_EQ(vexa::whole_tiles(9.99f, 10.0f), 0.0f);
    // A tile of 1e-30 (quotients beyond every integer type) and an infinite offset stay floats.
    EXPECT_EQ(vexa::whole_tiles(5.0f, 1e-30f), std::trunc(5.0f / 1e-30f));
    EXPECT_TRUE(std::isinf(vexa::whole_tiles(1e30f, 1e-30f)));
    EXPECT_TRUE(std::isnan(vexa::whole_tiles(NAN, 10.0f)));
}

TEST(SceneDescriptionTables, InstanceCountsOffsetsAndBoxBounds) {
    SceneDescription d;
    EXPECT_EQ(scene_instance_primitive_offsets(d), std::vector<int64_t>{0});
    const auto [lo0, hi0] = scene_instance_box_bounds(d);
    EXPECT_EQ(lo0.x, 0.0f);
    EXPECT_EQ(hi0.z, 0.0f);
    // A two-triangle quad and a single triangle; the third instance turns the quad 90 degrees
    // about z and lifts it.
    MeshRecord quad;
    quad.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 1}};
    quad.indices = {{0, 1, 2}, {0, 2, 3}};
    MeshRecord tri;
    tri.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    tri.indices = {{0, 1, 2}};
    tri.material_id = 3;
    add_mesh_record(d, quad);
    add_mesh_record(d, tri);
    const auto shift = scale_translate_transform(1.0f, 5.0f, 0.0f, 0.0f);
    const float turn[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 3};
    add_instance_record(d, 0, shift.data());
    add_instance_record(d, 1, shift.data());
    add_instance_record(d, 0, turn);
    EXPECT_EQ(scene_instance_triangle_counts(d), (std::vector<int64_t>{2, 1, 2}));
    EXPECT_EQ(scene_instance_primitive_offsets(d), (std::vector<int64_t>{0, 2, 3, 5}));
    // The turned mesh's box x in [0, 1], y in [0, 2] becomes x in [-2, 0], y in [0, 1], z in [3, 4].
    const auto [lo, hi] = scene_instance_box_bounds(d);
    EXPECT_EQ(lo.x, -2.0f);
    EXPECT_EQ(hi.x, 6.0f);
    EXPECT_EQ(lo.y, 0.0f);
    EXPECT_EQ(hi.y, 2.0f);
    EXPECT_EQ(lo.z, 0.0f);
    EXPECT_EQ(hi.z, 4.0f);
    const auto rows = build_primitive_geometry(d.meshes, d.instances);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_FLOAT_EQ(rows[2].area, 0.5f);
    // The columns made without the table are the table's, bit for bit.
    const std::vector<float> areas = scene_primitive_areas(d.meshes, d.instances);
    const std::vector<int32_t> ids = scene_primitive_material_ids(d.meshes, d.instances);
    ASSERT_EQ(areas.size(), rows.size());
    ASSERT_EQ(ids.size(), rows.size());
    for (size_t p = 0; p < rows.size(); ++p) {
        EXPECT_EQ(std::memcmp(&areas[p], &rows[p].area, 4), 0) << p;
        EXPECT_EQ(ids[p], rows[p].material_id) << p;
    }
}

TEST(SceneDescriptionTables, DoubleCopiesAreExactWhereGivenAndWidenedFloatsElsewhere) {
    // A 0.2 m square at y = 5e6, where a float's step is 0.5 m: its double copy keeps the 0.2 m.
    const double far_y = 5e6 + 0.2;
    SceneDescription d;
    MeshRecord near;
    near.vertices = {{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0}};
    near.indices = {{0, 1, 2}};
    MeshRecord far = near;
    far.vertices[2].y = static_cast<float>(far_y);
    add_mesh_record(d, near);
    add_mesh_record(d, far, {{0, 0, 0}, {0.2, 0, 0}, {0, far_y, 0}});
    EXPECT_THROW(add_mesh_record(d, near, {{0, 0, 0}}), std::invalid_argument);
    EXPECT_EQ(d.meshes.size(), 2u);
    EXPECT_EQ(mesh_vertex_d(d, 0, 1)[0], static_cast<double>(0.2f));
    EXPECT_EQ(mesh_vertex_d(d, 1, 1)[0], 0.2);
    EXPECT_EQ(mesh_vertex_d(d, 1, 2)[1], far_y);

    const auto shift = scale_translate_transform(1.0f, 0.0f, static_cast<float>(far_y), 0.0f);
    double exact[24] = {};
    for (int i = 0; i < 2; ++i) exact[12 * i] = exact[12 * i + 5] = exact[12 * i + 10] = 1.0;
    exact[7] = far_y;
    exact[19] = far_y + 0.1;
    add_instance_record(d, 0, shift.data());
    const float two[24] = {1, 0, 0, 0, 0, 1, 0, static_cast<float>(far_y), 0, 0, 1, 0,
                           1, 0, 0, 0, 0, 1, 0, static_cast<float>(far_y + 0.1), 0, 0, 1, 0};
    EXPECT_EQ(add_instance_records(d, 1, two, 2, exact), 1);
    EXPECT_EQ(instance_transform_d(d, 0)[7], static_cast<double>(static_cast<float>(far_y)));
    EXPECT_EQ(instance_transform_d(d, 1)[7], far_y);
    EXPECT_EQ(instance_transform_d(d, 2)[7], far_y + 0.1);
    // A replaced transform takes its new double copy, or loses the old one when given in float.
    const double moved[12] = {1, 0, 0, 0, 0, 1, 0, far_y - 0.3, 0, 0, 1, 0};
    set_instance_record_transform(d, 0, shift.data(), moved);
    set_instance_record_transform(d, 1, shift.data());
    EXPECT_EQ(instance_transform_d(d, 0)[7], far_y - 0.3);
    EXPECT_EQ(instance_transform_d(d, 1)[7], static_cast<double>(static_cast<float>(far_y)));
    EXPECT_EQ(instance_transform_d(d, 2)[7], far_y + 0.1);
    // Given in double even where the float holds the value (5e6 exactly), and in float after doubles.
    EXPECT_EQ(add_scaled_instance_record(d, 0, 0.0, 5e6, 0.0, 1.0), 3);
    EXPECT_EQ(add_instance_record(d, 1, two), 4);
    const bool given[5] = {true, false, true, true, false};
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(instance_given_in_double(d, i), given[i]) << i;
    EXPECT_EQ(instance_transform_d(d, 3)[7], 5e6);
    EXPECT_EQ(instance_transform_d(d, 4)[7], static_cast<double>(static_cast<float>(far_y)));
    // The first double copy of a scene given in float32 so far may come with a replaced transform.
    SceneDescription f;
    add_mesh_record(f, near);
    for (int i = 0; i < 3; ++i) add_instance_record(f, 0, shift.data());
    set_instance_record_transform(f, 1, shift.data(), moved);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(instance_given_in_double(f, i), i == 1) << i;
    EXPECT_EQ(instance_transform_d(f, 1)[7], far_y - 0.3);
    EXPECT_EQ(instance_transform_d(f, 2)[7], static_cast<double>(static_cast<float>(far_y)));
    add_instance_record(f, 0, shift.data());
    EXPECT_FALSE(instance_given_in_double(f, 3));
    // A scale float32 cannot hold keeps its double, through replacements in float and in double (the doubles of
    // a linear part take one slot per instance, however often it is replaced).
    const double scale = 1.3, scaled[12] = {scale, 0, 0, 1e6 + 0.1, 0, scale, 0, far_y, 0, 0, scale, -0.1};
    const auto rounded = scale_translate_transform(1.3f, 1e6f, static_cast<float>(far_y), -0.1f);
    for (int round = 0; round < 3; ++round) {
        set_instance_record_transform(f, 2, rounded.data(), scaled);
        const std::array<double, 12> m = instance_transform_d(f, 2);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(m[k], scaled[k]) << k;
        set_instance_record_transform(f, 2, rounded.data());
        EXPECT_FALSE(instance_given_in_double(f, 2));
        EXPECT_EQ(instance_transform_d(f, 2)[0], static_cast<double>(1.3f));
        EXPECT_EQ(instance_transform_d(f, 2)[3], static_cast<double>(1e6f));
    }
    // Moved in double to a linear part float32 holds: the box is placed by that part, not by the scale it had.
    set_instance_record_transform(f, 2, rounded.data(), scaled);
    const double unscaled[12] = {1, 0, 0, 1e6 + 0.1, 0, 1, 0, far_y, 0, 0, 1, -0.1};
    const auto unit = scale_translate_transform(1.0f, 1e6f, static_cast<float>(far_y), -0.1f);
    set_instance_record_transform(f, 2, unit.data(), unscaled);
    EXPECT_TRUE(instance_given_in_double(f, 2));
    for (int k = 0; k < 12; ++k) EXPECT_EQ(instance_transform_d(f, 2)[k], unscaled[k]) << k;
    EXPECT_EQ(add_scaled_instance_record(f, 0, 1e6 + 0.1, far_y, -0.1, scale), 4);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(instance_transform_d(f, 4)[k], scaled[k]) << k;
    EXPECT_EQ(instance_transform_d(f, 1)[0], 1.0);
    EXPECT_EQ(f.instance_linear_parts_d.size(), 2u);
}

TEST(SceneDescriptionTables, FloatInputTooCoarseForItsTrianglesIsNamedOnce) {
    // Triangles of `size` whose corner sits at (x, y, 0), each given in float or in double; one instance each at
    // `at` (float or double).
    struct Case {
        const char* name;
        double size, x, y;
        bool mesh_double;
        double at;
        bool place_double;
        const char* expected;  // a part of the warning, or "" for none
    };
    const Case cases[] = {
        {"0.2 at y = 5e6 in float", 0.2, 0, 5e6, false, 0, false, "mesh 0 has triangles of 0.2 where its float32 "
                                                                  "coordinates (up to 5e+06) are 0.5 apart"},
        {"0.2 at y = 5e6 in double", 0.2, 0, 5e6, true, 0, false, ""},
        {"0.2 at the origin placed at 5e6 in float", 0.2, 0, 0, false, 5e6, false,
         "instance 0 is placed at 5e+06, where float32 translations are 0.5 apart"},
        {"0.2 at the origin placed at 5e6 in double", 0.2, 0, 0, false, 5e6, true, ""},
        {"1 mm at the origin", 1e-3, 0, 0, false, 0, false, ""},
        {"1 m at 3 km", 1.0, 3000, -2000, false, 0, false, ""},
        {"a voxel at 3 km placed at 3 km", 0.2, 0, 0, false, 3000, false, ""},
        {"2.5 m at y = 5e6, its longest edge seven steps", 2.5, 0, 5e6, false, 0, false, ""},
        {"1 m at y = 5e6, its longest edge under three steps", 1.0, 0, 5e6, false, 0, false, "are 0.5 apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneDescription d;
        const std::vector<std::array<double, 3>> exact = {
            {c.x, c.y, 0}, {c.x + c.size, c.y, 0}, {c.x, c.y + c.size, 0}};
        MeshRecord m;
        for (const auto& v : exact)
            m.vertices.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
        m.indices = {{0, 1, 2}};
        add_mesh_record(d, m, c.mesh_double ? exact : std::vector<std::array<double, 3>>{});
        const auto t = scale_translate_transform(1.0f, 0.0f, static_cast<float>(c.at), 0.0f);
        const double td[12] = {1, 0, 0, 0, 0, 1, 0, c.at, 0, 0, 1, 0};
        add_instance_record(d, 0, t.data(), c.place_double ? td : nullptr);
        const std::string w = coarse_input_warning(d);
        if (*c.expected == 0) {
            EXPECT_EQ(w, "");
        } else {
            EXPECT_NE(w.find(c.expected), std::string::npos) << w;
            EXPECT_NE(w.find("model such geometry relative to a local origin and place it by its instance "
                             "translation"), std::string::npos) << w;
        }
    }
}

// A big mesh is looked at by many threads and still names the triangle one pass in order would: the coarsest, the
// first of them where two are as coarse (each named by how far out it lies).
TEST(SceneDescriptionTables, ABigMeshNamesItsFirstCoarsestTriangleOnAnyTeam) {
    struct Case {
        const char* name;
        float late_size;  // of the coarse triangle near the end; the one near the start is 1 m
        const char* expected;
    };
    const std::vector<Case> cases{
        {"as coarse as the first", 1.0f, "up to 5e+06"},
        {"coarser than the first", 0.75f, "up to 6e+06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshRecord m;
        // 300,000 fine triangles near the origin, a coarse one at y = 5e6 (its index 10) and one at y = 6e6 (near
        // the end): float steps there are both 0.5.
        for (int k = 0; k < 300000; ++k) {
            const float x = static_cast<float>(k % 1000), y = static_cast<float>(k / 1000);
            const int32_t b = static_cast<int32_t>(m.vertices.size());
            m.vertices.insert(m.vertices.end(), {{x, y, 0}, {x + 0.5f, y, 0}, {x, y + 0.5f, 0}});
            m.indices.push_back({b, b + 1, b + 2});
        }
        auto coarse = [&](size_t at, float y, float size) {
            const int32_t b = static_cast<int32_t>(m.vertices.size());
            m.vertices.insert(m.vertices.end(), {{0, y, 0}, {size, y, 0}, {0, y + size, 0}});
            m.indices[at] = {b, b + 1, b + 2};
        };
        coarse(10, 5e6f, 1.0f);
        coarse(299990, 6e6f, c.late_size);
        SceneDescription d;
        add_mesh_record(d, m);
        const auto t = scale_translate_transform(1.0f, 0.0f, 0.0f, 0.0f);
        add_instance_record(d, 0, t.data(), nullptr);
        const std::string w = coarse_input_warning(d);
        EXPECT_NE(w.find(c.expected), std::string::npos) << w;
        EXPECT_NE(w.find("so coarse in all: 2 triangles"), std::string::npos) << w;
    }
}

TEST(SceneDescriptionTables, InstancesAddedOneAtATimeGrowTheTableGeometrically) {
    // A forest placed in a loop must cost what one batch costs: the table reallocates a logarithmic number of
    // times, not once per instance (each reallocation copies every instance so far).
    SceneDescription d;
    MeshRecord tri;
    tri.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    tri.indices = {{0, 1, 2}};
    add_mesh_record(d, tri);
    const auto at = scale_translate_transform(1.0f, 1.0f, 2.0f, 0.0f);
    int reallocations = 0;
    for (int i = 0; i < 100000; ++i) {
        const size_t before = d.instances.capacity();
        ASSERT_EQ(add_instance_record(d, 0, at.data()), i);
        reallocations += d.instances.capacity() != before;
        ASSERT_LE(reallocations, 40) << "after " << i + 1 << " instances";  // a linear growth stops here at once
    }
    // add_instance keeps the caller's doubles beside the records: that table grows as rarely.
    SceneDescription placed;
    add_mesh_record(placed, tri);
    reallocations = 0;
    for (int i = 0; i < 100000; ++i) {
        const size_t before[2] = {placed.instances.capacity(), placed.instance_transforms_d.capacity()};
        ASSERT_EQ(add_scaled_instance_record(placed, 0, 0.1 * i, 2.0, 0.0, 1.0), i);
        reallocations += placed.instances.capacity() != before[0];
        reallocations += placed.instance_transforms_d.capacity() != before[1];
        ASSERT_LE(reallocations, 80) << "after " << i + 1 << " instances";
    }
    EXPECT_EQ(instance_transform_d(placed, 99999)[3], 0.1 * 99999);
    // Batches keep the same growth: 1,000 batches of 100 reallocate as rarely.
    reallocations = 0;
    const std::vector<float> batch = [&] {
        std::vector<float> b;
        for (int i = 0; i < 100; ++i) b.insert(b.end(), at.begin(), at.end());
        return b;
    }();
    for (int i = 0; i < 1000; ++i) {
        const size_t before = d.instances.capacity();
        add_instance_records(d, 0, batch.data(), 100);
        reallocations += d.instances.capacity() != before;
        ASSERT_LE(reallocations, 40) << "after " << i + 1 << " batches";
    }
    EXPECT_EQ(d.instances.size(), 200000u);
}

TEST(SceneDescriptionTables, HugeAndTinyTrianglesKeepTheirAreaAndNormal) {
    // The cross product's squared length overflows a float from legs of about 4e9 m and underflows below about
    // 1e-19 m; the area and the normal come from the scaled product instead, bit for bit the same in between.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (const float leg : {1e-30f, 1e-20f, 1e-10f, 1.0f, 3.0f, 4e9f, 1e12f, 1e18f}) {
        const PrimitiveGeometryRow r =
            primitive_geometry_row(identity, {0, 0, 0}, {0, leg, 0}, {0, 0, leg}, 0, 0, 0);
        const double expected = 0.5 * double(leg) * double(leg);
        if (expected > 1e-37) EXPECT_NEAR(r.area, expected, expected * 1e-6) << leg;  // else past float's range
        EXPECT_EQ(r.normal.x, 1.0f) << leg;
        EXPECT_EQ(r.normal.y, 0.0f) << leg;
        EXPECT_EQ(r.normal.z, 0.0f) << leg;
    }
    // A tilted triangle: unit normal and area the same at every scale, up to the scale's square.
    for (const float s : {1e-15f, 1.0f, 1e10f}) {
        const PrimitiveGeometryRow r = primitive_geometry_row(identity, {0, 0, 0}, {2 * s, 0, 0}, {0, s, s}, 0, 0, 0);
        EXPECT_NEAR(r.normal.y, -std::sqrt(0.5f), 1e-6f) << s;
        EXPECT_NEAR(r.normal.z, std::sqrt(0.5f), 1e-6f) << s;
        EXPECT_NEAR(r.area / (double(s) * s), std::sqrt(2.0), 1e-6) << s;
    }
    // Legs of far apart sizes (each scaled by its own power of two): a sliver 1e20 m long and 1e-20 m wide.
    for (const float s : {1e-20f, 1e-10f, 1e10f}) {
        const PrimitiveGeometryRow r = primitive_geometry_row(identity, {0, 0, 0}, {1 / s, 0, 0}, {0, s, 0}, 0, 0, 0);
        EXPECT_NEAR(r.area, 0.5, 1e-6) << s;
        EXPECT_EQ(r.normal.z, 1.0f) << s;
    }
    // A degenerate triangle keeps the default normal and no area.
    const PrimitiveGeometryRow flat = primitive_geometry_row(identity, {0, 0, 0}, {1e10f, 0, 0}, {2e10f, 0, 0}, 0, 0, 0);
    EXPECT_EQ(flat.area, 0.0f);
    EXPECT_EQ(flat.normal.z, 1.0f);
}

TEST(SceneDescriptionTables, RowScalingMatchesTheLibraryBitForBit) {
    // The row's scaling reads the bits instead of calling fmaxf, ilogbf and ldexpf: the same exponents, and the
    // same products where they round to subnormals, underflow to zero or overflow.
    const auto bits = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    uint32_t state = 12345u;
    const auto random_float = [&] {  // any bit pattern: every exponent, subnormals, infinities and NaNs
        state = state * 1664525u + 1013904223u;
        float v;
        std::memcpy(&v, &state, 4);
        return v;
    };
    std::vector<float> values = {1.0f, 1.5f, 3.0f, 0.75f, 1e-30f, 3.4028235e38f, 1.1754944e-38f, 1.1754942e-38f,
                                 1.4e-45f, 2.8e-45f, 7e-39f, -2.5f, -1e-40f, 0.0f, -0.0f};
    for (int i = 0; i < 20000; ++i)
        if (const float v = random_float(); std::isfinite(v)) values.push_back(v);
    for (const float v : values) {
        if (v > 0.0f) EXPECT_EQ(float_exponent(bits(v)), ilogbf(v)) << v;
        for (const int k : {-298, -200, -160, -150, -149, -127, -126, -25, -24, -1, 0, 1, 24, 126, 127, 128, 200, 254})
            EXPECT_EQ(bits(scaled_by_power_of_two(v, k)), bits(ldexpf(v, k))) << v << " " << k;
    }
    // Whole rows against the library's scaling, on triangles of random size and shape (a third of their
    // coordinates one power of two apart, so that edges are tiny, huge or mixed) and a few NaNs and infinities.
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int t = 0; t < 20000; ++t) {
        Vec3f c[3];
        for (Vec3f& p : c) p = {random_float(), random_float(), random_float()};
        if (t % 3 == 0) c[1] = {c[0].x * 2.0f, c[0].y, c[0].z * 0.5f};
        const PrimitiveGeometryRow r = primitive_geometry_row(identity, c[0], c[1], c[2], 0, 0, 0);
        Vec3f e1 = r.b - r.a, e2 = r.c - r.a;
        const float m1 = fmaxf(fabsf(e1.x), fmaxf(fabsf(e1.y), fabsf(e1.z)));
        const float m2 = fmaxf(fabsf(e2.x), fmaxf(fabsf(e2.y), fabsf(e2.z)));
        int scale = 0;
        if (m1 > 0.0f && m2 > 0.0f && m1 <= 3.4028235e38f && m2 <= 3.4028235e38f) {
            const int k1 = ilogbf(m1), k2 = ilogbf(m2);
            e1 = Vec3f{ldexpf(e1.x, -k1), ldexpf(e1.y, -k1), ldexpf(e1.z, -k1)};
            e2 = Vec3f{ldexpf(e2.x, -k2), ldexpf(e2.y, -k2), ldexpf(e2.z, -k2)};
            scale = k1 + k2;
        }
        const Vec3f n = cross(e1, e2);
        const float len = length(n);
        const Vec3f normal = len > 1e-20f ? n / len : Vec3f{0.0f, 0.0f, 1.0f};
        // Any NaN for a NaN: which operand's payload a sum passes on is the compiler's choice.
        const auto same = [&](float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); };
        EXPECT_TRUE(same(r.area, 0.5f * ldexpf(len, scale))) << t;
        EXPECT_TRUE(same(r.normal.x, normal.x) && same(r.normal.y, normal.y) && same(r.normal.z, normal.z)) << t;
    }
}

TEST(MaterialOptics, BoundsPerTypeAndRounding) {
    MaterialRecord leaf{};
    leaf.type = kMaterialTwoSided;
    // Two bands: front, back, transmittance blocks. 0.6f + 0.4f rounds above 1 in float and is a conserving leaf.
    std::vector<float> p{0.6f, 0.1f, 0.6f, 0.1f, 0.4f, 0.9f};
    EXPECT_NO_THROW(check_material_optics(leaf, 3, p.data(), 2));
    p[5] = 0.9001f;
    EXPECT_EQ(message_of([&] { check_material_optics(leaf, 3, p.data(), 2); }),
              "material 3 (two-sided) band 1: front reflectance 0.100000001 + transmittance 0.900099993 exceeds 1");
    MaterialRecord rpv{};
    rpv.type = kMaterialRpv;  // only finite: the model clamps its own result
    std::vector<float> r{0.1f, 0.8f, -0.9f, -3.0f};
    EXPECT_NO_THROW(check_material_optics(rpv, 0, r.data(), 1));
    r[1] = NAN;
    EXPECT_EQ(message_of([&] { check_material_optics(rpv, 0, r.data(), 1); }),
              "material 0 (RPV) band 0 spectral block 1 holds nan; optics must be finite");
    MaterialRecord other{};
    other.type = 7;  // reads no block
    EXPECT_NO_THROW(check_material_optics(other, 0, nullptr, 4));
}

TEST(ThermalWavelengths, UnitSlipsWarnAndCountsMustMatch) {
    EXPECT_EQ(thermal_wavelength_unit_warning({3500.0f, 10000.0f, 14000.0f, 200.0f, 1e6f}), "");
    for (float w : {10.0f, 1e-5f, 199.0f, 2e6f})
        EXPECT_NE(thermal_wavelength_unit_warning({10000.0f, w}).find("nanometres (nm)"), std::string::npos) << w;
    EXPECT_NO_THROW(check_thermal_wavelength_count(NativeBackend::embree, true, 2, 2));
    EXPECT_NO_THROW(check_thermal_wavelength_count(NativeBackend::embree, false, 1, 2));
    EXPECT_EQ(message_of([] { check_thermal_wavelength_count(NativeBackend::optix, true, 1, 2); }),
              "OptiX: thermal mode requires one wavelength per band (set_thermal_mode gave 1, the scene has 2 bands: "
              "the counts differ)");
}

TEST(MicrowaveFrequency, WavelengthAndWavenumberStayFloats) {
    for (float f : {0.1f, 1.4e9f, 1e16f}) EXPECT_NO_THROW(check_microwave_frequency(f, "frequency")) << f;
    for (float f : {NAN, 0.0f, -1.0f, INFINITY})
        EXPECT_EQ(message_of([&] { check_microwave_frequency(f, "frequency"); }), "frequency must be finite and positive");
    for (float f : {1e-30f, 0.05f, 3e17f, 1e30f})
        EXPECT_EQ(message_of([&] { check_microwave_frequency(f, "frequency"); }).rfind(
                      "frequency must be finite and positive, with a representable wavelength 2.998e8 / frequency (", 0),
                  0u)
            << f;
}

// The setters' value rules at the edges of their ranges: each edge is kept, the next float past it refused with its
// text (an emissivity or sunlit fraction of exactly 1 is a black leaf, or one all in the sun).
TEST(SetterValues, EdgesOfEachRangeAreKeptAndTheNextFloatPastThemRefused) {
    const char* fractions = "set_instance_turbid_thermal_state sunlit_fraction[1] is ";
    const char* temperatures = "set_primitive_temperatures temperatures[1] is ";
    struct Row {
        const char* what;
        std::function<void(float)> check;
        float value;
        std::string message;  // empty: kept
    };
    auto fraction = [](float v) { check_instance_turbid_thermal_values({1, 1}, {1, 1}, {0.5f, v}, {1, 1}); };
    auto emissivity = [](float v) { check_unit_fractions({1, v}, "set_primitive_emissivities", "emissivities",
                                                         "emissivities"); };
    auto temperature = [](float v) { check_temperatures({1, v}, "set_primitive_temperatures", "temperatures"); };
    const std::vector<Row> rows{
        {"fraction 0", fraction, 0.0f, ""},
        {"fraction -0", fraction, -0.0f, ""},
        {"fraction 1", fraction, 1.0f, ""},
        {"fraction past 1", fraction, std::nextafter(1.0f, 2.0f),
         std::string(fractions) + "1.00000012: sunlit fractions must be finite and in [0, 1]"},
        {"fraction below 0", fraction, -1e-45f, std::string(fractions) + "-1.40129846e-45: sunlit fractions must be "
                                                                         "finite and in [0, 1]"},
        {"emissivity 1", emissivity, 1.0f, ""},
        {"emissivity 0", emissivity, 0.0f, ""},
        {"emissivity past 1", emissivity, std::nextafter(1.0f, 2.0f),
         "set_primitive_emissivities emissivities[1] is 1.00000012: emissivities must be finite and in [0, 1]"},
        {"temperature 0", temperature, 0.0f, ""},
        {"temperature 1e9", temperature, 1e9f, ""},
        {"temperature past 1e9", temperature, std::nextafter(1e9f, 2e9f),
         std::string(temperatures) + "1.00000006e+09: temperatures must be finite, from 0 to 1e9 kelvin (0 emits "
                                     "nothing)"},
    };
    for (const Row& r : rows) EXPECT_EQ(message_of([&] { r.check(r.value); }), r.message) << r.what;
}
