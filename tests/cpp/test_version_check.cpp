/*
 * Checks the two Python version helpers: a yes-or-no match of an interpreter's version string
 * against 3.13, and the refusal text, which is absent when the version fits.
 */
#include <gtest/gtest.h>

#include "module/version_check.hpp"

TEST(PythonVersionGate, AcceptsOnlyThePrefixFollowedByANonDigit) {
    struct Case {
        const char* version;
        bool ok;
    };
    // "3.130" also begins with "3.13", so a bare prefix test would accept it. The character after
    // the prefix decides, and the end of the string counts as a non-digit.
    const Case cases[] = {{"3.13.0 (main, Oct  7 2024) [GCC 12.2.0]", true},
                          {"3.13.1", true},
                          {"3.13", true},
                          {"3.13+", true},
                          {"3.130", false},
                          {"3.12.4 (main)", false},
                          {"3.14.0", false},
                          {"", false}};
    for (const Case& c : cases) EXPECT_EQ(vexa::python_version_compatible(c.version), c.ok) << c.version;
}

TEST(PythonVersionGate, RefusalTextNamesBothVersions) {
    EXPECT_FALSE(vexa::python_version_refusal("3.13.0 (main)").has_value());
    const auto msg = vexa::python_version_refusal("3.12.4 (main, Jan 1 2024)");
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(*msg,
              "Python version mismatch: module was compiled for Python 3.13, but the interpreter version is "
              "incompatible: 3.12.4 (main, Jan 1 2024).");
}
