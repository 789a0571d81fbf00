#pragma once
// Values of the microwave material rows and look-up tables, checked before a run or an evaluation reads them: a
// NaN soil temperature made every pixel of an image NaN, and a negative one an emission of its own.
#include <cstdint>
#include <initializer_list>

namespace vexa {

// One row of microwave material parameters (`columns` values): each finite, and those at `temperature_columns`
// above 0 K; else std::invalid_argument "<name>[<row>, <column>] is <v>: microwave parameters must be finite" or
// "...: temperatures must be above 0 kelvin".
void check_microwave_row(const float* values, uint64_t columns, std::initializer_list<uint64_t> temperature_columns,
                         const char* name, uint64_t row);

// Every value of a microwave table (Mueller matrices, cumulative distributions, response tables) finite.
void check_microwave_table(const float* values, uint64_t count, const char* name);

}  // namespace vexa
