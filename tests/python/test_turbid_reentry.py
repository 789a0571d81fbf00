"""Turbid calls whose arguments run Python code while the module reads them: an argument that commits to the same
scene from inside its `__array__`, `__getitem__`, `__len__`, `__float__` or mapping access is refused with the
run-guard error, and the outer call still returns what the same call with plain arguments returns (the tables it
reads are never changed or freed under it)."""
import numpy as np
import pytest

import vexa_gpu as vx
from test_turbid_processes import LAD, energy_contract, physiology_contract, radiation_contract, scene_and_domain
from test_turbid_states_fields import TEMPERATURE, same, temperatures
from turbid_shapes import boxes_domain, sampling_config

GUARD = "EmbreeSceneManager: the scene cannot be changed while a run is using it"
BUDGET = 1 << 22


class Hook:
    """Runs `action` the first time an argument is read and keeps what it raised."""

    def __init__(self, action):
        self.action, self.fired, self.error = action, False, None

    def fire(self):
        if not self.fired:
            self.fired = True
            try:
                self.action()
            except Exception as e:  # noqa: BLE001 - the test inspects it
                self.error = e


class ArrayArg:
    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __array__(self, dtype=None, copy=None):
        self.hook.fire()
        return np.asarray(self.value, dtype=dtype)


class FloatArg:
    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __float__(self):
        self.hook.fire()
        return float(self.value)


class SequenceArg:
    def __init__(self, items, hook, on="getitem"):
        self.items, self.hook, self.on = list(items), hook, on

    def __len__(self):
        if self.on == "len":
            self.hook.fire()
        return len(self.items)

    def __getitem__(self, i):
        if self.on == "getitem":
            self.hook.fire()
        return self.items[i]


class MappingArg(dict):
    """A dict whose item `key` runs the hook when the module reads it."""

    def __init__(self, items, hook, key):
        super().__init__(items)
        self.hook, self.key = hook, key

    def __getitem__(self, k):
        if k == self.key:
            self.hook.fire()
        return super().__getitem__(k)


def second_domain(s):
    """A commit on the same scene: a second domain beside the first (its commit replaces the registry table)."""
    request = boxes_domain([(3.0, 0.0, 0.0, 4.0, 1.0, 1.0)], key=99, first_component=90, medium=190, density=LAD)
    return lambda: vx._build_turbid_domain_embree(s, request, sampling_config(budget=8))


def new_state(s, d):
    """A commit on the same scene: a new revision of the domain's state with other values."""
    n = vx._debug_turbid_domain_samples_embree(s, d)["sample_id"].size
    return lambda: vx._build_turbid_state_embree(s, d, temperatures(n, 310.0))


class Ctx:
    """A scene with one domain, its static-physiology state (from a radiation state) and a field of it."""

    def __init__(self):
        self.s, self.d, self.comp = scene_and_domain()
        s, d = self.s, self.d
        rad = vx._execute_turbid_radiation_field_embree(s, d, radiation_contract(self.comp))["state_token"]
        self.phys = vx._execute_turbid_static_physiology_embree(s, d, physiology_contract(rad))["state_token"]
        self.field = vx._build_turbid_field_embree(s, self.phys, TEMPERATURE, BUDGET)
        pool = vx._debug_turbid_domain_samples_embree(s, d)
        self.ids, self.p, self.q = list(pool["sample_id"]), pool["position"][:4], pool["normal"][:4]
        self.n = len(self.ids)
        owner = vx._debug_turbid_scene_relations_embree(s)["owners"][0]
        self.selector = dict(owner_ids=np.full(4, owner["owner_id"], np.uint64),
                             medium_ids=np.full(4, owner["medium_id"], np.uint64),
                             resolved_alias_medium_ids=np.full(4, 2**64 - 1, np.uint64))
        # The domain's own batch element (scene_and_domain's request) with a larger budget.
        self.element = dict(request=boxes_domain([(0.0, 0.0, 0.0, 1.0, 1.0, 1.0)], key=3, density=LAD),
                            config=sampling_config(budget=64, per_cell=64))

    def radiation(self):
        """A current radiation-stage token (a process consumes its source)."""
        c = radiation_contract(self.comp, workflow_revision=9)
        return vx._execute_turbid_radiation_field_embree(self.s, self.d, c)["state_token"]


def with_owners(c, owners):
    c["owners"] = owners
    return c


