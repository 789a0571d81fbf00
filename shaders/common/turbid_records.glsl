// The 384-byte optical Turbid medium record (scene/scene_records.hpp), as the device reads it.
#ifndef VEXA_TURBID_RECORDS_GLSL
#define VEXA_TURBID_RECORDS_GLSL

const int kProjectionZeniths = 91;

struct OpticalTurbidMedium {
    float leaf_area_density;
    float leaf_characteristic_length;
    int leaf_angle_type;
    int orientation;
    int material_id;
    float projection_g[kProjectionZeniths];
};

#endif
