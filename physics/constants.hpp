#pragma once

namespace vexa {

constexpr float kPi = 3.14159265358979f;
constexpr float kInvPi = 0.31830987f;
constexpr double kPiD = 3.14159265358979323846;
constexpr float kStefanBoltzmann = 5.6703744e-8f;  // W m^-2 K^-4
constexpr double kHcOverK = 0.014387768775039337;   // second radiation constant c2, m K
constexpr double kTwoHc2 = 1.1910429723971884e-16;  // 2 h c^2 per steradian, W m^2

}  // namespace vexa
