// The GLSL shader models (shaders/common/*.glsl) held equal to their C++ twins in physics/ and scene/: a
// table entry point evaluates each GLSL function on a table of inputs on the Vulkan device, and the same
// table goes through the C++ functions. The random generator must agree bit for bit, the float models
// within a stated tolerance (the device's transcendental functions are not glibc's).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "physics/binning.hpp"
#include "physics/camera.hpp"
#include "physics/fixed_point.hpp"
#include "physics/planck.hpp"
#include "physics/rng.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"
#include "scene/closest_hit_rule.hpp"
#include "scene/ray_geometry.hpp"
#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"
#include "tests/cpp/shader_table.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_pipelines.hpp"

namespace vk = vexa::vulkan;
using namespace vexa;

namespace {

using Row = test::TableRow;
using test::bits;
using test::flt;

// Spectral buffer of the table: camera matrix, three materials of two bands, a directional sky table and
// Hosek-Wilkie coefficients.
constexpr int kLambert = 16, kRpv = 18, kTwoSided = 26, kSkyTable = 32, kHw = 32 + 1024;
std::vector<float> spectral_table() {
    std::vector<float> s(kHw + 20, 0.0f);
    const float cam[16] = {0.8f, -0.6f, 0.0f, 1.0f, 0.6f, 0.8f, 0.0f, 2.0f, 0.0f, 0.0f, 1.0f, 10.0f, 0, 0, 0, 1};
    std::memcpy(s.data(), cam, sizeof(cam));
    const float mat[16] = {0.3f, 0.6f, 0.2f, 0.3f, 0.8f, 0.9f, -0.1f, 0.05f, 0.2f, 0.3f,
                           0.45f, 0.5f, 0.4f, 0.35f, 0.1f, 0.3f};
    std::memcpy(s.data() + kLambert, mat, sizeof(mat));
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 512; ++i) s[kSkyTable + 512 * b + i] = 0.05f + 0.01f * (i / 32) + 0.003f * (i % 32) + 0.1f * b;
    const float hw[20] = {-1.0f, -0.32f, 4.0f, -1.5f, 0.4f, 0.3f, -2.0f, 0.1f, 0.2f, 0.08f,
                          -0.9f, -0.3f, 3.0f, -1.2f, 0.3f, 0.2f, -1.5f, 0.2f, 0.1f, 0.12f};
    std::memcpy(s.data() + kHw, hw, sizeof(hw));
    return s;
}

std::vector<OpticalTurbidMedium> media_table() {
    return validate_optical_turbid_media({1.5f, 0.7f}, {0, 2}, {1, 1}, {0.05f, 0.1f}, {0, 1}, 2).media;
}

class ShaderModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = new vk::VulkanContext(0); }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }

    // Runs model `fn` of the table program over `rows` and returns its output rows.
    std::vector<Row> run(uint32_t fn, const std::vector<Row>& rows) {
        const std::vector<float> spectral = spectral_table();
        const std::vector<OpticalTurbidMedium> media = media_table();
        return test::run_table_program(*context_, std::string(VEXA_TEST_SHADER_DIR) + "/models_table.spv", fn, rows,
                                       {{spectral.data(), spectral.size() * 4},
                                        {media.data(), media.size() * sizeof(OpticalTurbidMedium)}});
    }

    static vk::VulkanContext* context_;
};
vk::VulkanContext* ShaderModels::context_ = nullptr;

Vec3f v3(const Row& r, int i) { return Vec3f{flt(r[i]), flt(r[i + 1]), flt(r[i + 2])}; }

// Vulkan requires sin, cos and their inverses only to an absolute error of 2^-11 on the device, so values
// that pass through them are compared to 5e-4 absolute; the others to `rel` relative.
constexpr float kTrig = 5e-4f;
void expect_near(float gpu, float cpu, float rel, const std::string& what, float abs_tol = 2e-6f) {
    EXPECT_NEAR(gpu, cpu, abs_tol + rel * std::fabs(cpu)) << what;
}

void set3(Row& r, int i, Vec3f v) {
    r[i] = bits(v.x);
    r[i + 1] = bits(v.y);
    r[i + 2] = bits(v.z);
}

}  // namespace

TEST_F(ShaderModels, RandomStreamsAreBitExact) {
    std::vector<Row> rows;
    const uint64_t items[] = {0, 1, 2, 1023, 0xffffffffull, 0x123456789abcdefull, ~0ull};
    const uint64_t passes[] = {0, 1, 15, 4095, 1ull << 40};
    for (uint64_t item : items)
        for (uint64_t pass : passes) {
            Row r{};
            const uint64_t salt = kRngSaltBackwardImage + pass % 3;
            r[0] = static_cast<uint32_t>(item);
            r[1] = static_cast<uint32_t>(item >> 32);
            r[2] = static_cast<uint32_t>(pass);
            r[3] = static_cast<uint32_t>(pass >> 32);
            r[4] = static_cast<uint32_t>(salt);
            r[5] = static_cast<uint32_t>(salt >> 32);
            rows.push_back(r);
        }
    const std::vector<Row> out = run(0, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const uint64_t item = rows[c][0] | (static_cast<uint64_t>(rows[c][1]) << 32);
        const uint64_t pass = rows[c][2] | (static_cast<uint64_t>(rows[c][3]) << 32);
        const uint64_t salt = rows[c][4] | (static_cast<uint64_t>(rows[c][5]) << 32);
        Pcg32 r = pcg32_stream(item, pass, salt);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(out[c][i], r.next_u32()) << "case " << c << " draw " << i;
        const uint64_t m = mix64(item);
        EXPECT_EQ(out[c][8], static_cast<uint32_t>(m));
        EXPECT_EQ(out[c][9], static_cast<uint32_t>(m >> 32));
        Pcg32 q = pcg32_seed(item, pass);
        EXPECT_EQ(out[c][10], q.next_u32());
        EXPECT_EQ(out[c][11], bits(q.next_float()));
        EXPECT_EQ(out[c][12], bits(q.next_float01()));
    }
}

TEST_F(ShaderModels, CameraRaysOfTheFourSensors) {
    const std::vector<float> spectral = spectral_table();
    std::vector<Row> rows;
    for (int type : {0, 1, 2, 3, 4})
        for (int projection : {0, 1, 2, 3})
            for (int px : {0, 7, 15}) {
                Row r{};
                r[0] = static_cast<uint32_t>(type);
                r[1] = 16;
                r[2] = 12;
                r[3] = static_cast<uint32_t>(px);
                r[4] = static_cast<uint32_t>(px % 12);
                r[5] = bits(0.25f);
                r[6] = bits(0.75f);
                r[7] = bits(1.2f);
                r[8] = bits(4.0f);
                r[9] = bits(3.0f);
                r[10] = static_cast<uint32_t>(projection);
                rows.push_back(r);
            }
    const std::vector<Row> out = run(1, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        SensorConfig sc;
        sc.type = static_cast<int32_t>(rows[c][0]);
        sc.width = 16;
        sc.height = 12;
        std::memcpy(sc.camera_to_world, spectral.data(), 64);
        sc.fov = 1.2f;
        sc.ortho_width = 4.0f;
        sc.ortho_height = 3.0f;
        sc.projection_type = static_cast<int32_t>(rows[c][10]);
        Vec3f o, d;
        const bool ok = generate_camera_ray(sc, static_cast<int32_t>(rows[c][3]), static_cast<int32_t>(rows[c][4]), 0.25f,
                                            0.75f, &o, &d);
        ASSERT_EQ(out[c][0], ok ? 1u : 0u) << "case " << c;
        for (int i = 0; i < 3; ++i) {
            expect_near(flt(out[c][1 + i]), vec_component(o, i), 1e-5f, "origin", kTrig);
            expect_near(flt(out[c][4 + i]), vec_component(d, i), 1e-5f, "direction", kTrig);
        }
    }
}

