// The walk towards the sun through Turbid media and tile walls: where it stops. A periodic layer over a soil,
// answered analytically (planes), so that every wrap of the walk can be counted.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "scene/backward_path_events.hpp"
#include "scene/scene_checks.hpp"
#include "tests/cpp/optical_medium.hpp"

using namespace vexa;

namespace {

// A 10 m x 10 m tile repeated `repetitions` times: an opaque soil at z = 0 (material 0) under a Turbid layer
// (material 1, medium 0, instance 0) from z = 0.5 to 2 that fills the tile. Counts the wraps of a walk.
struct LayerTile {
    RepetitiveConfig tiles;
    OpticalTurbidMedium layer;
    mutable long long wraps = 0;
    static constexpr float kBottom = 0.5f, kTop = 2.0f;

    const RepetitiveConfig& rep() const { return tiles; }
    const OpticalTurbidMedium* media() const { return &layer; }
    int32_t n_media() const { return 1; }
    CrownTable crowns() const { return {}; }
    int32_t material_medium(int32_t id) const { return id == 1 ? 0 : -1; }
    bool beyond_heights(Vec3f o, Vec3f d) const { return beyond_height_range(0.0f, kTop, o, d); }
    SurfaceHit closest(Vec3f o, Vec3f d) const { return closest_skipping(o, d, FacesAtPoint{}); }
    SurfaceHit closest_skipping(Vec3f o, Vec3f d, const FacesAtPoint& faces) const {
        SurfaceHit h;
        const float planes[3] = {0.0f, kBottom, kTop};
        for (int i = 0; i < 3; ++i) {
            const int32_t instance = i == 0 ? -1 : 0;
            if (skips_face(faces, instance, i)) continue;
            const float t = d.z != 0.0f ? (planes[i] - o.z) / d.z : -1.0f;
            if (!(t > 1e-6f) || (h.hit && t >= h.t)) continue;
            h.hit = 1;
            h.t = t;
            h.position = o + d * t;
            h.position.z = planes[i];
            h.material_id = i == 0 ? 0 : 1;
            h.instance_id = instance;
            h.primitive_id = i;
            h.is_back_face = d.z > 0.0f;
            h.geometric_normal = Vec3f{0.0f, 0.0f, d.z > 0.0f ? -1.0f : 1.0f};
        }
        return h;
    }
    bool untold = false;  // the media after a wrap cannot be told (more than a set holds)
    mutable int stopped = 0, cause = -1;
    void walk_cannot_go_on(int32_t why) const {
        ++stopped;
        cause = why;
    }
    ActiveMediaSet enclosing_media(Vec3f o, Vec3f) const {
        ++wraps;
        ActiveMediaSet set;
        if (untold) {
            set.count = kMediaUntold;
            return set;
        }
        if (o.z > kBottom && o.z < kTop) append_active_medium(set, 0, 0);
        return set;
    }
};

Vec3f sun_at(double zenith_rad) {
    return Vec3f{static_cast<float>(std::sin(zenith_rad)), 0.0f, static_cast<float>(std::cos(zenith_rad))};
}

}  // namespace

TEST(SunWalk, ProjectionNeverExceedsOne) {
    // The opaque stop bounds a tracked medium's hotspot credit by LAD x length on this.
    for (int i = 0; i < kLeafAngleTypes * kProjectionZeniths; ++i) EXPECT_LE(projection_g_table()[i], 1.0f) << i;
}

TEST(SunWalk, GrazingSunStopsWhereTheLightIsExtinguished) {
    // A camera path inside the layer (tracked, 0.5 m travelled in it) sends its walk towards a sun at the horizon:
    // every tile's copy of the layer is the same medium, and the walk must stop once the depth past the hotspot's
    // credit passes the opaque depth, whatever the repetitions. LAD 3e38 (with the camera's short length in it)
    // must not give inf - inf.
    struct Case {
        double zenith;
        float lad, camera_length;
    };
    const Case cases[] = {{89.99 * M_PI / 180.0, 0.5f, 0.5f},
                          {M_PI / 2.0 - 1e-7, 0.5f, 0.5f},
                          {89.99 * M_PI / 180.0, 3e38f, 1e-38f},
                          {M_PI / 2.0 - 1e-7, 3e38f, 1e-38f}};
    for (const Case& c : cases) {
        const Vec3f sun = sun_at(c.zenith);
        long long first = -1;
        for (int32_t repetitions : {1000, 1000000, 1000000000}) {
            LayerTile scene;
            scene.tiles = RepetitiveConfig{repetitions, 10.0f, 10.0f};
            scene.layer = medium(0, c.lad);
            ActiveMediaSet set, tracked;
            append_active_medium(set, 0, 0);
            append_active_medium(tracked, 0, 0);
            tracked.distances[0] = c.camera_length;
            const TurbidSunPath r = walk_turbid_sun_path(scene, Vec3f{5.0f, 5.0f, 1.0f}, sun, set, &tracked);
            SCOPED_TRACE(testing::Message() << "zenith " << c.zenith << " LAD " << c.lad << " repetitions "
                                            << repetitions);
            EXPECT_EQ(r.blocked, 1);
            // The tiles the light crosses before its depth passes the stop (the credit is LAD x length).
            const double sigma = turbid_extinction(scene.layer, sun);
            const double tiles = (kOpaqueDepth + c.lad * c.camera_length) / sigma * sun.x / 10.0;
            EXPECT_LE(scene.wraps, static_cast<long long>(tiles) + 2);
            if (first < 0) first = scene.wraps;
            EXPECT_EQ(scene.wraps, first);
        }
    }
}

