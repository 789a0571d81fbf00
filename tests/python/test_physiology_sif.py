"""SIF finalization and SIF source assembly on the CPU."""
import numpy as np
import pytest

import vexa_gpu as v


@pytest.fixture(scope="module")
def scene():
    return v.EmbreeSceneManager()


def finalization_request():
    top = np.arange(40, dtype=np.float32).reshape(4, 10)
    return {
        "absorbed_top": top,
        "absorbed_bottom": top * 0.5,
        "material_ids": np.array([0, 1, -1, 1], np.int32),
        "material_phi_f": np.array([0.02, 0.04], np.float32),
        "selected_band_indices": np.array([2, 7], np.int32),
    }


def test_finalization_selects_bands_and_yields(scene):
    req = finalization_request()
    out = v.finalize_sif_process_cpu(scene, req)
    p = out["payload"]
    assert list(p) == ["phi_f", "absorbed_top", "absorbed_bottom"]
    assert out["_execution"] == {"backend": "embree", "workflow": "sif_process_finalization",
                                 "executor": "embree.cpu.sif_process_finalization", "native": True}
    np.testing.assert_array_equal(p["absorbed_top"], req["absorbed_top"][:, [2, 7]])
    np.testing.assert_array_equal(p["absorbed_bottom"], req["absorbed_bottom"][:, [2, 7]])
    np.testing.assert_array_equal(p["phi_f"], np.array([0.02, 0.04, 0.0, 0.04], np.float32))
    req["element_phi_f"] = None
    np.testing.assert_array_equal(v.finalize_sif_process_cpu(scene, req)["payload"]["phi_f"], p["phi_f"])
    req["element_phi_f"] = [0.1, 0.2, 0.3, 0.4]
    np.testing.assert_array_equal(v.finalize_sif_process_cpu(scene, req)["payload"]["phi_f"],
                                  np.array([0.1, 0.2, 0.3, 0.4], np.float32))
    req["absorbed_top"] = req["absorbed_top"].astype(np.float64).tolist()
    assert v.finalize_sif_process_cpu(scene, req)["payload"]["absorbed_top"].dtype == np.float32


def _fin(mutate):
    req = finalization_request()
    mutate(req)
    return req


FINALIZATION_ERRORS = [
    (lambda r: r.update(absorbed_bottom=r["absorbed_bottom"][:, :9]), r"absorbed_top and absorbed_bottom must have matching shape \[element, band\]"),
    (lambda r: r.update(absorbed_top=r["absorbed_top"][0]), r"absorbed_top and absorbed_bottom must have matching shape \[element, band\]"),
    (lambda r: r.update(material_ids=np.zeros(5, np.int32)), r"material_ids must have shape \[element\]"),
    (lambda r: r.update(selected_band_indices=np.array([[2, 7]])), "material_phi_f and selected_band_indices must be rank one"),
    (lambda r: r.update(element_phi_f=np.zeros((4, 1))), r"element_phi_f must have shape \[element\]"),
    (lambda r: r.update(element_phi_f=np.zeros(3)), "element_phi_f buffer length mismatch"),
    (lambda r: r.update(absorbed_top=np.zeros((0, 10)), absorbed_bottom=np.zeros((0, 10)), material_ids=np.zeros(0)),
     "SIF n_elements must be positive"),
    (lambda r: r.update(selected_band_indices=np.zeros(0)), r"SIF selected-band count must be in \[1, n_bands\]"),
    (lambda r: r.update(selected_band_indices=np.arange(11)), r"SIF selected-band count must be in \[1, n_bands\]"),
    (lambda r: r.update(selected_band_indices=[3, 1]), "selected_band_indices must be strictly increasing and in range"),
    (lambda r: r.update(selected_band_indices=[2, 2]), "selected_band_indices must be strictly increasing and in range"),
    (lambda r: r.update(selected_band_indices=[2, 10]), "selected_band_indices must be strictly increasing and in range"),
    (lambda r: r.update(material_phi_f=np.zeros(0), element_phi_f=np.zeros(4)), "SIF n_materials must be positive"),
    (lambda r: r["material_ids"].__setitem__(0, -2), "material_ids is out of range"),
    (lambda r: r["material_phi_f"].__setitem__(0, 1.5), r"material_phi_f must be in \[0, 1\]"),
    (lambda r: r.update(element_phi_f=[0.1, 0.2, -0.1, 0.0]), r"element_phi_f must be in \[0, 1\]"),
    (lambda r: r["absorbed_bottom"].__setitem__((0, 0), -1), r"absorbed_bottom\[0\]: SIF absorbed spectra cannot be negative"),
    (lambda r: r["absorbed_top"].__setitem__((0, 0), np.inf), "absorbed_top contains a non-finite value"),
]


