"""Optical Turbid media methods of EmbreeSceneManager."""
import numpy as np
import pytest

import vexa_gpu as vx

FLT_MAX = 3.4028234663852886e38


def manager(lad=(2.0, 2.0), types=(0, 0), lengths=(0.1, 0.1), mmids=(0, 1, 0)):
    s = vx.EmbreeSceneManager()
    for _ in mmids:
        s.add_material(0, 0)
    n = len(lad)
    s.set_optical_turbid_media(np.array(lad, np.float32), np.array(types, np.int32), np.ones(n, np.int32),
                               np.array(lengths, np.float32), np.array(mmids, np.int32))
    return s


def test_empty_table():
    s = vx.EmbreeSceneManager()
    with pytest.raises(IndexError):
        s.optical_turbid_medium(0)
    with pytest.raises(ValueError, match="active medium ids contains an invalid id"):
        s.sample_combined_free_path(np.array([0], np.int32), np.array([0, 0, 1.0]), 0.5, 0.5)
    r = s.sample_combined_free_path(np.zeros(0, np.int32), np.array([0, 0, 1.0]), 0.5, 0.5)
    assert list(r) == ["distance", "sigma_total", "selected_slot", "medium_id"]
    assert r == {"distance": FLT_MAX, "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}


def test_medium_record():
    s = manager(lad=(2.0, 0.5), types=(0, 1), lengths=(0.1, 0.0), mmids=(0, 1, 0, -1))
    assert s.num_optical_turbid_media() == 2
    m = s.optical_turbid_medium(0)
    assert list(m) == ["leaf_area_density", "leaf_characteristic_length", "leaf_angle_type", "orientation",
                       "material_id", "projection_g"]
    assert m["material_id"] == 2  # the later of two materials naming it
    assert len(m["projection_g"]) == 91
    np.testing.assert_allclose(m["projection_g"], 0.5, atol=1e-3)
    p = s.optical_turbid_medium(1)
    assert p["leaf_angle_type"] == 1 and p["material_id"] == 1
    np.testing.assert_allclose([p["projection_g"][i] for i in (0, 30, 57, 90)],
                               [0.848826, 0.738098, 0.501678, 0.270190], atol=2e-4)
    with pytest.raises(IndexError):
        s.optical_turbid_medium(-1)
    with pytest.raises(IndexError):
        s.optical_turbid_medium(2)


def test_setter_refusal_keeps_tables():
    s = manager()
    with pytest.raises(ValueError):
        s.set_optical_turbid_media(np.array([1.0], np.float32), np.array([7], np.int32), np.ones(1, np.int32),
                                   np.zeros(1, np.float32), np.zeros(3, np.int32))
    assert s.num_optical_turbid_media() == 2


@pytest.mark.parametrize("ids,direction,message", [
    (np.zeros((1, 1), np.int32), [0, 0, 1], "one-dimensional"),
    (np.full(9, 99, np.int32), [0, 0, 1], "At most 8 overlapping active turbid media are supported."),
    (np.array([5], np.int32), [0, 0, 1, 0], "direction must contain three values"),
    (np.array([5], np.int32), 1.0, "direction must contain three values"),
    (np.array([5], np.int32), [0, 0, 1], "active medium ids contains an invalid id"),
])
def test_free_path_refusals(ids, direction, message):
    s = manager()
    with pytest.raises(ValueError, match=message):
        s.sample_combined_free_path(ids, np.array(direction, np.float32), 0.5, 0.5)


def test_free_path_values():
    s = manager()
    ids = np.array([0, 1], np.int32)
    d = np.array([[0, 0, -1]], np.float32)  # shape (1, 3) is accepted
    r = s.sample_combined_free_path(ids, d, 0.5, 0.5)
    assert r["selected_slot"] == 0 and r["medium_id"] == 0  # remainder reaches 0 at slot 0
    assert r["sigma_total"] == pytest.approx(2.0, abs=2e-3)
    assert r["distance"] == pytest.approx(np.log(2.0) / r["sigma_total"], rel=1e-5)
    assert s.sample_combined_free_path(ids, d, 0.5, 1.0)["selected_slot"] == 1
    assert s.sample_combined_free_path(ids, d, 0.5, -2.0)["selected_slot"] == 0
    r = s.sample_combined_free_path(ids, d, 1.0, 0.5)
    assert r["distance"] == pytest.approx(-np.log(np.float32(1e-7)) / r["sigma_total"], rel=1e-5)
    zero = manager(lad=(0.0,), types=(0,), lengths=(0.1,), mmids=(0,))
    r = zero.sample_combined_free_path(np.array([0], np.int32), d, 0.5, 0.5)
    assert r == {"distance": FLT_MAX, "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}


def test_hotspot_transmittance():
    s = manager(lad=(1.0, 1.0), lengths=(0.1, 0.0))
    src = np.array([0.2, 0.0, 0.98], np.float32)
    src /= np.linalg.norm(src)
    obs = np.array([-0.3, 0.1, 0.95], np.float32)
    obs /= np.linalg.norm(obs)
    k = 0.5  # spherical leaves, leaf area density 1
    assert s.conditional_hotspot_transmittance(0, 0.8, 1.6, 2.0, src, src) == pytest.approx(1.0)
    assert s.conditional_hotspot_transmittance(0, 0.8, 1.6, 1.0, src, src) == pytest.approx(np.exp(-k * 0.6), rel=1e-3)
    t = s.conditional_hotspot_transmittance(0, 0.8, 1.6, 1.0, src, obs)
    assert np.exp(-0.8) < t <= 1.0
    assert s.conditional_hotspot_transmittance(1, 0.8, 1.6, 1.0, src, obs) == pytest.approx(np.exp(-0.8), rel=1e-6)
    with pytest.raises(ValueError, match="source and observation directions need 3 values"):
        s.conditional_hotspot_transmittance(0, 0.8, 1.6, 1.0, np.zeros(2, np.float32), obs)
    with pytest.raises(IndexError):
        s.conditional_hotspot_transmittance(5, 0.8, 1.6, 1.0, src, obs)


def unit(v):
    v = np.array(v, np.float32)
    return v / np.linalg.norm(v)


@pytest.mark.parametrize("tau, ls, lo, obs", [
    (0.8, 1.6, 1.0, (-0.3, 0.1, 0.95)),   # far from the hotspot: a small correlation
    (0.8, 1.6, 0.5, (0.21, 0.01, 0.98)),  # near it: the correlation approaches k min(ls, lo)
    (0.8, 0.7, 1.0, (0.2, 0.03, 0.98)),   # the source path is the shorter one
    (0.05, 1.6, 1.0, (0.21, 0.01, 0.98)), # the correlation exceeds the optical depth: no attenuation
])
def test_hotspot_transmittance_follows_its_formula(tau, ls, lo, obs):
    """exp(min(0, C - tau)) with C = min(sqrt(ks ko) (1 - exp(-a m)) / a, ks ls, ko lo), a = |s - o| / l and
    m = min(ls, lo); spherical leaves of density 1 give ks = ko = 0.5, for leaves of size l = 0.1."""
    s = manager(lad=(1.0, 1.0), lengths=(0.1, 0.0))
    src, o = unit((0.2, 0.0, 0.98)), unit(obs)
    k, l = 0.5, 0.1
    a = np.linalg.norm(src.astype(np.float64) - o) / l
    c = min(k * (1.0 - np.exp(-a * min(ls, lo))) / a, k * ls, k * lo)
    want = np.exp(min(0.0, c - tau))
    assert s.conditional_hotspot_transmittance(0, tau, ls, lo, src, o) == pytest.approx(want, rel=2e-5)
