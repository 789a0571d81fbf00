// Bessel routines and cylinder scattering of the trunk model. Reference values are SciPy's
// (scipy.special.jv / yv, which wrap the AMOS and Cephes libraries), printed once with
//   python -c "import scipy.special as s; print(s.jv(n, x), s.yv(n, x))"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include "physics/microwave_dielectric.hpp"
#include "physics/microwave_trunk.hpp"

using namespace vexa;
using namespace vexa::microwave;

namespace {

// The two arrays hold different orders: Y has no order 20. The index lists jn and yn in the test
// below must keep the same order as these columns.
struct RealBesselCase {
    double x;
    double j[5];  // orders 0, 1, 5, 20, 31
    double y[4];  // orders 0, 1, 5, 31
};

// Y_31 reaches -2.9e57 at 0.3 and -6.4e38 at 1.2, both beyond the largest float of 3.4e38, while
// J_31 at 0.3 is 3.5e-60 and underflows a float to 0. Arguments above 31 put every tabulated order
// in the oscillating range.
const RealBesselCase kRealCases[] = {
    {0.3, {0.9776262465382961, 0.148318816273104, 6.304432633771069e-07, 1.365322468857211e-35, 3.495440351214746e-60},
     {-0.8072735778045197, -2.2931051383885293, -101169.65735231196, -2.9376963020905748e+57}},
    {1.2, {0.6711327442643626, 0.4982890575672154, 0.000610104923748968, 1.4772446947933016e-23, 1.5950722040908863e-41},
     {0.2280835032271968, -0.6211363797488479, -107.65134933876894, -6.442197767425358e+38}},
    {5.0, {-0.17759677131433835, -0.3275791375914652, 0.26114054612017007, 2.7703300521289436e-11, 2.167915749889866e-22},
     {-0.3085176252490338, 0.14786314339122694, -0.453694822491102, -4.799281395874826e+19}},
    {7.9, {0.19436184484127808, 0.2191793999217514, 0.20747350940067666, 1.649866662728339e-07, 2.323489170990973e-16},
     {0.20652094814437572, -0.1817210772805731, 0.2432870269096415, -45703237109648.086}},
    {8.0, {0.1716508071375539, 0.23463634685391468, 0.18577477219056332, 2.0805829639717027e-07, 3.388539190906838e-16},
     {0.22352148938756625, -0.15806046173124755, 0.2564010649901135, -31366079897763.03}},
    {15.0, {-0.014224472826780745, 0.20510403861352275, 0.13045613456502958, 0.007360234079223488, 2.6704576442321532e-08},
     {0.2054642960389182, 0.021073628036873533, 0.16717271575940015, -439492.19654637406}},
    // Beyond 60 the recurrence starts above order 80 (thick trunks at C and X band).
    {75.0, {0.03464391380509707, -0.08513999504482912, -0.07852397701375137, 0.006896104722152634, 0.07943826529166371},
     {-0.08536904764777559, -0.035213785160580484, -0.0483836712969701, 0.05487052168863241}},
    {100.0, {0.01998585030422312, -0.07714535201411214, -0.07419573696451393, 0.06221745849833951, 0.030741804764468715},
     {-0.07724431336508318, -0.02037231200275981, -0.029480196281661913, -0.0758343837519199}},
    {40.0, {0.0073668905842372906, 0.12603831803758497, 0.12257346597711781, 0.12779393355084895, -0.15709289754129593},
     {0.12593641705826097, -0.005793505821549637, 0.03186944878085037, -0.02022705762072063}},
};

// Single-precision tables: absolute error ~1e-6 on O(1) values, relative error ~1e-4 on the tiny and huge ones.
void expect_close(double got, double want, double rel, double abs_tol) {
    // The relative part rules for large values and the absolute part for tiny ones: at 0.3 a J_31
    // stored as 0 passes because 2e-6 far exceeds 3.5e-60, while Y_31 must still agree to 0.2 %.
    EXPECT_NEAR(got, want, std::fabs(want) * rel + abs_tol) << "want " << want;
}

}  // namespace

