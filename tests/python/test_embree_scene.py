"""Scene set-up, per-primitive attributes and inspection of EmbreeSceneManager."""
import numpy as np
import pytest

import vexa_gpu as vx

TRI = dict(
    vertices=np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32),
    normals=np.zeros((0, 3), np.float32),
    indices=np.array([[0, 1, 2]], np.int32),
)
QUAD = dict(
    vertices=np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], np.float32),
    normals=np.zeros((0, 3), np.float32),
    indices=np.array([[0, 1, 2], [1, 3, 2]], np.int32),
)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def scene_with(*meshes):
    s = vx.EmbreeSceneManager()
    for m in meshes:
        s.add_mesh(m["vertices"], m["normals"], m["indices"])
    return s


def test_meshes_with_and_without_normals_and_conversions():
    s = vx.EmbreeSceneManager()
    assert not s.has_meshes() and not s.has_gpu_meshes()
    assert s.add_mesh(**TRI) == 0
    normals = np.tile([0, 0, 1], (3, 1))
    assert s.add_mesh(TRI["vertices"].astype(np.float64), normals, TRI["indices"].astype(np.float64)) == 1
    assert s.add_mesh(TRI["vertices"].tolist(), normals.tolist(), [[0, 1, 2]], material_id=0) == 2
    # strided views are read through their strides
    big = np.zeros((3, 6), np.float32)
    big[:, ::2] = TRI["vertices"]
    assert s.add_mesh(big[:, ::2], TRI["normals"], TRI["indices"]) == 3
    assert s.has_meshes() and s.has_gpu_meshes()
    assert s.total_triangles() == 4


