// Surface, sky, camera, binning and Planck models against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "physics/binning.hpp"
#include "physics/camera.hpp"
#include "physics/planck.hpp"
#include "physics/sky_models.hpp"
#include "physics/surface_models.hpp"

using namespace vexa;

namespace {

// A generator whose uniform draws are fixed numbers (the uniform maps u32 to float * 2^-32).
struct Draws {
    static uint32_t bits(double u) { return u >= 1.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(u * 4294967296.0); }
};

// Offset 0 puts the record's parameter blocks at the start of the spectral array. With one band,
// block b is simply spectral[b], so a test sets a material's parameters by listing consecutive
// floats.
MaterialRecord material(int type) {
    MaterialRecord m;
    m.type = type;
    m.offset = 0;
    return m;
}

}  // namespace

// Checks the frame at the pole, where the normal is the z axis, and then at a tilted normal. Dot
// products show the axes are perpendicular, and a round trip through local coordinates shows that
// no length or direction is lost.
TEST(ModelsSurface, TangentFrameOfZenith) {
    const TangentFrame f = make_tangent_frame(Vec3f{0, 0, 1});
    EXPECT_FLOAT_EQ(f.bitangent.y, 1.0f);
    EXPECT_FLOAT_EQ(f.tangent.x, 1.0f);
    const Vec3f n = normalize(Vec3f{0.3f, -0.5f, 0.8f});
    const TangentFrame g = make_tangent_frame(n);
    EXPECT_NEAR(dot(g.tangent, g.bitangent), 0.0f, 1e-6f);
    EXPECT_NEAR(dot(g.tangent, n), 0.0f, 1e-6f);
    const Vec3f v = normalize(Vec3f{0.1f, 0.7f, -0.2f});
    const Vec3f back = to_world(g, to_local(g, v));
    EXPECT_NEAR(back.x, v.x, 1e-6f);
    EXPECT_NEAR(back.z, v.z, 1e-6f);
}

// The three numbers are the front reflectance, the back reflectance and the transmittance. They
// differ, so a result tells which one was read. The expected values hold no cosine factor.
TEST(ModelsSurface, DiffuseAndTwoSidedBsdf) {
    const float spectral[3] = {0.5f, 0.2f, 0.3f};
    const Vec3f up{0, 0, 1}, side = normalize(Vec3f{1, 0, 1}), down{0, 0, -1};
    const MaterialRecord d = material(kMaterialLambertian);
    // 0.5 / pi = 0.15915494, although the second direction is tilted by 45 degrees.
    EXPECT_FLOAT_EQ(evaluate_bsdf(d, 0, up, side, spectral, 1, false, false), 0.15915494f);
    // The last flag switches to thermal mode, where block 0 is an emissivity. 1 - 0.5 is again
    // 0.5, so the value matches the line before.
    EXPECT_FLOAT_EQ(evaluate_bsdf(d, 0, up, side, spectral, 1, false, true), 0.15915494f);
    // A direction exactly in the surface plane has cosine 0 and counts as not reflected.
    EXPECT_EQ(evaluate_bsdf(d, 0, up, Vec3f{1, 0, 0}, spectral, 1, false, false), 0.0f);
    const MaterialRecord t = material(kMaterialTwoSided);
    // Directions on opposite sides select the transmittance, 0.3. The next line shows that it is
    // the same from either face.
    EXPECT_FLOAT_EQ(evaluate_bsdf(t, 0, up, down, spectral, 1, false, false), 0.3f * kInvPi);
    EXPECT_FLOAT_EQ(evaluate_bsdf(t, 0, up, down, spectral, 1, true, false), 0.3f * kInvPi);
    // Hitting the back face swaps the reflectance from spectral[0] = 0.5 to spectral[1] = 0.2.
    EXPECT_FLOAT_EQ(evaluate_bsdf(t, 0, up, side, spectral, 1, true, false), 0.2f * kInvPi);
    // The first direction has to lie on the positive side of the normal. Below it the result is 0,
    // even though this pair would otherwise count as transmission.
    EXPECT_EQ(evaluate_bsdf(t, 0, down, side, spectral, 1, false, false), 0.0f);
}