TEST(PhysicsMicrowaveBessel, RealJAndYMatchScipy) {
    const int jn[5] = {0, 1, 5, 20, 31};
    const int yn[4] = {0, 1, 5, 31};
    for (const auto& c : kRealCases) {
        SCOPED_TRACE(c.x);
        float j[kBesselOrders];
        double y[kBesselOrders];
        bessel_j_series(static_cast<float>(c.x), j);
        bessel_y_series(static_cast<float>(c.x), y);
        for (int k = 0; k < 5; ++k) expect_close(j[jn[k]], c.j[k], 2e-4, 2e-6);
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(std::isfinite(y[yn[k]]));
            expect_close(y[yn[k]], c.y[k], 2e-3, 2e-5);
        }
    }
}

// Ties J and Y of neighbouring orders to each other without a table, so it also reaches the orders
// that the reference rows leave out.
TEST(PhysicsMicrowaveBessel, WronskianHoldsForEveryOrder) {
    // J_(n+1) Y_n - J_n Y_(n+1) = 2 / (pi x), independent of the order.
    for (float x : {0.4f, 1.2f, 3.0f, 9.5f, 25.0f}) {
        float j[kBesselOrders];
        double y[kBesselOrders];
        bessel_j_series(x, j);
        bessel_y_series(x, y);
        const double w = 2.0 / (M_PI * x);
        // Leaving the loop, rather than skipping one order, is enough because J falls steadily
        // once the order passes x. At x = 0.4 J_18 is about 4e-29 and J_19 about 4e-31, so the
        // last order checked there is n = 17.
        for (int n = 0; n + 1 < kBesselOrders; ++n) {
            // Only where both products are representable and not dominated by rounding of a tiny J.
            if (std::fabs(j[n + 1]) < 1e-30) break;
            const double got = j[n + 1] * y[n] - j[n] * y[n + 1];
            EXPECT_NEAR(got, w, 3e-3 * w) << "x " << x << " n " << n;
        }
    }
}

TEST(PhysicsMicrowaveBessel, TinyArgumentsGiveUnitJ0) {
    float j[kBesselOrders];
    // The limit is demanded exactly: J_1(1e-13) is truly 5e-14, which a float could hold, but
    // orders above 0 must come back as plain zeros.
    bessel_j_series(1e-13f, j);
    EXPECT_EQ(j[0], 1.0f);
    for (int n = 1; n < kBesselOrders; ++n) EXPECT_EQ(j[n], 0.0f);
    Complexd jc[kBesselOrders];
    bessel_j_series_complex(Complexd{1e-13, 1e-14}, jc);
    EXPECT_EQ(jc[0].re, 1.0);
    EXPECT_EQ(jc[0].im, 0.0);
    for (int n = 1; n < kBesselOrders; ++n) EXPECT_EQ(abs2(jc[n]), 0.0);
}

TEST(PhysicsMicrowaveBessel, ThinTrunkYSeriesStaysFinite) {
    // k0 a cos(psi) below ~1.2 (a 5 cm trunk at L band): Y_31 exceeds the float range.
    double y[kBesselOrders];
    bessel_y_series(0.5f, y);
    for (int n = 0; n < kBesselOrders; ++n) EXPECT_TRUE(std::isfinite(y[n])) << n;
    // Y_31(0.5) is about -4e50. The bound lies past the float limit, so a result clamped to or
    // passed through float fails here even if it is finite.
    EXPECT_LT(y[31], -1e45);
}

