/*
 * Row checks throw at the first bad value, naming its row and column; tables are handed to the
 * shared finiteness check.
 */
#include "scene/microwave_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "scene/scene_checks.hpp"

namespace vexa {

void check_microwave_row(const float* values, uint64_t columns, std::initializer_list<uint64_t> temperature_columns,
                         const char* name, uint64_t row) {
    const auto refuse = [&](uint64_t c, const char* rule) {
        throw std::invalid_argument(std::string(name) + "[" + std::to_string(row) + ", " + std::to_string(c) + "] is " +
                                    value_text(values[c]) + ": " + rule);
    };
    for (uint64_t c = 0; c < columns; ++c)
        if (!std::isfinite(values[c])) refuse(c, "microwave parameters must be finite");
    // Runs after the finiteness loop because positive infinity would pass this test. Zero is
    // refused as well as negatives, and a listed column at or past `columns` is skipped.
    for (uint64_t c : temperature_columns)
        if (c < columns && !(values[c] > 0.0f)) refuse(c, "temperatures must be above 0 kelvin");
}

void check_microwave_table(const float* values, uint64_t count, const char* name) {
    check_finite_entries(values, count, nullptr, name, "microwave tables");
}

}  // namespace vexa