MESH_ERRORS = [
    (dict(vertices=np.zeros((3,), np.float32)), ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    (dict(normals=np.zeros((0,), np.float32)), ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    (dict(indices=np.zeros((1, 4), np.int32)), ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    (dict(vertices=np.zeros((0, 3), np.float32)), ValueError, "mesh must contain at least one vertex"),
    (dict(indices=np.zeros((0, 3), np.int32)), ValueError, "mesh must contain at least one triangle"),
    (dict(normals=np.zeros((2, 3), np.float32), indices=np.array([[0, 1, 3]])), ValueError,
     "mesh normals must be empty or have one entry per vertex"),
    (dict(indices=np.array([[0, 1, 2], [0, 1, 3]])), ValueError,
     "mesh triangle 1 references a vertex outside the vertex buffer"),
    (dict(indices=np.array([[0, -1, 2]])), ValueError, "mesh triangle 0 references a vertex outside the vertex buffer"),
    (dict(vertices=np.array([[0, 0, 0], [np.nan, 0, 0], [0, 1, 0]], np.float32)), ValueError, "non-finite"),
    (dict(vertices="not an array"), (TypeError, ValueError), None),
]


@pytest.mark.parametrize("override,exc,text", MESH_ERRORS)
def test_add_mesh_refusals_store_nothing(override, exc, text):
    s = vx.EmbreeSceneManager()
    args = dict(TRI, **override)
    with pytest.raises(exc) as e:
        s.add_mesh(args["vertices"], args["normals"], args["indices"])
    if text:
        assert text in str(e.value)
    assert not s.has_meshes()


def test_instances_and_primitive_counts():
    s = scene_with(QUAD)
    assert s.add_instance(0) == 0
    assert s.add_instance(0, 1.0, 2.0, 3.0, 2.0) == 1
    assert s.add_instance_xform(0, IDENTITY) == 2
    assert s.add_instances_xform(7, np.zeros((0, 12), np.float32)) == 3  # N = 0: no id check
    assert s.add_instances_xform(0, np.tile(IDENTITY, (2, 1))) == 3
    assert s.num_instances() == 5
    assert s.total_triangles() == 2
    assert s.n_primitives() == 10
    assert s.instance_triangle_counts() == [2] * 5
    assert s.get_instance_primitive_offsets() == [0, 2, 4, 6, 8, 10]


INSTANCE_ERRORS = [
    (lambda s: s.add_instance(1), IndexError, "instance mesh id 1 is outside [0, 1)"),
    (lambda s: s.add_instance(-1), IndexError, "instance mesh id -1 is outside [0, 1)"),
    (lambda s: s.add_instance_xform(0, IDENTITY.reshape(4, 3)), ValueError,
     "add_instance_xform transform must have shape (12,) or (3, 4), a 3 x 4 row-major matrix, got shape (4, 3)"),
    (lambda s: s.add_instance_xform(0, IDENTITY[:11]), ValueError, "matrix, got shape (11,)"),
    (lambda s: s.add_instance_xform(2, IDENTITY), IndexError, "instance mesh id 2 is outside [0, 1)"),
    (lambda s: s.add_instances_xform(0, np.zeros((2, 11), np.float32)), ValueError,
     "add_instances_xform transforms must have shape (N, 12), got shape (2, 11)"),
    (lambda s: s.add_instances_xform(3, np.tile(IDENTITY, (2, 1))), IndexError, "instance mesh id 3 is outside [0, 1)"),
    (lambda s: s.add_instance_xform(0, np.full(12, np.inf, np.float32)), ValueError, "non-finite"),
    (lambda s: s.update_instance_transform(5, IDENTITY), IndexError, "update_instance_transform instance id 5 is outside [0, "),
    (lambda s: s.refit_ias(), RuntimeError, "refit_ias: scene not built. Call build() first."),
    (lambda s: s.trace_closest(np.zeros((0, 3)), np.zeros((0, 3))), RuntimeError,
     "Embree: build the scene before tracing rays"),
]


@pytest.mark.parametrize("call,exc,text", INSTANCE_ERRORS)
def test_instance_refusals(call, exc, text):
    s = scene_with(QUAD)
    with pytest.raises(exc) as e:
        call(s)
    assert text in str(e.value)
    assert s.num_instances() == 0


def test_positional_only_parameters():
    s = scene_with(QUAD)
    with pytest.raises(TypeError):
        s.upload_spectral_params(values=np.zeros(3, np.float32))
    with pytest.raises(TypeError):
        s.set_emitter(type=0, direction=np.array([0, 0, 1.0]), spectral_offset=0)
    with pytest.raises(TypeError):
        s.set_num_bands(n=2)
    s.set_measurement_plane(height=1.5)
    with pytest.raises(TypeError):
        vx.EmbreeSceneManager(1)


def test_materials_spectra_sun_and_sensor():
    s = scene_with(QUAD)
    assert s.add_material(0, 0) == 0
    assert s.add_material(1, 4, [0.5] * 10) == 1
    assert s.add_material(0, 0, (0.1,)) == 2  # any sequence of numbers
    with pytest.raises(TypeError):
        s.add_material(0, 0, "0.1")
    with pytest.raises(RuntimeError):
        s.add_material(0, 0, [0.1, "x"])
    s.upload_spectral_params(np.arange(16, dtype=np.float64))
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        s.upload_spectral_params(np.zeros((2, 8), np.float32))
    s.set_num_bands(4)
    # the sun direction is normalised; zero and non-finite directions are refused
    s.set_emitter(0, np.array([0.0, 0.0, 2.0]), 0)
    s.update_emitter_direction(np.array([3.0, 0.0, 4.0], np.float32))
    for bad in ([0.0, 0.0, 0.0], [np.nan, 0, 1], [0, 1]):
        with pytest.raises(ValueError):
            s.set_emitter(0, np.array(bad, np.float32), 0)
        with pytest.raises(ValueError):
            s.update_emitter_direction(np.array(bad, np.float32))
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        s.set_emitter(0, np.zeros((1, 3), np.float32), 0)

    cam = np.arange(16, dtype=np.float32)
    s.set_sensor(4, 32, 16, 2.0, 3.0, cam, fov=90.0, projection_type=2, terrain_following=True)
    cfg = s.sensor_config()
    assert list(cfg) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                         "camera_to_world"]
    assert (cfg["type"], cfg["width"], cfg["height"], cfg["projection_type"]) == (4, 32, 16, 2)
    assert (cfg["ortho_width"], cfg["ortho_height"]) == (2.0, 3.0)
    assert np.float32(cfg["fov"]) == np.float32(1.5707964)
    np.testing.assert_array_equal(cfg["camera_to_world"], cam)
    # Any other length used to be zero-filled or cut short without a word (every back end: test_shared_refusals).
    with pytest.raises(ValueError, match="camera transform must have 16 values"):
        s.set_sensor(1, 8, 8, 1.0, 1.0, np.ones(12, np.float32))
    np.testing.assert_array_equal(s.sensor_config()["camera_to_world"], cam)
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        s.set_sensor(0, 8, 8, 1.0, 1.0, np.eye(4, dtype=np.float32))


def test_sensor_types_roundtrip_and_new_sensor_is_zero():
    s = vx.EmbreeSceneManager()
    cfg = s.sensor_config()
    assert cfg["type"] == 0 and cfg["width"] == 0 and cfg["fov"] == 0.0
    assert not cfg["camera_to_world"].any()
    for t in (0, 1, 3, 4):
        s.set_sensor(t, 10, 20, 5.0, 6.0, np.eye(4, dtype=np.float32).ravel())
        assert s.sensor_config()["type"] == t


def test_sky_switching_tiling_thermal_and_clear_for_reuse():
    s = scene_with(QUAD)
    s.add_instance(0)
    assert s.repetitive_config() == (0, 0.0, 0.0)
    s.set_repetitive(3, 10.0, 20.0)
    assert s.repetitive_config() == (3, 10.0, 20.0)
    s.set_sky(4)
    s.set_directional_sky(8)  # keeps the uniform sky
    s.set_hw_sky(12, 0.0, 0.6, 0.8)  # switches the other two off
    s.set_sky(2)
    s.set_thermal_mode(True, [8000.0, 10000])
    assert s.thermal_mode() is True
    assert s.band_wavelengths() == [8000.0, 10000.0]
    with pytest.raises(TypeError):
        s.set_thermal_mode(True, "8000")
    s.set_sif_only_mode(True)
    s.set_thermal_mode(True, [])
    s.set_sif_only_mode(False)
    s.add_material(0, 0)
    s.upload_spectral_params(np.ones(4, np.float32))
    s.set_num_bands(2)
    s.set_sensor(0, 4, 4, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel())
    s.build()
    s.clear_for_reuse()
    assert s.thermal_mode() is False and s.band_wavelengths() == []
    assert s.num_instances() == 1 and s.is_built()
    assert s.sensor_config()["width"] == 4
    assert s.repetitive_config() == (3, 10.0, 20.0)
    assert s.material_medium_ids() == []


def test_build_revisions_refit_and_aliases():
    s = scene_with(QUAD)
    s.add_instance(0)
    assert not s.is_built() and s.geometry_build_revision() == 0
    s.build()
    s.build()
    assert s.geometry_build_revision() == 2
    s.refit_instances()
    s.refit_ias()
    assert s.geometry_build_revision() == 4
    s.clear_for_reuse()
    s.build_reuse_geometry()
    assert s.is_built() and s.geometry_build_revision() == 4
    assert s.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))
    assert s.aabb()[0][2] == s.min_height() and s.aabb()[1][2] == s.max_height()


