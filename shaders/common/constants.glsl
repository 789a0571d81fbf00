// Constants of physics/constants.hpp.
#ifndef VEXA_CONSTANTS_GLSL
#define VEXA_CONSTANTS_GLSL
const float kPi = 3.14159265358979;
const float kInvPi = 0.31830987;

// atan2 with the C library's signed-zero results: GLSL leaves atan(0, 0) undefined, and the C++ models
// take atan2(+0, -0) = pi on axis-aligned directions.
float atan2_c(float y, float x) {
    if (y == 0.0 && x == 0.0) {
        const bool x_negative = (floatBitsToUint(x) >> 31) != 0u;
        const bool y_negative = (floatBitsToUint(y) >> 31) != 0u;
        return x_negative ? (y_negative ? -kPi : kPi) : (y_negative ? -0.0 : 0.0);
    }
    return atan(y, x);
}
#endif
