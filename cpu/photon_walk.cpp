/*
 * Finds what ends a photon's current straight stretch: a collision inside a medium, a tile wall, a
 * surface or nothing. The closest hit and the wall distance first set how far the photon could go,
 * and a free path sampled in the active media may then end it sooner.
 */
#include "cpu/photon_walk.hpp"

namespace vexa::embree {

PathEvent next_path_event(const EmbreeSceneManager& scene, Vec3f origin, Vec3f direction, const ActiveMediaSet& active,
                          int32_t wraps, int32_t num_repetitions, Pcg32& rng) {
    PathEvent e;
    e.hit = scene.trace_closest_hit(origin, direction, kClosestHitTMin, kClosestHitTMax);
    const auto [wall, axis] = scene.tile_wall_distance(origin, direction);
    e.wall_distance = wall;
    e.wall_axis = axis;
    const bool hit = e.hit.hit != 0;
    // The index stays -1 for a miss and for a surface without a medium, so c >= 0 below means a
    // medium boundary was hit.
    const int32_t c = hit ? material_medium(scene, e.hit.material_id) : -1;
    // Outside every medium and beyond the scene's height range no tile has anything left to meet.
    const bool wall_counts = wraps < num_repetitions && axis >= 0 &&
                             (!hit || wall < e.hit.t || (c >= 0 && wall <= e.hit.t + 5e-4f)) &&
                             !(active.count == 0 && scene.beyond_height_range(origin, direction));
    // 1e16 stands in for no surface. A wall counts just behind a medium boundary too: with the
    // boundary at 10 and the wall at 10.0004 the limit becomes 10.0004.
    float limit = hit ? e.hit.t : 1e16f;
    if (wall_counts) limit = wall;

    if (active.count > 0) {
        const auto& media = scene.optical_turbid_media();
        const float u = rng.next_float();
        const TurbidFreePathSample fp =
            sample_turbid_free_path(media.data(), static_cast<int32_t>(media.size()), active.medium_ids, active.count,
                                    direction, u, 0.0f);
        if (fp.sigma_total > 0.0f && fp.distance < limit) {
            // This second draw happens only for an accepted collision, so the random numbers a
            // photon uses depend on its path.
            const float xi = rng.next_float();
            const int32_t slot = select_active_turbid_slot(active, scene, direction, xi);
            if (slot >= 0) {
                e.kind = 4;
                e.distance = fp.distance;
                e.position = origin + direction * fp.distance;
                e.medium = active.medium_ids[slot];
                e.instance = active.instance_ids[slot];
            } else {
                // No slot could be chosen: the event ends as kind 0 without falling back to the
                // wall or the surface.
                e.kind = 0;
            }
            return e;
        }
    }
    if (wall_counts) {
        e.kind = 3;
        e.distance = wall;
        e.position = origin + direction * wall;
        return e;
    }
    if (hit) {
        // Kind 2 is a surface that bounds a medium, kind 1 one that does not.
        e.kind = c >= 0 ? 2 : 1;
        e.distance = e.hit.t;
        e.position = e.hit.position;
        e.medium = c;
        e.instance = e.hit.instance_id;
        return e;
    }
    e.kind = 0;
    return e;
}

}  // namespace vexa::embree
