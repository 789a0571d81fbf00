import importlib
import subprocess
import sys

import pytest

import vexa_gpu


def test_module_attributes():
    assert vexa_gpu.__doc__ == "VEXA - multi-backend 3D Radiative Transfer Model"
    assert vexa_gpu.__version__ == "3.0.0rc1"
    assert vexa_gpu.HAS_EMBREE is True


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("vexa_gpu")
    try:
        again = importlib.import_module("vexa_gpu")
        assert again is first
        assert again.EmbreeSceneManager is first.EmbreeSceneManager
    finally:
        sys.modules["vexa_gpu"] = first


def test_subinterpreter_import_is_refused():
    code = (
        "import _interpreters\n"
        "i = _interpreters.create()\n"
        "err = _interpreters.exec(i, 'import vexa_gpu')\n"
        "print('REFUSED' if err is not None else 'IMPORTED')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "REFUSED" in out.stdout, out.stdout + out.stderr


def test_library_exports_only_the_init_and_optimus_symbols():
    path = vexa_gpu.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert names == {"PyInit_vexa_gpu", "NvOptimusEnablementCuda"}


def test_optimus_hint_value():
    import ctypes

    lib = ctypes.CDLL(vexa_gpu.__file__)
    assert ctypes.c_int.in_dll(lib, "NvOptimusEnablementCuda").value == 1


# Registration order of the module definition; names not registered yet are skipped, the rest keep this order.
MODULE_ORDER = [
    "__doc__", "TURBID_MAX_SAMPLE_BUDGET", "_test_turbid_domain_id_exhaustion", "_preflight_turbid_sampling_embree",
    "_set_turbid_commit_failure_embree", "_debug_turbid_residency_embree", "_build_turbid_domains_embree",
    "_build_turbid_domain_embree", "_extend_turbid_samples_embree", "_turbid_domain_revisions_embree",
    "_debug_turbid_domain_samples_embree", "_debug_turbid_scene_relations_embree",
    "_preflight_turbid_sampling_optix", "_set_turbid_commit_failure_optix", "_debug_turbid_residency_optix",
    "_build_turbid_domains_optix", "_build_turbid_domain_optix", "_extend_turbid_samples_optix",
    "_turbid_domain_revisions_optix", "_debug_turbid_domain_samples_optix", "_debug_turbid_scene_relations_optix",
    *[f + lane for lane in ("_embree", "_optix", "_vulkan") for f in (
        "_build_turbid_field", "_lookup_turbid_field", "_debug_turbid_field", "_debug_turbid_field_residency",
        "_build_turbid_thermal_source", "_build_turbid_sif_source")],
    "_test_passive_source_contract_embree", "_execute_turbid_radiation_field_embree",
    "_execute_turbid_static_physiology_embree", "_execute_turbid_energy_balance_embree",
    "_test_passive_source_contract_optix", "_execute_turbid_radiation_field_optix",
    "_execute_turbid_static_physiology_optix", "_execute_turbid_energy_balance_optix",
    "_test_passive_source_contract_vulkan", "_execute_turbid_radiation_field_vulkan",
    "_execute_turbid_static_physiology_vulkan", "_execute_turbid_energy_balance_vulkan",
    "_execute_joint_thermo_physiology_embree", "_execute_joint_thermo_physiology_optix",
    "_execute_joint_thermo_physiology_vulkan", "__version__", "_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity",
    "_evaluate_microwave_trunk_ground", "_evaluate_microwave_trunk", "HAS_VULKAN", "VulkanContext",
    "VulkanSceneManager", "solve_physiology_vulkan", "execute_photosynthesis_process_static_vulkan",
    "execute_photosynthesis_process_dynamic_vulkan", "execute_energy_balance_process_vulkan",
    "finalize_sif_process_vulkan", "assemble_sif_source_vulkan", "_debug_turbid_samples_vulkan",
    "list_vulkan_devices", "_debug_vulkan_pipelines_made",
    "HAS_OPTIX", "OptiXContext", "SceneManager", "Simulator", "solve_physiology_optix",
    "execute_photosynthesis_process_static_optix", "execute_photosynthesis_process_dynamic_optix",
    "execute_energy_balance_process_optix", "finalize_sif_process_optix", "assemble_sif_source_optix", "_debug_turbid_samples_optix",
    "device_info",
    "make_ground_plane", "make_sphere", "make_cylinder", "HAS_EMBREE", "EmbreeSceneManager", "simulate_cpu",
    "simulate_brf_cpu", "simulate_forward_cpu", "simulate_flux_cpu", "run_energy_balance_multiband_cpu",
    "run_energy_balance_cpu", "run_turbid_leaf_rrt_cpu", "solve_physiology_cpu",
    "execute_photosynthesis_process_static_cpu", "execute_photosynthesis_process_dynamic_cpu",
    "execute_energy_balance_process_cpu", "finalize_sif_process_cpu", "assemble_sif_source_cpu",
    "simulate_lidar_cpu", "_debug_turbid_samples_embree", "_request_forms",
]

EMBREE_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params",
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_thermal_mode",
    "thermal_mode", "band_wavelengths", "set_repetitive", "build", "is_built", "has_gpu_meshes", "has_meshes",
    "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry", "total_triangles", "num_instances", "max_height",
    "min_height", "aabb", "set_measurement_plane", "n_primitives", "is_populate_primitive_soa",
    "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
    "primitive_geometry", "instance_triangle_counts", "get_instance_primitive_offsets", "set_primitive_emissivities",
    "get_primitive_emissivities", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    "set_sif_only_mode", "repetitive_config", "sensor_config", "trace_closest",
]