@pytest.mark.parametrize("reuse", ["build_reuse_gas", "build_reuse_geometry"])
def test_reuse_without_a_build_is_refused(reuse):
    # A scene never built has no Embree scenes a run could trace.
    s = scene_with(QUAD)
    s.add_instance(0)
    with pytest.raises(RuntimeError, match="^Embree: no acceleration structures to reuse; call build first$"):
        getattr(s, reuse)()
    assert not s.is_built()
    with pytest.raises(RuntimeError, match="build the scene"):
        vx.simulate_lidar_cpu(s, np.float32([0.5, 0.5, 5]), np.float32([0, 0, -1]), 1, max_range=30.0)


def test_primitive_tables_and_geometry():
    degenerate = dict(vertices=np.array([[0, 0, 0], [0, 0, 0], [1, 0, 0]], np.float32),
                      normals=np.zeros((0, 3), np.float32), indices=np.array([[0, 1, 2]], np.int32))
    s = scene_with(QUAD, TRI, degenerate)
    assert s.primitive_geometry()["vertices"].shape == (0, 3, 3)
    rot = np.array([0, -1, 0, 5, 1, 0, 0, 0, 0, 0, 1, 1], np.float32)  # 90 degrees about z, shifted
    s.add_instance_xform(0, rot)
    s.add_instance(1, 0, 0, 0, 2.0)
    s.add_instance(2)
    g = s.primitive_geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    np.testing.assert_array_equal(g["instance_ids"], [0, 0, 1, 2])
    np.testing.assert_array_equal(g["primitive_ids"], [0, 1, 0, 0])
    # vertex (1, 0, 0) of the quad rotated by 90 degrees lands at (5, 1, 1)
    np.testing.assert_allclose(g["vertices"][0, 1], [5, 1, 1])
    np.testing.assert_allclose(g["areas"], [0.5, 0.5, 2.0, 0.0])
    np.testing.assert_allclose(g["normals"], [[0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1]])
    np.testing.assert_allclose(s.get_primitive_normals(), g["normals"])
    np.testing.assert_allclose(s.get_primitive_areas(), g["areas"])
    assert s.get_primitive_mat_ids().dtype == np.int32
    assert s.is_populate_primitive_soa()
    s.set_populate_primitive_soa(False)
    assert s.is_populate_primitive_soa()


