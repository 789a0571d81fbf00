#include "physics/cpu_threads.hpp"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fstream>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vexa {

namespace {

#if defined(__linux__)

// CPUs in the calling thread's affinity mask, or 0 when it cannot be read. The mask grows past the fixed
// cpu_set_t on machines with more CPUs than it holds.
int affinity_cpu_count() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}

#endif

// CPUs allowed by a quota of `quota` microseconds per `period` (rounded up), or 0 for no quota.
int quota_cpus(double quota, double period) {
    if (!(quota > 0.0) || !(period > 0.0)) return 0;
    return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

bool read_line(const std::string& path, std::string& line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

// The directories of `cgroup` (a path inside the hierarchy mounted at `mount`) from itself up to the root:
// a quota on any of them limits the process. Inside a cgroup namespace the process's own group is the root.
std::vector<std::string> cgroup_dirs(const std::string& mount, std::string cgroup) {
    std::vector<std::string> dirs;
    while (!cgroup.empty() && cgroup != "/") {
        dirs.push_back(mount + cgroup);
        cgroup.erase(cgroup.find_last_of('/'));
    }
    dirs.push_back(mount);
    return dirs;
}

}  // namespace

int cgroup_cpu_quota(const std::string& proc_cgroup, const std::string& cgroup_root) {
    std::ifstream groups(proc_cgroup);
    int cpus = 0;
    auto take = [&](int q) {
        if (q > 0) cpus = cpus > 0 ? std::min(cpus, q) : q;
    };
    std::string entry;
    while (std::getline(groups, entry)) {
        // hierarchy-id:controllers:path
        const size_t a = entry.find(':'), b = a == std::string::npos ? a : entry.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = entry.substr(a + 1, b - a - 1), path = entry.substr(b + 1);
        if (entry.compare(0, a, "0") == 0 && controllers.empty()) {
            for (const std::string& dir : cgroup_dirs(cgroup_root, path)) {
                std::string line;
                if (!read_line(dir + "/cpu.max", line)) continue;
                std::istringstream fields(line);
                std::string quota;
                double period = 0.0;
                if (fields >> quota >> period && quota != "max") take(quota_cpus(std::atof(quota.c_str()), period));
            }
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        for (const char* mount : {"/cpu", "/cpu,cpuacct"}) {
            for (const std::string& dir : cgroup_dirs(cgroup_root + mount, path)) {
                std::string quota, period;
                if (read_line(dir + "/cpu.cfs_quota_us", quota) && read_line(dir + "/cpu.cfs_period_us", period))
                    take(quota_cpus(std::atof(quota.c_str()), std::atof(period.c_str())));
            }
        }
    }
    return cpus;
}

int usable_cpu_count() {
#if defined(__linux__)
    // Quotas are set when a container or job starts; the mask can change at any time (os.sched_setaffinity).
    static const int quota = cgroup_cpu_quota("/proc/self/cgroup", "/sys/fs/cgroup");
    int cpus = affinity_cpu_count();
    if (cpus < 1) cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (quota > 0) cpus = cpus > 0 ? std::min(cpus, quota) : quota;
    return std::max(cpus, 1);
#else
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
#endif
}

namespace {

enum class OmpNumThreads { rejected, taken, past_int };

OmpNumThreads read_omp_num_threads(const char* value) {
    if (!value) return OmpNumThreads::rejected;
    bool past_int = false;
    // A comma-separated list of positive decimal integers, blanks around each, as the runtime reads it.
    for (const char* p = value;; ++p) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '+') ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) return OmpNumThreads::rejected;
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (n == 0) return OmpNumThreads::rejected;
        past_int = past_int || errno == ERANGE || n > static_cast<unsigned long long>(INT_MAX);
        p = end;
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p != ',') {
            if (*p != '\0') return OmpNumThreads::rejected;
            return past_int ? OmpNumThreads::past_int : OmpNumThreads::taken;
        }
    }
}

}  // namespace

bool valid_omp_num_threads(const char* value) { return read_omp_num_threads(value) == OmpNumThreads::taken; }

int openmp_thread_count() {
    // A value the runtime rejects leaves it at its own default, which ignores the quota. A count past int range
    // it may still take, wrapped (2^31 reads as a negative team, 2^32 + 3 as three): such a value is no choice of
    // a team, so the team is the usable CPUs, as if the variable were unset.
    static const OmpNumThreads user = read_omp_num_threads(std::getenv("OMP_NUM_THREADS"));
    if (user == OmpNumThreads::past_int) return usable_cpu_count();
    const int runtime = std::max(1, omp_get_max_threads());
    return user == OmpNumThreads::taken ? runtime : std::min(runtime, usable_cpu_count());
}

}  // namespace vexa
