// Simulator.simulate_microwave and Simulator.simulate_active_microwave: material rows and lookup-table tuples into a
// microwave request, the run's film into an image of the scene's sensor.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <string>

#include "module/array_args.hpp"
#include "module/native_run.hpp"
#include "module/registrars.hpp"
#include "module/result_helpers.hpp"
#include "nvidia/scene_manager.hpp"
#include "nvidia/simulator.hpp"
#include "scene/microwave_checks.hpp"

namespace py = pybind11;
using vexa::optix::MicrowaveMaterialRecord;
using vexa::optix::MicrowaveRequest;
using vexa::optix::SceneManager;
using vexa::optix::Simulator;

namespace vexa::py_api {

namespace {

// Shown by Python's help(). Soil rows may also carry an 11th and a 12th column beyond the ten
// named here; microwave_request fills in constants when they are missing.
constexpr const char* kPassiveDoc =
    "Run passive microwave simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).\n"
    "n_channels: 1=total, 2=H+V, 4=full Stokes.\n"
    "atm_tau: nadir atmospheric optical depth (0 = no atmosphere).\n"
    "mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.\n"
    "mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, temperature, "
    "axis_xyz).\n"
    "mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as "
    "mw_veg_mueller_luts. None \u2192 kernel uses Fresnel fallback.\n"
    "material_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none).";

// The decibel formula turns a sigma0 of 0.1 into -10 dB; a zero pixel has no finite value in
// decibels.
constexpr const char* kActiveDoc =
    "Run active monostatic-SAR sigma0 simulation.\n"
    "\n"
    "Returns numpy array of shape [height, width, n_channels].\n"
    "n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).\n"
    "Output is linear sigma0 (backscatter coefficient, unitless); convert to dB via 10*log10().\n"
    "T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.";

// Rows of a parameter array, at least `min_columns` values each.
py::detail::unchecked_reference<float, 2> parameter_rows(const ContigF32& a, py::ssize_t min_columns, const char* name) {
    // The rank is tested first, because shape(1) has no meaning on a one-dimensional array.
    require_ndim(a, 2);
    if (a.shape(1) < min_columns)
        throw py::value_error(std::string(name) + " must have at least " + std::to_string(min_columns) +
                              " columns, got " + std::to_string(a.shape(1)));
    // The view reads the array's own memory without bounds checks, so the array must outlive it
    // and callers must keep to the columns tested above.
    return a.unchecked<2>();
}

// Keeps a table axis within 32 bits: 2147483647 passes and one more raises ValueError instead of
// being cut by the cast.
int32_t table_dimension(py::ssize_t n) {
    if (n > std::numeric_limits<int32_t>::max()) throw py::value_error("lookup table dimension too large");
    return static_cast<int32_t>(n);
}

// `count` values of `item` in C order; the item must hold that many.
std::vector<float> table_values(const ContigF32& item, uint64_t count, const char* what) {
    // A longer item is accepted and its tail ignored; a shorter one is refused, as the copy below
    // would read past its end.
    if (static_cast<uint64_t>(item.size()) < count)
        throw py::value_error(std::string(what) + " holds " + std::to_string(item.size()) + " values, needs " +
                              std::to_string(count));
    return std::vector<float>(item.data(), item.data() + count);
}

// The Mueller, cosine and azimuth tables of one LUT tuple (and for trunks the optional specular table).
void read_lut(const py::object& entry, bool active, bool trunk, MicrowaveMaterialRecord& r) {
    // Turns the list entry into a tuple of at least three tables; with fewer, the indexing on the
    // next line raises a Python error. The record is filled in place, so after an exception the
    // caller must drop it, as microwave_request does by not appending it.
    const py::tuple t(entry);
    const ContigF32 mueller(t[0]), cosine(t[1]), azimuth(t[2]);
    // Rank is enforced on the passive path alone. It has to come before the shape(3) and shape(4)
    // tests below, which rely on five axes.
    if (!active && mueller.ndim() != 5)
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    // The active path reads the first three axes whatever the rank (IndexError below three).
    r.n_cti = table_dimension(mueller.shape(0));
    r.n_cts = table_dimension(mueller.shape(1));
    r.n_dphi = table_dimension(mueller.shape(2));
    if (!active && (mueller.shape(3) != 4 || mueller.shape(4) != 4))
        throw py::value_error("mueller_lut must end in 4 x 4 matrices");
    // Widened to 64 bits before multiplying. With axes 10, 20 and 36 there are 200 cells and 7200
    // bins, so the tables need 115200 Mueller values, 200 cosine values and 7200 azimuth values.
    const uint64_t cells = static_cast<uint64_t>(r.n_cti) * static_cast<uint64_t>(r.n_cts);
    const uint64_t bins = cells * static_cast<uint64_t>(r.n_dphi);
    // Sixteen values per bin, one 4 x 4 matrix. On the active path this count stands in for the
    // shape test skipped above.
    r.mueller = table_values(mueller, 16 * bins, "mueller_lut");
    r.cdf_cts = table_values(cosine, cells, "cosine table");
    r.cdf_dphi = table_values(azimuth, bins, "azimuth table");
    // The checks run on the record's own copies, cut to the needed length, so values in an ignored
    // tail do not matter.
    check_microwave_table(r.mueller.data(), r.mueller.size(), "mueller_lut");
    check_microwave_table(r.cdf_cts.data(), r.cdf_cts.size(), "cosine table");
    check_microwave_table(r.cdf_dphi.data(), r.cdf_dphi.size(), "azimuth table");
    // Vegetation entries stop here, as do trunk entries with three items or None as the fourth;
    // their specular table and n_cos stay as constructed.
    if (!trunk || t.size() < 4 || t[3].is_none()) return;
    const ContigF32 specular(t[3]);
    if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4)
        throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
    // One 4 x 4 matrix per cosine step: a table of shape (90, 4, 4) gives n_cos = 90 and 1440
    // values.
    r.n_cos = table_dimension(specular.shape(0));
    r.specular = table_values(specular, 16 * static_cast<uint64_t>(r.n_cos), "specular_mueller");
    check_microwave_table(r.specular.data(), r.specular.size(), "specular_mueller");
}

// Copies all Python input into one request that the native run can read without the interpreter
// lock. Records are appended as soil, then vegetation, then trunk, each in row order: with 2 soil
// and 3 vegetation rows the first trunk is at index 5. Changing that order moves the later
// records, while material_map is passed on unchanged.
MicrowaveRequest microwave_request(bool active, float frequency, int32_t n_channels, int32_t spp, int32_t max_depth,
                                   float air_temperature, bool include_atmosphere, float atm_tau,
                                   const ContigF32& soil, const ContigF32& veg, const ContigF32& trunk,
                                   const ContigI32& material_map, const py::list& veg_luts,
                                   const py::list& trunk_luts) {
    MicrowaveRequest rq;
    rq.frequency = frequency;
    rq.n_channels = n_channels;
    rq.spp = spp;
    rq.max_depth = max_depth;
    rq.air_temperature = air_temperature;
    rq.atm_tau = atm_tau;
    rq.include_atmosphere = include_atmosphere;
    // An empty array, which is the default argument, means no rows of this kind and skips the
    // shape check too; the same holds for the other parameter arrays and the map.
    if (soil.size() > 0) {
        const auto rows = parameter_rows(soil, 10, "mw_soil_params");
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            MicrowaveMaterialRecord r;
            r.kind = vexa::optix::kMicrowaveSoil;
            for (int j = 0; j < 10; ++j) r.params[j] = rows(i, j);
            // Columns 11 and 12 are optional one by one: a row of 11 values keeps its own last
            // value and takes 0.04 for params[11].
            r.params[10] = rows.shape(1) >= 11 ? rows(i, 10) : 0.008f;
            r.params[11] = rows.shape(1) >= 12 ? rows(i, 11) : 0.04f;
            // Run after the defaults are filled in, so all 12 values are set when the row is
            // checked.
            check_microwave_row(r.params, 12, {7, 8}, "mw_soil_params", static_cast<uint64_t>(i));
            rq.materials.push_back(std::move(r));
        }
    }
    if (veg.size() > 0) {
        const auto rows = parameter_rows(veg, 6, "mw_veg_params");
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            MicrowaveMaterialRecord r;
            r.kind = vexa::optix::kMicrowaveVegetation;
            for (int j = 0; j < 6; ++j) r.params[j] = rows(i, j);
            // Missing columns 7 and 8 repeat the first column of the same row: a six-column row
            // starting with 0.3 gets 0.3 in both params[6] and params[7].
            r.params[6] = rows.shape(1) >= 7 ? rows(i, 6) : rows(i, 0);
            r.params[7] = rows.shape(1) >= 8 ? rows(i, 7) : rows(i, 0);
            check_microwave_row(r.params, 8, {2}, "mw_veg_params", static_cast<uint64_t>(i));
            // The list may be shorter than the rows. With 3 rows and 1 entry, rows 1 and 2 get no
            // table, just as a None entry gives none. Entries past the last row are not read.
            if (i < static_cast<py::ssize_t>(veg_luts.size()) && !veg_luts[i].is_none())
                read_lut(veg_luts[i], active, false, r);
            rq.materials.push_back(std::move(r));
        }
    }
    if (trunk.size() > 0) {
        require_ndim(trunk, 2);
        // Tested here rather than through parameter_rows because the trunk error is a RuntimeError
        // with a text for each path, where the soil and vegetation errors are ValueErrors.
        if (trunk.shape(1) < 7)
            throw std::runtime_error(active ? "mw_trunk_params must have 7 columns (active path)"
                                            : "mw_trunk_params must have 7 columns (radius, length, moisture, "
                                              "temperature, ax_x, ax_y, ax_z)");
        const auto rows = trunk.unchecked<2>();
        for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
            MicrowaveMaterialRecord r;
            r.kind = vexa::optix::kMicrowaveTrunk;
            // Columns after the seventh are accepted and ignored.
            for (int j = 0; j < 7; ++j) r.params[j] = rows(i, j);
            check_microwave_row(r.params, 7, {3}, "mw_trunk_params", static_cast<uint64_t>(i));
            // Passing true for trunk lets read_lut look for the optional fourth table.
            if (i < static_cast<py::ssize_t>(trunk_luts.size()) && !trunk_luts[i].is_none())
                read_lut(trunk_luts[i], active, true, r);
            rq.materials.push_back(std::move(r));
        }
    }
    // Without a map the request keeps its material_map as constructed.
    if (material_map.size() > 0) {
        require_ndim(material_map, 1);
        rq.material_map = flat_values(material_map);
    }
    return rq;
}

