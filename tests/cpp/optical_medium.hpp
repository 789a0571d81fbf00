#pragma once
// An optical Turbid medium of a leaf angle type, its projection function from the scene's table.
#include "scene/scene_checks.hpp"
#include "scene/turbid_optics.hpp"

inline vexa::OpticalTurbidMedium medium(int type, float lad, float l = 0.1f) {
    vexa::OpticalTurbidMedium m;
    m.leaf_angle_type = type;
    m.leaf_area_density = lad;
    m.leaf_characteristic_length = l;
    for (int j = 0; j < vexa::kProjectionZeniths; ++j)
        m.projection_g[j] = vexa::projection_g_table()[type * vexa::kProjectionZeniths + j];
    return m;
}
