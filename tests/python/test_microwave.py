"""Microwave soil, wood and trunk-ground evaluators against independent references."""
import numpy as np
import pytest

import vexa_gpu as v

F_L = 1.4e9
SOIL = np.array([0.3, 0.2, 0.25, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, 1.0, 0.01, 0.0], np.float32)
TRUNK = np.array([0.15, 8.0, 0.5, 293.0, 0.0, 0.0, 1.0], np.float32)


def fresnel(eps, cos_t):
    """Textbook smooth-surface reflectivities for a medium of complex permittivity eps (loss as +imag)."""
    eps = np.conj(np.complex128(eps))
    c = np.asarray(cos_t, np.float64)
    root = np.sqrt(eps - (1 - c**2))
    root = np.where(root.imag * eps.imag < 0, -root, root)
    rh = (c - root) / (c + root)
    rv = (eps * c - root) / (eps * c + root)
    return np.abs(rh) ** 2, np.abs(rv) ** 2


def wood_eps(f, m, t_k):
    t = t_k - 273.15
    vb = min(0.5 * m, 0.12)
    vf = max(0.5 * m - 0.12, 0.0)
    ew0 = 88.045 - 0.4147 * t + 6.295e-4 * t**2 + 1.075e-5 * t**3
    w = 2 * np.pi * f
    c = w * (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3)
    a = w * 4e-11
    er = 1.5 + (52.8 / (1 + a * a) + 4.9 - 1.5) * vb + ((ew0 - 4.9) / (1 + c * c) + 4.9 - 1.0) * vf
    ei = 52.8 * a / (1 + a * a) * vb + (ew0 - 4.9) * c / (1 + c * c) * vf
    return complex(er, ei)


def dobson_eps(f, sand, clay, m, t_k, rho_b):
    t = t_k - 273.15
    rho_s, alpha = 2.66, 0.65
    ew0 = (87.134 - 0.1949 * t - 0.01276 * t**2 + 2.491e-4 * t**3) * (
        1 + 1.613e-5 * 0.65 * t - 0.0023764 + 1.35622495e-5 - 1.16221294e-7)
    lf = (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3) * (
        1 + 2.282e-5 * 0.65 * t - 4.9646996e-4 - 3.2785997e-6 + 3.034606e-9) * f
    d = ew0 - 4.9
    sigma = max(0.0, -1.645 + 1.939 * rho_b - 2.256 * sand + 1.594 * clay)
    efr = 4.9 + d / (1 + lf**2)
    efi = d * lf / (1 + lf**2) + sigma * (rho_s - rho_b) / (2 * np.pi * f * 8.854e-12 * rho_s * m)
    br = 1.275 - 0.519 * sand - 0.152 * clay
    bi = 1.338 - 0.603 * sand - 0.166 * clay
    er = (1 + rho_b / rho_s * (4.692144**alpha - 1) + m**br * (efr**alpha - 1) - m) ** (1 / alpha)
    ei = (m**bi * efi**alpha) ** (1 / alpha)
    return complex(er, ei)


def test_wood_emission_matches_fresnel_and_kirchhoff():
    cos_t = np.array([1.0, 0.8, 0.5, 0.2], np.float32)
    out = v._evaluate_microwave_trunk(F_L, TRUNK, cos_t)
    assert out.shape == (4, 4) and out.dtype == np.float32
    rh, rv = fresnel(wood_eps(F_L, 0.5, 293.0), cos_t)
    np.testing.assert_allclose(out[:, 2], rh, rtol=1e-4)
    np.testing.assert_allclose(out[:, 3], rv, rtol=1e-4)
    np.testing.assert_allclose(out[:, 0], (1 - rh) * 293.0, rtol=1e-5)
    np.testing.assert_allclose(out[:, 1], (1 - rv) * 293.0, rtol=1e-5)