TEST(ModelsSurface, ThermalModeIsKirchhoffForEveryType) {
    // Block 0 is the emissivity of every type: (1 - e) / pi back to the side seen from, nothing transmitted, whatever
    // the other blocks and the side hit; the cosine hemisphere is drawn for every type.
    const float spectral[4] = {0.3f, 0.9f, 0.6f, 0.2f};
    const Vec3f up{0, 0, 1}, side = normalize(Vec3f{1, 0, 1}), down{0, 0, -1};
    for (int32_t type : {kMaterialLambertian, kMaterialRpv, kMaterialTwoSided}) {
        const MaterialRecord m = material(type);
        for (bool back : {false, true}) {
            EXPECT_FLOAT_EQ(evaluate_bsdf(m, 0, up, side, spectral, 1, back, true), 0.7f * kInvPi) << type;
            EXPECT_EQ(evaluate_bsdf(m, 0, up, down, spectral, 1, back, true), 0.0f) << type;
        }
        Vec3f d;
        float pdf = 0.0f;
        // The draws 0.3 and 0.6 are the ones given to the cosine hemisphere below. Exact equality
        // of z and density shows that neither the material type nor the remaining arguments alter
        // the thermal sample.
        sample_scatter_direction(m, true, true, 0.0f, 1.0f, 0.3f, 0.6f, 0.9f, &d, &pdf);
        float cosine_pdf = 0.0f;
        const Vec3f c = sample_cosine_hemisphere(0.3f, 0.6f, &cosine_pdf);
        EXPECT_EQ(d.z, c.z);
        EXPECT_EQ(pdf, cosine_pdf);
    }
    // The emissivity 0.25 leaves 0.75 to reflect. Cosines of equal sign are on the same side; the
    // opposite signs in the next check give 0.
    EXPECT_FLOAT_EQ(thermal_bsdf(0.25f, 0.5f, 0.1f), 0.75f * kInvPi);
    EXPECT_EQ(thermal_bsdf(0.25f, 0.5f, -0.1f), 0.0f);
}

// Each setting cancels one factor: k = 1 makes the exponent k - 1 zero, Theta = 0 makes the phase
// function 1, and rho_c = 1 removes the hotspot term. What stays is 0.37 / pi.
TEST(ModelsSurface, RpvReducesToLambertian) {
    // k = 1, Theta = 0, rho_c = 1: the published model is a Lambertian surface of reflectance rho0.
    const float spectral[4] = {0.37f, 1.0f, 0.0f, 1.0f};
    const MaterialRecord rpv = material(kMaterialRpv);
    const MaterialRecord lam = material(kMaterialLambertian);
    Pcg32 rng = pcg32_seed(5, 1);
    for (int i = 0; i < 100; ++i) {
        float p;
        // The two draws in one call may be evaluated in either order. That is harmless here, since
        // the comparison holds for any pair of directions; the density in p is not needed.
        const Vec3f a = sample_cosine_hemisphere(rng.next_float01(), rng.next_float01(), &p);
        const Vec3f b = sample_cosine_hemisphere(rng.next_float01(), rng.next_float01(), &p);
        if (a.z <= 0.0f || b.z <= 0.0f) continue;
        EXPECT_NEAR(evaluate_bsdf(rpv, 0, a, b, spectral, 1, false, false),
                    evaluate_bsdf(lam, 0, a, b, spectral, 1, false, false), 1e-6f);
    }
}

TEST(ModelsSurface, RpvPublishedForm) {
    // rho0 (cos_i cos_o (cos_i + cos_o))^(k-1) F G-factor, checked in double precision.
    const double rho0 = 0.2, k = 0.7, th = -0.1, rc = 0.6;
    // Both directions are tilted and have different azimuths. A vertical one would have sine 0 and
    // turn the azimuth cosine below into 0 / 0.
    const Vec3f wi = normalize(Vec3f{0.4f, 0.1f, 0.8f}), wo = normalize(Vec3f{-0.3f, 0.5f, 0.6f});
    const double ci = wi.z, co = wo.z;
    const double m = std::pow(ci * co * (ci + co), k - 1.0);
    const double cosg = double(wi.x) * wo.x + double(wi.y) * wo.y + double(wi.z) * wo.z;
    // Both directions point away from the surface, so cosg is 1 when they coincide. A negative th
    // then shrinks the denominator and raises backscatter: for th = -0.1 the factor is 0.99 /
    // 0.81^1.5, about 1.36.
    const double f = (1 - th * th) / std::pow(1 + 2 * th * cosg + th * th, 1.5);
    const double ti = std::sqrt(1 - ci * ci) / ci, to = std::sqrt(1 - co * co) / co;
    const double cphi = (double(wi.x) * wo.x + double(wi.y) * wo.y) / std::sqrt((1 - ci * ci) * (1 - co * co));
    // Law of cosines on two lengths ti and to. It is 0 when the directions coincide, where the
    // last factor peaks at 1 + (1 - 0.6) = 1.4.
    const double g = std::sqrt(ti * ti + to * to - 2 * ti * to * cphi);
    const double expect = rho0 * m * f * (1 + (1 - rc) / (1 + g));
    // evaluate_rpv returns the value without 1 / pi; evaluate_bsdf has it included, as its match
    // with the Lambertian model shows.
    EXPECT_NEAR(evaluate_rpv(float(rho0), float(k), float(th), float(rc), wi, wo), expect, 1e-5 * expect);
}