// Height and width come from the scene's sensor, read when the image is made, so the film must
// have been produced for that same sensor, with n_channels values per pixel.
py::array_t<float> microwave_image(const SceneManager& scene, const std::vector<float>& film, int32_t n_channels) {
    const vexa::optix::LaunchSceneView view = scene.launch_scene_view();
    return make_float32_array({view.sensor.height, view.sensor.width, n_channels}, film);
}

}  // namespace

void register_simulator_microwave(py::module_& m) {
    // Adds methods to the class already on the module, so the Simulator class must be registered
    // before this runs; otherwise the attribute lookup raises.
    auto c = py::reinterpret_borrow<py::class_<Simulator>>(m.attr("Simulator"));
    // The last parameter, _mw_veg_lut_dims, is accepted and left unused; table sizes come from the
    // array shapes in read_lut. The empty default arrays are created once at registration and
    // shared by later calls, which only read them.
    c.def(
        "simulate_microwave",
        [](Simulator& sim, const SceneManager& scene, float frequency, int32_t n_channels, int32_t spp,
           int32_t max_depth, float air_temperature, bool include_atmosphere, float atm_tau,
           const VEXA_NAMED(ContigF32, "mw_soil_params")& soil, const VEXA_NAMED(ContigF32, "mw_veg_params")& veg,
           const VEXA_NAMED(ContigF32, "mw_trunk_params")& trunk, const VEXA_NAMED(ContigI32, "material_map")& material_map,
           const py::list& veg_luts,
           const py::list& trunk_luts, const py::object&) {
            // Built before the hold is taken, so bad arguments raise at once without waiting for
            // another thread's run.
            const MicrowaveRequest rq = microwave_request(false, frequency, n_channels, spp, max_depth, air_temperature,
                                                          include_atmosphere, atm_tau, soil, veg, trunk, material_map,
                                                          veg_luts, trunk_luts);
            std::vector<float> film;
            {
                // The hold encloses the run scope, so the scope closes while this thread still
                // holds the scene. without_gil then nests on the same two objects instead of
                // waiting for them.
                const ObjectHold hold({&scene, &sim});
                const SceneRunScope run(scene.run_guard());
                // The film is a plain vector returned by the native run; the NumPy array is made
                // later, with the interpreter lock back.
                film = without_gil({&scene, &sim}, [&] { return sim.simulate_microwave(scene, rq); });
            }
            return microwave_image(scene, film, n_channels);
        },
        py::arg("scene"), py::arg("frequency") = 1.4e9f, py::arg("n_channels") = 2, py::arg("spp") = 64,
        py::arg("max_depth") = 8, py::arg("air_temperature") = 293.0f, py::arg("include_atmosphere") = true,
        py::arg("atm_tau") = 0.01f, py::arg("mw_soil_params") = py::array_t<float>(0),
        py::arg("mw_veg_params") = py::array_t<float>(0), py::arg("mw_trunk_params") = py::array_t<float>(0),
        py::arg("material_map") = py::array_t<int32_t>(0), py::arg("mw_veg_mueller_luts") = py::list(),
        py::arg("mw_trunk_mueller_luts") = py::list(), py::arg("_mw_veg_lut_dims") = py::none(), kPassiveDoc);
    // Same flow as the passive call, with other defaults: one bounce, four channels and a lower
    // frequency. It has no include_atmosphere argument.
    c.def(
        "simulate_active_microwave",
        [](Simulator& sim, const SceneManager& scene, float frequency, int32_t n_channels, int32_t spp,
           int32_t max_depth, float air_temperature, float atm_tau, const VEXA_NAMED(ContigF32, "mw_soil_params")& soil,
           const VEXA_NAMED(ContigF32, "mw_veg_params")& veg, const VEXA_NAMED(ContigF32, "mw_trunk_params")& trunk,
           const VEXA_NAMED(ContigI32, "material_map")& material_map, const py::list& veg_luts,
           const py::list& trunk_luts) {
            // The first true selects the active rules of microwave_request, such as the looser
            // rank test for tables. The later true is include_atmosphere, fixed here, so Python
            // callers influence the atmosphere through atm_tau.
            const MicrowaveRequest rq = microwave_request(true, frequency, n_channels, spp, max_depth, air_temperature,
                                                          true, atm_tau, soil, veg, trunk, material_map, veg_luts,
                                                          trunk_luts);
            std::vector<float> film;
            {
                const ObjectHold hold({&scene, &sim});
                const SceneRunScope run(scene.run_guard());
                // If the native run throws, unwinding takes the interpreter lock back, closes the
                // run scope and gives the objects back before the exception reaches Python.
                film = without_gil({&scene, &sim}, [&] { return sim.simulate_active_microwave(scene, rq); });
            }
            return microwave_image(scene, film, n_channels);
        },
        py::arg("scene"), py::arg("frequency") = 4.35e8f, py::arg("n_channels") = 4, py::arg("spp") = 64,
        py::arg("max_depth") = 1, py::arg("air_temperature") = 293.0f, py::arg("atm_tau") = 0.005f,
        py::arg("mw_soil_params") = py::array_t<float>(0), py::arg("mw_veg_params") = py::array_t<float>(0),
        py::arg("mw_trunk_params") = py::array_t<float>(0), py::arg("material_map") = py::array_t<int32_t>(0),
        py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list(), kActiveDoc);
}

}  // namespace vexa::py_api
