"""Turbid observation sources built end to end from resident process states on every lane: radiation -> static
physiology -> SIF source and radiation -> energy balance -> thermal source, slot by slot (cell, orientation bin,
band), on two Turbid boxes (two owners) of one domain.

- Each lane against its own state: a slot is the leaf-area weighted mean, over the samples whose octree path passes
  through its cell with a normal in its bin, of the per-sample source recomputed from the lane's downloaded p_sun,
  temperatures, fluorescence yields and absorbed spectra (scattering leaves under sun and sky, all Monte Carlo).
  Tolerance 2e-5 relative: single-precision sums on the devices.
- The Vulkan and NVIDIA lanes against the CPU lane on the same scene, domain and inputs. SIF: black leaves under a
  sun alone, so the absorbed light is the direct part through one shadow ray and the upstream states agree to float
  tolerance; the sources agree to 2e-3 relative. Thermal from the energy balance, whose longwave exchange is Monte
  Carlo: a slot moves by at most the largest per-sample change of eps (p B(T_sun) + (1 - p) B(T_shade)), bounded
  from the two lanes' own downloaded p_sun and temperatures.
- Isothermal leaves at 300 K, emissivity 1: every populated slot at 10 um is B(10 um, 300 K) = 9.924e-3
  W m-2 sr-1 nm-1 on every lane.
- Black leaves under a sun alone: a dark shade and the same shaded fluorescence yield on every lane.
- Every lane's field dump has the same keys in the same order, for a plain and for a spectral field."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from scenes import box_mesh
from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract
from turbid_shapes import FIELD_DUMP_KEYS, boxes_domain, sampling_config

BUDGET = 1 << 20
SUN = (0.6, 0.0, 0.8)
# One excitation band inside PAR and one outside.
EXCITATION = np.float32([550.0, 850.0])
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


# Two Turbid boxes, each a scene instance of one unit box mesh whose material maps to optical medium 0, and the
# domain of the same boxes (one owner each).
BOXES = ((0.0, 0.0, 0.0, 1.0, 1.0, 1.0), (2.0, 0.0, 0.0, 3.0, 1.0, 1.0))


def two_boxes(s):
    v, t = box_mesh((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    mesh = s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0)
    for b in BOXES:
        s.add_instance(mesh, b[0], b[1], b[2])
    s.add_material(0, -1)
    s.set_num_bands(2)
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s.build()
    return s


def request_and_config(budget):
    return boxes_domain(BOXES, key=3, density=LAD), sampling_config(budget=budget, per_cell=8)


COMPONENTS = request_and_config(8)[0]["components"]


def radiation(sky=(20.0, 10.0), rho=0.1, tau=0.05, **extra):
    c = radiation_contract(COMPONENTS[0], sun=SUN, rho=rho, tau=tau, sky_radiance=list(sky),
                           wavelengths=[float(w) for w in EXCITATION], **extra)
    c["owners"] = [dict(c["owners"][0], instance_id=comp["instance_id"], component_id=comp["component_id"],
                        medium_id=comp["medium_id"], transport_instance_id=i) for i, comp in enumerate(COMPONENTS)]
    return c


def physiology(token, **owner):
    c = physiology_contract(token, **owner)
    c["owners"] = c["owners"] * len(COMPONENTS)
    return c


def energy(token, **top):
    c = energy_contract(token, **top)
    c["owners"] = [dict(c["owners"][0], transport_instance_id=i) for i in range(len(COMPONENTS))]
    return c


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
        s = two_boxes(vx.EmbreeSceneManager())
        return Lane(name, s, vx._build_turbid_domains_embree(s, batch)[0]["domain_id"])
    if name == "vulkan":
        ctx, shader = request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader")
        s = two_boxes(vx.VulkanSceneManager(ctx, shader))
        d = vx._build_turbid_domains_vulkan(ctx, s, str(SHADER_DIR / "turbid_sampling.spv"), batch)[0]
        return Lane(name, s, d["domain_id"])
    ctx, ptx = request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir")
    s = vx.SceneManager(ctx)
    s.set_populate_primitive_soa(True)
    two_boxes(s)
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


def black(sky=(0.0, 0.0)):
    return radiation(sky=sky, rho=0.0, tau=0.0)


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


def chain_sif(lane):
    return lane.sif(lane.physiology(physiology(lane.radiation(black()))))


def chain_thermal(lane):
    rad = lane.radiation(black(sky=(20.0, 10.0)))
    eb = lane.energy(energy(rad, rays_per_sample=16))
    return eb, lane.thermal(eb)


@pytest.mark.parametrize("kind", ["sif", "thermal"])
def test_sources_from_the_lanes_own_process_states_agree_with_the_cpu_lane(lanes, kind):
    dev, cpu = lanes()
    if kind == "sif":
        fd, fc = chain_sif(dev), chain_sif(cpu)
        assert fd["workflow"] == "turbid_sif_source" and fd["backend"] == dev.name
        (a, af, ab), (b, bf, bb) = spectra(dev, fd), spectra(cpu, fc)
        same_topology(a, b)
        assert a["spectral_band_count"] == len(EMISSION) and bf.max() > 0 and bb.max() > 0
        # Both faces and every emission band carry light from both excitation bands.
        scale = max(bf.max(), bb.max())
        np.testing.assert_allclose(af, bf, rtol=2e-3, atol=2e-5 * scale)
        np.testing.assert_allclose(ab, bb, rtol=2e-3, atol=2e-5 * scale)
        return
    (ed, fd), (ec, fc) = chain_thermal(dev), chain_thermal(cpu)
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


def cell_key(code, depth):
    return np.where(depth == 0, 0, depth | (code << (36 - 3 * depth)))


def morton(position, lo, hi, depth):
    """Octant path of each point inside [lo, hi] down to `depth`, first level most significant (x + 2y + 4z)."""
    t = (position - np.float32(lo)).astype(np.float64) / (np.float32(hi) - np.float32(lo)).astype(np.float64)
    q = (np.clip(t, 0.0, np.nextafter(1.0, 0.0)) * 1024.0).astype(np.uint64)
    code = np.zeros(len(position), np.uint64)
    for i in range(depth):
        bit = np.uint64(9 - i)
        code = (code << np.uint64(3)) | (((q[:, 2] >> bit) & 1) << np.uint64(2)) | (((q[:, 1] >> bit) & 1) << 1) | \
            ((q[:, 0] >> bit) & 1)
    return code


def orientation_bin(normal):
    n = np.where(normal[:, 2:3] < 0, -normal, normal).astype(np.float64)
    theta = np.arccos(np.clip(n[:, 2] / np.linalg.norm(n, axis=1), 0.0, 1.0))
    phi = np.mod(np.arctan2(n[:, 1], n[:, 0]), 2 * np.pi)
    return np.minimum((theta / (np.pi / 2) * 4).astype(int), 3) * 8 + np.minimum((phi / (2 * np.pi) * 8).astype(int), 7)


def slot_means(dump, pool, per_sample):
    """Per cell, orientation bin and band: the leaf-area weighted mean of `per_sample` [n, bands] over the owner's
    samples whose path passes through the cell (its own and every deeper cell) with a normal in the bin."""
    pos, w = np.asarray(pool["position"], np.float32), np.asarray(pool["weight"], np.float64)
    bins = orientation_bin(np.asarray(pool["normal"], np.float64))
    cells, samples = list(dump["owner_cell_offsets"]), list(pool["owner_offsets"])
    assert len(cells) == len(samples) == len(BOXES) + 1
    out = np.zeros((dump["cell_count"], 32, per_sample.shape[1]))
    for o, box in enumerate(BOXES):
        mine = np.zeros(len(w), bool)
        mine[samples[o]:samples[o + 1]] = True
        keys = {}
        for j in range(cells[o], cells[o + 1]):
            depth = int(dump["depth"][j])
            if depth not in keys:
                keys[depth] = cell_key(morton(pos, box[:3], box[3:], depth), np.uint64(depth))
            inside = mine & (keys[depth] == np.uint64(dump["morton_code"][j]))
            for k in np.unique(bins[inside]):
                m = inside & (bins == k)
                out[j, k] = (w[m, None] * per_sample[m]).sum(axis=0) / w[m].sum()
    return out.reshape(-1)


def sif_emission(s, matrix):
    """Per sample and emission band: the matrix applied to p phi_sun D_k + (1 - p) phi_shade F_k. With one
    excitation band inside PAR and one outside, the spectra are recovered exactly from the sample's APAR
    (umol m-2 s-1) and absorbed shortwave, each side's sum over the bands."""
    to_par = EXCITATION[0] * 1e-9 / 0.119626565638697 * 1e6
    d0, f0 = s["apar"]["sunlit"] / to_par, s["apar"]["shaded"] / to_par
    d = np.stack([d0, s["absorbed_sw_direct"]["sunlit"] - d0])
    f = np.stack([f0, s["absorbed_sw_direct"]["shaded"] - f0])
    p = s["p_sun"]
    return (matrix.astype(np.float64) @ (p * s["phi_f"]["sunlit"] * d + (1 - p) * s["phi_f"]["shaded"] * f)).T