TEST(ModelsSurface, DiffuseScatterDirection) {
    Vec3f d;
    float pdf;
    // With reflectance and transmittance both 0 there is no side to choose. The fallback is
    // straight up with density 1, so dividing by the density stays defined.
    sample_diffuse_scatter_direction(0, 0, 0.3f, 0.3f, 0.3f, &d, &pdf);
    EXPECT_EQ(d.z, 1.0f);
    EXPECT_EQ(pdf, 1.0f);
    sample_diffuse_scatter_direction(1, 0, 0.999f, 0.3f, 0.3f, &d, &pdf);
    EXPECT_GT(d.z, 0.0f);
    // The reflected side is taken only for a draw below the reflected share. A draw of exactly 1.0
    // therefore goes down even at zero transmittance, and density 0 marks the sample as
    // impossible.
    sample_diffuse_scatter_direction(1, 0, 1.0f, 0.3f, 0.3f, &d, &pdf);
    EXPECT_LT(d.z, 0.0f);
    EXPECT_EQ(pdf, 0.0f);
}

TEST(ModelsSurface, LeafNormalDistributions) {
    // Mean |cos| of each distribution against the integral of its inclination density.
    const double two_pi = 2.0 / M_PI;
    // Densities over the inclination x in [0, pi/2], each integrating to 1. The mean cosine is 1/2
    // for type 0 and 2/pi for the uniform default.
    auto density = [&](int t, double x) {
        switch (t) {
            case 0: return std::sin(x);
            case 1: return two_pi * (1 + std::cos(2 * x));
            case 2: return two_pi * (1 - std::cos(2 * x));
            case 3: return two_pi * (1 - std::cos(4 * x));
            case 4: return two_pi * (1 + std::cos(4 * x));
            default: return two_pi;
        }
    };
    for (int t = 0; t < 6; ++t) {
        double ref = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double x = (i + 0.5) * (M_PI / 2) / n;
            ref += std::cos(x) * density(t, x) * (M_PI / 2) / n;
        }
        // Fixed seeds, one for each type, make the statistical check below repeatable.
        Pcg32 rng = pcg32_seed(11 + t, 3);
        const int samples = 200000;
        double s = 0, s2 = 0;
        for (int i = 0; i < samples; ++i) {
            const Vec3f nrm = sample_leaf_normal(t, rng);
            // Normals are kept in the upper hemisphere, so z is already |cos|.
            ASSERT_GE(nrm.z, 0.0f);
            s += nrm.z;
            s2 += double(nrm.z) * nrm.z;
        }
        // The tolerance follows the sample's own spread. For type 0, z is uniform on [0, 1], so se
        // is about 0.00065 and the mean may be off by 0.0026.
        const double mean = s / samples, se = std::sqrt((s2 / samples - mean * mean) / samples);
        EXPECT_NEAR(mean, ref, 4 * se) << "leaf angle type " << t;
    }
}

TEST(ModelsSurface, LeafNormalEdgeDraws) {
    // Type 0 with a first draw of 0 is a vertical leaf (horizontal normal).
    Pcg32 r;
    r.state = 0;  // a state whose first output is 0: x0 = 0 gives xorshift 0, rotation 0
    // The PCG increment must be odd.
    r.inc = 1;
    const Vec3f n = sample_leaf_normal(0, r);
    EXPECT_NEAR(n.z, 0.0f, 1e-6f);
}

TEST(ModelsSky, DirectionalTable) {
    std::vector<float> t(512);
    // Row times 100 plus column makes a result reveal which entries were blended.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 32; ++c) t[32 * r + c] = float(r * 100 + c);
    // The zenith reads row 0 only (weight 0 on row 1), whatever column its azimuth picks.
    EXPECT_LT(directional_sky_radiance(t.data(), 0, Vec3f{0, 0, 1}, 0), 32.0);
    EXPECT_EQ(directional_sky_radiance(t.data(), 0, Vec3f{1, 0, 0}, 0), 0.0);
    EXPECT_EQ(directional_sky_radiance(t.data(), -1, Vec3f{0, 0, 1}, 0), 0.0);
    // zc = 14.5 towards -y (column 0): halfway between rows 14 and 15.
    const float z = 14.5f / 15.0f * float(M_PI) / 2.0f;
    // Sixteen rows span 90 degrees, 6 degrees apart, so 14.5 is 87 degrees and blends 1400 with
    // 1500.
    EXPECT_NEAR(directional_sky_radiance(t.data(), 0, Vec3f{0, -std::sin(z), std::cos(z)}, 0), 1450.0, 0.5);
}