namespace {

struct ComplexBesselCase {
    std::complex<double> z;
    std::complex<double> j[5];  // orders 0, 1, 3, 10, 31
};

// J grows like exp(|Im z|) away from the real axis: at 150 + 20i the values are near 1.6e7. The
// test below that J_0 is even picks the 37 + 0.3i row by its index 3, so new rows belong at the
// end.
const ComplexBesselCase kComplexCases[] = {
    {{2.0, 0.1},
     {{0.22356805335834795, -0.057739225463214486}, {0.5787276829304325, -0.00646187131731979},
      {0.1285353450875015, 0.01595720981773204}, {2.2473045028702934e-07, 1.199908014034601e-07},
      {3.089143258331371e-36, 1.2249093944210552e-34}}},
    {{11.9, 0.5},
     {{0.030749533334054523, 0.11920689803479834}, {-0.2575002163948201, 0.023461609853491595},
      {0.23114262501340316, -0.06049046665073066}, {0.3131075193772772, -0.0050224707019600745},
      {1.4856499839994493e-11, 3.8839314505887775e-11}}},
    {{12.1, 0.2},
     {{0.07142360716597672, 0.043426373085105094}, {-0.21990284887026185, 0.017637320241695564},
      {0.1840869230302642, -0.030239135504746145}, {0.2998645375761618, -0.0058031805746478204},
      {5.821932996673e-11, 2.980313442334239e-11}}},
    {{37.0, 0.3},
     {{0.011516046522580464, 0.039762066738864926}, {-0.13647812376060373, 0.00439836691666343},
      {0.1344014156937386, -0.008647963514512374}, {-0.13815308787503583, -0.004425343757000726},
      {0.015549789442202033, -0.02944922720180309}}},
    {{20.0, 3.0},
     {{1.6225953170176561, -0.7475299455254518}, {0.7872826502073454, 1.590322137182425},
      {-1.0588802160913078, -1.371279843470509}, {1.2716548929713034, 0.24831124398035537},
      {-6.384287350156145e-05, -2.933031213233602e-05}}},
    {{100.0, 10.0},
     {{261.60283933880845, 836.7060962523814}, {-835.0063942214229, 265.6205757007115}, {820.7255657631749, -297.3842050494392}, {-599.2700529586797, -583.2547745066647}, {209.88241257763187, 510.31007962267563}}},
    {{150.0, 20.0},
     {{855713.2409520749, 15712453.18845345}, {-15702871.090529546, 906826.0321780861}, {15620348.914882267, -1313773.6027756943}, {-5625288.008864263, -13990035.17315054}, {-10376608.975009775, 762339.2958021426}}},
    {{55.0, 8.0},
     {{-101.97354316133668, 122.73173521166983}, {-123.48656023086907, -100.75149524725933},
      {129.09685125445736, 90.79509658865065}, {-28.240687614564592, -138.30338423889765},
      {-11.470630218102263, -43.43165435462109}}},
};

}  // namespace

TEST(PhysicsMicrowaveBessel, ComplexJ0MatchesScipyIncludingLargeLowLossArguments) {
    for (const auto& c : kComplexCases) {
        const Complexd j0 = bessel_j0_complex(Complexd{c.z.real(), c.z.imag()});
        const double err = std::abs(std::complex<double>(j0.re, j0.im) - c.j[0]);
        // The bound is relative above magnitude 1 and absolute below, so near a zero of J_0 the
        // error is not compared with a vanishing value. At 150 + 20i it allows about 0.016.
        EXPECT_LT(err, 1e-9 * std::max(1.0, std::abs(c.j[0]))) << c.z;
    }
    // J_0 is even.
    const Complexd a = bessel_j0_complex(Complexd{-37.0, -0.3});
    EXPECT_NEAR(a.re, kComplexCases[3].j[0].real(), 1e-9);
    EXPECT_NEAR(a.im, kComplexCases[3].j[0].imag(), 1e-9);
}