def test_per_primitive_and_per_instance_tables():
    s = scene_with(QUAD)
    s.add_instance(0)
    s.add_instance(0)
    n = s.n_primitives()
    assert s.get_primitive_temperatures().shape == (0,)
    s.set_primitive_temperatures(np.full(n, 300.0))
    with pytest.raises(ValueError, match="temperatures must be 1D"):
        s.set_primitive_temperatures(np.full((n, 1), 300.0, np.float32))
    with pytest.raises(ValueError, match="Embree primitive temperature count must equal n_primitives()"):
        s.set_primitive_temperatures(np.full(n + 1, 1.0, np.float32))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), [300.0] * n)
    s.clear_primitive_temperatures()
    assert s.get_primitive_temperatures().shape == (0,)
    s.set_primitive_emissivities(np.full(n, 0.97, np.float32))
    with pytest.raises(ValueError, match="emissivities must be 1D"):
        s.set_primitive_emissivities(np.ones((n, 1), np.float32))
    with pytest.raises(ValueError, match="Embree primitive emissivity count must equal n_primitives()"):
        s.set_primitive_emissivities(np.ones(1, np.float32))
    np.testing.assert_allclose(s.get_primitive_emissivities(), 0.97)
    s.set_primitive_sif_spectra(np.ones((2, n), np.float32), 2)
    with pytest.raises(ValueError, match="Embree SIF band count must be positive"):
        s.set_primitive_sif_spectra(np.ones(n, np.float32), 0)
    with pytest.raises(ValueError, match="Embree primitive SIF spectrum size must equal bands"):
        s.set_primitive_sif_spectra(np.ones(n, np.float32), 2)
    s.clear_primitive_sif_spectra()
    s.set_instance_turbid_thermal_state([300, 301], [290, 291], [0.5, 0.5], [0.98, 0.98])
    with pytest.raises(ValueError, match="every array length must equal num_instances"):
        s.set_instance_turbid_thermal_state([300, 301], [290, 291], [0.5], [0.98, 0.98])
    s.clear_instance_turbid_thermal_state()
    s.set_instance_sif_spectra(np.ones(6, np.float32), 3)
    with pytest.raises(ValueError, match="Embree instance SIF band count must be positive"):
        s.set_instance_sif_spectra(np.ones(6, np.float32), -1)
    with pytest.raises(ValueError, match="Embree instance SIF spectrum size must equal bands"):
        s.set_instance_sif_spectra(np.ones(5, np.float32), 3)
    s.clear_instance_sif_spectra()


def sif_fields_args(b=1, c=8, o_t=2, o_p=2, n=2, grid=(2, 2, 2)):
    o = o_t * o_p
    return [np.ones(b * c * n), np.ones(o * b * n), np.ones(o * b * c * n), np.ones(o * b * c * n),
            np.zeros(3 * n), np.ones(3 * n), np.array(list(grid) * n, np.int32), b, c, o_t, o_p]


@pytest.mark.parametrize("kwargs,text", [
    (dict(), None),
    (dict(c=7), "Embree instance SIF source fields: invalid instance grid"),
    (dict(grid=(2, 0, 1)), "Embree instance SIF source fields: invalid instance grid"),
    (dict(o_t=0), "Embree instance SIF source fields: dimensions must be positive"),
])
def test_instance_sif_source_fields(kwargs, text):
    s = scene_with(QUAD)
    s.add_instance(0)
    s.add_instance(0)
    args = sif_fields_args(**kwargs)
    if text is None:
        s.set_instance_sif_source_fields(*args)
        s.clear_instance_sif_source_fields()
    else:
        with pytest.raises(ValueError, match=text):
            s.set_instance_sif_source_fields(*args)
    bad = sif_fields_args()
    bad[0] = bad[0][:-1]
    with pytest.raises(ValueError, match="Embree instance SIF spatial spectra size mismatch"):
        s.set_instance_sif_source_fields(*bad)