TEST(ModelsSky, HosekWilkieScaleOnly) {
    float p[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2.5f};
    // With the first nine coefficients 0, the tenth alone sets the radiance, whichever of the two
    // directions follows.
    EXPECT_FLOAT_EQ(hosek_wilkie_sky_radiance(p, 0, Vec3f{0, 0, 1}, normalize(Vec3f{1, 1, 1}), 0), 2.5f);
    EXPECT_FLOAT_EQ(hosek_wilkie_sky_radiance(p, 0, Vec3f{0, 0, 1}, Vec3f{0, 0, -1}, 0), 2.5f);
    p[9] = 0;
    EXPECT_EQ(hosek_wilkie_sky_radiance(p, 0, Vec3f{0, 0, 1}, Vec3f{0, 0, 1}, 0), 0.0f);
}

TEST(ModelsCamera, FourModels) {
    SensorConfig s;
    s.width = 8;
    s.height = 8;
    const float id[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 10, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) s.camera_to_world[i] = id[i];
    s.ortho_width = 4;
    s.ortho_height = 4;
    s.fov = 1.0f;
    Vec3f o, d;
    s.type = kSensorOrthographic;
    // Pixel 0 with zero jitter is the image edge: 1 - 4 / 2 = -1 in x and 2 - 4 / 2 = 0 in y, so
    // row 0 has the lowest y.
    ASSERT_TRUE(generate_camera_ray(s, 0, 0, 0, 0, &o, &d));
    EXPECT_FLOAT_EQ(o.x, -1.0f);
    EXPECT_FLOAT_EQ(o.y, 0.0f);
    EXPECT_FLOAT_EQ(d.z, -1.0f);
    s.type = kSensorPerspective;
    ASSERT_TRUE(generate_camera_ray(s, 4, 4, 0, 0, &o, &d));
    EXPECT_FLOAT_EQ(o.z, 10.0f);
    EXPECT_FLOAT_EQ(d.z, -1.0f);
    s.type = kSensorFisheye;
    for (int p = 0; p < 4; ++p) {
        s.projection_type = p;
        s.fov = 3.0f;
        // The corner lies outside the fisheye's image circle and yields no ray.
        EXPECT_FALSE(generate_camera_ray(s, 0, 0, 0, 0, &o, &d)) << p;
        ASSERT_TRUE(generate_camera_ray(s, 4, 4, 0, 0, &o, &d));
        EXPECT_FLOAT_EQ(d.z, -1.0f);
    }
    s.type = 2;
    EXPECT_FALSE(generate_camera_ray(s, 4, 4, 0, 0, &o, &d));
    // The direction is cleared on failure; it still held -1 from the last fisheye ray.
    EXPECT_EQ(d.z, 0.0f);
}

TEST(ModelsBinning, Edges) {
    const float e = 8.0f;
    // Bins are 2 wide. An inner edge belongs to the bin above it, but the upper limit itself joins
    // the last bin, and a tiny negative value is folded into bin 0.
    EXPECT_EQ(uniform_bin_index(e / 4, e, 4), 1);
    EXPECT_EQ(uniform_bin_index(e, e, 4), 3);
    EXPECT_EQ(uniform_bin_index(-e * 4.76837158203125e-7f, e, 4), 0);
    EXPECT_EQ(uniform_bin_index(e * 1.001f, e, 4), -1);
    EXPECT_EQ(uniform_bin_index(1.0f, e, 0), -1);
}

TEST(ModelsPlanck, BlackBodyLaw) {
    // Reference from h, c, k directly: B = 2 h c^2 / lam^5 / (exp(h c / (lam k T)) - 1), per nm.
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    for (double lam_nm : {500.0, 2000.0, 10000.0}) {
        for (double t : {200.0, 300.0, 5800.0}) {
            const double lam = lam_nm * 1e-9;
            const double ref = 2 * h * c * c / std::pow(lam, 5) / std::expm1(h * c / (lam * k * t)) * 1e-9;
            // At 500 nm and 200 K the reference is near 1e-56, below the float range. The 1e-30
            // term admits the resulting 0.
            EXPECT_NEAR(planck_spectral_radiance(float(lam_nm), float(t)), ref, 1e-5 * ref + 1e-30);
        }
    }
    EXPECT_EQ(planck_spectral_radiance(100.0f, 200.0f), 0.0f);
    EXPECT_EQ(planck_spectral_radiance(500.0f, 0.0f), 0.0f);
}
