"""The README's scene and the scripts in examples/, each run at a small size: as scripts from a copy of examples/
outside the checkout (and one against the installed-package layout, away from the build tree), and in this
process where the values are checked."""
import contextlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vexa_gpu as vx

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
sys.path.insert(0, str(EXAMPLES))

import canopy_scene  # noqa: E402


def readme_snippet():
    text = (REPO / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) == 1, "the README holds one Python snippet"
    return blocks[0]


def floats(line):
    return np.array([float(v) for v in re.findall(r"[-+]?\d*\.\d+(?:[eE][-+]?\d+)?|[-+]?\d+(?:[eE][-+]?\d+)?", line)])


def test_readme_scene_brf_is_the_plane_reflectance():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(readme_snippet(), "README.md", "exec"), {})
    lines = [line for line in out.getvalue().splitlines() if line.startswith("[")]
    t, radiance, brf = (floats(line) for line in lines[-3:])
    rho = np.array([0.1, 0.4])
    assert t == pytest.approx([5.0])
    # Sun of unit irradiance at the zenith: radiance rho / pi, BRF rho, the plane filling the observed tile.
    np.testing.assert_allclose(radiance, rho / np.pi, rtol=1e-3)
    np.testing.assert_allclose(brf, rho, rtol=1e-3)


SMALL_CANOPY_BRF = ["--photons", "1000", "--lai", "0.5", "--zeniths", "0,40", "--max-depth", "4"]
SCRIPTS = {
    "canopy_brf": SMALL_CANOPY_BRF,
    "canopy_brf all": ["--backend", "all"] + SMALL_CANOPY_BRF,
    "fpar_profile": ["--photons", "20000", "--layers", "3"],
    "fpar_profile vulkan": ["--backend", "vulkan", "--photons", "5000", "--layers", "2", "--lai", "1"],
    "fpar_profile nvidia": ["--backend", "nvidia", "--photons", "5000", "--layers", "2", "--lai", "1"],
    "lidar_waveform": ["--pulses", "4", "--beam-samples", "4"],
    "lidar_waveform vulkan": ["--backend", "vulkan", "--pulses", "2", "--beam-samples", "3"],
    "lidar_waveform nvidia": ["--backend", "nvidia", "--pulses", "2", "--beam-samples", "3"],
    "thermal_image": ["--pixels", "16", "--spp", "4"],
    "thermal_image vulkan": ["--backend", "vulkan", "--pixels", "8", "--spp", "2"],
    "thermal_image nvidia": ["--backend", "nvidia", "--pixels", "8", "--spp", "2"],
    "turbid_process_chain": ["--samples", "128", "--rays", "4"],
    "turbid_process_chain vulkan": ["--backend", "vulkan", "--samples", "128", "--rays", "4"],
    "turbid_process_chain nvidia": ["--backend", "nvidia", "--samples", "128", "--rays", "4"],
    "brf_lut": ["--lai", "0.5,1", "--rho", "0.45", "--sza", "30", "--vza", "0", "--photons", "1000", "--threads",
                "--workers", "1"],
    "brf_lut vulkan": ["--backend", "vulkan", "--lai", "0.5", "--rho", "0.45", "--sza", "30", "--vza", "0",
                       "--photons", "1000", "--threads"],
    "brf_lut nvidia": ["--backend", "nvidia", "--lai", "0.5", "--rho", "0.45", "--sza", "30", "--vza", "0",
                       "--photons", "1000", "--threads"],
    "demo": ["--pixels", "32", "--spp", "4"],
    "demo vulkan": ["--backend", "vulkan", "--pixels", "16", "--spp", "2"],
    "demo nvidia": ["--backend", "nvidia", "--pixels", "16", "--spp", "2"],
    "canopy_scene": ["--lai", "0.5"],
}


def script_env(**extra):
    env = dict(os.environ, VEXA_NVIDIA_HOST="1", **extra)
    return env


