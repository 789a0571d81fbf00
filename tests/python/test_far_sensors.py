"""A far orthographic camera reads the image of a near one on the same line of sight, on the CPU, Vulkan and
NVIDIA back ends: its rays are formed just in front of the scene, so a pixel's origin does not carry the rounding
of the sensor's distance (8 mm at 100 km). A terrain-following camera finds the ground below where its rays meet
the user's z = 0, wherever the scene sits."""
import numpy as np
import pytest

import scenes
import vexa_gpu as vx
from test_closed_surfaces import back_end  # noqa: F401  (the three lanes' fixture)

TILT = np.radians(30.0)  # the view's angle from the nadir, in the x-z plane


def camera(distance, at):
    """Camera_to_world 16 floats of a camera `distance` from the scene at `at` along the tilted view; the far
    camera's position is a float, and the near one lies on the line its float rotation and position give (in
    double)."""
    m = np.array([np.cos(TILT), 0, np.sin(TILT), 0, 0, 1, 0, 0, -np.sin(TILT), 0, np.cos(TILT), 0, 0, 0, 0, 1],
                 np.float32)
    back = m[[2, 6, 10]].astype(np.float64)
    back /= np.linalg.norm(back)
    far = (np.asarray(at) + 1e5 * back).astype(np.float32).astype(np.float64)  # where the 100 km camera really sits
    m[[3, 7, 11]] = (far - (1e5 - distance) * back).astype(np.float32)
    return m


def squares_on_black(make, pixel, at):
    """White squares of 1.5 pixels, 2.5 pixels apart, 1 cm over a black ground at `at`, lit from the zenith."""
    s = make()
    x, y, z = at
    g = vx.make_ground_plane(50.0 * pixel, 50.0 * pixel)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], 0), x, y, z)
    q = vx.make_ground_plane(0.75 * pixel, 0.75 * pixel)
    square = s.add_mesh(q["vertices"], q["normals"], q["indices"], 1)
    for i in range(-4, 4):
        for j in range(-4, 4):
            s.add_instance(square, x + (i + 0.3) * 2.5 * pixel, y + (j + 0.1) * 2.5 * pixel, z + 0.01)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.0, 1.0, 1.0], np.float32))
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 2)
    return s


# (pixel size, the scene's place): 5 mm, where the rounding at 100 km spans most of a pixel, and 6 cm. Before, the
# far images moved the pixels' origins by up to 4 mm each and differed from the near ones along every square's
# edges. Off the origin the scene is traced relative to itself: a far camera carried into that frame as a float
# before its rays were formed moved by as much again (Vulkan: image means 0.3-2 % off).
@pytest.mark.parametrize("pixel,at", [(0.005, (0.0, 0.0, 0.0)), (0.06, (0.0, 0.0, 0.0)), (0.005, (30.0, -20.0, 5.0))])
def test_a_far_camera_reads_the_near_image(back_end, pixel, at):  # noqa: F811
    images = []
    for distance in (10.0, 1e5):
        s = squares_on_black(back_end.make, pixel, at)
        s.set_sensor(0, 24, 24, 24 * pixel, 24 * pixel, camera(distance, at), 0.0, 0, False)
        s.build()
        r = back_end.image(s, 16, 1, outputs=("radiance", "standard_error"))
        images.append((r["payload"][..., 0], r["standard_error"][..., 0]))
    (near, se_near), (far, se_far) = images
    assert near.max() > 0.2 and near.min() == 0.0  # squares and ground in view
    se = np.sqrt(se_near ** 2 + se_far ** 2) + 1e-6
    assert int(np.sum(np.abs(far - near) > 4.0 * se)) == 0, np.abs(far - near).max()
    np.testing.assert_allclose(far.mean(), near.mean(), rtol=1e-3)


