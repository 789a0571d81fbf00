"""Backward images on the Vulkan lane that read resident Turbid observation fields as passive sources: held to the
CPU lane's image of the same scene and fields (4 combined standard errors, fixed seeds) and to the emission of an
isothermal leaf layer seen from above; the fields are bound only in their own emission mode and with the sensor's
bands.

Scene: Turbid boxes of black spherical leaves (G = 1/2), each box a scene instance and a Turbid domain of its
own, a thermal source field per domain from an isothermal static-physiology state (sunlit and shaded leaves at
the same temperature), so every cell and bin of a field holds e B(lambda, T) whatever the radiation run drew. A
nadir pixel over a box of height h sees e B (1 - exp(-LAD h / 2)).
"""
import numpy as np
import pytest

import vexa_gpu as vx
from conftest import SHADER_DIR
from scenes import box_mesh, box_normals, look_down, planck_nm
from test_turbid_processes import physiology_contract, radiation_contract
from test_vulkan_backward import assert_agree
from turbid_shapes import boxes_domain, sampling_config

SAMPLER = str(SHADER_DIR / "turbid_sampling.spv")
LAD = 4.0
WAVELENGTHS = [8000.0, 10000.0]
EMISSIVITY = 0.95
BUDGET = 1 << 24
# Two boxes side by side: x in [0, 4] and [4, 8], y in [0, 4], z in [0, 1]; leaves at 300 K and 310 K.
BOXES = ((0.0, 0.0, 0.0, 4.0, 4.0, 1.0), (4.0, 0.0, 0.0, 8.0, 4.0, 1.0))
TEMPERATURES = (300.0, 310.0)
OUTPUTS = ("radiance", "standard_error")


def leaf_boxes(s, boxes, bands=2, block=1.0):
    """Black leaves: block 1 is an emissivity of 1 in thermal mode, block 0 a reflectance of 0 in the others."""
    for lo_hi in boxes:
        v, t = box_mesh(lo_hi[:3], lo_hi[3:])
        s.add_instance(s.add_mesh(v, box_normals(v), t, 0), 0.0, 0.0, 0.0)
    s.add_material(0, 0)
    s.set_num_bands(bands)
    s.upload_spectral_params(np.full(2 * bands, block, np.float32))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), bands)
    s.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0]))
    s.build()
    return s


def observe(s, wavelengths=WAVELENGTHS, pixels=16, width=8.0):
    """Thermal mode, seen from above over the boxes' common middle line y = 2."""
    s.set_thermal_mode(True, list(wavelengths))
    s.set_sensor(0, pixels, pixels // 2, width - 0.4, width / 2 - 0.2, look_down(width / 2, 2.0, 10.0))
    return s


def thermal_sources(s, lane, boxes=BOXES, temperatures=TEMPERATURES, vk_context=None, sif=()):
    """One domain, isothermal state and thermal source field per box (a SIF source field for the boxes listed in
    `sif`); box k is scene instance k."""
    requests = [boxes_domain([box], key=3 + k, first_component=10 + k, medium=100 + k, density=LAD) for k, box in enumerate(boxes)]
    batch = [dict(request=r, config=sampling_config(budget=24, per_cell=8)) for r in requests]
    if lane == "vulkan":
        domains = vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, batch)
    else:
        domains = vx._build_turbid_domains_embree(s, batch)
    fields = []
    for k, (request, domain, temperature) in enumerate(zip(requests, domains, temperatures)):
        d = domain["domain_id"]
        contract = radiation_contract(request["components"][0], rays_per_sample=2)
        contract["owners"][0]["transport_instance_id"] = k
        run = getattr(vx, f"_execute_turbid_radiation_field_{lane}")(s, d, contract)
        phys = getattr(vx, f"_execute_turbid_static_physiology_{lane}")(
            s, d, physiology_contract(run["state_token"], temperature_sunlit=temperature,
                                      temperature_shaded=temperature))
        if k in sif:
            fields.append(getattr(vx, f"_build_turbid_sif_source_{lane}")(
                s, phys["state_token"], np.float32([740.0]), np.float32([550.0, 850.0]),
                np.float32([[0.01, 0.02]]), np.float32([[0.005, 0.01]]), BUDGET))
            continue
        fields.append(getattr(vx, f"_build_turbid_thermal_source_{lane}")(
            s, phys["state_token"], np.float32(WAVELENGTHS), np.float32([EMISSIVITY] * 2), BUDGET))
    return fields