TEST(PhysicsMicrowaveBessel, ComplexSeriesMatchesScipy) {
    const int orders[5] = {0, 1, 3, 10, 31};
    for (const auto& c : kComplexCases) {
        Complexd j[kBesselOrders];
        bessel_j_series_complex(Complexd{c.z.real(), c.z.imag()}, j);
        // Largest magnitude among the five orders of the row. At 2 + 0.1i it is about 0.58, so
        // J_31 near 1e-34 is only required to stay below about 6e-7.
        double scale = 0.0;
        for (const auto& v : c.j) scale = std::max(scale, std::abs(v));
        for (int k = 0; k < 5; ++k) {
            const double err = std::abs(std::complex<double>(j[orders[k]].re, j[orders[k]].im) - c.j[k]);
            // float32 storage; the smallest orders are compared relative to the largest of the row.
            EXPECT_LT(err, 1e-6 * std::abs(c.j[k]) + 1e-6 * scale) << c.z << " order " << orders[k];
        }
    }
}

TEST(PhysicsMicrowaveCylinder, FreeSpaceCylinderScattersNothing) {
    // A relative permittivity of 1 is no contrast to the surroundings, so the scattering terms
    // should cancel. The small bound instead of 0 allows for rounding left by that cancellation.
    const CylinderSeries s = infinite_cylinder_series(1.4e9f, 0.2f, Complexf{1.0f, 0.0f}, 0.3f, 0.7f, 30);
    EXPECT_LT(cabs(s.t1), 1e-5f);
    EXPECT_LT(cabs(s.t2), 1e-5f);
    EXPECT_LT(cabs(s.t3), 1e-5f);
}

TEST(PhysicsMicrowaveCylinder, AxialIncidenceGivesZeroSeries) {
    // The float nearest to this angle is not quite pi/2: its cosine is about 7.5e-8. The series
    // must still be exactly zero, so an exact test for a zero cosine would not be enough.
    const CylinderSeries s = infinite_cylinder_series(1.4e9f, 0.2f, Complexf{10.0f, -2.0f}, 1.5707963f, 0.0f, 30);
    EXPECT_EQ(abs2(s.t1), 0.0f);
    EXPECT_EQ(abs2(s.t2), 0.0f);
    EXPECT_EQ(abs2(s.t3), 0.0f);
}

TEST(PhysicsMicrowaveCylinder, ThinTrunkDoubleBounceIsFinite) {
    float soil[12] = {0.3f, 0.2f, 0.25f, 0.1f, 1.0f, 1.0f, 0.1f, 295.0f, 290.0f, 1.0f, 0.01f, 0.0f};
    // k0 is about 29.3 per metre at 1.4 GHz, so k0 a runs from 0.59 to 8.8; the thinnest trunk
    // needs Y values beyond the float range.
    for (float radius : {0.02f, 0.05f, 0.1f, 0.3f}) {
        const DoubleBounce b = trunk_ground_double_bounce(soil, 1.4e9f, radius, 8.0f, 0.5f, 293.0f, Vec3f{0, 0, 1},
                                                          Vec3f{0.5f, 0.0f, -0.8660254f},
                                                          Vec3f{-0.5f, 0.0f, -0.8660254f}, Vec3f{0, 0, 1});
        // Tested apart from the sign because infinity would pass the greater-than checks below.
        EXPECT_TRUE(std::isfinite(b.hh) && std::isfinite(b.vv)) << radius;
        EXPECT_GT(b.hh, 0.0f);
        EXPECT_GT(b.vv, 0.0f);
    }
}

TEST(PhysicsMicrowaveSoil, DobsonConductivityNeverNegative) {
    // Sand 0.7, clay 0.1, bulk density 1.3: the conductivity fit is negative; a loss tangent stays >= 0.
    const Complexf e = soil_permittivity_dobson(1.4e9f, 0.7f, 0.1f, 0.2f, 293.15f, 1.3f);
    EXPECT_TRUE(std::isfinite(e.re) && std::isfinite(e.im));
    EXPECT_GE(e.im, 0.0f);
    // Dry soil: the lossy term tends to 0 instead of 0 * infinity.
    const Complexf dry = soil_permittivity_dobson(1.4e9f, 0.3f, 0.2f, 0.0f, 293.15f, 1.3f);
    EXPECT_TRUE(std::isfinite(dry.re));
    EXPECT_EQ(dry.im, 0.0f);
}