TEST_F(ShaderModels, SkiesBsdfsFramesAndRpv) {
    const std::vector<float> spectral = spectral_table();
    std::vector<Row> sky_rows, bsdf_rows, misc_rows;
    const Vec3f dirs[] = {{0.0f, 0.0f, 1.0f}, {0.3f, -0.4f, 0.866f}, {-0.9f, 0.1f, 0.42f},
                          {0.6f, 0.79f, 0.1f}, {0.2f, 0.3f, -0.93f}, {-0.05f, -0.99f, 0.12f}};
    for (Vec3f d : dirs)
        for (int band : {0, 1}) {
            Row r{};
            r[0] = static_cast<uint32_t>(kSkyTable);
            set3(r, 1, normalize(d));
            r[4] = static_cast<uint32_t>(band);
            r[5] = static_cast<uint32_t>(kHw);
            set3(r, 6, normalize(Vec3f{0.3f, 0.2f, 0.9f}));
            sky_rows.push_back(r);
            for (int type : {0, 1, 13})
                for (int flags : {0, 1, 2}) {
                    Row b{};
                    b[0] = static_cast<uint32_t>(type);
                    b[1] = static_cast<uint32_t>(type == 0 ? kLambert : type == 1 ? kRpv : kTwoSided);
                    b[2] = static_cast<uint32_t>(band);
                    b[3] = 2;
                    b[4] = flags & 1;
                    b[5] = (flags >> 1) & 1;
                    set3(b, 6, normalize(Vec3f{0.2f, 0.1f, 0.95f}));
                    set3(b, 9, normalize(d));
                    bsdf_rows.push_back(b);
                }
            Row m{};
            m[0] = bits(8000.0f + 4000.0f * band + 300.0f * d.x);
            m[1] = bits(280.0f + 40.0f * d.y);
            m[2] = bits(3.0f * d.x + 1.5f);
            m[3] = bits(3.0f);
            m[4] = 7;
            m[5] = bits(0.2f);
            m[6] = bits(0.8f);
            m[7] = bits(-0.1f);
            m[8] = bits(0.3f);
            set3(m, 9, Vec3f{0.2f, 0.1f, 0.95f});
            set3(m, 12, d);
            misc_rows.push_back(m);
        }
    const std::vector<Row> sky = run(2, sky_rows);
    for (size_t c = 0; c < sky_rows.size(); ++c) {
        const Vec3f d = v3(sky_rows[c], 1), sun = v3(sky_rows[c], 6);
        const int band = static_cast<int>(sky_rows[c][4]);
        expect_near(flt(sky[c][0]), static_cast<float>(directional_sky_radiance(spectral.data(), kSkyTable, d, band)),
                    1e-4f, "directional sky", kTrig);
        expect_near(flt(sky[c][1]), hosek_wilkie_sky_radiance(spectral.data(), kHw, sun, d, band), 2e-4f, "Hosek-Wilkie", kTrig);
    }
    const std::vector<Row> bsdf = run(3, bsdf_rows);
    for (size_t c = 0; c < bsdf_rows.size(); ++c) {
        const Row& r = bsdf_rows[c];
        MaterialRecord m;
        m.type = static_cast<int32_t>(r[0]);
        m.offset = static_cast<int32_t>(r[1]);
        const Vec3f wi = v3(r, 6), wo = v3(r, 9);
        expect_near(flt(bsdf[c][0]),
                    evaluate_bsdf(m, static_cast<int32_t>(r[2]), wi, wo, spectral.data(), 2, r[4] != 0, r[5] != 0), 2e-4f,
                    "bsdf of type " + std::to_string(m.type));
        const TangentFrame f = make_tangent_frame(normalize(wi));
        const Vec3f l = to_local(f, wo), w = to_world(f, l);
        for (int i = 0; i < 3; ++i) {
            expect_near(flt(bsdf[c][1 + i]), vec_component(l, i), 1e-5f, "to_local");
            expect_near(flt(bsdf[c][4 + i]), vec_component(w, i), 1e-5f, "to_world");
        }
    }
    const std::vector<Row> misc = run(5, misc_rows);
    for (size_t c = 0; c < misc_rows.size(); ++c) {
        const Row& r = misc_rows[c];
        expect_near(flt(misc[c][0]), planck_spectral_radiance(flt(r[0]), flt(r[1])), 2e-5f, "planck");
        EXPECT_EQ(static_cast<int32_t>(misc[c][1]), uniform_bin_index(flt(r[2]), flt(r[3]), 7));
        expect_near(flt(misc[c][2]),
                    evaluate_rpv(0.2f, 0.8f, -0.1f, 0.3f, normalize(v3(r, 9)), normalize(v3(r, 12))), 2e-4f, "rpv");
    }
}