@pytest.mark.parametrize("mutate,message", FINALIZATION_ERRORS)
def test_finalization_refusals(scene, mutate, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        v.finalize_sif_process_cpu(scene, _fin(mutate))


def test_finalization_missing_key(scene):
    req = finalization_request()
    del req["material_phi_f"]
    with pytest.raises(KeyError, match="material_phi_f"):
        v.finalize_sif_process_cpu(scene, req)


# --- source assembly -------------------------------------------------------------------------------------------

def assembly_request(seed=4, n=300, n_bands=3):
    rng = np.random.default_rng(seed)
    grid = np.array([[2, 2, 2], [3, 1, 2]], np.int32)
    lo = np.array([[0, 0, 0], [10, 0, -1]], np.float32)
    hi = np.array([[1, 1, 1], [13, 2, 1]], np.float32)
    inst = rng.integers(0, 2, n).astype(np.int32)
    pos = (lo[inst] + rng.uniform(0.01, 0.99, (n, 3)) * (hi[inst] - lo[inst])).astype(np.float32)
    nrm = rng.normal(size=(n, 3)).astype(np.float32)
    src = rng.uniform(0, 5, (n_bands, n)).astype(np.float32)
    return {
        "positions": pos, "normals": nrm, "instance_ids": inst, "grid_dims": grid,
        "source": src, "direct_source": (0.4 * src).astype(np.float32),
        "bounds_min": lo, "bounds_max": hi, "cell_stride": 8, "theta_bins": 2, "phi_bins": 4,
    }


def reference_assembly(r):
    """Per-instance cell and orientation means with the documented fallbacks, in float64."""
    I, S = len(r["grid_dims"]), len(r["positions"])
    B, C, T, P = r["source"].shape[0], r["cell_stride"], r["theta_bins"], r["phi_bins"]
    O = T * P
    sf, of = np.zeros((I, C, B)), np.zeros((I, O, B))
    jf, djf = np.zeros((I, C, O, B)), np.zeros((I, C, O, B))
    sc_, oc, jc = np.zeros((I, C), np.uint32), np.zeros((I, O), np.uint32), np.zeros((I, C, O), np.uint32)
    for u in range(I):
        g = r["grid_dims"][u]
        lo, hi = r["bounds_min"][u].astype(np.float64), r["bounds_max"][u].astype(np.float64)
        S_tot, J, DJ, tot, dtot, cnt = np.zeros((C, B)), np.zeros((C, O, B)), np.zeros((C, O, B)), np.zeros(B), np.zeros(B), 0
        O_tot = np.zeros((O, B))
        for s in np.flatnonzero(r["instance_ids"] == u):
            idx = np.minimum(np.floor((r["positions"][s] - lo) / (hi - lo) * g).astype(int), g - 1)
            cell = idx[0] + g[0] * (idx[1] + g[1] * idx[2])
            nv = r["normals"][s].astype(np.float64)
            nv = nv / np.linalg.norm(nv)
            if nv[2] < 0:
                nv = -nv
            th, ph = np.arccos(min(1.0, nv[2])), np.arctan2(nv[1], nv[0]) % (2 * np.pi)
            b = min(int(th / (np.pi / 2) * T), T - 1) * P + min(int(ph / (2 * np.pi) * P), P - 1)
            sc_[u, cell] += 1
            oc[u, b] += 1
            jc[u, cell, b] += 1
            cnt += 1
            S_tot[cell] += r["source"][:, s]
            O_tot[b] += r["source"][:, s]
            J[cell, b] += r["source"][:, s]
            DJ[cell, b] += r["direct_source"][:, s]
            tot += r["source"][:, s]
            dtot += r["direct_source"][:, s]
        mean = tot / cnt if cnt else np.zeros(B)
        dmean = dtot / cnt if cnt else np.zeros(B)
        sf[u] = np.where(sc_[u][:, None] > 0, S_tot / np.maximum(sc_[u], 1)[:, None], mean)
        of[u] = np.where(oc[u][:, None] > 0, O_tot / np.maximum(oc[u], 1)[:, None], mean)
        c = jc[u][:, :, None]
        jf[u] = np.where(c > 0, J / np.maximum(c, 1), np.maximum(0, of[u][None] + sf[u][:, None] - mean))
        djf[u] = np.where(c > 0, DJ / np.maximum(c, 1), dmean)
    return sf, of, jf, djf, sc_, oc, jc


ASSEMBLY_KEYS = ["spatial_field", "orientation_field", "joint_field", "direct_joint_field", "spatial_counts",
                 "orientation_counts", "joint_counts"]


def test_assembly_matches_reference(scene):
    req = assembly_request()
    out = v.assemble_sif_source_cpu(scene, req)
    p = out["payload"]
    assert list(p) == ASSEMBLY_KEYS
    assert out["_execution"]["workflow"] == "sif_source_assembly"
    assert out["_execution"]["executor"] == "embree.cpu.sif_source_assembly"
    assert [p[k].size for k in ASSEMBLY_KEYS] == [48, 48, 384, 384, 16, 16, 128]
    for k in ASSEMBLY_KEYS:
        assert p[k].ndim == 1 and p[k].dtype == (np.uint32 if k.endswith("counts") else np.float32)
    ref = reference_assembly(req)
    for key, want in zip(ASSEMBLY_KEYS, ref):
        np.testing.assert_allclose(p[key], want.ravel(), rtol=1e-5, atol=1e-6, err_msg=key)
    # Instance 1 has 6 cells in a stride of 8: the spare cells receive nothing.
    assert np.all(p["spatial_counts"].reshape(2, 8)[1, 6:] == 0)


def edge_request():
    """Three samples of instance 0: one on bounds_max, one with a zero normal, one horizontal; instance 1 empty."""
    return {
        "positions": np.array([[1, 1, 1], [0.2, 0.2, 0.2], [0.3, 0.3, 0.3]], np.float32),
        "normals": np.array([[0, 0, -1], [0, 0, 0], [1, 0, 0]], np.float32),
        "instance_ids": np.array([0, 0, 0], np.int32),
        "grid_dims": np.array([[2, 2, 2], [1, 1, 1]], np.int32),
        "source": np.array([[2.0, 100.0, 4.0]], np.float32),
        "direct_source": np.array([[1.0, 100.0, 1.0]], np.float32),
        "bounds_min": np.zeros((2, 3), np.float32), "bounds_max": np.ones((2, 3), np.float32),
        "cell_stride": 8, "theta_bins": 2, "phi_bins": 2,
    }


def test_assembly_edge_samples(scene):
    p = v.assemble_sif_source_cpu(scene, edge_request())["payload"]
    sc_ = p["spatial_counts"].reshape(2, 8)
    oc = p["orientation_counts"].reshape(2, 4)
    # A sample on bounds_max lands in the last cell; (0, 0, -1) folds into theta bin 0; a zero normal is skipped.
    assert sc_[0, 7] == 1 and sc_[0, 0] == 1 and sc_[0].sum() == 2
    assert oc[0, :2].sum() == 1 and oc[0, 2] == 1 and oc[0].sum() == 2
    # The empty instance gets zeros everywhere.
    for k in ("spatial_field", "orientation_field", "joint_field", "direct_joint_field"):
        arr = p[k]
        assert np.all(arr[arr.size // 2:] == 0), k
    assert p["spatial_field"][7] == 2.0 and p["spatial_field"][0] == 4.0
    assert p["spatial_field"][1] == 3.0  # empty cell: mean of the instance


def test_assembly_bins_very_long_and_very_short_normals_by_direction(scene):
    req = {
        "positions": np.full((4, 3), 0.5, np.float32),
        "normals": np.array([[0, 0, 1e30], [0, 0, 1e-30], [1e-30, 0, 0], [0, 0, 0]], np.float32),
        "instance_ids": np.zeros(4, np.int32),
        "grid_dims": np.ones((1, 3), np.int32),
        "source": np.ones((1, 4), np.float32),
        "direct_source": np.ones((1, 4), np.float32),
        "bounds_min": np.zeros((1, 3), np.float32), "bounds_max": np.ones((1, 3), np.float32),
        "cell_stride": 1, "theta_bins": 2, "phi_bins": 2,
    }
    p = v.assemble_sif_source_cpu(scene, req)["payload"]
    # Two vertical normals in theta bin 0, phi bin 0; the horizontal one in theta bin 1, phi bin 0; the zero one nowhere.
    np.testing.assert_array_equal(p["orientation_counts"], [2, 0, 1, 0])


def _asm(mutate):
    req = assembly_request(n=20)
    mutate(req)
    return req


ASSEMBLY_ERRORS = [
    (lambda r: r.update(normals=r["normals"][:, :2]), ValueError, r"positions and normals must have matching shape \[sample, 3\]"),
    (lambda r: r.update(normals=np.ones((21, 3))), ValueError, r"positions and normals must have matching shape \[sample, 3\]"),
    (lambda r: r.update(instance_ids=r["instance_ids"][:, None]), ValueError, r"instance_ids must have shape \[sample\]"),
    (lambda r: r.update(grid_dims=r["grid_dims"][:, :2], bounds_min=np.ones((5, 3))), ValueError, r"grid_dims must have shape \[instance, 3\]"),
    (lambda r: r.update(bounds_min=np.zeros((3, 3))), ValueError, r"bounds arrays must have shape \[instance, 3\]"),
    (lambda r: r.update(source=r["source"].T.copy()), ValueError, r"source arrays must have matching shape \[band, sample\]"),
    (lambda r: r.update(direct_source=r["direct_source"][:2]), ValueError, r"source arrays must have matching shape \[band, sample\]"),
    (lambda r: r.pop("phi_bins"), KeyError, "phi_bins"),
    (lambda r: r.update(cell_stride=8.0), TypeError, "^cell_stride must be an integer"),
    (lambda r: r.update(positions=np.zeros((0, 3)), normals=np.zeros((0, 3)), instance_ids=np.zeros(0),
                        source=np.zeros((3, 0)), direct_source=np.zeros((3, 0))), ValueError, "^n_samples must be positive$"),
    (lambda r: r.update(cell_stride=5), ValueError, "^SIF grid_dims must be positive and fit cell_stride$"),
    (lambda r: r["grid_dims"].__setitem__((0, 1), 0), ValueError, "^SIF grid_dims must be positive$"),
    (lambda r: r.update(theta_bins=0), ValueError, "^theta_bins: SIF orientation dimensions must be positive$"),
    (lambda r: r["instance_ids"].__setitem__(3, 2), ValueError, "^instance_ids is out of range$"),
    (lambda r: r["source"].__setitem__((0, 0), -1), ValueError, r"^source\[0\]: SIF source cannot be negative$"),
    (lambda r: r["bounds_max"].__setitem__((1, 2), -1), ValueError, r"^bounds_min, bounds_max\[1\]: SIF instance bounds must have positive extent$"),
    (lambda r: r["normals"].__setitem__((0, 0), np.nan), ValueError, "^normals contains a non-finite value$"),
]


@pytest.mark.parametrize("mutate,exc,message", ASSEMBLY_ERRORS)
def test_assembly_refusals(scene, mutate, exc, message):
    with pytest.raises(exc, match=message):
        v.assemble_sif_source_cpu(scene, _asm(mutate))


def test_grid_fits_stride_exactly(scene):
    req = assembly_request(n=20)
    req["grid_dims"] = np.array([[4, 4, 4], [1, 1, 1]], np.int32)
    req["cell_stride"] = 63
    with pytest.raises(ValueError, match="^SIF grid_dims must be positive and fit cell_stride$"):
        v.assemble_sif_source_cpu(scene, req)
    req["cell_stride"] = 64
    assert v.assemble_sif_source_cpu(scene, req)["payload"]["spatial_counts"].size == 128
