"""Turbid observation sources built end to end on the device lanes from their own resident process states:
radiation -> static physiology -> SIF source and radiation -> energy balance -> thermal source on the Vulkan and
NVIDIA lanes, held slot by slot (cell, orientation bin, band) to the CPU lane on the same scene, domain and inputs.

- SIF: black leaves under a sun alone, so the absorbed light is the direct part through one shadow ray and the
  upstream states agree to float tolerance on every lane; the sources then agree to 2e-3 relative.
- Thermal from the energy balance, whose longwave exchange is Monte Carlo: each slot is a leaf-area mean of
  eps (p B(T_sun) + (1 - p) B(T_shade)) over its samples, so it cannot move by more than the largest per-sample
  change of that mixture, bounded from the two lanes' own downloaded p_sun and temperatures.
- Isothermal leaves at 300 K, emissivity 1: every populated slot at 10 um is B(10 um, 300 K) = 9.924e-3
  W m-2 sr-1 nm-1 on every lane."""
import math
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from test_optix_turbid_processes import leaf_scene
from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
from test_turbid_processes_vulkan import box_scene
from turbid_shapes import boxes_domain, sampling_config

BUDGET = 1 << 20
SUN = (0.6, 0.0, 0.8)
EXCITATION = np.float32([550.0, 650.0])
# Excitation bands for the sky case: one inside PAR, one outside.
PAR_SKY = (550.0, 850.0)
EMISSION = np.float32([685.0, 740.0, 760.0])
# Distinct entries per emission and excitation band, so that a transposed or misindexed spectrum shows.
FRONT = np.float32([[1.0, 0.0], [0.0, 1.0], [0.5, 2.0]])
BACK = np.float32([[0.2, 0.7], [1.5, 0.1], [0.0, 0.3]])
THERMAL = np.float32([8000.0, 10000.0, 12000.0])
EMISSIVITY = np.float32([0.97, 0.95, 0.9])
# Planck's law, SI constants, at 10 um and 300 K (W m-2 sr-1 nm-1).
PLANCK_10UM_300K = 9.924e-3


def planck(lam_nm, t):
    h, c, k = 6.62607015e-34, 299792458.0, 1.380649e-23
    lam = np.asarray(lam_nm, np.float64)[..., None] * 1e-9
    return (2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * np.asarray(t, np.float64)))) * 1e-9


def request_and_config(budget):
    return boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD), \
        sampling_config(budget=budget, per_cell=8)


class Lane:
    """One lane's scene and domain and its Turbid functions, called alike."""

    def __init__(self, name, s, d, sim=None):
        self.name, self.s, self.d = name, s, d
        self.pre = () if sim is None else (sim,)

    def fn(self, stem):
        return getattr(vx, f"{stem}_{self.name}")

    def radiation(self, c):
        return self.fn("_execute_turbid_radiation_field")(*self.pre, self.s, self.d, c)["state_token"]

    def physiology(self, c):
        return self.fn("_execute_turbid_static_physiology")(*self.pre, self.s, self.d, c)["state_token"]

    def energy(self, c):
        return self.fn("_execute_turbid_energy_balance")(*self.pre, self.s, self.d, c)["state_token"]

    def thermal(self, token, wavelengths=THERMAL, emissivity=EMISSIVITY):
        return self.fn("_build_turbid_thermal_source")(self.s, token, wavelengths, emissivity, BUDGET)

    def sif(self, token):
        return self.fn("_build_turbid_sif_source")(self.s, token, EMISSION, EXCITATION, FRONT, BACK, BUDGET)

    def dump(self, field):
        return self.fn("_debug_turbid_field")(self.s, field)

    def pool(self):
        return self.fn("_debug_turbid_domain_samples")(self.s, self.d)

    def samples(self, token, fields):
        ids = list(self.pool()["sample_id"])
        out = self.fn("_aggregate_turbid_state")(self.s, token, fields, "samples", ids)["samples"]
        got = {f: {side: np.asarray(out[f][side], np.float64) for side in ("sunlit", "shaded")} for f in fields}
        got["p_sun"] = np.asarray(out["p_sun"], np.float64)
        return got


