// Constants of physics/constants.hpp.
#ifndef VEXA_CONSTANTS_GLSL
#define VEXA_CONSTANTS_GLSL
const float kPi = 3.14159265358979;
const float kInvPi = 0.31830987;
#endif