VULKAN_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params",
    "update_spectral_params", "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance",
    "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
    "set_directional_sky", "set_hw_sky", "set_repetitive", "set_thermal_mode", "thermal_mode", "band_wavelengths",
    "n_primitives", "instance_triangle_counts", "get_instance_primitive_offsets", "is_populate_primitive_soa",
    "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
    "primitive_geometry", "set_primitive_emissivities", "get_primitive_emissivities", "repetitive_config",
    "set_primitive_temperatures", "clear_primitive_temperatures", "get_primitive_temperatures",
    "set_primitive_sif_spectra", "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state",
    "clear_instance_turbid_thermal_state", "set_instance_sif_spectra", "clear_instance_sif_spectra",
    "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "set_sif_only_mode",
    "set_measurement_plane", "clear_for_reuse", "build_reuse_geometry", "build_reuse_gas", "build", "is_built",
    "has_meshes", "has_gpu_meshes", "num_instances", "total_triangles", "max_height", "min_height", "aabb",
    "sensor_config", "trace_closest", "simulate_backward", "simulate_flux", "simulate_forward_radiation",
    "simulate_brf", "run_energy_balance_gpu", "run_energy_balance_multiband_gpu", "run_microwave_wavefront",
    "run_turbid_leaf_rrt_gpu", "simulate_lidar",
]

OPTIX_SCENE_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry",
    "has_gpu_meshes", "has_meshes", "add_material", "upload_spectral_params", "update_spectral_params",
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive",
    "build", "is_built", "total_triangles", "num_instances", "max_height", "min_height", "aabb",
    "set_measurement_plane", "set_thermal_mode", "thermal_mode", "band_wavelengths", "num_emitters",
    "set_populate_primitive_soa", "is_populate_primitive_soa", "n_primitives", "get_instance_primitive_offsets",
    "get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_emissivities",
    "clear_primitive_emissivities", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_primitive_sif_spectra", "clear_primitive_sif_spectra", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    "instance_triangle_counts", "set_sif_only_mode",
]

SIMULATOR_METHODS = ["init", "simulate", "simulate_forward", "simulate_flux", "run_energy_balance",
                     "run_energy_balance_multiband", "run_turbid_leaf_rrt", "simulate_lidar", "simulate_microwave",
                     "simulate_active_microwave"]

CONTEXT_METHODS = ["device_name", "device_index", "physical_device_index", "total_vram_mb", "api_version",
                   "queue_family_index"]


