"""Every key of every request dictionary, on every lane, read from the readers' own key tables (_request_forms):
NaN, +-inf and negative values, a value of the wrong type, the key missing, and an unknown key beside it.

Rules held: a missing required key is the dictionary's KeyError naming it; a value of the wrong type is a TypeError
naming its key (arrays whose Part names a ValueError for any conversion failure keep it, naming the key); a
non-finite real number is refused with a ValueError naming its field; a negative value runs or is refused naming
its field; an unknown key is refused with a ValueError naming it and every key the dictionary takes, unless the
dictionary is open (its keys beside the table are ignored), where the call runs."""
import functools
import os

import numpy as np
import pytest

import scenes
import test_cpu_energy_closures as tc
import test_physiology as tp
import test_physiology_sif as ts
import vexa_gpu as vx
from test_joint_thermo_physiology import joint_request
from test_turbid_processes import energy_contract, physiology_contract, radiation_contract
from turbid_shapes import boxes_domain, sampling_config

FORMS = vx._request_forms()
LANES = ("cpu", "vulkan", "nvidia")
MISSING = object()
# Keys whose values the texts name by the field they fill (the scene relations' checks name a part's vertex, its
# bounds and its identity).
FIELD_OF = {"temperature_sunlit": ("element_temperature",), "temperature_shaded": ("element_temperature_shaded",),
            "bounds_min": ("component bounds", "part bounds"), "bounds_max": ("component bounds", "part bounds"),
            "object_to_world": ("component transform",), "vertices": ("vertex",),
            "backend_instance_id": ("part ownership or identity", "backend instance identity"),
            "closed_orientation": ("shell orientation",)}
# Keys of geometry: a negative fill makes another shape, refused by the geometry checks in their own words.
GEOMETRY = {"vertices", "object_to_world", "bounds_min", "bounds_max"}


def _relations():
    from test_turbid_domains import domain_a, relations_for
    return relations_for(domain_a())


# Valid values of the optional keys the valid requests below leave out: each key's rows run with it put in, so that
# no declared key goes untested.
OPTIONAL_VALUES = {
    "SIF finalization request": {"element_phi_f": lambda: np.full(4, 0.03, np.float32)},
    "Turbid domain description": {
        "component_part_offsets": lambda: np.uint64([0, 1]), "part_vertex_offsets": lambda: np.uint64([0, 8]),
        "part_triangle_offsets": lambda: np.uint64([0, 12]), "overlap_offsets": lambda: np.uint64([0, 0]),
        "overlap_medium_ids": lambda: np.zeros(0, np.uint64), "contract_revision": lambda: 1,
        **{f"{k}_revision": (lambda: 1) for k in ("domain", "geometry", "transport", "property", "illumination",
                                                   "microclimate", "sampling")}},
    "Turbid domain component": {"sidedness": lambda: 2, "closed_orientation": lambda: 1,
                                "property_ids": lambda: np.uint64([7, 8, 9, 10])},
    "Turbid domain batch element": {"scene_relations": _relations},
    "Turbid scene part": {"shift": lambda: [0.0, 0.0, 0.0]},
}
# Optional keys that are given together or not at all.
TOGETHER = [{"component_part_offsets", "part_vertex_offsets", "part_triangle_offsets"}]


class Case:
    """One form on one lane: `call(request)` runs the entry point on a request; `base()` gives a fresh valid one."""

    def __init__(self, call, base):
        self.call, self.base = call, base


def fill(value, x):
    a = np.asarray(value)
    return np.full(a.shape, x, np.float64)


