// Module function _debug_turbid_samples_optix: the NVIDIA Turbid sampler on a description dictionary, with the
// sampling PTX module the caller names, without registering a domain anywhere.
#include <pybind11/pybind11.h>

#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "module/turbid_description_py.hpp"
#include "module/turbid_samples_py.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/turbid_sampling.hpp"

namespace py = pybind11;
using vexa::optix::OptiXContext;
using vexa::optix::SceneManager;

namespace vexa::py_api {

// The scene argument is left unnamed because the body does not use it, but pybind11 still converts
// it, so a caller has to pass a real SceneManager.
void register_turbid_sampling_debug_optix(py::module_& m) {
    m.def(
        "_debug_turbid_samples_optix",
        [](OptiXContext& context, const SceneManager&, const std::string& ptx_path, const py::dict& request,
           const std::string& quality, uint64_t seed, uint32_t sample_budget, uint64_t max_candidates) {
            // Parsing comes first, so a request the parser rejects raises before the sampler runs.
            // The description is a named local because the sampler gets just its view member and
            // the object has to last through that call.
            const TurbidDomainDescription description =
                parse_turbid_domain_description(request, quality, seed, sample_budget, max_candidates);
            turbid::TurbidSampleSet set;
            // The sampler fills set in place, including the lane that the wrapper below reports
            // beside the sample dictionary.
            optix::run_turbid_sampling_optix(set, context, ptx_path, description.view);
            return wrap_turbid_sampling_debug(turbid_samples_to_dict(set), set.lane);
        },
        py::arg("context"), py::arg("scene"), py::arg("ptx_path"), py::arg("request"), py::arg("quality"),
        py::arg("seed"), py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
}

}  // namespace vexa::py_api