TEST(SunWalk, WrapIntoMediaThatCannotBeToldEndsTheWalkCounted) {
    // From inside the sparse layer towards a sun at 80 degrees: the walk wraps before it leaves the layer. Where the
    // media after the wrap cannot be told, it ends there, counted once, its sun blocked; otherwise it goes on, lit.
    for (const bool untold : {false, true}) {
        LayerTile scene;
        scene.tiles = RepetitiveConfig{3, 10.0f, 10.0f};
        scene.layer = medium(0, 0.01f);
        scene.untold = untold;
        ActiveMediaSet set;
        append_active_medium(set, 0, 0);
        const TurbidSunPath r = walk_turbid_sun_path(scene, Vec3f{9.0f, 5.0f, 1.0f}, sun_at(80.0 * M_PI / 180.0),
                                                     set, nullptr);
        EXPECT_EQ(r.blocked, untold ? 1 : 0) << untold;
        EXPECT_EQ(scene.stopped, untold ? 1 : 0) << untold;
        EXPECT_EQ(scene.cause, untold ? kStopMediaAtOnce : -1) << untold;
        if (untold) EXPECT_EQ(scene.wraps, 1);
    }
}

TEST(SunWalk, OpaqueStopNeverDarkensALitPath) {
    // The stop counts every medium, but never a depth the hotspot gives back: wherever it calls a sun path
    // opaque, the transmittance it cut short is 0. Random sets of tracked media, lengths and view directions,
    // the hotspot direction itself included.
    const OpticalTurbidMedium media[3] = {medium(0, 0.5f), medium(1, 2.0f, 0.05f), medium(2, 8.0f, 0.2f)};
    std::mt19937 gen(53);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Vec3f sun = normalize(Vec3f{0.3f, 0.1f, 0.9f});
    for (int trial = 0; trial < 20000; ++trial) {
        ActiveMediaSet tracked;
        TurbidSunPath r;
        const int n = 1 + trial % 3;
        for (int j = 0; j < n; ++j) {
            append_active_medium(tracked, j, 7);
            const float ks = turbid_extinction(media[j], sun);
            tracked.distances[j] = (trial % 5 == 0 ? 0.0f : u(gen) * 150.0f / ks);
            r.path_lengths[j] = u(gen) * 200.0f / ks;
            r.optical_depths[j] = turbid_segment_depth(ks, r.path_lengths[j]);
            r.total_optical_depth += r.optical_depths[j];
        }
        r.total_optical_depth += u(gen) * u(gen) * 60.0f;  // media outside the camera path's
        const Vec3f obs = trial % 4 == 0 ? sun : normalize(sun + Vec3f{u(gen), u(gen), u(gen)} * (0.2f * u(gen)));
        if (!sun_path_opaque(r, &tracked, media, 3)) continue;
        EXPECT_EQ(active_hotspot_transmittance(media, 3, r, tracked, sun, obs), 0.0f) << "trial " << trial;
    }
}

TEST(SunWalk, TrackedDepthCountsBeyondTheHotspotCredit) {
    // A sun path whose depth lies almost all in the camera path's own medium (LAD 1, spherical: 0.5 per metre):
    // it counts once the camera path's credit (LAD x length) is spent, and not before, since the hotspot gives
    // that much back (here, looking back along the sun: exp(-1.5) left).
    const OpticalTurbidMedium m = medium(0, 1.0f);
    const Vec3f sun = normalize(Vec3f{0.0f, 0.6f, 0.8f});
    const float ks = turbid_extinction(m, sun);
    struct Row {
        float camera_length;
        bool opaque;
    };
    for (const Row& row : {Row{1.0f, true}, Row{399.0f / ks, false}}) {
        ActiveMediaSet tracked;
        append_active_medium(tracked, 0, 0);
        tracked.distances[0] = row.camera_length;
        TurbidSunPath r;
        r.path_lengths[0] = 400.0f / ks;
        r.optical_depths[0] = 400.0f;
        r.total_optical_depth = 400.5f;
        SCOPED_TRACE(row.camera_length);
        EXPECT_EQ(sun_path_opaque(r, &tracked, &m, 1), row.opaque);
        EXPECT_EQ(active_hotspot_transmittance(&m, 1, r, tracked, sun, sun) > 0.0f, !row.opaque);
    }
}