def mutations(kind, value):
    """(name, mutated value) for one key of one kind, given its valid value."""
    if kind == "number":
        return [("nan", np.nan), ("+inf", np.inf), ("-inf", -np.inf), ("negative", -1.0), ("wrong type", "0.5")]
    if kind == "integer":
        return [("nan", np.nan), ("+inf", np.inf), ("negative", -1), ("wrong type", "1")]
    if kind == "flag":  # any number is a truth value
        return [("wrong type", "1")]
    if kind == "text":
        return [("nan", np.nan), ("wrong type", 1)]
    if kind in ("numbers", "integers", "flags"):
        if np.asarray(value).size == 0:  # nothing to fill: an empty array stands for none
            return [("wrong type", "x")]
        return [("nan", fill(value, np.nan)), ("+inf", fill(value, np.inf)), ("-inf", fill(value, -np.inf)),
                ("negative", fill(value, -1).astype(np.int32 if kind != "numbers" else np.float32)),
                ("wrong type", np.asarray(value).astype(str))]
    return [("nan", np.nan), ("wrong type", "x")]  # mapping, sequence


def names(key, text):
    """The text names the key (as written, with blanks for underscores, or one of its values, "areas" as "area")."""
    text = text.lower()
    bare = key.removeprefix("material_").removeprefix("primitive_")  # a material table names the element's field
    forms = {key, key.replace("_", " "), key.removesuffix("s"), bare, *FIELD_OF.get(key, ())}
    return any(f.lower() in text for f in forms)


def judge(form, key, kind, optional, what, run):
    """The outcome of one mutation; returns a complaint or None."""
    try:
        run()
    except Exception as e:  # noqa: BLE001 - the type and text are judged
        got, text = type(e), str(e)
    else:
        got, text = None, ""
    label = f"{form}.{key} ({kind}) {what}: {got.__name__ if got else 'ran'} {text!r}"
    if what == "given":
        ok = got is None
    elif what == "missing":
        # An optional key may be one of a set given together (per-owner offsets), refused in the set's words.
        ok = (got in (KeyError, ValueError) and names(key, text)) or (optional and got in (None, ValueError))
    elif what == "negative" and key in GEOMETRY:
        ok = got in (None, ValueError)
    elif what == "wrong type":
        allowed = (TypeError, ValueError) if kind in ("numbers", "integers", "flags") else (TypeError,)
        ok = got in allowed and names(key, text)
    elif what == "negative" and kind == "integers":
        # A negative id or index names nothing: refused by the look-up that finds nothing, in its own words (the
        # Vulkan joint solve's index refusal is an IndexError), or by the key's unsigned type, naming it.
        ok = got is None or got in (ValueError, IndexError) or (got in (TypeError, OverflowError) and names(key, text))
    elif what == "negative":
        ok = got is None or (got in (ValueError, TypeError, OverflowError) and names(key, text))
    else:  # NaN and infinities
        if kind in ("integer", "integers"):
            ok = got in (TypeError, ValueError) and names(key, text)
        else:
            ok = got in (ValueError, TypeError) and names(key, text)
    return None if ok else label


# ---- Lanes: the entry points and a valid request for every form ---------------------------------------------

def process_chain(lane, target, coupled_scene, coupled_call):
    def leaf(stem, make):
        fn = getattr(vx, f"{stem}_{lane}")
        return Case(lambda r: fn(target, r), make)

    n = max(coupled_scene.n_primitives(), 3)
    ids = np.array([0, 0] + [1] * (n - 2), np.int32)
    return {
        "physiology request": leaf("solve_physiology", lambda: tp.physiology_request(dynamic=True)),
        "static photosynthesis request": leaf("execute_photosynthesis_process_static", tp.static_request),
        "SIF finalization request": leaf("finalize_sif_process", ts.finalization_request),
        "SIF assembly request": leaf("assemble_sif_source", ts.assembly_request),
        "energy-balance request": Case(
            lambda r: coupled_call(getattr(vx, f"execute_energy_balance_process_{lane}"), r),
            lambda: tc.eb_request(ids, n_samples=4, max_iterations=6)),
        "dynamic photosynthesis request": Case(
            lambda r: coupled_call(getattr(vx, f"execute_photosynthesis_process_dynamic_{lane}"), r),
            lambda: tc.dynamic_request(n, [0, 0] + [1] * (n - 2), True, n_samples=4, max_iterations=4,
                                       physiology_max_iterations=20)),
    }


