"""The default thread count of the CPU-side pools is the CPUs the process may run on (its affinity mask, as
`taskset` or os.sched_setaffinity set it), not every CPU of the machine; OMP_NUM_THREADS still sets the OpenMP
loops' team."""
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A new process narrows itself to two CPUs after the import (the OpenMP runtime has counted every CPU by then) and
# reports the printed thread counts of the photon runs and the threads an OpenMP process runner adds (its team less
# the calling thread; the runtime keeps its team alive after the loop). The backward image's workers end as soon as
# their rows are done, so counting them alive depends on timing: the C++ driver test checks their number.
CHILD = r"""
import os
import numpy as np
import vexa_gpu as vx
from scenes import lambertian_plane
from test_physiology import physiology_request

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
tasks = lambda: len(os.listdir("/proc/self/task"))
s, _ = lambertian_plane([0.3, 0.6], pixels=64)
vx.simulate_forward_cpu(s, 2, 2, np.array([-1.0, 1.0], np.float32), 20_000, 2)
vx.simulate_flux_cpu(s, 2, 2, 20_000, 2)
req = physiology_request(n=20_000)
before = tasks()
vx.solve_physiology_cpu(s, req)
print("openmp threads added", tasks() - before)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
# A value the OpenMP runtime rejects ("abc") leaves the team capped as if it were unset; so does a count past int
# range (before: 2^31 gave a team of 1, the runtime having wrapped it negative, and 2^64 - 1 every CPU of the machine).
@pytest.mark.parametrize("omp_num_threads, team", [(None, 2), ("3", 3), ("abc", 2), (str(2**31), 2),
                                                   (str(2**32 + 3), 2), (str(2**64 - 1), 2)])
def test_runs_use_the_cpus_of_the_affinity_mask(omp_num_threads, team):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if omp_num_threads:
        env["OMP_NUM_THREADS"] = omp_num_threads
    r = subprocess.run([sys.executable, "-c", CHILD], cwd=HERE, env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    printed = re.findall(r"\((CPU)\): .*?(\d+) threads", r.stdout)
    assert [n for _, n in printed] == ["2", "2"], r.stdout
    assert f"openmp threads added {team - 1}\n" in r.stdout, r.stdout
