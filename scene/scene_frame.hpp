#pragma once
// The frame every lane traces a scene in: the user's coordinates less a reference point of the scene (the centre
// of its placed box, in double), so that the rounding of traced coordinates follows the scene's extent, not where
// it sits. Geometry enters the frame placed in double and rounded once; every point a user gives enters through
// to_traced and every point handed back leaves through to_user. Directions are the same in both frames.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "physics/vec3.hpp"
#include "scene/scene_description.hpp"
#include "scene/scene_entry.hpp"
#include "scene/scene_records.hpp"

namespace vexa {

struct SceneFrame {
    double origin[3] = {0.0, 0.0, 0.0};
};

inline bool operator==(const SceneFrame& a, const SceneFrame& b) {
    return a.origin[0] == b.origin[0] && a.origin[1] == b.origin[1] && a.origin[2] == b.origin[2];
}
inline bool operator!=(const SceneFrame& a, const SceneFrame& b) { return !(a == b); }

// A user point in the traced frame: the difference in double, rounded once.
inline Vec3f to_traced(const SceneFrame& f, double x, double y, double z) {
    return Vec3f{static_cast<float>(x - f.origin[0]), static_cast<float>(y - f.origin[1]),
                 static_cast<float>(z - f.origin[2])};
}
inline Vec3f to_traced(const SceneFrame& f, Vec3f p) { return to_traced(f, p.x, p.y, p.z); }
// A user height (absolute z: layer heights, the measurement plane) in the traced frame.
inline float to_traced_z(const SceneFrame& f, double z) { return static_cast<float>(z - f.origin[2]); }

// A traced point in the user's coordinates, in double; to_user_f rounds it once to float for results returned
// as float.
inline std::array<double, 3> to_user(const SceneFrame& f, Vec3f p) {
    return {static_cast<double>(p.x) + f.origin[0], static_cast<double>(p.y) + f.origin[1],
            static_cast<double>(p.z) + f.origin[2]};
}
inline Vec3f to_user_f(const SceneFrame& f, Vec3f p) {
    const std::array<double, 3> u = to_user(f, p);
    return Vec3f{static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])};
}
inline float to_user_z(const SceneFrame& f, float z) { return static_cast<float>(static_cast<double>(z) + f.origin[2]); }

// The sensor with its camera's position (the translation of camera_to_world, row major) in the traced frame.
inline SensorConfig to_traced(const SceneFrame& f, SensorConfig s) {
    const Vec3f p = to_traced(f, s.camera_to_world[3], s.camera_to_world[7], s.camera_to_world[11]);
    s.camera_to_world[3] = p.x, s.camera_to_world[7] = p.y, s.camera_to_world[11] = p.z;
    return s;
}

// The sensor a run forms its rays from (near_scene_sensor) in the traced frame, lo .. hi the traced box: the user's
// float position and its move to the scene taken in one double computation, rounded once. A terrain-following
// sensor stays where the user put it: its rays look for the ground straight down from the camera's height, which a
// move along the view axis would lower into the scene (for a scene above the user's z = 0, below its surfaces).
inline SensorConfig near_scene_sensor(const SceneFrame& f, const SensorConfig& s, Vec3f lo, Vec3f hi,
                                      bool heights_only, bool terrain_following) {
    return terrain_following ? to_traced(f, s) : near_scene_sensor(s, lo, hi, heights_only, f.origin);
}

// How a scene's geometry enters its traced frame. A mesh modelled far from its own origin (its origin outside the
// cube around its box's centre of its box's largest half side) is traced re-centred on its box's centre c (exact
// in double; its vertices v - c rounded once), so that its own coordinates round at its size; `mesh_centres`
// holds c by mesh, zero for a mesh traced as modelled. An instanced mesh keeps its linear part and is placed by
// the translation T + M c - R (in double, rounded once), R the frame's origin.
struct TracedPlacement {
    SceneFrame frame;
    std::vector<std::array<double, 3>> mesh_centres;  // by mesh
    std::vector<std::array<float, 12>> transforms;    // by instance: 3 x 4 row major, mesh re-centred
    // By instance (empty: none): the translation T (user coordinates, double) it is traced at in place of its own,
    // NaN where its own. A merged cell is traced at its lattice point (scene/merged_instances.hpp): rounded input
    // leaves its given place a step off the lattice the group makes.
    std::vector<std::array<double, 3>> lattice_translations;
};
// The transform (user coordinates, double) instance i is traced with under p: its own, or at its lattice point.
std::array<double, 12> traced_transform_d(const TracedPlacement& p, const SceneDescription& d, int32_t i);

// The box (min, max) of the instances' placed, referenced vertices (placed_referenced_box), in double and in the
// user's coordinates; zero without any.
std::pair<std::array<double, 3>, std::array<double, 3>> scene_placed_box_d(const SceneDescription& d);
// The frame of a scene: its placed box's centre. A tiled scene's tile is the user's [0, X] x [0, Y]: only its
// heights are moved.
SceneFrame scene_frame_of(const SceneDescription& d);
// The placement of every mesh and instance of d in its frame. `centres`: keep these mesh centres (the meshes'
// structures built with them) for the meshes they cover, as a refit does.
TracedPlacement traced_placement(const SceneDescription& d,
                                 const std::vector<std::array<double, 3>>* centres = nullptr);
// The traced transform of instance i under the frame and mesh centres of p (as in p.transforms, for one instance
// whose transform changed since).
std::array<float, 12> traced_instance_transform(const TracedPlacement& p, const SceneDescription& d, int32_t i);
// The vertices of mesh mesh_id of d as its structure holds them: re-centred on `centre`, each rounded once (from
// the exact double copies where given in double).
std::vector<Vec3f> traced_mesh_vertices(const SceneDescription& d, int32_t mesh_id, const std::array<double, 3>& centre);
// The vertices of instance i's world-space copy in the traced frame: (M v + T) - R in double, each rounded once
// (corners that are one point in double are the same floats in every copy). Three floats a vertex into out.
void place_traced_vertices(const SceneFrame& f, const SceneDescription& d, int32_t i, float* out);
// The same placed as p traces instance i (at its lattice point where merged).
void place_traced_vertices(const TracedPlacement& p, const SceneDescription& d, int32_t i, float* out);
// The traced box (min, max) of the instances: each mesh's referenced vertices as traced (re-centred, from the double
// copies where given) through its traced transform, with each world-space copy's traced corners, its bounds rounded
// outwards: it holds every traced triangle (the same floats as scene_instance_box_bounds where the placement is exact).
std::pair<Vec3f, Vec3f> traced_box_bounds(const TracedPlacement& p, const SceneDescription& d);
// The primitive rows (build_primitive_geometry) of the triangles as traced: world-space copies' corners as the
// copies hold them, instanced meshes re-centred and placed by their traced transforms.
std::vector<PrimitiveGeometryRow> traced_primitive_rows(const TracedPlacement& p, const SceneDescription& d);

}  // namespace vexa