TEST(PhysicsMicrowaveCylinder, LossyThickTrunkSeriesMatchesScaledReference) {
    // Wet wood (moisture 0.5, 293 K) at C and X band: |Im y| exceeds 88 and the true J_n(y) exceed the float
    // range. Reference: the same modal sums in double precision with scipy.special.jve for J_n(y) (the
    // exponentially scaled Bessel function) and jv / yv for the real argument.
    struct Case {
        float frequency, radius;
        std::complex<double> t1, t2, t3;
    };
    const Case cases[] = {
        {10e9f, 0.5f, {-0.9960007508134258, 0.1841132164362744}, {-1.158832201761446, -0.21636786620250498},
         {-0.06016752537158593, -0.147789765704623}},
        {5.4e9f, 1.0f, {-0.8720920285440639, 0.10977570570469558}, {-1.3102913595001038, -0.09710097083508756},
         {-0.1178949467020225, -0.05579869780305133}},
        // Below the overflow: the true table serves.
        {5.4e9f, 0.5f, {1.1276844842530465, -2.09657488915275}, {-0.130434575039174, -0.5958781119312792},
         {-0.7838436502057294, -0.38148393419527926}},
    };
    for (const Case& c : cases) {
        const Complexf wood = wood_permittivity(c.frequency, 0.5f, 293.0f, 0.5f);
        // The cylinder series is fed losses as a negative imaginary part, as in 10 - 2i above,
        // hence the conjugate. The angle is pi/3, whose cosine of 0.5 halves the real argument: at
        // 10 GHz and 0.5 m it is 104.8 / 2 = 52.4.
        const CylinderSeries s = infinite_cylinder_series(c.frequency, c.radius, conj(wood), 1.0471976f, 2.5f, 30);
        const std::pair<Complexf, std::complex<double>> sums[] = {{s.t1, c.t1}, {s.t2, c.t2}, {s.t3, c.t3}};
        for (const auto& [got, want] : sums)
            EXPECT_LT(std::abs(std::complex<double>(got.re, got.im) - want), 1e-5 * std::max(1.0, std::abs(want)))
                << c.frequency << " " << c.radius;
    }
}

TEST(PhysicsMicrowaveSoil, HallikainenExtrapolatesBelowTheFirstRow) {
    // 1.0 GHz lies below the 1.4 GHz row: linear extrapolation from the 1.4 and 4 GHz rows.
    const double S = 30.0, C = 20.0, m = 0.25, w = (1.0 - 1.4) / 2.6;
    const auto poly = [&](const double (&lo)[9], const double (&hi)[9]) {
        double r[9];
        for (int k = 0; k < 9; ++k) r[k] = lo[k] + w * (hi[k] - lo[k]);
        return (r[0] + r[1] * S + r[2] * C) + (r[3] + r[4] * S + r[5] * C) * m + (r[6] + r[7] * S + r[8] * C) * m * m;
    };
    const double re14[9] = {2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.5, 0.633};
    const double re40[9] = {2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547};
    const double im14[9] = {0.356, -0.003, -0.008, 5.507, 0.044, -0.002, 17.753, -0.313, 0.206};
    const double im40[9] = {0.004, 0.001, 0.002, 0.951, 0.005, -0.01, 16.759, 0.192, 0.29};
    const Complexf e = soil_permittivity_hallikainen(1.0e9f, 0.3f, 0.2f, 0.25f);
    EXPECT_NEAR(e.re, poly(re14, re40), 1e-4);
    // The expected loss has a floor at 0, since an extrapolated polynomial can turn negative. In
    // this case it is about 2.66, so the floor does not act.
    EXPECT_NEAR(e.im, std::max(0.0, poly(im14, im40)), 1e-4);
}