TEST_F(ShaderModels, SamplersAndTurbidOptics) {
    std::vector<Row> rows, turbid_rows;
    for (int i = 0; i < 36; ++i) {
        Row r{};
        r[0] = bits(0.013f + 0.027f * i);
        r[1] = bits(0.97f - 0.026f * i);
        r[2] = bits(0.5f + 0.013f * i);
        r[3] = bits(0.45f);
        r[4] = bits(0.35f);
        r[5] = static_cast<uint32_t>(i % 6);
        r[6] = static_cast<uint32_t>(1000 + i);
        rows.push_back(r);
        Row t{};
        t[0] = static_cast<uint32_t>(i % 2);
        set3(t, 1, Vec3f{0.1f * (i % 7), -0.05f * (i % 5), 0.2f + 0.05f * i});
        t[4] = bits(0.2f + 0.05f * i);
        t[5] = bits(0.3f + 0.02f * i);
        set3(t, 6, Vec3f{0.2f, 0.1f, 0.9f + 0.01f * (i % 3)});
        t[9] = bits(0.05f + 0.03f * i);
        t[10] = bits(0.9f - 0.02f * i);
        t[11] = bits(0.01f + 0.02f * i);
        t[12] = bits(0.05f);
        t[13] = bits(0.1f + 0.02f * i);
        turbid_rows.push_back(t);
    }
    const std::vector<Row> out = run(4, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const Row& r = rows[c];
        float pdf = 0.0f;
        const Vec3f h = sample_cosine_hemisphere(flt(r[0]), flt(r[1]), &pdf);
        for (int i = 0; i < 3; ++i) expect_near(flt(out[c][i]), vec_component(h, i), 1e-5f, "cosine hemisphere", kTrig);
        expect_near(flt(out[c][3]), pdf, 1e-5f, "cosine pdf");
        Vec3f d;
        sample_diffuse_scatter_direction(flt(r[3]), flt(r[4]), flt(r[0]), flt(r[1]), flt(r[2]), &d, &pdf);
        for (int i = 0; i < 3; ++i) expect_near(flt(out[c][4 + i]), vec_component(d, i), 1e-5f, "diffuse scatter", kTrig);
        expect_near(flt(out[c][7]), pdf, 1e-5f, "diffuse scatter pdf");
        Pcg32 g = pcg32_seed(r[6], 7);
        const Vec3f n = sample_leaf_normal(static_cast<int32_t>(r[5]), g);
        const Vec3f vis = sample_visible_leaf_normal(static_cast<int32_t>(r[5]), normalize(Vec3f{0.3f, -0.2f, 0.9f}), g);
        for (int i = 0; i < 3; ++i) {
            expect_near(flt(out[c][8 + i]), vec_component(n, i), 1e-4f, "leaf normal", kTrig);
            expect_near(flt(out[c][11 + i]), vec_component(vis, i), 1e-4f, "visible leaf normal", kTrig);
        }
    }
    const std::vector<OpticalTurbidMedium> media = media_table();
    const std::vector<Row> tout = run(6, turbid_rows);
    for (size_t c = 0; c < turbid_rows.size(); ++c) {
        const Row& t = turbid_rows[c];
        const OpticalTurbidMedium& m = media[t[0]];
        const Vec3f dir = normalize(v3(t, 1));
        expect_near(flt(tout[c][0]), turbid_projection_g(m, dir), 1e-4f, "projection G", kTrig);
        expect_near(flt(tout[c][1]), turbid_extinction(m, dir), 1e-4f, "extinction", kTrig);
        HotspotSourcePath path;
        path.optical_depth = flt(t[4]);
        path.initial_medium_distance = flt(t[5]);
        expect_near(flt(tout[c][2]),
                    compute_conditional_hotspot_transmittance(path, m, dir, normalize(v3(t, 6)), flt(t[9])), 2e-4f,
                    "hotspot transmittance");
        expect_near(flt(tout[c][3]),
                    turbid_hotspot_correlation(flt(t[4]), flt(t[5]), flt(t[9]), flt(t[10]), flt(t[11]), flt(t[12])), 2e-4f,
                    "hotspot correlation");
        const int32_t ids[8] = {0, 1, 0, 0, 0, 0, 0, 0};
        const TurbidFreePathSample fp = sample_turbid_free_path(media.data(), 2, ids, 2, dir, flt(t[10]), flt(t[13]));
        expect_near(flt(tout[c][4]), fp.distance, 2e-4f, "free path");
        expect_near(flt(tout[c][5]), fp.sigma_total, 1e-4f, "sigma");
        EXPECT_EQ(static_cast<int32_t>(tout[c][6]), fp.selected_slot);
    }
}

TEST_F(ShaderModels, ThermalScatterRule) {
    // Each material type, thermal or not, with and without a two-sided leaf's weights; the thermal BSDF on both
    // sides of the surface.
    std::vector<Row> rows;
    int i = 0;
    for (int type : {0, 1, 13, 5})
        for (int thermal : {0, 1})
            for (int weights : {0, 1}) {
                Row r{};
                r[0] = static_cast<uint32_t>(type);
                r[1] = static_cast<uint32_t>(thermal);
                r[2] = static_cast<uint32_t>(weights);
                r[3] = bits(0.6f - 0.05f * i);
                r[4] = bits(0.1f + 0.03f * i);
                r[5] = bits(0.07f + 0.061f * i);
                r[6] = bits(0.93f - 0.055f * i);
                r[7] = bits(0.31f + 0.02f * i);
                r[8] = bits(0.05f + 0.06f * i);
                r[9] = bits(i % 5 == 4 ? -0.3f : 0.7f);
                r[10] = bits(i % 3 == 2 ? -0.2f : 0.4f + 0.01f * i);
                r[11] = bits(0.45f);
                r[12] = bits(0.35f);
                rows.push_back(r);
                ++i;
            }
    const std::vector<Row> out = run(8, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const Row& r = rows[c];
        MaterialRecord m;
        m.type = static_cast<int32_t>(r[0]);
        m.scalar_params[0] = flt(r[11]);
        m.scalar_params[1] = flt(r[12]);
        Vec3f d;
        float pdf = 0.0f;
        sample_scatter_direction(m, r[1] != 0, r[2] != 0, flt(r[3]), flt(r[4]), flt(r[5]), flt(r[6]), flt(r[7]), &d,
                                 &pdf);
        const std::string what = "scatter of type " + std::to_string(m.type) + " case " + std::to_string(c);
        for (int k = 0; k < 3; ++k) expect_near(flt(out[c][k]), vec_component(d, k), 1e-5f, what, kTrig);
        expect_near(flt(out[c][3]), pdf, 1e-5f, what + " pdf", kTrig);
        expect_near(flt(out[c][4]), thermal_bsdf(flt(r[8]), flt(r[9]), flt(r[10])), 1e-6f, "thermal bsdf");
    }
}

TEST_F(ShaderModels, ShadingNormalSideRule) {
    // Shading normals tilted off the geometric one by up to 60 degrees, directions on both sides of each and on
    // the horizons, drawn as reflections and as transmissions.
    const Vec3f ng = normalize(Vec3f{0.2f, -0.3f, 0.9f});
    const Vec3f shading[] = {ng, normalize(Vec3f{0.6f, -0.3f, 0.75f}), normalize(Vec3f{-0.7f, 0.1f, 0.4f})};
    const Vec3f dirs[] = {normalize(Vec3f{0.1f, 0.2f, 0.97f}), normalize(Vec3f{-0.8f, 0.2f, 0.1f}),
                          normalize(Vec3f{0.9f, 0.1f, -0.2f}), normalize(Vec3f{0.0f, 0.1f, -1.0f}),
                          normalize(cross(ng, Vec3f{1.0f, 0.0f, 0.0f}))};
    std::vector<Row> rows;
    for (const Vec3f& ns : shading)
        for (const Vec3f& d : dirs)
            for (float z : {0.5f, -0.5f}) {
                Row r{};
                set3(r, 0, ns);
                set3(r, 3, ng);
                set3(r, 6, d);
                r[9] = bits(z);
                rows.push_back(r);
            }
    const std::vector<Row> out = run(11, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const Row& r = rows[c];
        const float z = flt(r[9]);
        const Vec3f n = scatter_normal(v3(r, 0), v3(r, 3), v3(r, 6));
        const Vec3f k = keep_geometric_side(v3(r, 6), v3(r, 3), z);
        // The kept direction is a unit vector on its side (or in the plane), the drawn one where it already was.
        EXPECT_NEAR(length(k), 1.0f, 1e-6f) << "case " << c;
        EXPECT_GE(dot(k, ng) * z, -1e-7f) << "case " << c;
        const bool kept = dot(v3(r, 6), ng) * z >= 0.0f;
        for (int i = 0; i < 3; ++i) {
            if (kept) EXPECT_EQ(vec_component(k, i), vec_component(v3(r, 6), i)) << "case " << c;
            EXPECT_EQ(flt(out[c][i]), vec_component(n, i)) << "case " << c;
            EXPECT_NEAR(flt(out[c][3 + i]), vec_component(k, i), 2.4e-7f) << "case " << c;
        }
        // A light's cosine: signed by its side of ng, the sum of its own and its mirror's cosines about ns where
        // they lie on that side; dot(l, n) itself when ns is ng.
        const Vec3f ns = v3(r, 0), l = v3(r, 6);
        const float g = dot(l, ng), sign = g > 0.0f ? 1.0f : g < 0.0f ? -1.0f : 0.0f;
        const float mirrored = dot(l - ng * (2.0f * g), ns);
        const float want = sign * (std::max(0.0f, sign * dot(l, ns)) + std::max(0.0f, sign * mirrored));
        const float lc = light_cosine(ns, ng, l);
        EXPECT_NEAR(lc, want, 1e-6f) << "case " << c;
        if (c < 10) EXPECT_EQ(lc, dot(l, ng)) << "case " << c;
        EXPECT_NEAR(flt(out[c][6]), lc, 2.4e-7f) << "case " << c;
    }
}