def make_lane(request, name, budget):
    req, config = request_and_config(budget)
    batch = [dict(request=req, config=config)]
    if name == "embree":
        s = leaf_scene(vx.EmbreeSceneManager())
        return Lane(name, s, vx._build_turbid_domains_embree(s, batch)[0]["domain_id"])
    if name == "vulkan":
        ctx, shader = request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader")
        s = box_scene(vx.VulkanSceneManager(ctx, shader))
        d = vx._build_turbid_domains_vulkan(ctx, s, str(SHADER_DIR / "turbid_sampling.spv"), batch)[0]
        return Lane(name, s, d["domain_id"])
    ctx, ptx = request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir")
    s = vx.SceneManager(ctx)
    s.set_populate_primitive_soa(True)
    leaf_scene(s)
    d = vx._build_turbid_domains_optix(ctx, s, str(pathlib.Path(ptx) / "turbid_sampling.ptx"), batch)[0]
    return Lane(name, s, d["domain_id"], vx.Simulator(ctx, ptx))


@pytest.fixture(params=["vulkan", "optix"])
def lanes(request):
    """A device lane and the CPU lane on the same box and the same samples."""
    def make(budget=200):
        dev, cpu = make_lane(request, request.param, budget), make_lane(request, "embree", budget)
        assert list(dev.pool()["sample_id"]) == list(cpu.pool()["sample_id"])
        return dev, cpu
    return make


def black(comp, sky=(0.0, 0.0)):
    return radiation_contract(comp, sun=SUN, rho=0.0, tau=0.0, sky_radiance=list(sky),
                              wavelengths=[float(w) for w in EXCITATION])


def spectra(lane, field):
    d = lane.dump(field)
    return d, np.asarray(d["spectral_source_front"], np.float64), np.asarray(d["spectral_source_back"], np.float64)


def same_topology(a, b):
    assert a["cell_count"] == b["cell_count"] and a["spectral_band_count"] == b["spectral_band_count"]
    assert a["spectral_source_resident"] and b["spectral_source_resident"]


def mixture(s, lam, eps):
    """eps (p B(T_sun) + (1 - p) B(T_shade)) per band and sample."""
    p = s["p_sun"]
    return eps[:, None] * (p * planck(lam, s["temperature"]["sunlit"]) +
                           (1 - p) * planck(lam, s["temperature"]["shaded"]))


def chain_sif(lane, comp):
    return lane.sif(lane.physiology(physiology_contract(lane.radiation(black(comp)))))


def sif_emission(s, matrix):
    """Per sample and emission band: the matrix applied to p phi_sun D_k + (1 - p) phi_shade F_k. With one
    excitation band inside PAR and one outside, the spectra are recovered exactly from the sample's APAR
    (umol m-2 s-1) and absorbed shortwave, each side's sum over the bands."""
    to_par = PAR_SKY[0] * 1e-9 / 0.119626565638697 * 1e6
    d0, f0 = s["apar"]["sunlit"] / to_par, s["apar"]["shaded"] / to_par
    d = np.stack([d0, s["absorbed_sw_direct"]["sunlit"] - d0])
    f = np.stack([f0, s["absorbed_sw_direct"]["shaded"] - f0])
    p = s["p_sun"]
    return matrix.astype(np.float64) @ (p * s["phi_f"]["sunlit"] * d + (1 - p) * s["phi_f"]["shaded"] * f)


def chain_thermal(lane, comp):
    rad = lane.radiation(black(comp, sky=(20.0, 10.0)))
    eb = lane.energy(energy_contract(rad, rays_per_sample=16))
    return eb, lane.thermal(eb)


