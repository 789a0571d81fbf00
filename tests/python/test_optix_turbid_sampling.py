"""The NVIDIA Turbid leaf-area sampler through _debug_turbid_samples_optix (host provider): the kernel of the
built turbid_sampling.ptx, loaded through the CUDA driver interface, gives the CPU sampler's samples bit for bit;
PTX files the driver interface cannot use get the loading and missing-symbol errors; mutated arguments never
crash."""
import pathlib

import numpy as np
import pytest

import vexa_gpu as vx
import turbid_shapes as ts
from test_robustness import survive

LADS = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]
SHEAR = [[0.5, -1.2, 0, 4], [1.1, 0.4, 0, -2], [0, 0, 0.7, 1]]
KEYS = ("sample_id", "position", "normal", "weight", "instance_id", "component_id", "medium_id", "property_ids",
        "owner_offsets", "candidates_tested")
HEADER = ".version 8.0\n.target sm_75\n.address_size 64\n"


@pytest.fixture(scope="module")
def nv(optix_context, ptx_dir):
    return optix_context, vx.SceneManager(optix_context), str(pathlib.Path(ptx_dir) / "turbid_sampling.ptx")


def both(nv, request, seed=5, budget=0, quality="preview"):
    ctx, scene, ptx = nv
    cpu = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), request, quality, seed, budget)
    return cpu, vx._debug_turbid_samples_optix(ctx, scene, ptx, request, quality, seed, budget)


def assert_same_samples(cpu, nvidia):
    for k in KEYS:
        assert np.array_equal(cpu["payload"][k], nvidia["payload"][k]), k
    for k in ("semantics", "domain_revision", "geometry_revision", "sampling_revision"):
        assert cpu["payload"][k] == nvidia["payload"][k], k


@pytest.mark.parametrize("shape", sorted(ts.SHAPES))
def test_the_built_kernel_gives_the_cpu_samples_exactly(nv, shape):
    v, t = ts.SHAPES[shape]()
    comps = [ts.component(k + 1, v, SHEAR if k % 2 else None, lad=lad, density=1.0 + k) for k, lad in enumerate(LADS)]
    cpu, got = both(nv, ts.description(v, t, comps), seed=(3 << 40) | 77, budget=150)
    assert got["_execution"] == {"backend": "optix", "workflow": "_turbid_sampling_debug",
                                 "executor": "optix.cuda.turbid_sampling", "native": True}
    assert len(got["payload"]["sample_id"]) == 6 * 150
    assert_same_samples(cpu, got)


def test_crowns_and_a_quality_budget_give_the_cpu_samples(nv):
    cpu, got = both(nv, ts.crowns(3, lad="planophile"), seed=11)
    assert len(got["payload"]["sample_id"]) == 3 * 512
    assert_same_samples(cpu, got)


def test_fine_turned_crowns_far_out_give_the_cpu_samples(nv):
    # 5,120-triangle crowns turned and scaled by object_to_world, 50 km out: the kernel answers most candidates
    # through the crown mesh's containment grid and the rest by the full test, as the CPU sampler does.
    cpu, got = both(nv, ts.turned_crowns(3), seed=13, budget=300)
    assert len(got["payload"]["sample_id"]) == 3 * 300
    assert_same_samples(cpu, got)


def test_the_ptx_declares_the_kernel_with_the_seventeen_arguments(nv):
    text = pathlib.Path(nv[2]).read_text()
    entry = text[text.index(".entry turbidSamplingCandidates("):]
    assert entry[:entry.index(")")].count(".param") == 17


PATH_CASES = {
    # name: (file text or None for no file, expected message after the path)
    "missing": (None, "OptiX Turbid sampling PTX is missing: {p}. No fallback was performed."),
    "not ptx": ("garbage", "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '{p}': "
                "OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed (CUDA_ERROR_INVALID_IMAGE: "
                "device kernel image is invalid). No fallback was performed."),
    "unknown entry": (HEADER + ".visible .entry otherKernel()\n{\nret;\n}\n",
                      "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '{p}': "
                      "OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed "
                      "(CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed). No fallback was performed."),
    "no entry": (HEADER + ".visible .func helper()\n{\nret;\n}\n",
                 "Backend 'optix' private feature '_turbid_sampling_debug' artifact '{p}' is missing symbol "
                 "'turbidSamplingCandidates': OptiX CUDA Turbid sampling: cuModuleGetFunction(turbidSamplingCandidates) "
                 "failed (CUDA_ERROR_NOT_FOUND: named symbol not found). No fallback was performed."),
}


@pytest.mark.parametrize("case", sorted(PATH_CASES))
def test_unusable_ptx_files_are_refused_and_the_sampler_still_works(nv, tmp_path, case):
    """The missing file is refused before the description is read (its closed orientation is invalid)."""
    ctx, scene, _ = nv
    text, message = PATH_CASES[case]
    path = tmp_path / "k.ptx"
    if text is not None:
        path.write_text(text)
    v, t = ts.cube()
    bad = ts.description(v, t, [ts.component(1, v, closed_orientation=5)])
    with pytest.raises(RuntimeError) as e:
        vx._debug_turbid_samples_optix(ctx, scene, str(path), bad, "preview", 1, 16)
    assert str(e.value) == message.format(p=path)
    assert_same_samples(*both(nv, ts.description(v, t, [ts.component(1, v)]), budget=16))


def test_bad_arguments_get_the_diagnostic_errors(nv):
    ctx, scene, ptx = nv
    v, t = ts.cube()
    request = ts.description(v, t, [ts.component(1, v)])
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: Standard$"):
        vx._debug_turbid_samples_optix(ctx, scene, ptx, request, "Standard", 1)
    with pytest.raises(OverflowError, match="^Turbid candidate limit exceeds uint32 candidate indexing$"):
        vx._debug_turbid_samples_optix(ctx, scene, ptx, request, "preview", 1, 0, 2**32)
    with pytest.raises(TypeError):
        vx._debug_turbid_samples_optix(ctx, vx.EmbreeSceneManager(), ptx, request, "preview", 1)
    with pytest.raises(ValueError, match="^Turbid sampling diagnostic requires components, vertices, and triangles$"):
        vx._debug_turbid_samples_optix(ctx, scene, ptx, {}, "preview", 1)


def test_mutated_sampler_arguments_never_crash(tmp_path, ptx_dir):
    survive(tmp_path, "optix_turbid", ptx_dir)