# (name, call(ctx, wrap) -> result, action(ctx) -> the commit the hostile argument tries). `wrap(kind, value, ...)`
# gives the plain value for the expected call and a `kind` argument holding the hook for the hostile one.
CASES = [
    ("radiation wavelengths __array__",
     lambda x, w: vx._execute_turbid_radiation_field_embree(
         x.s, x.d, radiation_contract(x.comp, workflow_revision=8, wavelengths=w(ArrayArg, [550.0, 850.0]))),
     lambda x: second_domain(x.s)),
    ("radiation owners __getitem__",
     lambda x, w: vx._execute_turbid_radiation_field_embree(
         x.s, x.d, with_owners(radiation_contract(x.comp, workflow_revision=8),
                               w(SequenceArg, radiation_contract(x.comp)["owners"]))),
     lambda x: second_domain(x.s)),
    ("static physiology token mapping",
     lambda x, w: vx._execute_turbid_static_physiology_embree(
         x.s, x.d, physiology_contract(w(MappingArg, x.radiation(), "state_revision"), vcmax25=50.0)),
     lambda x: second_domain(x.s)),
    ("static physiology owners __len__",
     lambda x, w: vx._execute_turbid_static_physiology_embree(
         x.s, x.d, with_owners(physiology_contract(x.radiation()), w(SequenceArg, physiology_contract(0)["owners"],
                                                                     on="len"))),
     lambda x: second_domain(x.s)),
    ("energy balance air temperature __float__",
     lambda x, w: vx._execute_turbid_energy_balance_embree(
         x.s, x.d, energy_contract(x.phys, air_temperature=w(FloatArg, 298.0))),
     lambda x: second_domain(x.s)),
    ("energy balance owners __getitem__",
     lambda x, w: vx._execute_turbid_energy_balance_embree(
         x.s, x.d, with_owners(energy_contract(x.phys), w(SequenceArg, energy_contract(x.phys)["owners"]))),
     lambda x: new_state(x.s, x.d)),
    ("state p_sun __array__",
     lambda x, w: vx._build_turbid_state_embree(
         x.s, x.d, {**temperatures(x.n, 280.0), "p_sun": w(ArrayArg, np.full(x.n, 0.25, np.float32))}),
     lambda x: second_domain(x.s)),
    ("state side mapping",
     lambda x, w: vx._build_turbid_state_embree(
         x.s, x.d, {**temperatures(x.n, 280.0), "shaded": w(MappingArg, temperatures(x.n, 280.0)["shaded"], "gs")}),
     lambda x: second_domain(x.s)),
    ("sample aggregation ids __getitem__",
     lambda x, w: vx._aggregate_turbid_state_embree(x.s, x.phys, ["an", "temperature"], "samples",
                                                    w(SequenceArg, x.ids[::-1])),
     lambda x: new_state(x.s, x.d)),
    ("component aggregation fields __getitem__",
     lambda x, w: vx._aggregate_turbid_state_embree(x.s, x.phys, w(SequenceArg, ["an", "gs"]), "components", None),
     lambda x: new_state(x.s, x.d)),
    ("domain request vertices __array__",
     lambda x, w: vx._build_turbid_domain_embree(x.s, {**boxes_domain([(0, 2, 0, 1, 3, 1)], key=44),
                                                       "vertices": w(ArrayArg, boxes_domain([(0, 2, 0, 1, 3, 1)])[
                                                           "vertices"])}, sampling_config(budget=8)),
     lambda x: second_domain(x.s)),
    ("domain config mapping",
     lambda x, w: vx._build_turbid_domain_embree(x.s, boxes_domain([(0, 2, 0, 1, 3, 1)], key=44),
                                                 w(MappingArg, sampling_config(budget=8), "seed")),
     lambda x: second_domain(x.s)),
    ("domain batch __getitem__",
     lambda x, w: vx._build_turbid_domains_embree(x.s, w(SequenceArg, [x.element])),
     lambda x: second_domain(x.s)),
    ("domain batch element mapping",
     lambda x, w: vx._build_turbid_domains_embree(x.s, [w(MappingArg, x.element, "config")]),
     lambda x: second_domain(x.s)),
    ("sample extension config mapping",
     lambda x, w: vx._extend_turbid_samples_embree(x.s, x.d, w(MappingArg, sampling_config(budget=96), "seed")),
     lambda x: second_domain(x.s)),
    ("field channels mapping",
     lambda x, w: vx._build_turbid_field_embree(x.s, x.phys, w(MappingArg, TEMPERATURE, "diffuse"), BUDGET + 8),
     lambda x: new_state(x.s, x.d)),
    ("field lookup token mapping",
     lambda x, w: vx._lookup_turbid_field_embree(x.s, w(MappingArg, x.field, "field_revision"), x.p, x.q, "source"),
     lambda x: new_state(x.s, x.d)),
    ("field lookup selector __array__",
     lambda x, w: vx._lookup_turbid_field_embree(
         x.s, x.field, x.p, x.q, "source", **{**x.selector, "medium_ids": w(ArrayArg, x.selector["medium_ids"])}),
     lambda x: new_state(x.s, x.d)),
    ("field dump token mapping",
     lambda x, w: vx._debug_turbid_field_embree(x.s, w(MappingArg, x.field, "state_id")),
     lambda x: new_state(x.s, x.d)),
    ("thermal source token mapping",
     lambda x, w: vx._build_turbid_thermal_source_embree(x.s, w(MappingArg, x.phys, "stage"),
                                                         np.float32([8000.0, 10000.0]), np.float32([0.97]), BUDGET),
     lambda x: new_state(x.s, x.d)),
    ("SIF source token mapping",
     lambda x, w: vx._build_turbid_sif_source_embree(x.s, w(MappingArg, x.phys, "stage"), np.float32([740.0]),
                                                     np.float32([550.0, 850.0]), np.ones((1, 2), np.float32),
                                                     np.ones((1, 2), np.float32), BUDGET),
     lambda x: new_state(x.s, x.d)),
]


