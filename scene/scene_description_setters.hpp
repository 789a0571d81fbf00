#pragma once
// The setters of the scene description that every back end's scene manager offers unchanged, once for all of
// them: each asks the manager for its description (`editable_description()`, which raises std::runtime_error
// while a run holds the scene), changes it through the free functions of scene/scene_description.hpp, then tells
// the manager (`description_changed()`), which brings any copy of it a run reads up to date: a setter called
// after a build is applied at the next run.
#include <cstdint>

#include "scene/scene_checks.hpp"
#include "scene/scene_description.hpp"

namespace vexa {

template <class Manager>
class SceneDescriptionSetters {
public:
    void set_emitter(int32_t type, Vec3f direction, int32_t spectral_offset) {
        set_description_emitter(edit(), type, direction, spectral_offset);
        changed();
    }
    void set_sky(int32_t offset) {
        set_description_sky(edit(), offset);
        changed();
    }
    void set_directional_sky(int32_t offset) {
        set_description_directional_sky(edit(), offset);
        changed();
    }
    void set_hw_sky(int32_t offset, float sx, float sy, float sz) {
        set_description_hw_sky(edit(), offset, Vec3f{sx, sy, sz});
        changed();
    }
    void set_repetitive(int32_t n, float sx, float sy) {
        set_description_repetitive(edit(), n, sx, sy);
        changed();
    }
    void set_sif_only_mode(bool enabled) {
        set_description_sif_only_mode(edit(), enabled);
        changed();
    }
    void set_measurement_plane(float height) {
        check_measurement_plane(height);
        edit().measurement_plane_height = height;
        changed();
    }

private:
    SceneDescription& edit() { return static_cast<Manager*>(this)->editable_description(); }
    void changed() { static_cast<Manager*>(this)->description_changed(); }
};

}  // namespace vexa