@pytest.fixture(scope="module")
def lanes(vk_context, trace_shader):
    vs = leaf_boxes(vx.VulkanSceneManager(vk_context, trace_shader), BOXES)
    cs = leaf_boxes(vx.EmbreeSceneManager(), BOXES)
    vf = thermal_sources(vs, "vulkan", vk_context=vk_context)
    cf = thermal_sources(cs, "embree")
    return dict(vs=observe(vs), cs=observe(cs), vf=vf, cf=cf)


def emission(temperature):
    return EMISSIVITY * planck_nm(np.array(WAVELENGTHS), temperature) * (1 - np.exp(-0.5 * LAD * 1.0))


def test_two_fields_agree_with_the_cpu_lane_and_the_layer_emission(lanes):
    rv = lanes["vs"].simulate_backward(spp=32, outputs=OUTPUTS)
    rc = vx.simulate_cpu(lanes["cs"], spp=32, outputs=OUTPUTS)
    assert_agree(rc, rv)
    # Each half of the image sees one box: its mean within 4 standard errors of e B (1 - exp(-tau)).
    img, se = rv["payload"].astype(np.float64), rv["standard_error"].astype(np.float64)
    half = img.shape[1] // 2
    for k, cols in enumerate((slice(0, half), slice(half, None))):
        part, err = img[:, cols].reshape(-1, 2), se[:, cols].reshape(-1, 2)
        bound = 4 * np.sqrt((err ** 2).sum(axis=0)) / len(part)
        np.testing.assert_array_less(np.abs(part.mean(axis=0) - emission(TEMPERATURES[k])), bound + 1e-6)


def test_one_field_is_bound_as_it_is(vk_context, trace_shader):
    s = leaf_boxes(vx.VulkanSceneManager(vk_context, trace_shader), BOXES[:1])
    thermal_sources(s, "vulkan", BOXES[:1], TEMPERATURES[1:], vk_context)
    r = observe(s, width=4.0).simulate_backward(spp=32, outputs=OUTPUTS)
    img, se = r["payload"].reshape(-1, 2).astype(np.float64), r["standard_error"].reshape(-1, 2).astype(np.float64)
    bound = 4 * np.sqrt((se ** 2).sum(axis=0)) / len(img)
    np.testing.assert_array_less(np.abs(img.mean(axis=0) - emission(TEMPERATURES[1])), bound + 1e-6)


def test_fields_are_read_only_in_their_mode_and_with_the_sensor_bands(vk_context, trace_shader):
    s = leaf_boxes(vx.VulkanSceneManager(vk_context, trace_shader), BOXES[:1])
    thermal_sources(s, "vulkan", BOXES[:1], TEMPERATURES[:1], vk_context)
    plain = leaf_boxes(vx.VulkanSceneManager(vk_context, trace_shader), BOXES[:1])
    # Optical and SIF-only images do not read thermal fields: the same image as without any field.
    for sif in (False, True):
        images = []
        for x in (s, plain):
            observe(x, width=4.0).set_thermal_mode(False, [])
            x.set_sif_only_mode(sif)
            images.append(x.simulate_backward(spp=4)["payload"])
        np.testing.assert_array_equal(images[0], images[1])
    s.set_sif_only_mode(False)
    # Thermal mode with three bands: the two-band field does not fit the sensor.
    s.set_num_bands(3)
    s.upload_spectral_params(np.zeros(6, np.float32))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 3)
    observe(s, WAVELENGTHS + [12000.0], width=4.0)
    with pytest.raises(RuntimeError, match="^Passive Turbid observation bands do not match the sensor. "
                                           "No fallback was performed.$"):
        s.simulate_backward(spp=1)


