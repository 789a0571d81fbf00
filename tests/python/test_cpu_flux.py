"""simulate_flux_cpu: argument checks, result layout and the irradiance of an empty periodic ground."""
import math

import numpy as np
import pytest

import vexa_gpu as vx
from forward_scenes import canopy_scene, chunk_estimates, ground_scene, grey_cell, plate_over_ground


@pytest.fixture(scope="module")
def ground():
    return ground_scene(reflectance=(0.3, 0.6), sky=(50.0, 80.0))


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((0, 2, 10, 2), ValueError, "flux grid dimensions and band count must be positive"),
        ((2, 2, 10, 0), ValueError, "flux grid dimensions and band count must be positive"),
        ((65536, 65536, 10, 1), OverflowError, "flux grid element count exceeds signed device index range"),
        ((2, 2, 0, 2), ValueError, "Embree flux photon count must be positive"),
        ((2, 2, 10, 3), ValueError, "band count must match the built scene"),
    ],
)
def test_flux_refuses_bad_arguments(ground, args, error, text):
    with pytest.raises(error, match=text):
        vx.simulate_flux_cpu(ground, *args)


def test_flux_refuses_zero_extent():
    s = ground_scene(repetitions=0)
    with pytest.raises(ValueError, match="flux scene extent must be at least the minimum normalized float"):
        vx.simulate_flux_cpu(s, 2, 2, 10, 1)


def test_flux_layout(ground):
    r = vx.simulate_flux_cpu(ground, 3, 2, 200, 2)
    assert list(r) == ["downwelling", "upwelling", "_execution"]
    assert r["downwelling"].shape == (2, 3, 2)
    assert r["_execution"] == {"backend": "embree", "workflow": "optical_flux", "executor": "embree.cpu.optical_flux",
                               "native": True}
    r = vx.simulate_flux_cpu(ground, 3, 2, 200, 2, decompose=True)
    assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "_execution"]
    assert not r["downwelling_diffuse"].any()  # prob_sun = 1: every photon comes from the sun


def test_flux_on_empty_periodic_ground_is_direct_plus_sky_irradiance(ground):
    # Downwelling irradiance on an open ground: E cos(theta_s) from the sun plus pi L_sky from the sky.
    E = np.array([1000.0, 2000.0]) * math.cos(math.radians(30.0))
    sky = math.pi * np.array([50.0, 80.0])
    rho = np.array([0.3, 0.6])
    cell = 100.0 / 4

    def run(n):
        r = vx.simulate_flux_cpu(ground, 2, 2, n, 2, prob_sun=0.5, decompose=True)
        # Every photon hits the ground once and leaves upwards with rho of its power.
        np.testing.assert_allclose(r["upwelling"], r["downwelling"] * rho, rtol=1e-4)
        np.testing.assert_allclose(r["downwelling_direct"] + r["downwelling_diffuse"], r["downwelling"], rtol=1e-5)
        return np.concatenate([r[k].reshape(4, 2) / cell for k in ("downwelling", "downwelling_direct",
                                                                   "downwelling_diffuse")]).ravel()

    mean, se = chunk_estimates(run, 3000, 5)
    expected = np.concatenate([np.tile(E + sky, 4), np.tile(E, 4), np.tile(sky, 4)])
    assert np.all(np.abs(mean - expected) <= 4 * se + 1e-4 * expected), (mean, se)


def test_flux_record_limit_only_reduces_downwelling():
    s = canopy_scene(bands=1, sky=False, sun_zenith=0.0)
    all_ = vx.simulate_flux_cpu(s, 2, 2, 3000, 1)
    first = vx.simulate_flux_cpu(s, 2, 2, 3000, 1, max_bounces=1)
    assert 0 < first["downwelling"].sum() < all_["downwelling"].sum()
    # The first interaction of every photon is the same in both runs; with one record it is all there is.
    # (A slanted sun would let the plain walk meet ground outside the mapped area first.)
    assert first["downwelling"].sum() == pytest.approx(1000.0 * 100.0, rel=1e-5)



def test_flux_counts_upwelling_only_when_a_photon_leaves_its_column():
    # One column over a grey plate and a grey ground (both 0.5): photons bounce between them inside the column,
    # which is not upwelling. Up is then what escapes, the incident power less what the interactions absorbed:
    # up = E A - (1 - rho) down.
    s = plate_over_ground(plate_rho=0.5, half=(1.5, 0.25), centre=(1.5, 0.25))

    def run(n):
        r = vx.simulate_flux_cpu(s, 1, 1, n, 1)
        return (r["upwelling"].sum() + 0.5 * r["downwelling"].sum()) / (1000.0 * 3.0)

    mean, se = chunk_estimates(run, 4000, 5)
    assert abs(mean - 1.0) <= 4 * se + 1e-4, (mean, se)


def test_flux_photon_roulette_starts_at_its_depth():
    """Photons inside a closed grey box (0.5) meet its walls with powers E A 0.5^k, the same for every photon until
    the roulette ends or reweights them. With the roulette from the second interaction's scatter, the first three
    interactions sum to 1.75 E A on average and vary from photon to photon only through the third; a roulette
    starting one interaction later would leave every photon equal (but for the rare photon that slips out)."""
    s = grey_cell()

    def run(n):
        return vx.simulate_flux_cpu(s, 1, 1, n, 1, max_bounces=3, rr_depth=1)["downwelling"].sum() / 300.0

    mean, se = chunk_estimates(run, 4000, 5)
    assert abs(mean - 1.75) <= 4 * se + 1e-5
    assert se > 3e-4