TEST(PhysicsMicrowaveSoil, MironovBelowBoundWaterLimitUsesBoundWaterOnly) {
    const double f = 1.4e9, C = 0.2, w = 2.0 * M_PI * f;
    // Bound-water limit for clay 0.2: 0.02863 + 0.061346 = 0.08998. Both moistures tried, 0.05 and
    // 0.081, lie below it, so no free-water term enters the expected value.
    const double mt = 0.02863 + 0.30673 * C;
    const double eps0b = 79.8 - 85.4 * C + 32.7 * C * C, tau = 1.062e-11 + 3.45e-12 * C, sig = 0.3112 + 0.467 * C;
    const double x = w * tau;
    // Debye relaxation with a conduction term: the real part falls from eps0b towards 4.9 as w *
    // tau grows, and the last term adds a loss that increases at low frequency.
    const std::complex<double> eb(4.9 + (eps0b - 4.9) / (1 + x * x), (eps0b - 4.9) * x / (1 + x * x) + sig / (w * 8.854e-12));
    const std::complex<double> nb = std::sqrt(eb);  // refractive index n + i k
    const std::complex<double> dry(1.634 - 0.539 * C + 0.2748 * C * C, 0.03952 - 0.04038 * C);
    for (double m : {0.05, 0.9 * mt}) {
        // Refractive mixing: water displaces air of index 1, so 1 is taken off the real part only,
        // as air adds no absorption. Squaring the mixed index then gives the permittivity, with
        // real part n^2 - k^2 and imaginary part 2 n k.
        const std::complex<double> n = dry + std::complex<double>(nb.real() - 1.0, nb.imag()) * m;
        const std::complex<double> want = n * n;
        const Complexf got = soil_permittivity_mironov(float(f), float(C), float(m));
        EXPECT_NEAR(got.re, want.real(), 2e-4 * std::abs(want)) << m;
        EXPECT_NEAR(got.im, want.imag(), 2e-4 * std::abs(want)) << m;
    }
}

TEST(PhysicsMicrowaveBessel, RecurrenceStartOrder) {
    // The three finite cases up to 60 fit max(31, x) + 20 cut to an integer: 0.5 gives 51, 45.2
    // gives 65 and 60 gives 80. Order 31 thus lies at least 20 below the start.
    EXPECT_EQ(bessel_recurrence_start(0.5), 51);
    EXPECT_EQ(bessel_recurrence_start(45.2), 65);
    EXPECT_EQ(bessel_recurrence_start(60.0), 80);
    // Huge and NaN arguments (a zero-frequency or absurd request) take the largest start instead of an
    // undefined conversion to int.
    EXPECT_EQ(bessel_recurrence_start(1e300), kMaxRecurrenceStart);
    EXPECT_EQ(bessel_recurrence_start(std::nan("")), kMaxRecurrenceStart);
}

TEST(PhysicsMicrowaveSoil, DielectricModelCodeIsDefinedForEveryValue) {
    // Codes truncate towards zero; NaN and codes beyond the int range are an "other" code (Dobson) instead of
    // an undefined conversion.
    const std::pair<float, int> cases[] = {{0.0f, 0}, {0.9f, 0}, {2.0f, 2}, {2.7f, 2}, {-0.5f, 0}, {7.0f, 7},
                                           {NAN, -1}, {INFINITY, -1}, {-INFINITY, -1}, {1e30f, -1}, {-3e9f, -1},
                                           {2147483520.0f, 2147483520}};
    // The -3e9 and 1e30 rows lie outside int on either side, and 2147483520 is 2^31 - 128, the
    // largest float that still converts. Truncation sends both 0.9 and -0.5 to 0, so a slightly
    // negative code still selects code 0.
    for (const auto& [code, expected] : cases) {
        float p[12] = {};
        p[vexa::microwave::kSoilDielectricModel] = code;
        EXPECT_EQ(vexa::microwave::soil_dielectric_model(p), expected) << code;
    }
}
