// The default thread count: the CPUs of the affinity mask, capped by a cgroup CPU quota; an explicit count wins.
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cpu/photon_threads.hpp"
#include "physics/cpu_threads.hpp"
#include "tests/cpp/narrowed_affinity.hpp"

using namespace vexa;
using vexa::test::NarrowedAffinity;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(CpuThreads, DefaultIsTheAffinityMaskAndAnExplicitCountWins) {
    const int all = usable_cpu_count();
    ASSERT_GE(all, 1);
    if (all < 2) GTEST_SKIP() << "needs two usable CPUs";
    {
        NarrowedAffinity two(2);
        EXPECT_EQ(usable_cpu_count(), 2);
        EXPECT_EQ(embree::resolve_thread_count(0), 2);
        EXPECT_EQ(embree::resolve_thread_count(-1), 2);
        EXPECT_EQ(embree::resolve_thread_count(5), 5);
        // The OpenMP runtime counted its CPUs at load; the loops' team follows the mask unless the user set it.
        int team = 0;
#pragma omp parallel num_threads(openmp_thread_count())
        {
#pragma omp single
            team = omp_get_num_threads();
        }
        const char* user = std::getenv("OMP_NUM_THREADS");
        if (!(user && *user)) EXPECT_EQ(team, std::min(2, omp_get_max_threads()));
    }
    EXPECT_EQ(usable_cpu_count(), all);
}

TEST(CpuThreads, CgroupQuotaIsTheSmallestOverTheGroupAndItsParents) {
    const fs::path root = fs::temp_directory_path() / ("vexa_cgroup_" + std::to_string(getpid()));
    fs::remove_all(root);
    const std::string v2 = (root / "proc_v2").string(), v1 = (root / "proc_v1").string(), sys = (root / "sys").string();
    // Inside a cgroup namespace the process's own group is the root: the quota is on the mount itself.
    const std::string ns = (root / "proc_ns").string(), ns_sys = (root / "ns").string();
    write(v2, "0::/job/step\n");
    write(ns, "0::/\n");
    write(v1, "12:memory:/job\n4:cpu,cpuacct:/job/step\n");
    const std::string step_v1 = "sys/cpu,cpuacct/job/step/";
    write(root / (step_v1 + "cpu.cfs_period_us"), "100000\n");
    // In turn: a file written (beside the ones before), the /proc/self/cgroup it is read with, the quota found.
    struct Case {
        std::string file, text, proc;
        int cpus;
        std::string mount = "";
    };
    const Case cases[] = {
        {"", "", v2, 0},                                     // no quota files
        {"sys/job/step/cpu.max", "max 100000\n", v2, 0},     // no quota
        {"sys/job/step/cpu.max", "230000 100000\n", v2, 3},  // 2.3 CPUs: 3, rounded up
        {"sys/job/step/cpu.max", "250000 100000\n", v2, 3},  // 2.5 CPUs: 3
        {"sys/job/cpu.max", "100000 100000\n", v2, 1},       // the parent's tighter quota
        {step_v1 + "cpu.cfs_quota_us", "-1\n", v1, 0},       // version 1: none
        {step_v1 + "cpu.cfs_quota_us", "50000\n", v1, 1},    // below one CPU still allows one
        {step_v1 + "cpu.cfs_quota_us", "400000\n", v1, 4},
        {"", "", (root / "missing").string(), 0},
        {"", "", ns, 0, ns_sys},                             // a namespace root without a quota
        {"ns/cpu.max", "150000 100000\n", ns, 2, ns_sys},    // and with one
    };
    for (const Case& c : cases) {
        if (!c.file.empty()) write(root / c.file, c.text);
        EXPECT_EQ(cgroup_cpu_quota(c.proc, c.mount.empty() ? sys : c.mount), c.cpus) << c.file << ": " << c.text;
    }
    fs::remove_all(root);
}

TEST(CpuThreads, OnlyAnOmpNumThreadsTheRuntimeTakesIsTheUsersChoice) {
    // The runtime ignores (with a warning) what is not a list of positive integers and keeps its own default,
    // which knows nothing of the CPU quota: only what it takes may lift the cap.
    for (const char* value : {"3", " 3 ", "+3", "03", "4,2", "3 , 2", "3\t", "2147483647"})
        EXPECT_TRUE(valid_omp_num_threads(value)) << "'" << value << "'";
    for (const char* value : {"", " ", "abc", "0", "-1", "3abc", "3.0", "0x3", "3,", ",3", "3,,2", "3 2", "0,2",
                              "+ 3", "99999999999999999999", "2147483648", "4294967299", "18446744073709551615",
                              "3,2147483648"})
        EXPECT_FALSE(valid_omp_num_threads(value)) << "'" << value << "'";
    EXPECT_FALSE(valid_omp_num_threads(nullptr));
}