TOKEN_KEYS = [k for k, _, _ in FORMS["Turbid state token"]["keys"]]
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "an"}


def field_channels(make, build_domains, build_state, build_field):
    """A field built, with the channels mutated, from a state of a one-box domain on a scene of the lane's own."""
    from test_turbid_states_fields import temperatures

    s = make()
    batch = [dict(request=boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=7),
                  config=sampling_config(budget=64, per_cell=8))]
    d = build_domains(s, batch)[0]
    token = build_state(s, d["domain_id"], temperatures(d["sample_count"]))
    return {"Turbid field channels": Case(lambda c: build_field(s, token, c, 1 << 26), lambda: dict(CHANNELS))}


def turbid_processes(radiation, physiology, energy, comp, run_joint, joint_domain):
    """Each process reads a radiation state of its own: a committed process makes the token it read stale. The
    token's own keys are mutated (the lane keys a returned token carries beside them are ignored, as an unknown key
    is)."""
    def fresh(**extra):
        return radiation(radiation_contract(comp, rays_per_sample=2, **extra))["state_token"]

    def bare_token():
        return {k: v for k, v in fresh().items() if k in TOKEN_KEYS}

    def with_owner(contract, owner):
        return dict(contract, owners=[owner])

    def physiology_base():
        return physiology_contract(fresh())

    def energy_base():
        return energy_contract(fresh(workflow_revision=99), rays_per_sample=2, max_iterations=3)

    def joint_base():
        return joint_request(joint_domain, max_iterations=2, rays_per_element=2)

    return {
        "Turbid radiation contract": Case(radiation, lambda: radiation_contract(comp, rays_per_sample=2)),
        "Turbid radiation owner": Case(
            lambda o: radiation(with_owner(radiation_contract(comp, rays_per_sample=2), o)),
            lambda: radiation_contract(comp)["owners"][0]),
        "static-physiology contract": Case(physiology, physiology_base),
        "static-physiology owner": Case(lambda o: physiology(with_owner(physiology_base(), o)),
                                        lambda: physiology_contract(None)["owners"][0]),
        "Turbid energy-balance contract": Case(energy, energy_base),
        "Turbid energy-balance owner": Case(lambda o: energy(with_owner(energy_base(), o)),
                                            lambda: energy_contract(None)["owners"][0]),
        "joint request": Case(run_joint, joint_base),
        "joint microclimate": Case(lambda m: run_joint(dict(joint_base(), microclimate=m)),
                                   lambda: dict(joint_base()["microclimate"])),
        "Turbid state token": Case(lambda t: physiology(physiology_contract(t)), bare_token),
    }


def turbid_domains(build):
    """build(request, config) on a scene of its own: the domain description, its component and the config."""
    def request():
        return boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)

    def config():
        return sampling_config(budget=8, per_cell=64)

    return {
        "Turbid domain description": Case(lambda r: build(r, config()), request),
        "Turbid domain component": Case(lambda c: build(dict(request(), components=[c]), config()),
                                        lambda: dict(request()["components"][0])),
        "Turbid sampling config": Case(lambda c: build(request(), c), config),
    }


def turbid_batches(build):
    """build(elements, relations) on a scene of its own: a batch element, the scene relations it carries and their
    owner and part entries."""
    from test_turbid_domains import domain_a, element, relations_for

    def relations():
        return relations_for(domain_a())

    def with_entry(key, entry):
        r = relations()
        r[key] = [entry]
        return r

    return {
        "Turbid domain batch element": Case(lambda e: build([e], None), lambda: element(domain_a())),
        "Turbid scene relations": Case(lambda r: build([element(domain_a())], r), relations),
        "Turbid scene owner": Case(lambda o: build([element(domain_a())], with_entry("owners", o)),
                                   lambda: relations()["owners"][0]),
        "Turbid scene part": Case(lambda p: build([element(domain_a())], with_entry("parts", p)),
                                  lambda: relations()["parts"][0]),
    }


