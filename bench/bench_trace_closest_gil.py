"""How long trace_closest holds the interpreter lock: 3 million random rays on a small instanced canopy through
EmbreeSceneManager.trace_closest (and VulkanSceneManager.trace_closest with --vulkan), while a second Python thread
counts. A gap of more than 20 ms between the counter thread's turns is time the call held the lock (shorter gaps
are the scheduler sharing the CPUs with the call's own workers); their sum and the longest are printed beside the
call's own time."""
import sys
import threading
import time

import numpy as np

import vexa_gpu as vx

from bench_build import BUILD
from bench_vulkan_trace import describe_canopy

N_RAYS = 3_000_000


def rays(n, seed=5):
    rng = np.random.default_rng(seed)
    o = np.column_stack([rng.uniform(-20, 20, n), rng.uniform(-20, 20, n), np.full(n, 30.0)]).astype(np.float32)
    d = np.column_stack([rng.normal(0, 0.2, n), rng.normal(0, 0.2, n), -np.ones(n)]).astype(np.float32)
    return o, d / np.linalg.norm(d, axis=1, keepdims=True).astype(np.float32)


def held_seconds(call):
    gaps, stop = [], threading.Event()

    def count():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            if now - last > 0.02:
                gaps.append(now - last)
            last = now

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    t = threading.Thread(target=count)
    t.start()
    time.sleep(0.05)
    start = time.perf_counter()
    call()
    total = time.perf_counter() - start
    stop.set()
    t.join()
    sys.setswitchinterval(old)
    return total, sum(gaps), max(gaps, default=0.0)


def main():
    o, d = rays(N_RAYS)
    scenes = [("cpu", vx.EmbreeSceneManager())]
    if "--vulkan" in sys.argv:
        ctx = vx.VulkanContext(0)
        scenes.append(("vulkan", vx.VulkanSceneManager(ctx, f"{BUILD}/shaders/trace.spv")))
    for lane, s in scenes:
        describe_canopy(s)
        s.build()
        s.trace_closest(o[:1000], d[:1000])
        total, held, longest = held_seconds(lambda: s.trace_closest(o, d))
        print(f"{lane}: trace_closest of {N_RAYS:,} rays {total:.2f} s, interpreter lock held {held:.3f} s "
              f"(longest {longest * 1000:.0f} ms)")


if __name__ == "__main__":
    main()
