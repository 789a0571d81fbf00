// The joint solve's primitive centroids: which are asked for their enclosing media and where the answers land.
#include <gtest/gtest.h>

#include <vector>

#include "turbid/joint_solve.hpp"

namespace vexa {
namespace {

MeshRecord triangle(float z, int32_t material) {
    MeshRecord m;
    m.vertices = {{0.0f, 0.0f, z}, {1.0f, 0.0f, z}, {0.0f, 1.0f, z}};
    m.indices = {{0, 1, 2}};
    m.material_id = material;
    return m;
}

SceneDescription scene(bool media) {
    SceneDescription d;
    // Primitive 0 opaque, 1 a medium's face, 2 opaque.
    d.meshes = {triangle(0.0f, 0), triangle(1.0f, 1), triangle(2.0f, 0)};
    for (int32_t k = 0; k < 3; ++k) {
        InstanceRecord i;
        i.mesh_id = k;
        i.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        d.instances.push_back(i);
    }
    d.material_medium_ids = {-1, 0};
    if (media) d.optical_turbid_media.resize(1);
    return d;
}

// Each face of a point off the medium faces asks where its rays start (the top face's query just above the point,
// along the normal; the bottom face's just below, against it). Point 0 lies inside one medium on both sides; point
// 2 inside two above and none below (on a face of theirs): its bottom face gets a sample of its own, after the
// primitives', whose bottom irradiance the fold moves back to it.
TEST(JointCentroids, OnlyPointsOffMediumFacesAskAndTakeTheirAnswers) {
    std::vector<float> asked_z, asked_dz;
    const auto query = [&](const std::vector<float>& p, const std::vector<float>& d, int32_t n) {
        JointEnclosingMedia out;
        for (int32_t k = 0; k < n; ++k) {
            asked_z.push_back(p[3 * k + 2]);
            asked_dz.push_back(d[3 * k + 2]);
            const int32_t point = k / 2, inside = k == 3 ? 0 : point + 1;
            for (int32_t e = 0; e < inside; ++e) {
                out.medium_ids.push_back(10 + e);
                out.instance_ids.push_back(20 + point);
            }
            out.offsets.push_back(static_cast<int32_t>(out.medium_ids.size()));
        }
        return out;
    };
    const joint::JointCentroids c = joint::primitive_centroids(scene(true), query);
    ASSERT_EQ(asked_z.size(), 4u);
    EXPECT_EQ(asked_dz, (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
    const float at[4] = {0.0f, 0.0f, 2.0f, 2.0f};
    for (int k = 0; k < 4; ++k) {
        if (k % 2 == 0) EXPECT_GT(asked_z[k], at[k]) << k;
        else EXPECT_LT(asked_z[k], at[k]) << k;
        EXPECT_NEAR(asked_z[k], at[k], 1e-5f) << k;  // the point's rounding and a float
    }
    EXPECT_EQ(c.none, (std::vector<int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(c.other_side, (std::vector<size_t>{2}));
    EXPECT_EQ(c.media.offsets, (std::vector<int32_t>{0, 1, 1, 3, 3}));
    EXPECT_EQ(c.media.medium_ids, (std::vector<int32_t>{10, 10, 11}));
    EXPECT_EQ(c.media.instance_ids, (std::vector<int32_t>{20, 21, 21}));
    EXPECT_FLOAT_EQ(c.positions[3 * 1 + 2], 1.0f);
    ASSERT_EQ(c.positions.size(), 12u);
    EXPECT_FLOAT_EQ(c.positions[3 * 3 + 2], 2.0f);
    EXPECT_FLOAT_EQ(c.normals[3 * 3 + 2], 1.0f);

    std::vector<float> top{1, 2, 3, 4}, bottom{5, 6, 7, 8};
    joint::fold_other_sides(c, top, bottom);
    EXPECT_EQ(top, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(bottom, (std::vector<float>{5, 6, 8}));
}

TEST(JointCentroids, ASceneWithoutMediaAsksNothing) {
    int calls = 0;
    const joint::JointCentroids c = joint::primitive_centroids(
        scene(false), [&](const std::vector<float>&, const std::vector<float>&, int32_t) {
            ++calls;
            return JointEnclosingMedia{};
        });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c.media.offsets, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(c.media.medium_ids.empty());
}

TEST(JointCentroids, DeviceRowsGatherIntoLists) {
    // The last two points' media could not be told (more media at once, more faces at one point): empty lists,
    // counted by cause.
    const std::vector<int32_t> count{2, 0, 1, kMediaUntold, kFacesUntold};
    std::vector<int32_t> media(5 * kMaxActiveMedia, -1), instances(media.size(), -1);
    media[0] = 4, media[1] = 5, media[2 * kMaxActiveMedia] = 6;
    instances[0] = 1, instances[1] = 2, instances[2 * kMaxActiveMedia] = 3;
    const JointEnclosingMedia g = gather_enclosing_media(count, media, instances);
    EXPECT_EQ(g.offsets, (std::vector<int32_t>{0, 2, 2, 3, 3, 3}));
    EXPECT_EQ(g.medium_ids, (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(g.instance_ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(g.untold.media_at_once, 1u);
    EXPECT_EQ(g.untold.faces_at_point, 1u);
}

TEST(JointCentroids, UntoldAnswersAreCarried) {
    const joint::JointCentroids c = joint::primitive_centroids(
        scene(true), [](const std::vector<float>&, const std::vector<float>&, int32_t n) {
            JointEnclosingMedia out;
            out.offsets.assign(static_cast<size_t>(n) + 1, 0);
            out.untold = StoppedWalks{3, 2};
            return out;
        });
    EXPECT_EQ(c.media.untold.faces_at_point, 3u);
    EXPECT_EQ(c.media.untold.media_at_once, 2u);
}

}  // namespace
}  // namespace vexa