def cpu_cases():
    from test_joint_thermo_physiology import leaf_scene
    from test_turbid_processes import scene_and_domain

    cluster = tc.leaf_cluster(n_leaves=3)
    cases = process_chain("cpu", vx.EmbreeSceneManager(), cluster, lambda fn, r: fn(cluster, r))
    s, d, comp = scene_and_domain(budget=8)
    js, jd = leaf_scene()
    cases.update(turbid_processes(
        lambda c: vx._execute_turbid_radiation_field_embree(s, d, c),
        lambda c: vx._execute_turbid_static_physiology_embree(s, d, c),
        lambda c: vx._execute_turbid_energy_balance_embree(s, d, c), comp,
        lambda r: vx._execute_joint_thermo_physiology_embree(js, r), jd))
    cases.update(field_channels(vx.EmbreeSceneManager, vx._build_turbid_domains_embree, vx._build_turbid_state_embree,
                                vx._build_turbid_field_embree))
    cases.update(turbid_domains(lambda r, c: vx._build_turbid_domain_embree(vx.EmbreeSceneManager(), r, c)))
    cases.update(turbid_batches(lambda e, r: vx._build_turbid_domains_embree(vx.EmbreeSceneManager(), e, r)))
    return cases


def vulkan_cases(ctx, shader):
    from test_joint_thermo_physiology_vulkan import make_vk_leaf_scene
    from test_turbid_processes_vulkan import SAMPLER, box_scene

    make = functools.partial(vx.VulkanSceneManager, ctx, shader)
    cluster = scenes.leaf_cluster(n_leaves=3, make_scene=make)
    cases = process_chain("vulkan", make(), cluster, lambda fn, r: fn(cluster, r))
    s = box_scene(make())
    request = boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=2.0)
    d = vx._build_turbid_domain_vulkan(ctx, s, SAMPLER, request, sampling_config(budget=8, per_cell=64))["domain_id"]
    js, jd = make_vk_leaf_scene(ctx, shader)
    cases.update(turbid_processes(
        lambda c: vx._execute_turbid_radiation_field_vulkan(s, d, c),
        lambda c: vx._execute_turbid_static_physiology_vulkan(s, d, c),
        lambda c: vx._execute_turbid_energy_balance_vulkan(s, d, c), request["components"][0],
        lambda r: vx._execute_joint_thermo_physiology_vulkan(js, r), jd))
    cases.update(field_channels(make, lambda s_, b: vx._build_turbid_domains_vulkan(ctx, s_, SAMPLER, b),
                                vx._build_turbid_state_vulkan, vx._build_turbid_field_vulkan))
    cases.update(turbid_domains(lambda r, c: vx._build_turbid_domain_vulkan(ctx, make(), SAMPLER, r, c)))
    cases.update(turbid_batches(lambda e, r: vx._build_turbid_domains_vulkan(ctx, make(), SAMPLER, e, r)))
    return cases


def nvidia_cases(ctx, ptx_dir):
    import turbid_shapes
    from test_optix_joint_thermo_physiology import joint_scene
    from test_optix_turbid_processes import REQUEST, leaf_scene

    sim = vx.Simulator(ctx, ptx_dir)

    def make():
        s = vx.SceneManager(ctx)
        s.set_populate_primitive_soa(True)
        return s

    cluster = scenes.leaf_cluster(n_leaves=3, make_scene=make)
    cases = process_chain("optix", sim, cluster, lambda fn, r: fn(sim, cluster, r))
    s = make()
    leaf_scene(s, True)
    request = turbid_shapes.boxes_domain(**REQUEST)
    sampler = os.path.join(ptx_dir, "turbid_sampling.ptx")
    d = vx._build_turbid_domain_optix(ctx, s, sampler, request, sampling_config(budget=8, per_cell=64))["domain_id"]
    js, (jd,) = joint_scene(ctx, ptx_dir)
    cases.update(turbid_processes(
        lambda c: vx._execute_turbid_radiation_field_optix(sim, s, d, c),
        lambda c: vx._execute_turbid_static_physiology_optix(sim, s, d, c),
        lambda c: vx._execute_turbid_energy_balance_optix(sim, s, d, c), request["components"][0],
        lambda r: vx._execute_joint_thermo_physiology_optix(sim, js, r), jd))
    cases.update(field_channels(make, lambda s_, b: vx._build_turbid_domains_optix(ctx, s_, sampler, b),
                                vx._build_turbid_state_optix, vx._build_turbid_field_optix))
    cases.update(turbid_domains(lambda r, c: vx._build_turbid_domain_optix(ctx, make(), sampler, r, c)))
    cases.update(turbid_batches(lambda e, r: vx._build_turbid_domains_optix(ctx, make(), sampler, e, r)))
    return cases


