"""The Vulkan Turbid leaf-area sampler through _debug_turbid_samples_vulkan: the shipped shader gives the CPU
sampler's samples bit for bit (shapes, placements, every leaf angle distribution, budgets whose chunk needs
more work groups than one grid row holds); bad shader files and shaders that break the candidate contract get
their errors; mutated arguments never crash."""
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import vexa_gpu as vx
import turbid_shapes as ts
from conftest import REPO, SHADER_DIR
from test_robustness import survive

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
LADS = ["spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"]
SHEAR = [[0.5, -1.2, 0, 4], [1.1, 0.4, 0, -2], [0, 0, 0.7, 1]]
KEYS = ("sample_id", "position", "normal", "weight", "instance_id", "component_id", "medium_id", "property_ids",
        "owner_offsets", "candidates_tested")


@pytest.fixture(scope="module")
def vk_scene(vk_context, trace_shader):
    return vx.VulkanSceneManager(vk_context, trace_shader)


def both(ctx, scene, request, seed=5, budget=0, shader=SAMPLER, quality="preview"):
    cpu = vx._debug_turbid_samples_embree(vx.EmbreeSceneManager(), request, quality, seed, budget)
    vk = vx._debug_turbid_samples_vulkan(ctx, scene, shader, request, quality, seed, budget)
    return cpu, vk


def assert_same_samples(cpu, vk):
    for k in KEYS:
        assert np.array_equal(cpu["payload"][k], vk["payload"][k]), k
    for k in ("semantics", "domain_revision", "geometry_revision", "sampling_revision"):
        assert cpu["payload"][k] == vk["payload"][k], k


@pytest.mark.parametrize("shape", sorted(ts.SHAPES))
def test_shipped_shader_gives_the_cpu_samples_exactly(vk_context, vk_scene, shape):
    v, t = ts.SHAPES[shape]()
    comps = [ts.component(k + 1, v, SHEAR if k % 2 else None, lad=lad, density=1.0 + k) for k, lad in enumerate(LADS)]
    cpu, vk = both(vk_context, vk_scene, ts.description(v, t, comps), seed=(3 << 40) | 77, budget=150)
    assert vk["_execution"] == {"backend": "vulkan", "workflow": "_turbid_sampling_debug",
                                "executor": "vulkan.slang.turbid_sampling", "native": True}
    assert len(vk["payload"]["sample_id"]) == 6 * 150
    assert_same_samples(cpu, vk)


def test_crowns_and_a_quality_budget_give_the_cpu_samples(vk_context, vk_scene):
    request = ts.crowns(3, lad="planophile")
    cpu, vk = both(vk_context, vk_scene, request, seed=11)
    assert len(vk["payload"]["sample_id"]) == 3 * 512
    assert_same_samples(cpu, vk)


def test_fine_turned_crowns_far_out_give_the_cpu_samples(vk_context, vk_scene):
    # 5,120-triangle crowns turned and scaled by object_to_world, 50 km out: the kernel answers most candidates
    # through the crown mesh's containment grid and the rest by the full test, as the CPU sampler does.
    cpu, got = both(vk_context, vk_scene, ts.turned_crowns(3), seed=13, budget=300)
    assert len(got["payload"]["sample_id"]) == 3 * 300
    assert_same_samples(cpu, got)


@pytest.mark.long
def test_a_chunk_beyond_one_grid_row_and_one_buffer_binding(vk_context, vk_scene):
    """A budget of 2,097,200 makes chunks of 8,388,800 candidates: more than 65,535 work groups of 128 and more
    than one 128 MiB binding of positions, so the candidates come from several dispatches on a 2-D grid."""
    v, t = ts.cube()
    cpu, vk = both(vk_context, vk_scene, ts.description(v, t, [ts.component(1, v)]), seed=2, budget=2_097_200)
    assert vk["payload"]["candidates_tested"].tolist() == [8_388_800]
    assert_same_samples(cpu, vk)


def write(path, data):
    path.write_bytes(data)
    return str(path)


MAGIC = (0x07230203).to_bytes(4, "little")


@pytest.mark.parametrize("name, data", [("16 bytes", MAGIC * 4), ("22 bytes", MAGIC * 5 + b"\0\0"),
                                        ("bad magic", b"\x04\x02\x23\x07" + MAGIC * 4), ("empty", b"")])