def test_normal_incidence_and_brewster_angle():
    # Dry wood has the loss-free permittivity 1.5 exactly.
    dry = TRUNK.copy()
    dry[2] = 0.0
    eps = 1.5
    r0 = ((1 - np.sqrt(eps)) / (1 + np.sqrt(eps))) ** 2
    brewster_cos = np.cos(np.arctan(np.sqrt(eps)))
    out = v._evaluate_microwave_trunk(F_L, dry, np.array([1.0, brewster_cos, 0.3], np.float32))
    np.testing.assert_allclose(out[0, 2:], [r0, r0], rtol=1e-5)
    assert out[1, 3] < 1e-7  # V reflectivity vanishes at the Brewster angle
    rh, _ = fresnel(eps, brewster_cos)
    np.testing.assert_allclose(out[1, 2], rh, rtol=1e-5)  # H does not
    assert out[2, 3] > out[1, 3]


def test_cosines_fold_to_absolute_value_and_floor():
    out = v._evaluate_microwave_soil_reflectivity(F_L, SOIL, np.array([0.0, 0.001, -0.5, 0.5], np.float32))
    np.testing.assert_array_equal(out[0], out[1])
    np.testing.assert_array_equal(out[2], out[3])


def test_sandy_dobson_soil_is_finite_and_matches_reference():
    # Sand 0.7 / clay 0.1 gives a negative fitted conductivity; it is clamped at 0.
    soil = SOIL.copy()
    soil[0], soil[1], soil[2] = 0.7, 0.1, 0.2
    cos_t = np.array([1.0, 0.6], np.float32)
    refl = v._evaluate_microwave_soil_reflectivity(F_L, soil, cos_t)
    assert np.all(np.isfinite(refl))
    rh, rv = fresnel(dobson_eps(F_L, 0.7, 0.1, 0.2, 295.0, 1.28), cos_t)
    np.testing.assert_allclose(refl[:, 0], rh, rtol=2e-4)
    np.testing.assert_allclose(refl[:, 1], rv, rtol=2e-4)
    for active in (False, True):
        assert np.all(np.isfinite(v._evaluate_microwave_soil(F_L, soil, cos_t, active)))


def test_dielectric_model_selection():
    cos_t = np.array([0.9, 0.4], np.float32)

    def with_model(code):
        s = SOIL.copy()
        s[9] = code
        return s

    # 0.9 truncates to Mironov.
    np.testing.assert_array_equal(v._evaluate_microwave_soil_reflectivity(F_L, with_model(0.9), cos_t),
                                  v._evaluate_microwave_soil_reflectivity(F_L, with_model(0.0), cos_t))
    # Passive emission treats the Hallikainen code as Dobson; the active model does not.
    np.testing.assert_array_equal(v._evaluate_microwave_soil(F_L, with_model(2.0), cos_t),
                                  v._evaluate_microwave_soil(F_L, with_model(1.0), cos_t))
    assert not np.array_equal(v._evaluate_microwave_soil(F_L, with_model(2.0), cos_t, active=True),
                              v._evaluate_microwave_soil(F_L, with_model(1.0), cos_t, active=True))
    # Reflectivity uses Hallikainen only when allowed; above 18 GHz it keeps the 18 GHz row.
    hal = with_model(2.0)
    np.testing.assert_array_equal(v._evaluate_microwave_soil_reflectivity(F_L, hal, cos_t),
                                  v._evaluate_microwave_soil_reflectivity(F_L, with_model(1.0), cos_t))
    np.testing.assert_array_equal(
        v._evaluate_microwave_soil_reflectivity(20e9, hal, cos_t, allow_hallikainen=True),
        v._evaluate_microwave_soil_reflectivity(18e9, hal, cos_t, allow_hallikainen=True))


def test_passive_soil_rows_are_consistent():
    out = v._evaluate_microwave_soil(F_L, SOIL, np.array([1.0, 0.7, 0.2], np.float32))
    assert out.shape == (3, 4)
    t_eff = 290.0 + 5.0 * min((0.25 / 0.3) ** 0.3, 1.0)
    np.testing.assert_allclose(out[:, 0], (1 - out[:, 2]) * t_eff, rtol=1e-5)
    np.testing.assert_allclose(out[:, 1], (1 - out[:, 3]) * t_eff, rtol=1e-5)
    assert np.all((out[:, 2:] >= 0) & (out[:, 2:] <= 1))