def registered(names, scope):
    return [n for n in names if n in scope]


def class_methods(cls):
    return [k for k in vars(cls) if not k.startswith("_")]


@pytest.mark.parametrize("cls,order,complete", [
    (vexa_gpu.EmbreeSceneManager, EMBREE_METHODS, True),
    (vexa_gpu.VulkanContext, CONTEXT_METHODS, True),
    (vexa_gpu.VulkanSceneManager, VULKAN_METHODS, False),
    (vexa_gpu.OptiXContext, ["device_name", "total_vram_mb", "free_vram_mb"], True),
    (vexa_gpu.SceneManager, OPTIX_SCENE_METHODS, True),
    (vexa_gpu.Simulator, SIMULATOR_METHODS, False),
])
def test_class_registration_order(cls, order, complete):
    methods = class_methods(cls)
    assert methods == registered(order, methods)
    if complete:
        assert methods == order


def test_module_registration_order_and_flags():
    names = [k for k in vars(vexa_gpu) if k in MODULE_ORDER]
    assert names == registered(MODULE_ORDER, names)
    extra = {k for k in vars(vexa_gpu) if not k.startswith("__")} - set(MODULE_ORDER)
    assert extra <= {"TURBID_MAX_SAMPLE_BUDGET"} | {k for k in vars(vexa_gpu)
                                                    if "turbid" in k or "joint" in k or "passive_source" in k}
    assert vexa_gpu.HAS_VULKAN is True


def test_only_add_instances_xform_carries_a_docstring():
    documented = []
    for cls in (vexa_gpu.EmbreeSceneManager, vexa_gpu.VulkanSceneManager, vexa_gpu.VulkanContext):
        assert cls.__doc__ is None
        for name in class_methods(cls):
            text = getattr(cls, name).__doc__ or ""
            if "\n\n" in text.strip():  # pybind11 puts a docstring after the signature line
                documented.append((cls.__name__, name, text.strip().split("\n\n", 1)[1]))
    assert documented == [("EmbreeSceneManager", "add_instances_xform",
                           "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the "
                           "index of the FIRST added instance.")]


def test_nvidia_classes_document_exactly_their_listed_methods():
    documented = {}
    for cls in (vexa_gpu.OptiXContext, vexa_gpu.SceneManager, vexa_gpu.Simulator):
        assert cls.__doc__ is None
        for name in class_methods(cls):
            text = getattr(cls, name).__doc__ or ""
            if "\n\n" in text.strip():
                documented[(cls.__name__, name)] = text.strip().split("\n\n", 1)[1]
    sm = {name for cls, name in documented if cls == "SceneManager"}
    assert sm == {"add_instances_xform", "set_sif_only_mode", "set_populate_primitive_soa", "is_populate_primitive_soa",
                  "n_primitives", "get_instance_primitive_offsets", "get_primitive_areas", "get_primitive_normals",
                  "get_primitive_mat_ids", "set_primitive_temperatures", "clear_primitive_temperatures",
                  "get_primitive_temperatures", "set_primitive_emissivities", "clear_primitive_emissivities",
                  "set_instance_turbid_thermal_state", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
                  "set_instance_sif_spectra"}
    assert {cls for cls, _ in documented} == {"SceneManager", "Simulator"}
    assert {name for cls, name in documented if cls == "Simulator"} == {"run_energy_balance",
                                                                        "run_energy_balance_multiband",
                                                                        "run_turbid_leaf_rrt", "simulate_microwave",
                                                                        "simulate_active_microwave"}
    assert documented[("Simulator", "simulate_microwave")].splitlines()[:3] == [
        "Run passive microwave simulation.", "",
        "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K)."]
    assert documented[("Simulator", "run_turbid_leaf_rrt")] == (
        "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
        "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.")
    assert documented[("Simulator", "run_energy_balance")] == (
        "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is "
        "empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.")
    assert documented[("SceneManager", "get_primitive_areas")] == "Return per-primitive areas (m\u00b2) as a numpy array."