TEST_F(ShaderModels, FixedPointWordsAndPhotonSaltsAreBitExact) {
    const float amounts[] = {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 1e-12f, 0x1p-32f, 0x1p-19f, 0.1f,
                             0.5f, 1.0f, 3.75f, 12345.678f, 4294967040.0f, 4294967296.0f, 5e9f,
                             std::numeric_limits<float>::infinity()};
    std::vector<Row> rows;
    for (float a : amounts) {
        Row r{};
        r[0] = bits(a);
        rows.push_back(r);
    }
    const std::vector<Row> out = run(7, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const FixedPointWords w = fixed_point_words(amounts[c]);
        EXPECT_EQ(out[c][0], w.low) << amounts[c];
        EXPECT_EQ(out[c][1], w.high) << amounts[c];
        EXPECT_EQ(out[c][2] | (static_cast<uint64_t>(out[c][3]) << 32), kRngSaltForwardPhotons);
        EXPECT_EQ(out[c][4] | (static_cast<uint64_t>(out[c][5]) << 32), kRngSaltFluxPhotons);
    }
}

TEST_F(ShaderModels, RayOriginsLeavingASurface) {
    const Vec3f points[] = {{0.5f, -0.3f, 0.01f}, {100.0f, -3.0f, 0.001f}, {-2.5f, 7.25f, 0.0f}, {1e4f, 2e3f, -40.0f}};
    const Vec3f errors[] = {{0.0f, 0.0f, 0.0f}, {3e-7f, 1e-7f, 2e-8f}, {6e-4f, 1e-4f, 5e-5f}};
    const Vec3f normals[] = {{0, 0, 1}, {0.4472136f, 0.0f, 0.8944272f}, {-0.6f, 0.0f, 0.8f}};
    const Vec3f dirs[] = {{0.3f, 0.2f, 0.9327379f}, {0.0f, 0.0f, -1.0f}};
    std::vector<Row> rows;
    std::vector<Vec3f> want;
    for (const Vec3f& p : points)
        for (const Vec3f& e : errors)
            for (const Vec3f& n : normals)
                for (const Vec3f& d : dirs) {
                    Row r{};
                    set3(r, 0, p);
                    set3(r, 3, e);
                    set3(r, 6, n);
                    set3(r, 9, d);
                    rows.push_back(r);
                    want.push_back(spawn_ray_origin(p, e, n, d));
                }
    const std::vector<Row> out = run(9, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        // Every origin lies at least its bound off the plane, coordinate by coordinate along the normal turned to
        // the ray's side (the last step of one float makes up for the rounding of the move; without it a
        // coordinate falls up to half a unit short): d |n_i| in double, less the rounding of d and n_i d.
        Vec3f n = v3(rows[c], 6), e = v3(rows[c], 3);
        if (dot(n, v3(rows[c], 9)) < 0.0f) n = n * -1.0f;
        const double d = std::max(std::fabs(double(n.x)) * e.x + std::fabs(double(n.y)) * e.y +
                                      std::fabs(double(n.z)) * e.z,
                                  double(kSpawnMinOffset));
        for (int i = 0; i < 3; ++i) {
            const float cpu = vec_component(want[c], i);
            EXPECT_NEAR(flt(out[c][i]), cpu, 2.4e-7f * std::fabs(cpu) + 1e-12f) << "case " << c;
            const double ni = vec_component(n, i), pi = vec_component(v3(rows[c], 0), i);
            if (ni == 0.0) continue;
            const double bound = std::fabs(ni) * d * (1.0 - 4.0 * 5.9604645e-8);
            for (const float o : {flt(out[c][i]), cpu})
                EXPECT_GE((double(o) - pi) * (ni > 0.0 ? 1.0 : -1.0), bound) << "case " << c << " axis " << i;
        }
    }
}

namespace {

// Triangles and barycentrics of the hit-point tables: near the origin, 1 km out, and a sliver 0.1 mm wide at
// 1 km, smaller than its margins.
const std::array<Vec3f, 3> kTableTriangles[] = {
    {Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0}},
    {Vec3f{-0.5f, 0.25f, 2.0f}, Vec3f{0.7f, -0.3f, 1.5f}, Vec3f{0.1f, 0.9f, -1.0f}},
    {Vec3f{998.0f, 3.0f, 1.0f}, Vec3f{1001.0f, 2.0f, 1.5f}, Vec3f{999.5f, 5.0f, 0.5f}},
    {Vec3f{1000.5f, -0.5f, -0.4999f}, Vec3f{1000.5f, -0.5f, 0.4999f}, Vec3f{1000.4999f, -0.5f, 0.4999f}}};
const float kTableBarycentrics[][2] = {{0.25f, 0.5f}, {0.0f, 1.0f}, {0.999f, 0.0005f}, {0.5f, 0.5f}, {1e-7f, 0.3f}};

// A table row of corners (values 0-8) and barycentrics (9, 10).
Row triangle_row(const std::array<Vec3f, 3>& t, const float* uv) {
    Row r{};
    set3(r, 0, t[0]);
    set3(r, 3, t[1]);
    set3(r, 6, t[2]);
    r[9] = bits(uv[0]);
    r[10] = bits(uv[1]);
    return r;
}

}  // namespace

