// Turbid-medium optics: projection function, extinction, free-path sampling and hotspot transmittance.
#include <gtest/gtest.h>

#include <cmath>

#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"
#include "tests/cpp/optical_medium.hpp"

using namespace vexa;

namespace {

// Degrees are measured from straight down: 0 gives (0, 0, -1) and 90 a horizontal direction along
// +x.
Vec3f at_zenith(double deg) {
    const double t = deg * M_PI / 180.0;
    return Vec3f{float(std::sin(t)), 0.0f, float(-std::cos(t))};
}

}  // namespace

// The bound holds for any leaf distribution, because the projection averaged over a hemisphere of
// directions is 1/2. For type 0 the projection is 1/2 everywhere and the sine integrates to 1.
TEST(ModelsTurbid, ProjectionIntegratesToHalf) {
    // Every leaf angle distribution: integral of G(theta) sin(theta) over [0, pi/2] is 1/2.
    for (int t = 0; t < kLeafAngleTypes; ++t) {
        double s = 0;
        // Steps of 0.01 degree fall between the whole-degree table entries, so interpolation is
        // tested as well.
        const int n = 9000;
        const OpticalTurbidMedium m = medium(t, 1.0f);
        for (int i = 0; i < n; ++i) {
            const double deg = (i + 0.5) * 90.0 / n;
            s += turbid_projection_g(m, at_zenith(deg)) * std::sin(deg * M_PI / 180.0) * (M_PI / 2) / n;
        }
        EXPECT_NEAR(s, 0.5, 2e-3) << "leaf angle type " << t;
    }
}

TEST(ModelsTurbid, ExtinctionTable) {
    const OpticalTurbidMedium sph = medium(0, 2.0f);
    // Density 2 times a projection of 0.5 gives 1 at every angle.
    for (double deg : {0.0, 33.0, 61.5, 90.0}) EXPECT_NEAR(turbid_extinction(sph, at_zenith(deg)), 1.0f, 1e-3);
    const OpticalTurbidMedium pl = medium(1, 1.0f);
    // Straight down, the projection is the mean |cos| of the leaf normals, 8 / (3 pi) = 0.848826
    // for type 1.
    EXPECT_NEAR(turbid_extinction(pl, at_zenith(0)), 0.848826f, 2e-4);
    EXPECT_NEAR(turbid_extinction(pl, at_zenith(90)), 0.270190f, 2e-4);
    const OpticalTurbidMedium er = medium(2, 1.0f);
    EXPECT_NEAR(turbid_extinction(er, at_zenith(30)), 0.451382f, 2e-4);
    Vec3f up = at_zenith(89.5);
    // 89.5 degrees lies halfway between entries 89 and 90. Flipping z afterwards must not change
    // the result, as extinction ignores the sense of travel.
    EXPECT_NEAR(turbid_extinction(pl, up), 0.5f * (pl.projection_g[89] + pl.projection_g[90]), 1e-4);
    up.z = -up.z;
    EXPECT_NEAR(turbid_extinction(pl, up), 0.5f * (pl.projection_g[89] + pl.projection_g[90]), 1e-4);
}

TEST(ModelsTurbid, FreePathSampling) {
    // Straight down each medium has extinction 1, so two slots total 2 and each takes half of the
    // selection draw.
    const OpticalTurbidMedium media[2] = {medium(0, 2.0f), medium(0, 2.0f)};
    const int32_t ids[9] = {0, 1, 0, 0, 0, 0, 0, 0, 0};
    const Vec3f d{0, 0, -1};
    TurbidFreePathSample s = sample_turbid_free_path(media, 2, ids, 0, d, 0.5f, 0.5f);
    EXPECT_EQ(s.distance, kTurbidNoDistance);
    EXPECT_EQ(s.selected_slot, -1);
    // The id array does hold nine entries, so it is the count that is refused here, not a read
    // past the end.
    s = sample_turbid_free_path(media, 2, ids, 9, d, 0.5f, 0.5f);
    EXPECT_EQ(s.medium_id, -1);
    // Neither 5 nor -1 indexes the two media. Such slots add no extinction and cannot be selected.
    const int32_t bad[2] = {5, -1};
    s = sample_turbid_free_path(media, 2, bad, 2, d, 0.5f, 0.5f);
    EXPECT_EQ(s.sigma_total, 0.0f);
    EXPECT_EQ(s.selected_slot, -1);
    // A distance draw of 1.0 would need log(0). The argument is held at 1e-7, giving a finite
    // 16.12 / 2 = 8.06.
    s = sample_turbid_free_path(media, 2, ids, 2, d, 1.0f, 0.5f);
    EXPECT_NEAR(s.distance, -std::log(1e-7f) / s.sigma_total, 1e-4);
    EXPECT_EQ(s.selected_slot, 0);  // equal slots: remainder reaches 0 at slot 0
    // The selection draw is scaled to 1.0 * 2 = 2; taking off slot 0's share leaves 1, so slot 1
    // is chosen. A negative draw, below, ends in slot 0.
    s = sample_turbid_free_path(media, 2, ids, 2, d, 0.5f, 1.0f);
    EXPECT_EQ(s.selected_slot, 1);
    EXPECT_EQ(s.medium_id, 1);
    s = sample_turbid_free_path(media, 2, ids, 2, d, 0.5f, -1.0f);
    EXPECT_EQ(s.selected_slot, 0);
}