def test_active_soil_cross_polar_symmetry():
    out = v._evaluate_microwave_soil(F_L, SOIL, np.array([0.95, 0.7, 0.4], np.float32), active=True)
    np.testing.assert_array_equal(out[:, 1], out[:, 2])
    assert np.all(out >= 0) and np.all(out[:, 0] <= out[:, 3])


@pytest.mark.parametrize("frequency,radius", [(F_L, 0.05), (F_L, 0.3), (5.4e9, 1.0), (10e9, 0.5)])
def test_trunk_ground_double_bounce_thin_and_thick_trunks(frequency, radius):
    # The last two are lossy trunks many wavelengths thick, whose interior Bessel values exceed the float range.
    to_trunk = np.array([[0.5, 0.0, -0.8660254], [0.3, 0.4, -0.8660254]], np.float32)
    to_ground = to_trunk * np.array([-1, -1, 1], np.float32)
    normals = np.tile(np.array([0, 0, 1], np.float32), (2, 1))
    trunk = TRUNK.copy()
    trunk[0] = radius
    out = v._evaluate_microwave_trunk_ground(frequency, SOIL, trunk, to_trunk, to_ground, normals)
    assert out.shape == (2, 2) and out.dtype == np.float32
    assert np.all(np.isfinite(out)) and np.all(out > 0)


BAD_CALLS = [
    (lambda: v._evaluate_microwave_soil(F_L, SOIL[:11], np.ones(2, np.float32)),
     "soil parameters must be a 1D array with 12 values"),
    (lambda: v._evaluate_microwave_soil(F_L, SOIL.reshape(3, 4), np.ones(2, np.float32)),
     "soil parameters must be a 1D array with 12 values"),
    (lambda: v._evaluate_microwave_soil(F_L, SOIL, np.ones((2, 1), np.float32)), "cosines must be a 1D array"),
    (lambda: v._evaluate_microwave_soil_reflectivity(F_L, SOIL[:5], np.ones(2, np.float32)),
     "soil parameters must be a 1D array with 12 values"),
    (lambda: v._evaluate_microwave_soil_reflectivity(F_L, SOIL, np.float32(0.5)), "cosines must be a 1D array"),
    (lambda: v._evaluate_microwave_trunk(F_L, TRUNK[:6], np.ones(2, np.float32)),
     "trunk parameters must be a 1D array with 7 values"),
    (lambda: v._evaluate_microwave_trunk(F_L, TRUNK, np.ones((1, 2), np.float32)), "cosines must be a 1D array"),
    (lambda: v._evaluate_microwave_trunk_ground(F_L, SOIL[:3], TRUNK, np.ones((1, 3)), np.ones((1, 3)),
                                                np.ones((1, 3))), "soil parameters must be a 1D array with 12 values"),
    (lambda: v._evaluate_microwave_trunk_ground(F_L, SOIL, TRUNK[:3], np.ones((1, 3)), np.ones((1, 3)),
                                                np.ones((1, 3))), "trunk parameters must be a 1D array with 7 values"),
    (lambda: v._evaluate_microwave_trunk_ground(F_L, SOIL, TRUNK, np.ones((2, 3)), np.ones((1, 3)),
                                                np.ones((2, 3))), r"direction and normal arrays must all have shape \(N, 3\)"),
    (lambda: v._evaluate_microwave_trunk_ground(F_L, SOIL, TRUNK, np.ones((2, 3)), np.ones((2, 3)),
                                                np.ones((2, 2))), r"direction and normal arrays must all have shape \(N, 3\)"),
]


@pytest.mark.parametrize("call,message", BAD_CALLS)
def test_argument_checks(call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()


def test_longer_parameter_vectors_and_defaults():
    soil13 = np.concatenate([SOIL, [7.0]]).astype(np.float32)
    cos_t = np.array([0.5], np.float32)
    np.testing.assert_array_equal(v._evaluate_microwave_soil(F_L, soil13, cos_t), v._evaluate_microwave_soil(F_L, SOIL, cos_t))
    out = v._evaluate_microwave_soil(frequency=F_L, parameters=SOIL, cosines=[0.5, 0.6], active=False)
    assert out.shape == (2, 4)
    with pytest.raises(TypeError):
        v._evaluate_microwave_soil(F_L, SOIL, ["x"])