TEST_F(ShaderModels, HitPointsFromBarycentricsWithTheirErrorBound) {
    const float places[][4] = {{1.0f, 0.0f, 0.0f, 0.0f}, {2.5f, 10.0f, -20.0f, 3.0f}, {0.01f, 1000.0f, 50.0f, -4.0f}};
    std::vector<Row> rows;
    std::vector<std::array<Vec3f, 4>> want;
    for (const auto& t : kTableTriangles)
        for (const auto& uv : kTableBarycentrics)
            for (const auto& pl : places) {
                Row r = triangle_row(t, uv);
                r[11] = bits(pl[0]);
                set3(r, 12, Vec3f{pl[1], pl[2], pl[3]});
                rows.push_back(r);
                const float k = pl[0];
                const float m[12] = {0.6f * k, -0.8f * k, 0.0f, pl[1], 0.8f * k, 0.6f * k, 0.0f, pl[2], 0.0f, 0.0f, k, pl[3]};
                const SurfacePoint sp = surface_point(t[0], t[1], t[2], uv[0], uv[1], m);
                want.push_back({sp.position, sp.error, triangle_point_error(t[0], t[1], t[2]), coordinate_error(t[0])});
            }
    const std::vector<Row> out = run(10, rows);
    for (size_t c = 0; c < rows.size(); ++c)
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 3; ++i) {
                const float cpu = vec_component(want[c][k], i);
                // a point moved off an edge may round a step differently: well within its own bound
                const float slack = k == 0 ? 0.25f * vec_component(want[c][1], i) : 0.0f;
                EXPECT_NEAR(flt(out[c][3 * k + i]), cpu, 4.8e-7f * std::fabs(cpu) + slack + 1e-12f)
                    << "case " << c << " value " << k;
            }
}

TEST_F(ShaderModels, PointsOnPlacedTrianglesRows) {
    // Hits and samples on a row's world corners, the traced triangle within `placement` of them: both kept off
    // the edges by the whole bound (the sliver is smaller than it), the same on both sides.
    const Vec3f placements[] = {{0.0f, 0.0f, 0.0f}, {2e-6f, 1e-6f, 3e-6f}, {2e-3f, 2e-3f, 1e-3f}};
    std::vector<Row> rows;
    std::vector<std::array<Vec3f, 3>> want;
    for (const auto& t : kTableTriangles)
        for (const auto& uv : kTableBarycentrics)
            for (const Vec3f& pl : placements) {
                Row r = triangle_row(t, uv);
                set3(r, 11, pl);
                rows.push_back(r);
                const SurfacePoint sp = row_surface_point(t[0], t[1], t[2], pl, uv[0], uv[1]);
                want.push_back({sp.position, sp.error,
                                triangle_sample_point(t[0], t[1], t[2], triangle_point_error(t[0], t[1], t[2]) + pl,
                                                      uv[0], uv[1])});
            }
    const std::vector<Row> out = run(12, rows);
    for (size_t c = 0; c < rows.size(); ++c)
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) {
                const float cpu = vec_component(want[c][k], i);
                const float slack = k == 1 ? 0.0f : 0.25f * vec_component(want[c][1], i);
                EXPECT_NEAR(flt(out[c][3 * k + i]), cpu, 4.8e-7f * std::fabs(cpu) + slack + 1e-12f)
                    << "case " << c << " value " << k;
            }
}