@pytest.mark.parametrize("kind", ["sif", "thermal"])
@pytest.mark.parametrize("lane_name", ["embree", "vulkan", "optix"])
def test_each_lanes_source_is_the_leaf_area_mean_of_its_own_sample_values(request, lane_name, kind):
    # Scattering leaves under sun and sky: every spectrum, the shaded side included, is the lane's own Monte Carlo
    # estimate, so the expected source is recomputed from the lane's downloaded per-sample state. Float tolerance:
    # the device sums in single precision.
    lane = make_lane(request, lane_name, 200)
    rad = lane.radiation(radiation(rays_per_sample=16))
    phys = lane.physiology(physiology(rad))
    if kind == "sif":
        d, front, back = spectra(lane, lane.sif(phys))
        s = lane.samples(phys, ["apar", "absorbed_sw_direct", "phi_f"])
        want = {"front": sif_emission(s, FRONT), "back": sif_emission(s, BACK)}
        assert want["back"].min() < want["back"].max()
    else:
        eb = lane.energy(energy(phys, rays_per_sample=16))
        # A scalar emissivity serves every band.
        d, front, back = spectra(lane, lane.thermal(eb, THERMAL, np.float32([0.9])))
        s = lane.samples(eb, ["temperature"])
        want = {"front": mixture(s, THERMAL, np.full(len(THERMAL), 0.9)).T}
        want["back"] = want["front"]
    assert d["spectral_band_count"] == want["front"].shape[1]
    pool = lane.pool()
    for side, got in (("front", front), ("back", back)):
        expected = slot_means(d, pool, want[side])
        assert got.shape == expected.shape and np.count_nonzero(expected) > 0
        np.testing.assert_allclose(got, expected, rtol=2e-5, atol=1e-5 * np.abs(expected).max(), err_msg=side)