@pytest.fixture(scope="module", params=LANES)
def lane_cases(request):
    if request.param == "cpu":
        return cpu_cases()
    if request.param == "vulkan":
        return vulkan_cases(request.getfixturevalue("vk_context"), request.getfixturevalue("trace_shader"))
    return nvidia_cases(request.getfixturevalue("optix_context"), request.getfixturevalue("ptx_dir"))


def test_every_form_is_reached():
    """A dictionary whose reader declares a table is tested on every lane (its case is written below)."""
    assert len(FORMS) >= 14
    cases = cpu_cases()
    assert sorted(cases) == sorted(FORMS)


def test_only_the_dictionaries_the_interface_leaves_open_are_open():
    """The static and dynamic photosynthesis requests, the Turbid domain descriptions, their components, the
    sampling configs, the elements of a domain batch, the state tokens (whose lane keys ride along) and the field
    channels ignore keys beside their tables, as the interface states; every other dictionary refuses an unknown
    key."""
    assert {label for label, f in FORMS.items() if f["open"]} == {
        "static photosynthesis request", "dynamic photosynthesis request", "Turbid domain description",
        "Turbid domain component", "Turbid sampling config", "Turbid domain batch element", "Turbid state token",
        "Turbid field channels"}


def test_the_valid_requests_run(lane_cases):
    for label, case in lane_cases.items():
        case.call(case.base())


@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_key(lane_cases, form):
    case, table = lane_cases[form], FORMS[form]
    complaints = []
    base_keys = set(case.base())
    declared = {k for k, _, _ in table["keys"]}
    assert base_keys <= declared, f"the valid {form} holds keys its table lacks: {base_keys - declared}"
    extra = OPTIONAL_VALUES.get(form, {})
    untested = declared - base_keys - set(extra)
    assert not untested, f"{form}: keys with no valid value to mutate (give one in OPTIONAL_VALUES): {untested}"
    for key, kind, optional in table["keys"]:
        def valid(key=key):
            r = case.base()
            for k in set().union({key}, *[g for g in TOGETHER if key in g]):
                if k not in r:
                    r[k] = extra[k]()
            return r
        if key not in base_keys:
            # The request with the optional key put in runs as it is.
            complaints.append(judge(form, key, kind, optional, "given", lambda: case.call(valid())))
        for what, value in [*mutations(kind, valid()[key]), ("missing", MISSING)]:
            def run(key=key, value=value, valid=valid):
                r = valid()
                if value is MISSING:
                    del r[key]
                else:
                    r[key] = value
                case.call(r)
            complaints.append(judge(form, key, kind, optional, what, run))
    # An unknown key beside the valid ones.
    try:
        case.call(dict(case.base(), sunlit_fractoin=0.5))
    except Exception as e:  # noqa: BLE001
        got, text = type(e), str(e)
    else:
        got, text = None, ""
    if table["open"]:
        if got is not None:
            complaints.append(f"{form}: an open dictionary refused an unknown key: {got.__name__} {text!r}")
    else:
        takes = all(k in text for k in declared)
        if not (got is ValueError and "'sunlit_fractoin'" in text and takes):
            complaints.append(f"{form}: unknown key: {got.__name__ if got else 'ran'} {text!r}")
    complaints = [c for c in complaints if c]
    assert not complaints, "\n".join(complaints)