namespace {

// The signed distance from p to the line of edge (a, b) of the triangle of normal n, positive towards the inside.
double edge_distance(const std::array<double, 3>& p, const Vec3f& a, const Vec3f& b, const std::array<double, 3>& n) {
    const double e[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double q[3] = {p[0] - a.x, p[1] - a.y, p[2] - a.z};
    const double c[3] = {e[1] * q[2] - e[2] * q[1], e[2] * q[0] - e[0] * q[2], e[0] * q[1] - e[1] * q[0]};
    return (c[0] * n[0] + c[1] * n[1] + c[2] * n[2]) / std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
}

// Whether point p (error bound `error`) on the world-space triangle a, b, c lies at least the reach of its bound
// from each of the three edges, less its own rounding: the value each twin is held to on its own.
void expect_clear_of_edges(Vec3f p, Vec3f error, Vec3f a, Vec3f b, Vec3f c, const std::string& what) {
    const double w1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double w2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
    std::array<double, 3> n = {w1[1] * w2[2] - w1[2] * w2[1], w1[2] * w2[0] - w1[0] * w2[2],
                               w1[0] * w2[1] - w1[1] * w2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n) x /= len;
    const double err = std::sqrt(double(error.x) * error.x + double(error.y) * error.y + double(error.z) * error.z);
    const double least = (kEdgeReachPerError - 2.0) * err;
    const std::array<double, 3> q = {p.x, p.y, p.z};
    EXPECT_GE(edge_distance(q, a, b, n), least) << what << ": edge ab";
    EXPECT_GE(edge_distance(q, b, c, n), least) << what << ": edge bc";
    EXPECT_GE(edge_distance(q, c, a, n), least) << what << ": edge ca";
}

}  // namespace

TEST_F(ShaderModels, PointsKeepOffEachEdgeOfALongThinTriangle) {
    // A right triangle of legs 1 (ab) and 0.02 (ac), near the origin, 10 m out and turned 100 m out, each twin's
    // hit points and samples held to the reach of their own error bound from each edge: points drawn at growing
    // distances from each edge, so some lie between the reach measured on the short edge and on the long one.
    struct Placed {
        Vec3f a, b, c;
    };
    const Placed triangles[] = {{{0, 0, 0}, {1, 0, 0}, {0, 0.02f, 0}},
                                {{10.0f, -3.0f, 2.0f}, {11.0f, -3.0f, 2.0f}, {10.0f, -2.98f, 2.0f}},
                                {{100.0f, 20.0f, 5.0f}, {100.6f, 20.8f, 5.0f}, {99.984f, 20.012f, 5.0f}}};
    std::vector<std::array<float, 2>> uvs;
    for (float d = 1e-8f; d < 0.05f; d *= 3.0f) {
        uvs.push_back({0.5f, d});         // by the long leg ab
        uvs.push_back({d, 0.5f});         // by the short leg ac
        uvs.push_back({0.5f, 0.5f - d});  // by the hypotenuse bc
    }
    std::vector<Row> hits, rows;
    for (const Placed& t : triangles)
        for (const auto& uv : uvs) {
            Row r = triangle_row({t.a, t.b, t.c}, uv.data());
            r[11] = bits(1.0f);  // the hit-point table's rotation about z, unscaled, with no translation
            hits.push_back(r);
            for (int i = 11; i < 14; ++i) r[i] = bits(0.0f);  // no placement error
            rows.push_back(r);
        }
    const std::vector<Row> hit_out = run(10, hits), row_out = run(12, rows);
    // The hit-point table turns the triangle by (0.6, 0.8) about z.
    auto turned = [](Vec3f p) { return Vec3f{0.6f * p.x - 0.8f * p.y, 0.8f * p.x + 0.6f * p.y, p.z}; };
    size_t c = 0;
    for (const Placed& t : triangles)
        for (const auto& uv : uvs) {
            const std::string at = "case " + std::to_string(c) + " (" + std::to_string(uv[0]) + ", " +
                                   std::to_string(uv[1]) + ")";
            const float m[12] = {0.6f, -0.8f, 0.0f, 0.0f, 0.8f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
            const Vec3f ta = turned(t.a), tb = turned(t.b), tc = turned(t.c);
            const SurfacePoint hit = surface_point(t.a, t.b, t.c, uv[0], uv[1], m);
            expect_clear_of_edges(hit.position, hit.error, ta, tb, tc, "C++ hit point " + at);
            expect_clear_of_edges(v3(hit_out[c], 0), v3(hit_out[c], 3), ta, tb, tc, "GLSL hit point " + at);
            const SurfacePoint row = row_surface_point(t.a, t.b, t.c, Vec3f{0, 0, 0}, uv[0], uv[1]);
            expect_clear_of_edges(row.position, row.error, t.a, t.b, t.c, "C++ row point " + at);
            expect_clear_of_edges(v3(row_out[c], 0), v3(row_out[c], 3), t.a, t.b, t.c, "GLSL row point " + at);
            const Vec3f e = triangle_point_error(t.a, t.b, t.c);
            expect_clear_of_edges(triangle_sample_point(t.a, t.b, t.c, e, uv[0], uv[1]), e, t.a, t.b, t.c,
                                  "C++ sample " + at);
            expect_clear_of_edges(v3(row_out[c], 6), e, t.a, t.b, t.c, "GLSL sample " + at);
            ++c;
        }
}

TEST_F(ShaderModels, TieWindowIsTheSameOnBothTwins) {
    // Triangles near the origin and far from it, placed by the identity, a rotation and scale, and far translations;
    // rays along an axis and slanted, short and long. The window counts about one float step of the triangle's
    // largest placed coordinate and a few of the distance, never the ray's origin; the GLSL twin gives the C++
    // values.
    struct Tri {
        Vec3f a, b, c;
    };
    const Tri tris[] = {{{-1.0f, -1.0f, 0.0f}, {1.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}},
                        {{0.2f, 0.1f, 0.3f}, {0.25f, 0.1f, 0.3f}, {0.2f, 0.12f, 0.31f}},
                        {{4e5f, 5e6f, 300.0f}, {4e5f + 2.0f, 5e6f, 300.0f}, {4e5f, 5e6f + 2.0f, 300.0f}}};
    const float scales[] = {1.0f, 2.5f};
    const Vec3f moves[] = {{0.0f, 0.0f, 0.0f}, {3000.0f, -2000.0f, 500.0f}};
    const float ts[] = {0.0f, 1e-3f, 37.0f, 4000.0f};
    const float dxy[][2] = {{0.0f, 0.0f}, {1.732f, 0.5f}};
    std::vector<Row> rows;
    std::vector<std::array<float, 6>> want;
    for (const Tri& tri : tris)
        for (float k : scales)
            for (const Vec3f& mv : moves)
                for (float t : ts)
                    for (const auto& dd : dxy) {
                        Row r{};
                        set3(r, 0, tri.a);
                        set3(r, 3, tri.b);
                        set3(r, 6, tri.c);
                        r[9] = bits(k);
                        set3(r, 10, mv);
                        r[13] = bits(t);
                        r[14] = bits(dd[0]);
                        r[15] = bits(dd[1]);
                        rows.push_back(r);
                        const float m[12] = {0.6f * k, -0.8f * k, 0.0f, mv.x, 0.8f * k, 0.6f * k,
                                             0.0f,     mv.y,      0.0f, 0.0f, k,    mv.z};
                        const Vec3f d{dd[0], dd[1], -1.0f};
                        const float size = placed_triangle_size(tri.a, tri.b, tri.c, m);
                        const float slant = tie_slant(d, cross(tri.b - tri.a, tri.c - tri.a));
                        // A normal scaled to 1e-30 (its squares underflow) comes out the unit normal.
                        const Vec3f ng = normalize(cross(tri.b - tri.a, tri.c - tri.a) * 1e-30f);
                        want.push_back({size, tie_window(size, k * size, slant, d, t), ng.x, ng.y, ng.z,
                                        tie_depth(size, k * size, t, d, ng)});
                        EXPECT_NEAR(length(ng), 1.0f, 1e-6f);
                        // The largest placed coordinate, bounded: at least the corners' own, at most their bound.
                        float largest = 0.0f;
                        for (const Vec3f& p : {tri.a, tri.b, tri.c}) {
                            const Vec3f q = transform_point(m, p);
                            largest = std::max({largest, std::fabs(q.x), std::fabs(q.y), std::fabs(q.z)});
                        }
                        EXPECT_GE(size, largest * 0.9999f);
                        EXPECT_LE(size, 1.5f * k * 2.0f * 5e6f + 4000.0f);
                        // Two roundings of each hit's size along the slanted ray and eight of the distance.
                        const Vec3f n = cross(tri.b - tri.a, tri.c - tri.a);
                        const float cosine = std::fabs(dot(d, n)) / (length(d) * length(n));
                        EXPECT_NEAR(slant, std::min(1.0f / cosine, kTieMaxSlant), 1e-5f * slant);
                        const float w = want.back()[1];
                        EXPECT_NEAR(w, 8.0f * 5.9604645e-8f * t + 2.0f * 5.9604645e-8f * (1.0f + k) * size * slant /
                                           length(d), 1e-5f * w);
                    }
    const std::vector<Row> out = run(14, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        EXPECT_NEAR(flt(out[c][0]), want[c][0], 1e-6f * want[c][0]) << "case " << c;
        EXPECT_NEAR(flt(out[c][1]), want[c][1], 1e-6f * want[c][1] + 1e-30f) << "case " << c;
        for (int i = 2; i < 5; ++i) EXPECT_NEAR(flt(out[c][i]), want[c][i], 1e-6f) << "case " << c;
        EXPECT_NEAR(flt(out[c][5]), want[c][5], 1e-6f * want[c][5] + 1e-30f) << "case " << c;
    }
}

TEST_F(ShaderModels, AStretchEndsOnlyWhereALengthLiesOutsideTheCrown) {
    // Every state, in the crown or not, runs of no length, within the point's reach, just beyond it and long: only
    // a run outside longer than the reach ends a stretch the walk is in; the same on both twins.
    const float reach = 3e-5f;
    std::vector<Row> rows;
    for (uint32_t state : {0u, 1u, 2u})
        for (uint32_t in : {0u, 1u})
            for (float len : {0.0f, 1e-6f, reach, 3.1e-5f, 0.5f}) {
                Row r{};
                r[0] = state;
                r[1] = in;
                r[2] = bits(len);
                r[3] = bits(reach);
                rows.push_back(r);
            }
    const std::vector<Row> out = run(16, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        uint8_t state = static_cast<uint8_t>(rows[c][0]);
        const bool in = rows[c][1] != 0;
        const float len = flt(rows[c][2]);
        const bool counted = stretch_step(state, in, len, reach);
        const uint8_t want = rows[c][0] == kStretchAfter ? kStretchAfter
                             : in                         ? kStretchIn
                             : rows[c][0] == kStretchIn && len > 3.0e-5f ? kStretchAfter
                                                                         : rows[c][0];
        EXPECT_EQ(state, want) << rows[c][0] << " " << in << " " << len;
        EXPECT_EQ(counted, in && rows[c][0] != kStretchAfter) << rows[c][0] << " " << in << " " << len;
        EXPECT_EQ(out[c][0], static_cast<uint32_t>(state)) << "GLSL: " << rows[c][0] << " " << in << " " << len;
        EXPECT_EQ(out[c][1], counted ? 1u : 0u) << "GLSL: " << rows[c][0] << " " << in << " " << len;
    }
}

TEST_F(ShaderModels, AWalkCrossingAFaceGoesOnAlongItsOwnRay) {
    // A face crossed at 1 m, 3 km and 10 km from the origin, from a ray starting a few centimetres to 100 m before
    // it, at 5 to 90 degrees to the face; the hit's point moved off its triangle's edges along the face by up to
    // 20 cm (as at an edge of a thin cell at 10 km): the crossing lies on the face's plane, where the hit's point
    // lies, and off the ray only kCrossingEdgeShare of the way to that point, within a few roundings of its
    // coordinates; the same on both twins. The walk went on from the hit's point itself, up to 20 cm off the ray.
    std::vector<Row> rows;
    std::vector<std::array<Vec3f, 4>> cases;  // origin, direction, hit point, normal
    for (const float far : {1.0f, 3000.0f, 10000.0f})
        for (const float angle : {5.0f, 45.0f, 90.0f})
            for (const float back : {0.03f, 100.0f})
                for (const float moved : {0.0f, 2e-3f, 0.2f}) {
                    const float a = angle * 3.14159265f / 180.0f;
                    const Vec3f n = normalize(Vec3f{0.3f, -0.2f, 1.0f});
                    const Vec3f side = normalize(cross(n, Vec3f{1.0f, 0.0f, 0.0f}));
                    const Vec3f along = cross(side, n);
                    const Vec3f d = normalize(along * cosf(a) - n * sinf(a));
                    const Vec3f x{0.37f + far, 1.1f, far + 0.5f};  // where the ray meets the plane through x
                    const Vec3f o = x - d * back;
                    Row r{};
                    const Vec3f q = x + side * moved;  // the hit's point, moved along the face
                    const float t = dot(x - o, d);
                    const Vec3f facing = n * -1.0f;  // facing the incoming ray
                    const float in[13] = {q.x, q.y, q.z, facing.x, facing.y, facing.z, t, o.x, o.y, o.z, d.x, d.y, d.z};
                    for (int i = 0; i < 13; ++i) r[i] = bits(in[i]);
                    rows.push_back(r);
                    cases.push_back({o, d, q, facing});
                }
    const std::vector<Row> out = run(17, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const auto [o, d, q, n] = cases[c];
        SurfaceHit h;
        h.position = q;
        h.geometric_normal = n;
        h.t = flt(rows[c][6]);
        const Vec3f p = crossing_point(h, o, d);
        const float size = fmaxf(fabsf(p.x), fmaxf(fabsf(p.y), fabsf(p.z))) + length(p - o);
        const float tol = rounding_gamma(8) * size;
        const Vec3f on_ray = o + d * dot(q - o, d);  // where the ray crosses the plane: the moves lie across the ray
        const Vec3f want = on_ray + (q - on_ray) * kCrossingEdgeShare;
        EXPECT_LE(length(p - want), tol) << "case " << c;
        EXPECT_LE(fabsf(dot(p - q, n)), tol) << "case " << c;  // on the face's plane
        const Vec3f g{flt(out[c][0]), flt(out[c][1]), flt(out[c][2])};
        EXPECT_LE(length(g - p), tol) << "GLSL: case " << c;
    }
}

TEST_F(ShaderModels, ASurfaceCrossedAtAPointIsMetThereOnce) {
    // The faces recorded at a walk's point (instances, the sides they were met from): the last is a surface met again
    // exactly when an earlier face is of its instance and was met from its side (the other triangle of a face whose
    // diagonal the ray passes through), on both twins. From the opposite side (an exit and an entry where two cells
    // of one mesh meet), or of another instance, it counts.
    std::vector<Row> rows;
    std::vector<std::array<uint32_t, 10>> cases;
    const int32_t instances[][8] = {{0, 0, 0, 0, 0, 0, 0, 0}, {3, 1, 3, 2, 1, 3, 2, 1}, {5, 6, 7, 8, 9, 10, 11, 12}};
    // Up to 8 faces: a table row holds 16 words, and the rule reads no further than the count.
    for (int32_t count = 0; count <= 8; ++count)
        for (const auto& inst : instances)
            for (uint32_t back : {0x00u, 0xFFu, 0x01u, 0x80u, 0x5Au, 0x3Cu, 0xC1u}) {
                Row r{};
                r[0] = static_cast<uint32_t>(count);
                for (int i = 0; i < 8; ++i) r[1 + i] = static_cast<uint32_t>(inst[i]);
                r[9] = back;
                rows.push_back(r);
                std::array<uint32_t, 10> c{};
                std::copy(r.begin(), r.begin() + 10, c.begin());
                cases.push_back(c);
            }
    const std::vector<Row> out = run(18, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        FacesAtPoint f;
        f.count = static_cast<int32_t>(cases[c][0]);
        for (int i = 0; i < 8; ++i) f.instance_ids[i] = static_cast<int32_t>(cases[c][1 + i]);
        f.back_faces = cases[c][9];
        bool want = false;
        const int last = f.count - 1;
        for (int i = 0; i < last; ++i)
            want = want || (f.instance_ids[i] == f.instance_ids[last] &&
                            ((cases[c][9] >> i) & 1u) == ((cases[c][9] >> last) & 1u));
        EXPECT_EQ(last_face_met_again(f), want) << "case " << c;
        EXPECT_EQ(out[c][0], want ? 1u : 0u) << "GLSL: case " << c;
    }
}

TEST_F(ShaderModels, APointTheUserGaveKeepsTheErrorOfItsCoordinates) {
    // A point given near the origin, 3 km and 5e6 m out, carried into frames about it and far from it: its bound
    // covers the rounding of its user coordinates however small its traced ones, on both twins.
    std::vector<Row> rows;
    std::vector<std::array<Vec3f, 2>> cases;
    for (const Vec3f u : {Vec3f{0.3f, -0.2f, 1.1f}, Vec3f{3000.1f, -2000.3f, 500.7f}, Vec3f{4e5f, 5e6f, 300.2f}})
        for (const Vec3f r : {Vec3f{0.0f, 0.0f, 0.0f}, u, Vec3f{-1e4f, 2e3f, 0.5f}}) {
            const Vec3f p = u - r;
            Row row{};
            const float in[6] = {u.x, u.y, u.z, p.x, p.y, p.z};
            for (int i = 0; i < 6; ++i) row[i] = bits(in[i]);
            rows.push_back(row);
            cases.push_back({u, p});
        }
    const std::vector<Row> out = run(19, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const auto [u, p] = cases[c];
        const Vec3f e = given_point_error(u, p);
        const float half_step[3] = {fabsf(u.x) * 0x1p-24f, fabsf(u.y) * 0x1p-24f, fabsf(u.z) * 0x1p-24f};
        const float got[3] = {e.x, e.y, e.z};
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(got[k], half_step[k]) << "case " << c << " axis " << k;
            EXPECT_NEAR(flt(out[c][k]), got[k], 1e-6f * got[k]) << "GLSL: case " << c << " axis " << k;
        }
    }
}

TEST_F(ShaderModels, TiesGoToTheLowerInstanceThenTheLowerPrimitive) {
    // Every order of two (instance, primitive) pairs from small indices and large ones: a candidate loses to the
    // held hit exactly when its pair comes later, on both twins.
    const uint32_t ids[] = {0, 1, 2, 7, 1000, 16777215};
    std::vector<Row> rows;
    std::vector<std::array<uint32_t, 4>> cases;
    for (uint32_t ci : ids)
        for (uint32_t cp : ids)
            for (uint32_t hi : {0u, 1u, 1000u})
                for (uint32_t hp : {0u, 2u, 16777215u}) {
                    Row r{};
                    r[0] = ci;
                    r[1] = cp;
                    r[2] = hi;
                    r[3] = hp;
                    rows.push_back(r);
                    cases.push_back({ci, cp, hi, hp});
                }
    const std::vector<Row> out = run(13, rows);
    for (size_t c = 0; c < rows.size(); ++c) {
        const auto [ci, cp, hi, hp] = cases[c];
        const bool later = std::array<uint32_t, 2>{ci, cp} > std::array<uint32_t, 2>{hi, hp};
        EXPECT_EQ(loses_tie(ci, cp, hi, hp), later) << ci << " " << cp << " against " << hi << " " << hp;
        EXPECT_EQ(out[c][0], later ? 1u : 0u) << "GLSL: " << ci << " " << cp << " against " << hi << " " << hp;
    }
}

namespace {
// The faces-at-a-point case of the model table (fn 15), run on the C++ twins: the words the GLSL entry writes.
Row faces_ahead_case(const Row& r) {
    auto s = [&](int i) { return static_cast<int32_t>(r[i]); };
    auto f = [&](int i) { return flt(r[i]); };
    const Vec3f o0{1.0f, 2.0f, 3.0f}, d = normalize(Vec3f{0.3f, 0.2f, -1.0f});
    FacesAhead a;
    SurfaceHit c[3];
    for (int i = 0; i < 3; ++i) {
        c[i].hit = 1;
        c[i].instance_id = s(i);
        c[i].primitive_id = s(3 + i);
        c[i].t = f(6 + i);
        c[i].position = o0 + d * f(6 + i);
        c[i].position_error = Vec3f{f(15), f(15), f(15)};
        c[i].material_id = 0;
        c[i].global_primitive_id = 0;
        gather_face_ahead(a, c[i]);
    }
    settle_faces_ahead(a, c[s(9)], o0, d);
    Row out{};
    out[0] = static_cast<uint32_t>(a.count + 1);
    for (int i = 0; i < 3; ++i) out[1 + i] = static_cast<uint32_t>(i < a.count ? a.hits.at[i].instance_id + 1 : 0);
    FacesAtPoint w;
    w.count = s(10);
    w.reach = f(12);
    for (int i = 0; i < w.count; ++i) {
        w.instance_ids[i] = s(11) != 0 ? c[s(9)].instance_id : 99;
        w.primitive_ids[i] = s(11) != 0 ? c[s(9)].primitive_id : 99;
    }
    const Vec3f o = o0 + d * f(13);
    const Vec3f dw = s(14) != 0 ? normalize(d + Vec3f{0.01f, 0.0f, 0.0f}) : d;
    SurfaceHit h;
    const bool took = take_face_ahead(w, a, o, dw, h);
    out[4] = took ? 1u : 0u;
    out[5] = static_cast<uint32_t>(took ? h.instance_id + 1 : 0);
    out[6] = bits(took ? h.t : 0.0f);
    if (took && w.count < kMaxFacesAtPoint) {
        w.instance_ids[w.count] = h.instance_id;
        w.primitive_ids[w.count] = h.primitive_id;
        ++w.count;
    }
    const bool again = take_face_ahead(w, a, o, dw, h);
    out[7] = again ? 1u : 0u;
    out[8] = static_cast<uint32_t>(again ? h.instance_id + 1 : 0);
    out[9] = static_cast<uint32_t>(a.count + 1);
    return out;
}
}  // namespace

TEST_F(ShaderModels, FacesAtAHitsPointAreGatheredAndTakenAlike) {
    // Three candidates at one point (distinct faces, or one met twice), each of them the query's hit; a walk that
    // has crossed it or another face, or none, along the ray or a turned one, from an origin at the point's reach or
    // far behind it: both twins keep the same faces in tie order and hand out the same ones at the same distances.
    // Where the walk has crossed the hit along the ray at the point, the faces come out in tie order: the point is
    // where the hit lies within the walk's reach and its own point's (origins one and a half reaches back), not
    // beyond (three reaches back).
    const float t0 = 5.0f, err = 1e-6f, reach = point_reach(Vec3f{err, err, err});
    const int32_t sets[2][6] = {{3, 1, 2, 0, 4, 7}, {3, 1, 3, 0, 4, 0}};
    std::vector<Row> rows;
    for (const auto& set : sets)
        for (int winner = 0; winner < 3; ++winner)
            for (int last = 0; last < 2; ++last)
                for (int turned = 0; turned < 2; ++turned)
                    for (int count = 0; count < 2; ++count)
                        for (const float back : {reach, 1.5f * reach, 3.0f * reach, 0.5f}) {
                            Row r{};
                            for (int i = 0; i < 6; ++i) r[i] = static_cast<uint32_t>(set[i]);
                            r[6] = bits(t0);
                            r[7] = bits(t0 + 2e-7f);
                            r[8] = bits(t0 - 2e-7f);
                            r[9] = static_cast<uint32_t>(winner);
                            r[10] = static_cast<uint32_t>(count);
                            r[11] = static_cast<uint32_t>(last);
                            r[12] = bits(reach);
                            r[13] = bits(t0 - back);
                            r[14] = static_cast<uint32_t>(turned);
                            r[15] = bits(err);
                            rows.push_back(r);
                        }
    const std::vector<Row> out = run(15, rows);
    int taken = 0;
    for (size_t c = 0; c < rows.size(); ++c) {
        const Row want = faces_ahead_case(rows[c]);
        for (int k = 0; k < 10; ++k) {
            if (k == 6) EXPECT_NEAR(flt(out[c][k]), flt(want[k]), 1e-6f) << "case " << c;
            else EXPECT_EQ(out[c][k], want[k]) << "case " << c << " word " << k;
        }
        const bool distinct = rows[c][2] != rows[c][0];
        const float back = t0 - flt(rows[c][13]);
        const bool crossed = rows[c][10] == 1 && rows[c][11] == 1 && rows[c][14] == 0 && back < 2.0f * reach;
        // The record holds the faces but the hit, in tie order: 1 before 2 before 3.
        EXPECT_EQ(want[0], distinct ? 3u : 2u) << "case " << c;
        EXPECT_EQ(want[4], crossed ? 1u : 0u) << "case " << c;
        if (crossed) {
            ++taken;
            EXPECT_NEAR(flt(want[6]), back, 1e-6f) << "case " << c;
            EXPECT_EQ(want[7], distinct ? 1u : 0u) << "case " << c;
        }
    }
    EXPECT_GT(taken, 0);
}
