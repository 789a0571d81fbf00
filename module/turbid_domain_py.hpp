#pragma once
// Python face of Turbid domains: request/config dictionaries to descriptions, the lifecycle, relations and
// residency dictionaries, and the domain functions as templates over a back-end lane. A lane supplies:
// kBackend, kExecutor, kResidency labels; guard() (the scene's run guard); registry(); sample(view) (its sampler);
// inject(stage); commit(staged, ids); snapshot(); arm(stage).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "module/turbid_call_py.hpp"
#include "module/turbid_description_py.hpp"
#include "module/turbid_samples_py.hpp"
#include "turbid/domain_commit.hpp"
#include "turbid/domain_registry.hpp"
#include "turbid/domain_relations.hpp"

namespace vexa::py_api {

// The description of `request` with the settings of `config` and a domain key that is never 0.
TurbidDomainDescription describe_turbid_domain(const pybind11::dict& request, const pybind11::dict& config);
pybind11::dict turbid_domain_lifecycle_to_dict(const turbid::TurbidDomainHandle& h, const char* backend,
                                               const char* executor, const char* residency);
turbid::TurbidSceneRelations parse_turbid_scene_relations(const pybind11::dict& d);
pybind11::dict turbid_scene_relations_to_dict(const turbid::TurbidSceneRelations& r);
pybind11::dict turbid_domain_residency_to_dict(const turbid::TurbidDomainResidencySnapshot& s);
pybind11::dict test_turbid_domain_id_exhaustion();

// A batch must name each domain key once: the commit would otherwise hold one domain under two results.
void refuse_repeated_turbid_domain_key(std::unordered_set<uint64_t>& seen, uint64_t domain_key);

// The elements of a domain batch, read whole before the registry is touched.
struct TurbidDomainBatch {
    std::vector<TurbidDomainDescription> descriptions;
    std::optional<turbid::TurbidSceneRelations> relations;
};
TurbidDomainBatch read_turbid_domain_batch(const pybind11::sequence& descriptions,
                                           const pybind11::object& scene_relations);

// The commit of a domain call, with the interpreter lock released (device lanes upload the samples there); the
// call still holds the scene.
template <class Lane>
void commit_turbid_domains_without_gil(Lane& lane, turbid::TurbidDomainRegistry& staged,
                                       const std::vector<uint64_t>& ids) {
    without_gil({&lane.scene}, [&] { lane.commit(staged, ids); });
}

template <class Lane>
pybind11::list build_turbid_domains(Lane lane, const pybind11::sequence& descriptions,
                                    const pybind11::object& scene_relations) {
    namespace py = pybind11;
    TurbidCallScope call(lane.scene);
    TurbidDomainBatch batch = read_turbid_domain_batch(descriptions, scene_relations);
    turbid::TurbidDomainRegistry staged;
    const bool has_relations = batch.relations.has_value();
    std::vector<turbid::TurbidDomainHandle> handles;
    std::vector<uint64_t> ids;
    handles.reserve(batch.descriptions.size());
    ids.reserve(batch.descriptions.size());
    // The descriptions own copies of their arrays: the registry (every domain's samples) is copied and sampled
    // without the interpreter lock.
    without_gil({&lane.scene}, [&] {
        staged = lane.registry();
        if (has_relations) turbid::install_turbid_scene_relations(staged, std::move(*batch.relations));
        for (const TurbidDomainDescription& description : batch.descriptions) {
            turbid::TurbidDomainHandle h = turbid::upsert_turbid_domain(
                staged, description.view, [&](const turbid::TurbidDomainDescriptionView& v) { return lane.sample(v); });
            ids.push_back(h.domain_id);
            handles.push_back(std::move(h));
        }
        turbid::retain_batch_turbid_domains(staged, ids);
        if (!has_relations && staged.relations.owners.empty()) turbid::synthesize_turbid_relations(staged);
        turbid::check_turbid_owner_coverage(staged);
    });
    py::list result;
    for (const turbid::TurbidDomainHandle& h : handles)
        result.append(turbid_domain_lifecycle_to_dict(h, Lane::kBackend, Lane::kExecutor, Lane::kResidency));
    lane.inject("packaging");
    call.release();
    commit_turbid_domains_without_gil(lane, staged, ids);
    return result;
}

template <class Lane>
pybind11::dict build_turbid_domain(Lane lane, const pybind11::dict& request, const pybind11::dict& config) {
    TurbidCallScope call(lane.scene);
    TurbidDomainDescription description = describe_turbid_domain(request, config);
    turbid::TurbidDomainRegistry staged;
    const turbid::TurbidDomainHandle h = without_gil({&lane.scene}, [&] {
        staged = lane.registry();
        return turbid::upsert_turbid_domain(
            staged, description.view, [&](const turbid::TurbidDomainDescriptionView& v) { return lane.sample(v); });
    });
    pybind11::dict result = turbid_domain_lifecycle_to_dict(h, Lane::kBackend, Lane::kExecutor, Lane::kResidency);
    lane.inject("packaging");
    call.release();
    commit_turbid_domains_without_gil(lane, staged, turbid::sorted_turbid_domain_ids(staged));
    return result;
}

template <class Lane>
pybind11::dict extend_turbid_samples(Lane lane, uint64_t domain_id, const pybind11::dict& config) {
    TurbidCallScope call(lane.scene);
    const turbid::TurbidSamplingSettings settings = parse_turbid_sampling_settings(config);
    turbid::TurbidDomainRegistry staged;
    const turbid::TurbidDomainHandle h = without_gil({&lane.scene}, [&] {
        staged = lane.registry();
        return turbid::extend_turbid_domain_samples(
            staged, domain_id, settings, [&](const turbid::TurbidDomainDescriptionView& v) { return lane.sample(v); });
    });
    pybind11::dict result = turbid_domain_lifecycle_to_dict(h, Lane::kBackend, Lane::kExecutor, Lane::kResidency);
    lane.inject("packaging");
    call.release();
    commit_turbid_domains_without_gil(lane, staged, turbid::sorted_turbid_domain_ids(staged));
    return result;
}

template <class Lane>
pybind11::dict turbid_domain_revisions(Lane lane, uint64_t domain_id) {
    return turbid_domain_lifecycle_to_dict(turbid::make_turbid_domain_handle(lane.registry(), domain_id), Lane::kBackend,
                                           Lane::kExecutor, Lane::kResidency);
}

template <class Lane>
pybind11::dict debug_turbid_domain_samples(Lane lane, uint64_t domain_id) {
    return turbid_samples_to_dict(turbid::lookup_turbid_domain_handle(lane.registry(), domain_id).pool);
}

// Settings are checked; the answer is the module's limit whatever they hold.
int64_t preflight_turbid_sampling(const pybind11::dict& config);

}  // namespace vexa::py_api