@pytest.mark.parametrize("lane_name", ["embree", "vulkan", "optix"])
def test_isothermal_leaves_emit_planck_radiance(request, lane_name):
    lane = make_lane(request, lane_name, 64)
    phys = lane.physiology(physiology(lane.radiation(black()), temperature_sunlit=300.0,
                                               temperature_shaded=300.0))
    d, front, back = spectra(lane, lane.thermal(phys, np.float32([10000.0]), np.float32([1.0])))
    assert d["spectral_band_count"] == 1
    lit = front > 0
    assert lit.sum() > 0
    np.testing.assert_allclose(front[lit], PLANCK_10UM_300K, rtol=2e-4)
    np.testing.assert_allclose(planck([10000.0], [300.0]), PLANCK_10UM_300K, rtol=1e-4)
    np.testing.assert_array_equal(front, back)


@pytest.mark.parametrize("excitation", [[550.0], [550.0, 850.0, 900.0]])
@pytest.mark.parametrize("lane_name", ["embree", "vulkan", "optix"])
def test_a_sif_source_whose_excitation_bands_differ_from_the_radiation_bands_is_refused(request, lane_name,
                                                                                       excitation):
    lane = make_lane(request, lane_name, 64)
    phys = lane.physiology(physiology(lane.radiation(radiation())))
    before = lane.fn("_debug_turbid_field_residency")(lane.s)
    m = np.ones((len(EMISSION), len(excitation)), np.float32)
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        lane.fn("_build_turbid_sif_source")(lane.s, phys, EMISSION, np.float32(excitation), m, m, BUDGET)
    after = lane.fn("_debug_turbid_field_residency")(lane.s)
    # Nothing is installed; whatever a lane made before refusing (the NVIDIA lane counts them) is freed again.
    assert after["fields"] == before["fields"] == []
    assert after["allocation_count"] - before["allocation_count"] == after["free_count"] - before["free_count"]
    assert (after["generation_count"], after["commit_count"]) == (before["generation_count"], before["commit_count"])
    assert lane.sif(phys)["field_revision"] == 1


