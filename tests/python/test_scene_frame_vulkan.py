"""On Vulkan a scene is traced relative to itself: wherever it sits (3 km out, at (2500, 1500, 100), in survey
coordinates) and however it is placed (its vertices given there, or modelled about its own origin and placed by
its instance's translation), it gives the image, the forward absorption, the LiDAR returns and the closest hits it
gives at the origin, and the points handed back are the user's."""
import functools

import numpy as np
import pytest

import scenes
import vexa_gpu as vx

SURVEY = (4e5, 5e6, 300.0)  # 0.03 m float spacing in x, 0.5 m in y: detail there only by instance translation
SITES = {"origin": (0.0, 0.0, 0.0), "3km": (3000.0, -2000.0, 500.0), "far": (2500.0, 1500.0, 100.0),
         "survey": SURVEY}
# Where each site's scene is modelled: "world" its vertices given at the site (as floats, so only where their
# detail is held: at the survey site the plate's and the squares' thin side is z); "instance" modelled about the
# origin and placed by the instance's translation (as floats: the sites are exact floats); "big" the plate as a
# closed mesh too large to be copied into world space (it stays an instance of its structure).
ROWS = [("origin", "world"), ("3km", "world"), ("3km", "instance"), ("3km", "big"), ("far", "world"),
        ("far", "instance"), ("survey", "world"), ("survey", "instance"), ("survey", "big")]
# The detail of each row: 1 mm where the vertices are given at the site (four float steps at 3 km), 0.1 mm where
# they are modelled about the origin (as the origin's own rows): a scene's precision is its extent's, not its site's.
DETAIL = {"world": 1e-3, "instance": 1e-4, "big": 1e-4}
SIXTY = {"along_x": (np.sin(np.pi / 3), 0.0, -0.5), "along_y": (0.0, np.sin(np.pi / 3), -0.5)}
F32 = np.float32


@pytest.fixture
def make(vk_context, trace_shader):
    return functools.partial(vx.VulkanSceneManager, vk_context, trace_shader)


def place(s, v, n, t, material, site, placement):
    """Adds one instance of the mesh (vertices `v` about the origin) at `site`, as `placement` says."""
    v = np.asarray(v, np.float64)
    if placement == "world":
        s.add_instance(s.add_mesh((v + site).astype(F32), F32(n), np.int32(t), material), 0.0, 0.0, 0.0)
    else:
        s.add_instance(s.add_mesh(v.astype(F32), F32(n), np.int32(t), material), *map(float, site))


def fine_slab(cells, thickness):
    """A closed 2 m square slab, its top at z = 0: top and bottom grids of cells x cells squares and sides of
    `cells` squares each, every face with vertices and normals of its own (closed: corners agree as floats)."""
    g = np.linspace(-1.0, 1.0, cells + 1)
    parts = []

    def grid(a, b, to_xyz, normal, flip):
        ii, jj = np.meshgrid(np.arange(len(a)), np.arange(len(b)), indexing="ij")
        v = np.array([to_xyz(a[i], b[j]) for i, j in zip(ii.ravel(), jj.ravel())])
        k = lambda i, j: i * len(b) + j
        t = []
        for i in range(len(a) - 1):
            for j in range(len(b) - 1):
                q = (k(i, j), k(i + 1, j), k(i + 1, j + 1), k(i, j + 1))
                t += [(q[0], q[2], q[1]), (q[0], q[3], q[2])] if flip else [(q[0], q[1], q[2]), (q[0], q[2], q[3])]
        parts.append((v, np.tile(normal, (len(v), 1)), np.array(t)))

    z = np.array([-thickness, 0.0])
    grid(g, g, lambda x, y: (x, y, 0.0), (0, 0, 1), False)
    grid(g, g, lambda x, y: (x, y, -thickness), (0, 0, -1), True)
    grid(g, z, lambda x, h: (x, -1.0, h), (0, -1, 0), False)
    grid(g, z, lambda x, h: (x, 1.0, h), (0, 1, 0), True)
    grid(g, z, lambda y, h: (-1.0, y, h), (-1, 0, 0), True)
    grid(g, z, lambda y, h: (1.0, y, h), (1, 0, 0), False)
    base, vs, ns, ts = 0, [], [], []
    for v, n, t in parts:
        vs.append(v), ns.append(n), ts.append(t + base)
        base += len(v)
    return np.vstack(vs), np.vstack(ns), np.vstack(ts)


