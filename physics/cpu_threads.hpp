#pragma once
// How many threads the CPU-side pools start by default: the CPUs this process may run on, not every CPU of the
// machine (cluster nodes, containers and Dask workers hand a process a share of the cores).
#include <string>

namespace vexa {

// The CPUs in the calling thread's affinity mask (what `taskset` and os.sched_setaffinity set), no more than the
// CPU quota of the process's cgroup (v2 cpu.max or v1 cpu.cfs_quota_us, rounded up) where one is set; at least 1.
// Elsewhere than Linux: std::thread::hardware_concurrency().
int usable_cpu_count();

// The team size of the OpenMP loops: what the OpenMP runtime would start (OMP_NUM_THREADS, omp_set_num_threads)
// when the user set OMP_NUM_THREADS to a value the runtime takes, else that capped at usable_cpu_count(). The
// runtime counts its CPUs once, at load, and ignores cgroup quotas.
int openmp_thread_count();

// Whether the OpenMP runtime takes `value` (may be null) as OMP_NUM_THREADS: a comma-separated list of positive
// integers, each at most INT_MAX. The runtime warns about any other list and ignores it; a count past INT_MAX it may
// take wrapped, which is no team the user chose (openmp_thread_count then starts the usable CPUs).
bool valid_omp_num_threads(const char* value);

// The smallest CPU quota (rounded up) over the cgroups that `proc_cgroup` (the format of /proc/self/cgroup) lists
// and their parents, under the hierarchy mounted at `cgroup_root` (v2: <root>/<group>/cpu.max; v1:
// <root>/cpu/<group>/cpu.cfs_quota_us and cpu.cfs_period_us); 0 when none is set or nothing can be read.
int cgroup_cpu_quota(const std::string& proc_cgroup, const std::string& cgroup_root);

}  // namespace vexa