def test_invalid_shader_files_are_refused(vk_context, vk_scene, tmp_path, name, data):
    path = write(tmp_path / "s.spv", data)
    v, t = ts.cube()
    with pytest.raises(RuntimeError) as e:
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, path, ts.description(v, t, [ts.component(1, v)]),
                                        "preview", 1, 16)
    assert str(e.value) == f"Vulkan Turbid sampling shader is invalid: {path}. No fallback was performed."


def test_a_missing_shader_is_refused_before_the_description_is_sampled(vk_context, vk_scene, tmp_path):
    path = str(tmp_path / "none.spv")
    v, t = ts.cube()
    bad = ts.description(v, t, [ts.component(1, v, closed_orientation=5)])
    with pytest.raises(RuntimeError, match="^Vulkan Turbid sampling shader is missing: .*none.spv. No fallback"):
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, path, bad, "preview", 1, 16)


@pytest.mark.parametrize("program", ["physiology.spv", "trace.spv"])
def test_a_program_with_another_interface_is_refused(vk_context, vk_scene, program):
    """Another valid program (other bindings, sets or push block) would be undefined behaviour in the driver:
    it is refused as invalid before any pipeline exists; afterwards the shipped shader still works."""
    v, t = ts.cube()
    request = ts.description(v, t, [ts.component(1, v)])
    path = str(SHADER_DIR / program)
    with pytest.raises(RuntimeError) as e:
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, path, request, "preview", 1, 16)
    assert str(e.value) == f"Vulkan Turbid sampling shader is invalid: {path}. No fallback was performed."
    assert_same_samples(*both(vk_context, vk_scene, request, budget=16))


# The shipped source changed in one line: each breaks one promise of the candidate contract.
BROKEN = {
    "index": ("indices[j] = n;", "indices[j] = n + 1u;",
              "Turbid downloaded candidate index is not sequential/in range. No fallback was performed."),
    "status 3": ("statuses[j] = status;", "statuses[j] = 3u;",
                 "Turbid downloaded candidate status is outside the native ABI. No fallback was performed."),
    "status 2": ("statuses[j] = status;", "statuses[j] = 2u;",
                 "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed."),
    "accept all": ("uint status = 0u;", "uint status = 1u;",
                   "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was performed."),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_shaders_breaking_the_candidate_contract_are_refused(vk_context, vk_scene, tmp_path, case):
    glslc = shutil.which("glslc")
    if glslc is None:
        pytest.skip("glslc is not installed")
    old, new, text = BROKEN[case]
    source = (REPO / "shaders" / "turbid_sampling.comp").read_text()
    assert source.count(old) == 1
    comp = tmp_path / "broken.comp"
    comp.write_text(source.replace(old, new))
    spv = tmp_path / "broken.spv"
    subprocess.run([glslc, "--target-env=vulkan1.2", "-I", str(REPO / "shaders" / "common"), str(comp), "-o",
                    str(spv)], check=True)
    v, t = ts.tetrahedron()
    with pytest.raises(RuntimeError) as e:
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, str(spv), ts.description(v, t, [ts.component(1, v)]),
                                        "preview", 1, 64)
    assert str(e.value) == text


def test_bad_arguments_get_the_diagnostic_errors(vk_context, vk_scene):
    v, t = ts.cube()
    request = ts.description(v, t, [ts.component(1, v)])
    with pytest.raises(ValueError, match="^unknown Turbid sampling quality: Standard$"):
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, SAMPLER, request, "Standard", 1)
    with pytest.raises(OverflowError, match="^Turbid candidate limit exceeds uint32 candidate indexing$"):
        vx._debug_turbid_samples_vulkan(vk_context, vk_scene, SAMPLER, request, "preview", 1, 0, 2**32)
    with pytest.raises(TypeError):
        vx._debug_turbid_samples_vulkan(vk_context, vx.EmbreeSceneManager(), SAMPLER, request, "preview", 1)


@pytest.mark.long
def test_mutated_sampler_arguments_never_crash(tmp_path, trace_shader, vk_context):
    survive(tmp_path, "vulkan_turbid", trace_shader)