def test_a_sif_image_reads_the_sif_field_alone(vk_context, trace_shader):
    # The fields are made under the two excitation bands of the SIF spectra; the image reads one emission band.
    s = leaf_boxes(vx.VulkanSceneManager(vk_context, trace_shader), BOXES, bands=2, block=0.0)
    fields = thermal_sources(s, "vulkan", vk_context=vk_context, sif=(1,))
    s.set_num_bands(1)
    s.upload_spectral_params(np.zeros(2, np.float32))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 1)
    s.set_sensor(0, 16, 8, 7.6, 3.8, look_down(4.0, 2.0, 10.0))
    s.set_sif_only_mode(True)
    r = s.simulate_backward(spp=32, outputs=OUTPUTS)
    img, se = r["payload"][..., 0].astype(np.float64), r["standard_error"][..., 0].astype(np.float64)
    # The thermal field's box emits nothing in SIF mode; the other box its field's spectra, seen through the
    # layer's interception 1 - exp(-tau).
    assert np.all(img[:, :8] == 0.0)
    dump = vx._debug_turbid_field_vulkan(s, fields[1])
    values = np.concatenate([dump["spectral_source_front"], dump["spectral_source_back"]]).astype(np.float64)
    values = values[values > 0]
    part, bound = img[:, 8:].mean(), 4 * np.sqrt((se[:, 8:] ** 2).sum()) / se[:, 8:].size
    seen = 1 - np.exp(-0.5 * LAD)
    assert part > 0 and values.min() * seen - bound <= part <= values.max() * seen + bound


def test_a_sparse_deep_field_answers_from_its_nearest_populated_ancestor(vk_context, trace_shader):
    # One sample per leaf cell (512 samples, cells three levels deep): a leaf normal's bin is empty in most leaf
    # cells and many parents and filled in a grandparent. Sunlit leaves at 330 K and shaded ones at 280 K make the
    # field change with depth in the box, so a grandparent's bin differs from the root's, which a lookup that gave
    # up climbing early would read. The CPU tracer climbs to the nearest populated ancestor; the Vulkan image must
    # equal its image (4 combined standard errors; the same paths here).
    images = {}
    for lane, s in (("vulkan", vx.VulkanSceneManager(vk_context, trace_shader)), ("embree", vx.EmbreeSceneManager())):
        s = leaf_boxes(s, BOXES[:1])
        request = boxes_domain([BOXES[0]], key=3, first_component=10, medium=100, density=LAD)
        batch = [dict(request=request, config=sampling_config(budget=512, per_cell=1))]
        d = (vx._build_turbid_domains_vulkan(vk_context, s, SAMPLER, batch) if lane == "vulkan"
             else vx._build_turbid_domains_embree(s, batch))[0]["domain_id"]
        contract = radiation_contract(request["components"][0], rays_per_sample=2)
        contract["owners"][0]["transport_instance_id"] = 0
        run = getattr(vx, f"_execute_turbid_radiation_field_{lane}")(s, d, contract)
        phys = getattr(vx, f"_execute_turbid_static_physiology_{lane}")(
            s, d, physiology_contract(run["state_token"], temperature_sunlit=330.0, temperature_shaded=280.0))
        field = getattr(vx, f"_build_turbid_thermal_source_{lane}")(
            s, phys["state_token"], np.float32(WAVELENGTHS), np.float32([EMISSIVITY] * 2), BUDGET)
        dump = getattr(vx, f"_debug_turbid_field_{lane}")(s, field)
        assert dump["depth"].max() >= 3 and dump["ancestor_fallback_count"] > 0
        observe(s, width=4.0)
        images[lane] = (s.simulate_backward(spp=32, outputs=OUTPUTS) if lane == "vulkan"
                        else vx.simulate_cpu(s, spp=32, outputs=OUTPUTS))
    assert_agree(images["embree"], images["vulkan"])
