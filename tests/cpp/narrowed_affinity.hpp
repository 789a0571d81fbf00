#pragma once
// The calling thread narrowed to its first `n` allowed CPUs for the life of the object (Linux only).
#include <sched.h>

namespace vexa::test {

struct NarrowedAffinity {
    cpu_set_t saved;
    explicit NarrowedAffinity(int n) {
        sched_getaffinity(0, sizeof(saved), &saved);
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &narrow);
                ++kept;
            }
        sched_setaffinity(0, sizeof(narrow), &narrow);
    }
    ~NarrowedAffinity() { sched_setaffinity(0, sizeof(saved), &saved); }
    NarrowedAffinity(const NarrowedAffinity&) = delete;
    NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
};

}  // namespace vexa::test
