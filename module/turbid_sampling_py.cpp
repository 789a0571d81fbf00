// Module function _debug_turbid_samples_embree: the CPU Turbid sampler on a description dictionary, without
// registering a domain anywhere.
#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_description_py.hpp"
#include "module/turbid_samples_py.hpp"
#include "turbid/turbid_sampler_cpu.hpp"

namespace py = pybind11;
using vexa::embree::EmbreeSceneManager;

namespace vexa::py_api {

void register_turbid_sampling_debug_embree(py::module_& m) {
    m.def(
        "_debug_turbid_samples_embree",
        [](const EmbreeSceneManager&, const py::dict& request, const std::string& quality, uint64_t seed,
           uint32_t sample_budget, uint64_t max_candidates) {
            const TurbidDomainDescription description =
                parse_turbid_domain_description(request, quality, seed, sample_budget, max_candidates);
            turbid::TurbidSampleSet set;
            turbid::run_turbid_sampling_embree(set, description.view);
            return wrap_turbid_sampling_debug(turbid_samples_to_dict(set), set.lane);
        },
        py::arg("scene"), py::arg("request"), py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
        py::arg("max_candidates") = 0);
}

}  // namespace vexa::py_api
