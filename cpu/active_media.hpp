#pragma once
// The active-media forms of the CPU tracers: the device-ready forms in scene/turbid_optics.hpp over the
// scene manager's media list.
#include "scene/turbid_optics.hpp"

namespace vexa::embree {
class EmbreeSceneManager;
}  // namespace vexa::embree

namespace vexa {

// Forms over the set of media that contain a CPU path point, reading the scene manager's media list.
float active_turbid_extinction(const ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                               Vec3f direction);
int32_t select_active_turbid_slot(const ActiveMediaSet& set, const embree::EmbreeSceneManager& scene,
                                  Vec3f direction, float xi);
// Transmittance of the sun path given the camera path's travelled lengths in the media they share.
float active_hotspot_transmittance(const embree::EmbreeSceneManager& scene, const TurbidSunPath& sun_path,
                                   const ActiveMediaSet& set, Vec3f sun_direction,
                                   Vec3f observation_direction);

}  // namespace vexa
