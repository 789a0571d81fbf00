// CPU lane of the Turbid domain commit: host tables only, its residency rows record revision and generation.
#include "cpu/embree_scene_manager.hpp"

namespace vexa::embree {

namespace {

struct EmbreeTurbidLane {
    EmbreeSceneManager& s;
    turbid::TurbidDomainRegistry& registry() { return s.turbid_registry; }
    turbid::TurbidStateTable& states() { return s.turbid_states; }
    turbid::TurbidFieldTable& fields() { return s.turbid_fields; }
    void inject(const char* stage) { s.inject_commit_failure(stage); }
    turbid::StagedHostResidency stage_residency(const turbid::TurbidDomainRegistry& staged,
                                                const std::vector<uint64_t>& ids) {
        return turbid::stage_host_domain_residency(s.turbid_domain_residency, staged, ids,
                                                   s.turbid_domain_counters.generation_count);
    }
    void install_residency(turbid::StagedHostResidency& staged) noexcept {
        std::swap(s.turbid_domain_residency, staged.table);
        s.turbid_domain_counters.generation_count += staged.new_rows;
        s.turbid_domain_counters.commit_count += 1;
    }
};

}  // namespace

void EmbreeSceneManager::commit_turbid_domains(turbid::TurbidDomainRegistry& staged, const std::vector<uint64_t>& ids) {
    // Runs read the Turbid tables too: a commit from a progress callback would change them under the run.
    run_guard().require_idle("EmbreeSceneManager");
    EmbreeTurbidLane lane{*this};
    turbid::commit_turbid_domain_batch(lane, staged, ids);
}

void EmbreeSceneManager::inject_commit_failure(const std::string& stage) {
    turbid::fire_armed_turbid_commit_failure(turbid_commit_failure_stage, stage, "Injected Embree Turbid commit failure: ");
}

turbid::TurbidDomainResidencySnapshot EmbreeSceneManager::snapshot_turbid_domain_residency() const {
    return turbid::snapshot_domain_residency(turbid_domain_residency, turbid_domain_counters);
}

}  // namespace vexa::embree