# Runs an example with every scene build and transport of the module announcing itself on the standard output
# unbuffered ("<run name>"), so the output shows what the example had printed (and flushed) before each one.
RUN_MARK = "<run "
MARKED_RUNS = """
import os, runpy, sys
import vexa_gpu as vx

def marked(fn, name):
    def run(*args, **kwargs):
        os.write(1, f"<run {name}>\\n".encode())
        return fn(*args, **kwargs)
    return run

for owner, names in ((vx, [n for n in dir(vx) if n.startswith(("simulate_", "_execute_turbid_", "_build_turbid_"))]),
                     (vx.EmbreeSceneManager, ["build"]), (vx.SceneManager, ["build"]),
                     (vx.VulkanSceneManager, ["build", "simulate_backward", "simulate_brf",
                                              "simulate_forward_radiation", "simulate_lidar"]),
                     (vx.Simulator, ["simulate", "simulate_forward", "simulate_lidar"])):
    for name in names:
        setattr(owner, name, marked(getattr(owner, name), name))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
# A progress line of the examples ("... (40%), 3 s") or of the demo's tqdm bar (" 40%|###").
PROGRESS = re.compile(r"\(\d+%\)|\d+%\|")
# Each of their runs is short at the default sizes on every lane; they print a line per step instead.
STEP_BY_STEP = {"lidar_waveform", "turbid_process_chain", "canopy_scene"}


def test_every_example_is_run():
    assert {case.split()[0] for case in SCRIPTS} == {p.stem for p in EXAMPLES.glob("*.py")}


@pytest.mark.parametrize("name", sorted({case.split()[0] for case in SCRIPTS}))
def test_help_of_every_script_on_the_command_line(name):
    r = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), "--help"], env=script_env(),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("usage: ") and "options:" in r.stdout, r.stdout + r.stderr


@pytest.mark.parametrize("unit, rate", [("passes", "pass/s"), ("rows", "row/s")])
def test_demo_progress_bar_names_one_unit(unit, rate, monkeypatch):
    pytest.importorskip("tqdm")
    demo = __import__("demo")
    # tqdm shows seconds per unit instead when a step takes longer than a second: every step here takes 1 ms.
    ticks = iter(range(10 ** 6))
    monkeypatch.setattr("tqdm.std.time", lambda: next(ticks) * 1e-3)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        bar = demo.ProgressBar(4, unit, "cpu render")
        for done in range(1, 5):
            bar(done, 4, 10.0 * done)
    assert rate in out.getvalue() and "passe" not in out.getvalue(), out.getvalue()


@pytest.mark.parametrize("case", [pytest.param(c, marks=pytest.mark.vulkan) if c.endswith(" all") else c
                                  for c in SCRIPTS])
def test_script_runs_from_a_copy_outside_the_checkout(case, tmp_path):
    name = case.split()[0]
    copy = tmp_path / "examples"
    shutil.copytree(EXAMPLES, copy, ignore=shutil.ignore_patterns("__pycache__", "*.png", "*.npy", "*.npz"))
    args = SCRIPTS[case] + (["--out", str(tmp_path / "lut.npz")] if name == "brf_lut" else [])
    r = subprocess.run([sys.executable, "-c", MARKED_RUNS, f"examples/{name}.py"] + args, cwd=tmp_path,
                       env=script_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Traceback" not in r.stderr and r.stdout.strip()
    # What it runs is on the screen (flushed) before the first build or run starts, and its progress follows
    # while it runs, before the results.
    before, mark, after = r.stdout.partition(RUN_MARK)
    assert mark and before.strip(), r.stdout
    if name not in STEP_BY_STEP:
        shown = [m.start() for m in PROGRESS.finditer(after)]
        assert shown and after[shown[-1]:].strip().count("\n") >= 1, r.stdout
    if name == "canopy_brf":
        # The CPU and Vulkan runs show their progress; the last line of each is the whole budget.
        for b in {"canopy_brf": ["cpu"], "canopy_brf all": ["cpu", "vulkan"]}[case]:
            assert f"  {b}: 1,000 of 1,000 paths (100%)" in r.stdout, r.stdout
    if name == "demo":
        # Written into the working directory, not beside the script.
        images = {"demo.png", "demo.npy"}
        assert not {p.name for p in copy.iterdir()} & images and {p.name for p in tmp_path.iterdir()} & images
        if (tmp_path / "demo.png").exists():
            assert "demo.png, false colour: red = 850 nm, green = 583 nm, blue = 450 nm" in r.stdout, r.stdout


def test_make_demo_shows_the_build_step_count(tmp_path):
    """make demo's build display (scripts/build_progress.sh) in a pipe: a line per tenth of the build's steps;
    ninja's re-check of its own build files, which has a count of its own, is not one of them."""
    ninja = "[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n" + "".join(
        f"[{k}/20] step {k}\n" for k in range(1, 21))
    r = subprocess.run(["bash", str(REPO / "scripts" / "build_progress.sh"), str(tmp_path / "build.log"), "printf",
                        ninja], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    shown = [line.split(",")[0] for line in r.stdout.splitlines()]
    assert shown == [f"  building: {k}/20 steps ({5 * k}%)" for k in (1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20)], shown


@pytest.mark.parametrize("name", sorted({case.split()[0] for case in SCRIPTS}))
def test_help_describes_the_script_in_whole_sentences(name):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
        __import__(name).main(["--help"])
    # argparse prints the usage, a blank line, the description, a blank line and the options.
    description = out.getvalue().split("\n\n")[1]
    assert description.rstrip().endswith("."), description


def help_entries(name, monkeypatch):
    """The options of a script's --help, as {invocation: help text} (one wide line each)."""
    monkeypatch.setenv("COLUMNS", "400")
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(SystemExit):
        __import__(name).main(["--help"])
    options = out.getvalue().split("options:\n")[1]
    entries = {}
    for line in options.splitlines():
        if line.startswith("  -"):
            invocation, _, text = line.strip().partition("  ")
            entries[invocation] = text.strip()
        elif line.strip():
            entries[invocation] = (entries[invocation] + " " + line.strip()).strip()
    return entries


@pytest.mark.parametrize("name", sorted({case.split()[0] for case in SCRIPTS}))
def test_help_gives_every_option_its_meaning_unit_and_default(name, monkeypatch):
    entries = help_entries(name, monkeypatch)
    assert entries.pop("-h, --help")
    assert entries
    for invocation, text in entries.items():
        # What it is, then its default; an option that takes a value (not a list of names) gives its unit in
        # brackets.
        assert re.match(r"\w.*\(default: [^)]+\)", text), (invocation, text)
        takes_value = " " in invocation and not invocation.split(" ", 1)[1].startswith("{")
        if takes_value:
            assert re.search(r"\[[^\]]+\] \(default", text), (invocation, text)


def test_every_example_that_runs_on_lanes_offers_nvidia(monkeypatch):
    for name in sorted({case.split()[0] for case in SCRIPTS}):
        backend = help_entries(name, monkeypatch)
        (lanes,) = [k for k in backend if k.startswith("--backend")]
        assert {"cpu", "vulkan", "nvidia"} <= set(lanes.split(" ", 1)[1].strip("{}").split(",")), (name, lanes)


def test_vulkan_image_in_strips_is_the_image_of_one_run():
    """Two halves of a ground of reflectance 0.1 (y < 2 m) and 0.4 under a zenith sun, no sky: every pixel reads
    rho / pi exactly. Rendered in strips of two rows, the halves stay where they are and the sensor is restored."""
    ctx = vx.VulkanContext(0)
    s = vx.VulkanSceneManager(ctx, canopy_scene.trace_shader())
    for material, y in ((0, 1.0), (1, 3.0)):
        g = vx.make_ground_plane(2.0, 1.0, material, 1.0)
        s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], material), 2.0, y, 0.0)
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.1, 0.4, 1.0, 0.0]))
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.set_emitter(0, np.float32([0, 0, 1]), 2)
    s.set_sky(3)
    s.set_sensor(0, 8, 8, 4.0, 4.0, canopy_scene.look_down(2.0, 2.0, 5.0))
    s.build()
    config = s.sensor_config()
    calls = []
    r = canopy_scene.simulate_backward_vulkan(s, 2, 4, ("radiance", "standard_error"),
                                              lambda done, total, ms: calls.append((done, total)), strip_paths=32,
                                              strip_seconds=None)
    assert calls == [(0, 8), (2, 8), (4, 8), (6, 8), (8, 8)]
    assert r["payload"].shape == r["standard_error"].shape == (8, 8, 1)
    # Row 0 is the image's -y edge.
    np.testing.assert_allclose(r["payload"][:4, :, 0], 0.1 / np.pi, rtol=1e-4)
    np.testing.assert_allclose(r["payload"][4:, :, 0], 0.4 / np.pi, rtol=1e-4)
    restored = s.sensor_config()
    for key, value in config.items():
        np.testing.assert_allclose(restored[key], value, rtol=1e-6, err_msg=key)
    np.testing.assert_allclose(s.simulate_backward(2, 4)["payload"], r["payload"], rtol=1e-5)


