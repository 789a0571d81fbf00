"""A far orthographic camera reads the image of a near one on the same line of sight, on the CPU, Vulkan and
NVIDIA back ends: its rays are formed just in front of the scene, so a pixel's origin does not carry the rounding
of the sensor's distance (8 mm at 100 km)."""
import numpy as np
import pytest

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
