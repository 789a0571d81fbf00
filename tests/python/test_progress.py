"""Progress callbacks of every run that takes one: calls on the calling thread with non-decreasing done values,
the same total, and a last call whose done equals the total (also when the run's work does not divide the total
evenly, as with a BRF budget shared by 1,024-pixel images)."""
import numpy as np
import pytest

import vexa_gpu as vx
from scenes import lambertian_plane


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, done, total, elapsed_ms):
        assert isinstance(done, int) and isinstance(total, int) and isinstance(elapsed_ms, float)
        self.calls.append((done, total, elapsed_ms))

    def check(self, total, preparing=False):
        """`preparing`: the run first reports none done (once or more) while it makes its pipelines, before its
        first batch: a sign of life on a device that compiles shaders for seconds."""
        assert self.calls, "the progress callback was never called"
        done = [c[0] for c in self.calls]
        if preparing:
            assert done[0] == 0, done
            done = [d for d in done if d > 0]
        assert all(c[1] == total for c in self.calls), self.calls
        assert done == sorted(done) and 0 < done[0] and all(d <= total for d in done), done
        assert done[-1] == total, f"last call reports {done[-1]} of {total}"
        elapsed = [c[2] for c in self.calls]
        assert elapsed == sorted(elapsed) and elapsed[0] >= 0.0


# 50,001 photons: 48 samples per pixel per 1,024-pixel direction image, 49,152 paths per direction.
BRF_BUDGET = 50_001
# Two directions share 4,000,001 photons: 1,953 samples per pixel, 3,999,744 paths in all.
BRF_TWO_DIRECTIONS = 4_000_001
PHOTONS = 30_001


def cpu_runs():
    s, _ = lambertian_plane([0.3, 0.6])
    up = np.array([0.0, 0.0, 1.0], np.float32)
    two = np.array([0.0, 0.0, 1.0, 0.3, 0.0, 1.0], np.float32)
    heights = np.array([-1.0, 1.0], np.float32)
    return {
        "simulate_cpu": (lambda p: vx.simulate_cpu(s, spp=5, progress=p), 5),
        "simulate_brf_cpu": (lambda p: vx.simulate_brf_cpu(s, up, BRF_BUDGET, 2, progress=p), BRF_BUDGET),
        "simulate_brf_cpu two directions": (lambda p: vx.simulate_brf_cpu(s, two, BRF_TWO_DIRECTIONS, 1, progress=p),
                                            BRF_TWO_DIRECTIONS),
        "simulate_forward_cpu": (lambda p: vx.simulate_forward_cpu(s, 2, 2, heights, PHOTONS, 2, progress=p), PHOTONS),
        "simulate_flux_cpu": (lambda p: vx.simulate_flux_cpu(s, 2, 2, PHOTONS, 2, progress=p), PHOTONS),
    }


@pytest.mark.parametrize("name", list(cpu_runs()))
def test_cpu_runs_end_at_the_total(name):
    run, total = cpu_runs()[name]
    rec = Recorder()
    run(rec)
    rec.check(total)


def test_vulkan_runs_end_at_the_total(vk_context, trace_shader):
    s, _ = lambertian_plane([0.3, 0.6], make_scene=lambda: vx.VulkanSceneManager(vk_context, trace_shader))
    up = np.array([0.0, 0.0, 1.0], np.float32)
    runs = [(lambda p: s.simulate_brf(up, BRF_BUDGET, 2, progress=p), BRF_BUDGET),
            (lambda p: s.simulate_flux(2, 2, PHOTONS, 2, progress=p), PHOTONS),
            (lambda p: s.simulate_forward_radiation(2, 2, np.array([-1.0, 1.0], np.float32), PHOTONS, 2,
                                                    progress=p), PHOTONS)]
    for run, total in runs:
        rec = Recorder()
        run(rec)
        rec.check(total, preparing=True)


def test_nvidia_image_ends_at_the_total(optix_context, ptx_dir):
    s, _ = lambertian_plane([0.3, 0.6], make_scene=lambda: vx.SceneManager(optix_context))
    rec = Recorder()
    vx.Simulator(optix_context, ptx_dir).simulate(s, spp=37, progress=rec)  # 16 + 16 + 5 samples per pixel
    rec.check(37)