def test_a_thermal_source_rebuilt_with_other_wavelengths_carries_the_new_spectra(lanes):
    # The same field (same state, channels and budget) given new wavelengths: the device lanes recompute their
    # resident sources. Prescribed leaf temperatures (300 K sunlit, 310 K shaded) on black leaves under a sun alone,
    # so both lanes hold the same states to float tolerance and their sources agree slot by slot.
    dev, cpu = lanes(64)
    wide = np.linspace(8000.0, 12000.0, 8, dtype=np.float32)
    sources = []
    for lane in (dev, cpu):
        phys = lane.physiology(physiology(lane.radiation(black()), temperature_sunlit=300.0,
                                          temperature_shaded=310.0))
        first = lane.thermal(phys, THERMAL[:2], EMISSIVITY[:2])
        again = lane.thermal(phys, wide, np.float32([0.9]))
        assert again["field_id"] == first["field_id"]
        d, front, back = spectra(lane, again)
        assert d["spectral_band_count"] == len(wide) and front.size == d["cell_count"] * 32 * len(wide)
        np.testing.assert_array_equal(front, back)
        sources.append(front)
    got, want = sources
    assert want.max() > 0
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-5 * want.max())


@pytest.mark.vulkan
def test_black_leaves_without_sky_have_a_dark_shade_on_every_lane(request):
    # Under the sun alone a black leaf's shaded side absorbs nothing: its tally less the sunlit part is rounding
    # residue, which each lane's summation leaves different, and the fluorescence yield's dark branch turns on it.
    # Every lane must give a dark shade and so the same shaded phi_f (the lit side agrees to float tolerance).
    got = {}
    for name in ("embree", "vulkan", "optix"):
        lane = make_lane(request, name, 200)
        phys = lane.physiology(physiology(lane.radiation(black())))
        got[name] = lane.samples(phys, ["apar", "absorbed_sw_direct", "phi_f"])
    cpu = got["embree"]
    assert cpu["apar"]["sunlit"].max() > 0 and 0 < cpu["p_sun"].min() < cpu["p_sun"].max() < 1
    for name, s in got.items():
        assert s["apar"]["shaded"].max() == 0 and s["absorbed_sw_direct"]["shaded"].max() == 0, name
        np.testing.assert_array_equal(s["phi_f"]["shaded"], cpu["phi_f"]["shaded"], err_msg=name)
        np.testing.assert_allclose(s["phi_f"]["sunlit"], cpu["phi_f"]["sunlit"], rtol=1e-5, err_msg=name)


@pytest.mark.parametrize("lane_name", ["embree", "vulkan", "optix"])
def test_field_dumps_have_the_same_keys_in_the_same_order_on_every_lane(request, lane_name):
    # A plain field and a spectral one: the dump's dictionary has one shape, whatever the lane or the field.
    lane = make_lane(request, lane_name, 64)
    rad = lane.radiation(black())
    plain = lane.fn("_build_turbid_field")(lane.s, rad, {"source": "apar", "direct": "apar", "diffuse": "apar"},
                                           BUDGET)
    assert list(lane.dump(plain)) == FIELD_DUMP_KEYS
    thermal = lane.thermal(lane.physiology(physiology(rad)), THERMAL[:1], EMISSIVITY[:1])
    dump = lane.dump(thermal)
    assert list(dump) == FIELD_DUMP_KEYS and dump["spectral_band_count"] == 1
