#pragma once
// The gate before any leaf-area sample is drawn: every owner's boundary must be watertight, consistently
// oriented, edge- and vertex-manifold, free of self-intersections, with shells alternating correctly between
// outer surfaces and cavities. Runs on the caller's thread; nothing is repaired or skipped.
#include <cstdint>
#include <vector>

#include "physics/vec3.hpp"
#include "turbid/turbid_boundary_contains.hpp"
#include "turbid/turbid_description.hpp"

namespace vexa::turbid {

struct BoundaryTriangle {
    Vec3f corners[3];
    double box_min[3];
    double box_max[3];
    uint64_t index;
};

struct BoundingBoxAccumulator {
    bool set = false;
    Vec3f first;  // the first point added: the reference point of a volume sum
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
    void add(Vec3f p);
    // Largest extent in double; a negative extent counts as 0.
    double largest_extent() const;
};

// Compensated (Kahan) sum of doubles.
struct CompensatedSum {
    double sum = 0.0;
    double compensation = 0.0;
    void add(double x);
};

// det[c0 - o, c1 - o, c2 - o] in double: six times the signed volume of the tetrahedron o, c0, c1, c2.
double relative_triple_product(Vec3f o, Vec3f c0, Vec3f c1, Vec3f c2);
// Determinant of the 3 x 3 linear part of a 3 x 4 row-major transform, in double.
double linear_part_determinant(const float m[12]);
// Rounding bound factor of a volume sum over n triangles: k u / (1 - k u), k = 32 n + 16, u = 2^-52
// (infinite when k u >= 1).
double volume_rounding_gamma(uint64_t triangle_count);

// Validates the request's whole vertex and triangle arrays, oriented by every component of the request.
void validate_closed_boundary(const TurbidSamplingRequest& request);

// Checks the five offset arrays; returns whether owners have geometry of their own.
bool validate_owner_geometry_offsets(const TurbidSamplingRequest& request);

// Validates what belongs to owner `owner` (whole geometry once, its parts, or its own ranges).
void validate_owner_boundaries(const TurbidSamplingRequest& request, uint64_t owner, bool per_owner);

// Validates vertices [vb, ve) and triangles [tb, te) as the closed boundary of owner `owner`.
void validate_boundary_range(const TurbidSamplingRequest& request, uint64_t owner, uint64_t vb, uint64_t ve,
                             uint64_t tb, uint64_t te);

// Candidate pairs of a sweep along `axis` with box tolerance w (two sorts, no pair enumeration).
uint64_t estimate_broad_phase_pairs(const std::vector<BoundaryTriangle>& triangles, int axis, double w);

}  // namespace vexa::turbid