def white_plate(make, site, placement, view):
    """A closed white plate DETAIL[placement] thick, its top face at `site`, under a unit sky, seen along `view` by an 8 x 8
    orthographic camera (0.4 m film) 10 m away: every path leaves the top face for the sky, 1.0."""
    if placement == "big":
        v, n, t = fine_slab(130, DETAIL["big"])  # 67,600 triangles: beyond the world-space budget
        placement = "instance"
    else:
        v, n, t = scenes.flat_box_mesh((-1.0, -1.0, -DETAIL[placement]), (1.0, 1.0, 0.0))
    s = make()
    place(s, v, n, t, 0, site, placement)
    s.set_num_bands(1)
    s.add_material(0, 0)
    s.upload_spectral_params(F32([1.0, 0.0, 1.0]))
    s.set_emitter(0, F32([0.0, 0.0, 1.0]), 1)
    s.set_sky(2)
    s.set_sensor(0, 8, 8, 0.4, 0.4, scenes.look_along(view, np.asarray(site) - 10.0 * np.asarray(view)))
    s.build()
    return s


def panels(make, site, placement, parts):
    """Opaque Lambertian panels at `site`, one instance each in the order given ((vertices, triangles, normal,
    reflectance) about the site); a unit sun at the zenith and no sky."""
    s = make()
    s.set_num_bands(1)
    for k in range(len(parts)):
        s.add_material(0, k)
    s.upload_spectral_params(F32([p[3] for p in parts] + [1.0, 0.0]))
    for k, (v, t, normal, _) in enumerate(parts):
        place(s, v, np.tile(F32(normal), (len(v), 1)), t, k, site, placement)
    s.set_emitter(0, F32([0.0, 0.0, 1.0]), len(parts))
    s.set_sky(len(parts) + 1)
    return s


def two_squares(make, site, placement, view=(0.0, 0.0, -1.0)):
    """The upper square (0.1, 1 m half-width) DETAIL[placement] above the lower one (0.9, 2 m, instance 0), an 8 x 8
    orthographic camera (0.5 m film) 10 m away along `view`: the upper one reads 0.1 / pi."""
    gap = DETAIL[placement]
    s = panels(make, site, placement,
               [(*scenes.square(2.0, 0.0), (0, 0, 1), 0.9), (*scenes.square(1.0, gap), (0, 0, 1), 0.1)])
    s.set_sensor(0, 8, 8, 0.5, 0.5, scenes.look_along(view, np.add(site, (0.0, 0.0, gap)) - 10.0 * np.asarray(view)))
    s.build()
    return s


@pytest.mark.filterwarnings("ignore:untiled")
@pytest.mark.parametrize("site,placement", ROWS)
def test_a_scene_reads_on_vulkan_as_at_the_origin_wherever_it_sits(make, site, placement):
    # The plate at 60 degrees along x and y reads its sky (1.0); the squares at nadir and at 60 degrees read the
    # upper one, and the forward run's squares absorb what they absorb at the origin. Traced in the user's
    # coordinates, the survey site's rows read 0 and the lower square.
    c = SITES[site]
    for name, view in SIXTY.items():
        img = white_plate(make, c, placement, view).simulate_backward(4, 4, outputs=("radiance",))["payload"][..., 0]
        assert abs(float(img.mean()) - 1.0) < 0.02 and float(img.min()) > 0.5, (name, img)
    if placement == "big":
        return
    for name, view in {"nadir": (0.0, 0.0, -1.0), **SIXTY}.items():
        img = two_squares(make, c, placement, view=view).simulate_backward(2, 2, outputs=("radiance",))["payload"]
        np.testing.assert_allclose(img[..., 0], 0.1 / np.pi, rtol=1e-5, err_msg=name)
    absorbed = [np.asarray(two_squares(make, at, placement).simulate_forward_radiation(
        1, 1, F32([at[2] - 1.0, at[2] + 1.0]), 20000, 1, max_depth=2, per_leaf=True)["leaf"]).ravel()
        for at in ((0.0, 0.0, 0.0), c)]
    np.testing.assert_allclose(absorbed[1], absorbed[0], rtol=2e-3, atol=1e-9)