@pytest.mark.parametrize("kind", ["sif", "thermal"])
def test_sources_from_the_lanes_own_process_states_agree_with_the_cpu_lane(lanes, kind):
    dev, cpu = lanes()
    comp = request_and_config(8)[0]["components"][0]
    if kind == "sif":
        fd, fc = chain_sif(dev, comp), chain_sif(cpu, comp)
        assert fd["workflow"] == "turbid_sif_source" and fd["backend"] == dev.name
        (a, af, ab), (b, bf, bb) = spectra(dev, fd), spectra(cpu, fc)
        same_topology(a, b)
        assert a["spectral_band_count"] == len(EMISSION) and bf.max() > 0 and bb.max() > 0
        # Both faces and every emission band carry light from both excitation bands.
        scale = max(bf.max(), bb.max())
        np.testing.assert_allclose(af, bf, rtol=2e-3, atol=2e-5 * scale)
        np.testing.assert_allclose(ab, bb, rtol=2e-3, atol=2e-5 * scale)
        return
    (ed, fd), (ec, fc) = chain_thermal(dev, comp), chain_thermal(cpu, comp)
    assert fd["workflow"] == "turbid_thermal_source" and fd["backend"] == dev.name
    (a, af, ab), (b, bf, bb) = spectra(dev, fd), spectra(cpu, fc)
    same_topology(a, b)
    np.testing.assert_array_equal(af, ab)
    # Each slot is a weighted mean of per-sample mixtures, so it moves by at most the largest per-sample change.
    sd, sc = dev.samples(ed, ["temperature"]), cpu.samples(ec, ["temperature"])
    md, mc = mixture(sd, THERMAL, EMISSIVITY), mixture(sc, THERMAL, EMISSIVITY)
    bound = np.abs(md - mc).max(axis=1) + 1e-5 * md.max(axis=1)
    diff = np.abs(af - bf).reshape(-1, len(THERMAL))
    assert np.all(diff <= bound), (diff.max(axis=0), bound)
    # Populated slots lie within the per-sample range of the mixture.
    lit = bf.reshape(-1, len(THERMAL))[:, 0] > 0
    got = af.reshape(-1, len(THERMAL))[lit]
    assert np.all(got >= md.min(axis=1) * (1 - 1e-5)) and np.all(got <= md.max(axis=1) * (1 + 1e-5))


def test_sif_sources_under_sun_and_sky_stay_within_the_lanes_own_sample_values(lanes):
    # Scattering leaves under sun and sky: both spectra, the shaded side included, are Monte Carlo. Each slot is a
    # leaf-area mean over the same samples on both lanes, so it moves by at most the largest per-sample change of
    # the emission recomputed from each lane's own downloaded state.
    dev, cpu = lanes()
    comp = request_and_config(8)[0]["components"][0]
    c = radiation_contract(comp, sun=SUN, wavelengths=list(PAR_SKY), rays_per_sample=64)
    fields = ["apar", "absorbed_sw_direct", "phi_f"]
    got = {}
    for lane in (dev, cpu):
        phys = lane.physiology(physiology_contract(lane.radiation(c)))
        _, front, back = spectra(lane, lane.fn("_build_turbid_sif_source")(
            lane.s, phys, EMISSION, np.float32(PAR_SKY), FRONT, BACK, BUDGET))
        s = lane.samples(phys, fields)
        got[lane.name] = (front.reshape(-1, 3), back.reshape(-1, 3), sif_emission(s, FRONT), sif_emission(s, BACK))
    (af, ab, ef, eb), (bf, bb, cf, cb) = got[dev.name], got[cpu.name]
    assert np.all(ef >= -1e-6) and np.all(cf >= -1e-6) and ef.max() > 0 and (ef[:, :] - cf).any()
    for x, y, u, v in ((af, bf, ef, cf), (ab, bb, eb, cb)):
        bound = np.abs(u - v).max(axis=1) + 1e-4 * u.max(axis=1)
        assert np.all(np.abs(x - y) <= bound), (np.abs(x - y).max(axis=0), bound)
        lit = y[:, 0] > 0
        assert np.all(x[lit] >= u.min(axis=1) - 1e-4 * u.max(axis=1))
        assert np.all(x[lit] <= u.max(axis=1) * (1 + 1e-4))


@pytest.mark.parametrize("lane_name", ["embree", "vulkan", "optix"])
def test_isothermal_leaves_emit_planck_radiance(request, lane_name):
    lane = make_lane(request, lane_name, 64)
    comp = request_and_config(8)[0]["components"][0]
    phys = lane.physiology(physiology_contract(lane.radiation(black(comp)), temperature_sunlit=300.0,
                                               temperature_shaded=300.0))
    d, front, back = spectra(lane, lane.thermal(phys, np.float32([10000.0]), np.float32([1.0])))
    assert d["spectral_band_count"] == 1
    lit = front > 0
    assert lit.sum() > 0
    np.testing.assert_allclose(front[lit], PLANCK_10UM_300K, rtol=2e-4)
    np.testing.assert_allclose(planck([10000.0], [300.0]), PLANCK_10UM_300K, rtol=1e-4)
    np.testing.assert_array_equal(front, back)
    assert math.isclose(float(front[lit].mean()), PLANCK_10UM_300K, rel_tol=2e-4)