@pytest.mark.vulkan
@pytest.mark.long
def test_canopy_brf_agrees_on_the_three_back_ends():
    with contextlib.redirect_stdout(io.StringIO()):
        zeniths, brf = __import__("canopy_brf").main(["--backend", "all"] + SMALL_CANOPY_BRF[:-2] +
                                                     ["--photons", "40000"])
    assert zeniths == [0.0, 40.0] and set(brf) == {"cpu", "vulkan", "nvidia"}
    for b, values in brf.items():
        assert values.shape == (2, 2) and values.dtype == np.float32
        assert np.all((values > 0) & (values < 1)) and np.all(values[:, 1] > values[:, 0]), (b, values)
    # Same scene, three back ends: a few per cent of Monte Carlo noise at this size.
    np.testing.assert_allclose(brf["vulkan"], brf["cpu"], rtol=0.05)
    np.testing.assert_allclose(brf["nvidia"], brf["cpu"], rtol=0.05)


def test_fpar_profile_accounts_for_the_incident_light():
    with contextlib.redirect_stdout(io.StringIO()):
        heights, fraction = __import__("fpar_profile").main(["--photons", "100000", "--layers", "4", "--lai", "2"])
    assert heights.shape == (6,) and fraction.shape == (5,)
    # Leaves of absorptance 0.87 and soil of 0.88 absorb most of the light, the canopy more from the top.
    assert 0.85 < fraction.sum() < 1.0
    assert np.all(np.diff(fraction[1:]) > 0), fraction