def lidar_points(s, origins, directions):
    r = s.simulate_lidar(pulse_origins=np.ravel(origins).astype(F32), pulse_directions=np.ravel(directions).astype(F32),
                         num_pulses=len(origins), beam_samples_per_dim=1, range_resolution=0.01, max_range=20.0,
                         num_wavelengths=1, direct_mode=True)
    return np.asarray(r["points"])


@pytest.mark.parametrize("site,placement", [row for row in ROWS if row[1] != "big" and row != ("survey", "world")])
def test_lidar_on_vulkan_answers_from_the_near_panel_wherever_the_wall_sits(make, site, placement):
    # Two panels DETAIL apart along x (the far one instance 0), pulses from 10 m in front, square on and slanted: each
    # returns from the near panel with the range and intensity it has at the origin, at the user's point. Offsets
    # are exact floats at every site (0.5 m steps in y at the survey site).
    c = np.asarray(SITES[site])
    v = np.array([[0, -1, -1], [0, 1, -1], [0, 1, 1], [0, -1, 1]], np.float64)
    t = [[0, 2, 1], [0, 3, 2]]
    def wall_points(at):
        s = panels(make, at, placement, [(v + (DETAIL[placement], 0.0, 0.0), t, (-1, 0, 0), 0.9),
                                         (v, t, (-1, 0, 0), 0.3)])
        s.build()
        return lidar_points(s, at + np.array([(-10.0, 0.5, 0.25), (-10.0, -0.5, 0.375), (-10.0, 0.0, -0.5)]),
                            [(1.0, 0.0, 0.0), (1.0, 0.03, 0.0), (1.0, -0.02, 0.04)])

    got, want = wall_points(c), wall_points(np.zeros(3))
    assert len(got) == len(want) == 3, (got, want)
    np.testing.assert_allclose(got[:, 3], want[:, 3], rtol=1e-4)  # intensity: the near panel's
    np.testing.assert_allclose(got[:, 6], want[:, 6], atol=0.011)  # range, to its resolution
    spacing = np.spacing(np.abs(c).astype(F32)).astype(np.float64)
    np.testing.assert_allclose(got[:, :3] - c, want[:, :3], atol=float(spacing.max()) + 1e-3)


@pytest.mark.parametrize("site,placement", [row for row in ROWS if row[1] != "big"])
def test_trace_closest_on_vulkan_sees_the_upper_square_wherever_it_sits(make, site, placement):
    # 2,000 rays from 0.2 m to 1.5 m above the squares DETAIL apart, slanted up to 23 degrees, given in the user's
    # coordinates: every ray sees the upper square, at the distance from the float origin given to the square's
    # height as given.
    c = np.asarray(SITES[site])
    rng = np.random.default_rng(72)
    n = 2000
    local = np.column_stack([rng.uniform(-0.25, 0.25, (n, 2)), rng.uniform(0.2, 1.5, n)])
    d = np.column_stack([rng.uniform(-0.3, 0.3, (n, 2)), -np.ones(n)])
    d = (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(F32)
    for at in (np.zeros(3), c):
        s = two_squares(make, at, placement)
        o = (local + at).astype(F32)
        r = s.trace_closest(o, d)
        assert np.asarray(r["hit"]).astype(bool).all()
        assert (np.asarray(r["instance_id"]) == 1).all(), np.bincount(np.asarray(r["instance_id"]))
        # The upper square's height as given: the float of the site's height plus the gap, or the site plus the
        # float gap.
        gap = DETAIL[placement]
        top = float(F32(at[2] + gap)) if placement == "world" else at[2] + float(F32(gap))
        t = np.asarray(r["t"], np.float64)
        np.testing.assert_allclose(t, (o[:, 2] - top) / -d[:, 2].astype(np.float64), atol=2e-6)
