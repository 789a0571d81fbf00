#pragma once
// Simple host meshes for any scene manager: ground plane, icosphere, open cylinder.
#include <cstdint>
#include <vector>

#include "physics/vec3.hpp"

namespace vexa {

// Clears the vectors and fills a grid plane at z = 0; returns the number of vertices per row.
int generate_ground_plane(float half_w, float half_h, std::vector<float>& positions, std::vector<float>& normals,
                          std::vector<int32_t>& triangles, float max_tri_edge);
// Appends a subdivided icosahedron; indices are offset by the vertices already present.
void generate_sphere(float radius, float cx, float cy, float cz, int subdivisions, std::vector<float>& positions,
                     std::vector<float>& normals, std::vector<int32_t>& triangles);
// Clears the vectors and fills an open tube around z from 0 to height with outward normals.
void generate_cylinder(float radius, float height, int segments, std::vector<float>& positions,
                       std::vector<float>& normals, std::vector<int32_t>& triangles);

// Flat position/normal/triangle arrays of the generators as rows.
std::vector<Vec3f> vec3_rows(const std::vector<float>& flat);
std::vector<Int3> int3_rows(const std::vector<int32_t>& flat);

}  // namespace vexa