def test_brf_lut_gathers_the_table_on_a_local_cluster(tmp_path):
    out = tmp_path / "lut.npz"
    with contextlib.redirect_stdout(io.StringIO()):
        table = __import__("brf_lut").main(["--lai", "0.5,2", "--rho", "0.3,0.45", "--sza", "30", "--vza", "0",
                                            "--photons", "1000", "--workers", "2", "--threads", "--out", str(out)])
    assert table.shape == (2, 2, 1, 1, 1)
    saved = np.load(out)
    np.testing.assert_array_equal(saved["brf"], table)
    assert list(saved["lai"]) == [0.5, 2.0] and list(saved["leaf_reflectance"]) == [0.3, 0.45]
    # Brighter leaves, brighter canopy.
    assert np.all(table[:, 1] > table[:, 0])


@pytest.mark.parametrize("missing", ["distributed", "cloudpickle"])
def test_brf_lut_without_the_lut_extra_says_so_in_one_line(missing):
    # Before, a ModuleNotFoundError traceback; the packages of the extra are hidden from the script's process.
    hide = (f"import sys, runpy; sys.modules[{missing!r}] = None; sys.modules['dask'] = None; "
            f"sys.argv = ['brf_lut.py']; runpy.run_path({str(EXAMPLES / 'brf_lut.py')!r}, run_name='__main__')")
    r = subprocess.run([sys.executable, "-c", hide], env=script_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "'lut' extra" in lines[0] and ".[lut]" in lines[0], r.stderr


@pytest.mark.vulkan
@pytest.mark.long
def test_examples_find_shaders_and_ptx_beside_an_installed_module(tmp_path):
    """The layout `pip install .` makes: the module, vexa_gpu_shaders/ and vexa_gpu_ptx/ in one directory."""
    built = pathlib.Path(vx.__file__).parent
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy2(vx.__file__, site)
    shutil.copytree(built / "vexa_gpu_ptx", site / "vexa_gpu_ptx")
    (site / "vexa_gpu_shaders").mkdir()
    for spv in (REPO / "build" / "shaders").glob("*.spv"):
        shutil.copy2(spv, site / "vexa_gpu_shaders")
    shutil.copytree(EXAMPLES, tmp_path / "examples", ignore=shutil.ignore_patterns("__pycache__", "*.png"))
    env = script_env(PYTHONPATH=str(site))
    where = subprocess.run([sys.executable, "-c", "import vexa_gpu; print(vexa_gpu.__file__)"], cwd=tmp_path,
                           env=env, capture_output=True, text=True, check=True).stdout.strip()
    assert pathlib.Path(where).parent == site
    r = subprocess.run([sys.executable, "examples/canopy_brf.py", "--backend", "all"] + SMALL_CANOPY_BRF,
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "vulkan.ray_query.optical_brf" in r.stdout and "optix.cuda" in r.stdout


def test_scene_description_refuses_unknown_keys_and_wrong_band_counts():
    with pytest.raises(KeyError, match="lia"):
        canopy_scene.describe(lia=2.0)
    with pytest.raises(ValueError, match="soil: expected 2 values"):
        canopy_scene.spectral_buffer(canopy_scene.describe(soil_reflectance=[0.1]))


@pytest.mark.vulkan
@pytest.mark.long
def test_guide_canopy_brf_script_agrees_on_each_back_end(tmp_path):
    """The guide's canopy-BRF script, at fewer paths, run from a folder outside the checkout (its shader and PTX
    paths must not depend on the working directory)."""
    text = (REPO / "docs" / "guide.md").read_text()
    section = text[text.index("## A canopy BRF on each back end"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    small = code.replace("200_000", "20_000").replace("spp=64", "spp=16")
    assert small.count("20_000") == 2 and "spp=16" in small
    r = subprocess.run([sys.executable, "-c", small], cwd=tmp_path, env=script_env(), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    rows = [floats(line) for line in r.stdout.splitlines() if re.search(r"\d\.\d", line)]
    cpu, vulkan, nvidia = np.array(rows[0:3]), np.array(rows[3:6]), np.array(rows[6:9])
    assert cpu.shape == vulkan.shape == nvidia.shape == (3, 2)
    assert np.all((cpu > 0.01) & (cpu < 0.6)) and np.all(cpu[:, 1] > cpu[:, 0])
    np.testing.assert_allclose(vulkan, cpu, rtol=0.05)
    np.testing.assert_allclose(nvidia, cpu, rtol=0.05)