def hilly_terrain_with_a_tree(make, at, tiled):
    """A 20 m square of sloped, bumpy terrain (0.3 white, 0.2 to 5 m high) with a tree (a 0.8 white crown 4 to 8 m
    over a trunk) in its middle, modelled about its corner and placed at `at` by its instances; with `tiled`, the
    tile of three repetitions. Lit by a slanted sun, no sky."""
    n = 10
    x, y = np.meshgrid(np.linspace(0.0, 20.0, n + 1), np.linspace(0.0, 20.0, n + 1), indexing="ij")
    z = 1.5 + 1.3 * np.sin(0.5 * x) * np.cos(0.4 * y) + 0.1 * x
    grid = np.stack([x, y, z], axis=-1)
    corners = np.array([[grid[i, j], grid[i + 1, j], grid[i + 1, j + 1], grid[i, j + 1]]
                        for i in range(n) for j in range(n)])
    tris = np.concatenate([corners[:, [0, 1, 2]], corners[:, [0, 2, 3]]]).astype(np.float32)
    normals = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    normals = np.repeat(normals / np.linalg.norm(normals, axis=1, keepdims=True), 3, axis=0).astype(np.float32)
    s = make()
    meshes = [s.add_mesh(tris.reshape(-1, 3), normals, np.arange(3 * len(tris), dtype=np.int32).reshape(-1, 3), 0)]
    for lo, hi in (((9.8, 9.8, 0.5), (10.2, 10.2, 4.0)), ((8.0, 8.5, 4.0), (12.0, 11.5, 8.0))):
        meshes.append(s.add_mesh(*scenes.flat_box_mesh(lo, hi), 1))
    for m in meshes:
        s.add_instance(m, *at)
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([0.3, 0.8, 1.0], np.float32))
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.set_emitter(0, np.array([0.4, 0.3, 0.87], np.float32), 2)
    if tiled:
        s.set_repetitive(3, 20.0, 20.0)
    return s


# A terrain-following camera 500 m over the user's ground, 30 deg off the nadir, whose rays meet z = 0 over the
# terrain's middle: the image of the terrain raised by 100 m, tiled, and raised and moved to 3 km, is the image at
# the origin (the same pixels' samples: within 4 standard errors in every pixel, fixed seeds). Before, the ground was
# z = 0 of the frame the scene is traced in, its middle height: the raised terrain was seen 58 m (tiled: 2.3 m) to
# the side. And the camera moved along its view axis to the scene (as for a far camera) looked for the ground from
# below a raised terrain's surfaces, finding none under most pixels.
@pytest.mark.parametrize("at,tiled", [((3000.0, -2000.0, 100.0), False), ((0.0, 0.0, 100.0), True)],
                         ids=["raised_3km", "raised_tiled"])
def test_terrain_following_finds_the_users_ground_wherever_the_scene_sits(back_end, at, tiled):  # noqa: F811
    images = []
    for place in ((0.0, 0.0, 0.0), at):
        s = hilly_terrain_with_a_tree(back_end.make, place, tiled)
        m = camera(500.0 / np.cos(TILT), (place[0] + 10.0, place[1] + 10.0, 0.0))
        s.set_sensor(0, 16, 16, 12.0, 12.0, m, 0.0, 0, True)
        s.build()
        r = back_end.image(s, 8, 2, outputs=("radiance", "standard_error"))
        images.append((r["payload"][..., 0], r["standard_error"][..., 0]))
    (origin, se_origin), (moved, se_moved) = images
    # The sunlit crown (0.22), its shadow and the terrain (about 0.08) in view.
    assert origin.max() > 0.2 and np.sum(origin == 0.0) > 0 and np.median(origin) > 0.05
    se = np.sqrt(se_origin ** 2 + se_moved ** 2) + 1e-6
    assert int(np.sum(np.abs(moved - origin) > 4.0 * se)) == 0, np.abs(moved - origin).max()
    np.testing.assert_allclose(moved.mean(), origin.mean(), rtol=2e-2)