def comparable(result):
    """A result without the counters that tell how often the scene was asked, arrays as lists."""
    if isinstance(result, list):
        return [comparable(r) for r in result]
    if isinstance(result, dict):
        return {k: comparable(v) for k, v in result.items() if k not in ("build_count", "extension_count")}
    if isinstance(result, np.ndarray):
        return (str(result.dtype), result.tolist())
    return result


def snapshot(x):
    return dict(domains=vx._debug_turbid_residency_embree(x.s), states=vx._debug_turbid_state_residency_embree(x.s),
                fields=vx._debug_turbid_field_residency_embree(x.s))


@pytest.mark.parametrize("name,call,action", CASES, ids=[c[0] for c in CASES])
def test_a_commit_from_inside_an_argument_is_refused_and_the_call_stands(name, call, action):
    # The same call with plain arguments on a twin scene gives the expected result and end state.
    twin = Ctx()
    expected = call(twin, lambda kind, value, *a, **k: value)
    x = Ctx()
    hook = Hook(action(x))

    def hostile(kind, value, *args, **kw):
        return kind(value, hook, *args, **kw)

    result = call(x, hostile)
    assert hook.fired
    assert isinstance(hook.error, RuntimeError) and str(hook.error) == GUARD, hook.error
    ids = ("domain_id", "state_id", "field_id")

    def strip(r):
        # Domain, state and field ids are drawn per process: compare everything else.
        if isinstance(r, list):
            return [strip(v) for v in r]
        if isinstance(r, dict):
            return {k: strip(v) for k, v in r.items() if k not in ids}
        return r

    assert strip(comparable(result)) == strip(comparable(expected))
    # Nothing of the refused commit is left: the scene holds what the twin holds.
    a, b = snapshot(x), snapshot(twin)
    assert len(a["domains"]["domains"]) == len(b["domains"]["domains"])
    same(strip(a["states"]), strip(b["states"]))
    same(strip(a["fields"]), strip(b["fields"]))


def test_a_commit_during_a_commit_is_refused_whatever_the_outer_call():
    # The inner call is itself a whole Turbid build; nesting does not let it through.
    x = Ctx()
    inner = Hook(second_domain(x.s))
    outer = Hook(lambda: vx._build_turbid_state_embree(
        x.s, x.d, {**temperatures(x.n, 285.0), "p_sun": ArrayArg(np.full(x.n, 0.5, np.float32), inner)}))
    vx._aggregate_turbid_state_embree(x.s, x.phys, SequenceArg(["an"], outer), "components", None)
    assert isinstance(outer.error, RuntimeError) and str(outer.error) == GUARD
    assert isinstance(inner.error, RuntimeError) and str(inner.error) == GUARD
    # Reading calls nest freely inside a Turbid call.
    reader = Hook(lambda: vx._aggregate_turbid_state_embree(x.s, x.phys, ["an"], "components", None))
    vx._build_turbid_state_embree(x.s, x.d, {**temperatures(x.n, 285.0),
                                             "p_sun": ArrayArg(np.full(x.n, 0.5, np.float32), reader)})
    assert reader.fired and reader.error is None
    # Once the call has returned, the scene takes commits again.
    second_domain(x.s)()
    assert len(vx._debug_turbid_residency_embree(x.s)["domains"]) == 2


def test_a_scene_change_from_inside_an_argument_is_refused():
    x = Ctx()
    change = Hook(lambda: x.s.set_num_bands(3))
    contract = radiation_contract(x.comp, workflow_revision=8, wavelengths=ArrayArg([550.0, 850.0], change))
    r = vx._execute_turbid_radiation_field_embree(x.s, x.d, contract)
    assert isinstance(change.error, RuntimeError) and str(change.error) == GUARD
    assert r["state_token"]["workflow_revision"] == 8


def test_reentrant_arguments_in_every_turbid_and_process_entry_point_never_crash(tmp_path):
    from test_robustness import survive

    survive(tmp_path, "turbid_reentry")