TEST(ModelsTurbid, Hotspot) {
    const OpticalTurbidMedium m = medium(0, 1.0f, 0.1f);
    const Vec3f s = normalize(Vec3f{0.2f, 0, 1}), o = normalize(Vec3f{-0.3f, 0.1f, 1});
    // The source path has optical depth 0.8 over length 1.6, which agrees with the extinction of
    // 0.5.
    HotspotSourcePath p{0.8f, 1.6f, false};
    // Coincident directions: exp(-k max(0, Ls - Lo)).
    EXPECT_NEAR(compute_conditional_hotspot_transmittance(p, m, s, s, 2.0f), 1.0f, 1e-6);
    // The source path is 0.6 longer than the view path, and only that part attenuates: exp(-0.5 *
    // 0.6), about 0.74.
    EXPECT_NEAR(compute_conditional_hotspot_transmittance(p, m, s, s, 1.0f),
                std::exp(-turbid_extinction(m, s) * 0.6f), 1e-6);
    const float t = compute_conditional_hotspot_transmittance(p, m, s, o, 1.0f);
    // Separate directions share part of their gaps, so the result lies between the independent
    // value exp(-0.8) and full transmission. With hotspot parameter 0, checked last, it drops to
    // exp(-0.8).
    EXPECT_GE(t, std::exp(-0.8f));
    EXPECT_LE(t, 1.0f);
    p.blocked = true;
    EXPECT_EQ(compute_conditional_hotspot_transmittance(p, m, s, o, 1.0f), 0.0f);
    p.blocked = false;
    const OpticalTurbidMedium flat = medium(0, 1.0f, 0.0f);
    EXPECT_NEAR(compute_conditional_hotspot_transmittance(p, flat, s, o, 1.0f), std::exp(-0.8f), 1e-6);
}

TEST(ActiveMedia, SurfaceOnFacesCrossedAtAPointSeesTheMediaBefore) {
    // A walk in 8 media (one of them, 7, left at a point where it enters another, 9) meets a surface there: the
    // event sees the 8 before the point, and light reflected goes on in them, light transmitted in those after.
    ActiveMediaSet before;
    // Fills the set to its capacity.
    for (int32_t k = 0; k < kMaxActiveMedia; ++k) append_active_medium(before, k, 0);
    FacesAtPoint f;
    f.count = 2;
    f.reach = 1.0f;
    const int32_t crossed[2] = {7, 9};
    for (int i = 0; i < 2; ++i) {
        f.instance_ids[i] = 0;
        f.primitive_ids[i] = i;
        f.medium_ids[i] = crossed[i];
    }
    ActiveMediaSet after = before;
    // Toggling removes a medium that is present and adds one that is absent. 7 must go first,
    // because the full set has no room for 9 until then.
    ASSERT_TRUE(toggle_active_medium(after, 7, 0) && toggle_active_medium(after, 9, 0));
    SurfaceHit h;
    h.hit = 1;
    h.t = 0.5f;
    h.geometric_normal = Vec3f{0.0f, 0.0f, 1.0f};
    // Compares regardless of order. Equal counts plus one-way membership suffice as long as no
    // medium is listed twice.
    auto same = [](const ActiveMediaSet& a, const ActiveMediaSet& b) {
        if (a.count != b.count) return false;
        for (int i = 0; i < a.count; ++i)
            if (find_active_medium(b, a.medium_ids[i], a.instance_ids[i]) < 0) return false;
        return true;
    };
    for (const float dz : {1.0f, -1.0f}) {  // reflected, transmitted
        FacesAtPoint faces = f;
        // The walk arrives with the crossings already applied, so before_surface_event has to undo
        // them.
        ActiveMediaSet set = after;
        const FacesAtPoint at = before_surface_event(faces, h, set);
        EXPECT_TRUE(same(set, before)) << dz;
        // A ray towards the sun or an observer starts in the media of its own side; the walk's set stays.
        EXPECT_TRUE(same(media_towards(at, h, Vec3f{0.0f, 0.0f, dz}, set), dz > 0.0f ? before : after)) << dz;
        EXPECT_TRUE(same(set, before)) << dz;
        // Leaving along +z, the normal's side, keeps the set from before the point; leaving along
        // -z applies the crossings again.
        after_surface_event(at, h, Vec3f{0.0f, 0.0f, dz}, set);
        EXPECT_TRUE(same(set, dz > 0.0f ? before : after)) << dz;
    }
}
