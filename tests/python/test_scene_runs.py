"""A run holds its scene: while a CPU transport or batch query runs, every mutating member of the scene manager,
called from the run's progress callback or from another Python thread, raises RuntimeError and changes nothing."""
import threading

import numpy as np
import pytest

import vexa_gpu as vx
from forward_scenes import ground_scene
from scenes import look_down

EYE = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)
CAMERA = look_down(5.0, 5.0, 20.0)
BUSY = "cannot be changed while a run is using it"

# Every mutating member of EmbreeSceneManager with arguments it would accept outside a run.
MUTATORS = [
    ("add_mesh", lambda s: s.add_mesh(np.eye(3, dtype=np.float32), np.zeros((0, 3), np.float32),
                                      np.array([[0, 1, 2]], np.int32), 0)),
    ("add_instance", lambda s: s.add_instance(0, 1.0, 0.0, 0.0)),
    ("add_instance_xform", lambda s: s.add_instance_xform(0, EYE)),
    ("add_instances_xform", lambda s: s.add_instances_xform(0, EYE.reshape(1, 12))),
    ("update_instance_transform", lambda s: s.update_instance_transform(0, EYE)),
    ("refit_ias", lambda s: s.refit_ias()),
    ("set_num_bands", lambda s: s.set_num_bands(2)),
    ("add_material", lambda s: s.add_material(0, 0, [0.5])),
    ("upload_spectral_params", lambda s: s.upload_spectral_params(np.ones(4, np.float32))),
    ("set_optical_turbid_media", lambda s: s.set_optical_turbid_media(
        np.ones(1, np.float32), np.zeros(1, np.int32), np.ones(1, np.int32), np.zeros(1, np.float32),
        np.full(1, -1, np.int32))),
    ("set_emitter", lambda s: s.set_emitter(0, np.array([0, 0, 1], np.float32), 0)),
    ("update_emitter_direction", lambda s: s.update_emitter_direction(np.array([0, 1, 1], np.float32))),
    ("set_sensor", lambda s: s.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA)),
    ("set_sky", lambda s: s.set_sky(0)),
    ("set_directional_sky", lambda s: s.set_directional_sky(0)),
    ("set_hw_sky", lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0)),
    ("set_thermal_mode", lambda s: s.set_thermal_mode(True, [10000.0])),
    ("set_repetitive", lambda s: s.set_repetitive(2, 5.0, 5.0)),
    ("build", lambda s: s.build()),
    ("clear_for_reuse", lambda s: s.clear_for_reuse()),
    ("build_reuse_gas", lambda s: s.build_reuse_gas()),
    ("set_measurement_plane", lambda s: s.set_measurement_plane(1.0)),
    ("set_primitive_emissivities", lambda s: s.set_primitive_emissivities(np.ones(2, np.float32))),
    ("set_primitive_temperatures", lambda s: s.set_primitive_temperatures(np.ones(2, np.float32))),
    ("clear_primitive_temperatures", lambda s: s.clear_primitive_temperatures()),
    ("set_primitive_sif_spectra", lambda s: s.set_primitive_sif_spectra(np.ones(2, np.float32), 1)),
    ("clear_primitive_sif_spectra", lambda s: s.clear_primitive_sif_spectra()),
    ("set_instance_turbid_thermal_state", lambda s: s.set_instance_turbid_thermal_state([1.0], [1.0], [1.0], [1.0])),
    ("clear_instance_turbid_thermal_state", lambda s: s.clear_instance_turbid_thermal_state()),
    ("set_instance_sif_spectra", lambda s: s.set_instance_sif_spectra(np.ones(1, np.float32), 1)),
    ("clear_instance_sif_spectra", lambda s: s.clear_instance_sif_spectra()),
    ("clear_instance_sif_source_fields", lambda s: s.clear_instance_sif_source_fields()),
    ("set_sif_only_mode", lambda s: s.set_sif_only_mode(True)),
]

UP = np.array([0.0, 0.0, 1.0], np.float32)
# Transports with a progress callback: (name, run(scene, progress)).
RUNS = [
    ("simulate_cpu", lambda s, cb: vx.simulate_cpu(s, spp=4, max_depth=3, progress=cb)),
    ("simulate_brf_cpu", lambda s, cb: vx.simulate_brf_cpu(s, np.array([0, 0, 1, 0.3, 0, 1], np.float32),
                                                          num_photons=2 * 16 * 1024, max_depth=3, progress=cb)),
    ("simulate_forward_cpu", lambda s, cb: vx.simulate_forward_cpu(
        s, nx=2, ny=2, layer_heights=np.array([0.0, 1.0], np.float32), num_photons=2_000_001, progress=cb)),
    ("simulate_flux_cpu", lambda s, cb: vx.simulate_flux_cpu(s, nx=2, ny=2, num_photons=2_000_001, num_bands=1,
                                                            progress=cb)),
]


def scene():
    s = ground_scene(reflectance=(0.3,))
    s.set_sensor(0, 4, 4, 10.0, 10.0, CAMERA)
    return s


def snapshot(s):
    return (s.num_instances(), s.n_primitives(), s.geometry_build_revision(), s.sensor_config()["width"],
            s.repetitive_config(), s.get_primitive_temperatures().tolist(), s.is_built())


def result_values(r):
    return r.get("payload", r.get("brf", r.get("grid", r.get("downwelling"))))


@pytest.mark.parametrize("run_name,run", RUNS, ids=[r[0] for r in RUNS])
def test_mutation_from_progress_callback_is_refused(run_name, run):
    s = scene()
    before = snapshot(s)
    expected = result_values(run(s, None))
    refused, accepted = [], []

    def progress(*_):
        for name, mutate in MUTATORS:
            try:
                mutate(s)
                accepted.append(name)
            except RuntimeError as e:
                assert BUSY in str(e), (name, str(e))
                refused.append(name)

    got = result_values(run(s, progress))
    assert accepted == []
    assert set(refused) == {name for name, _ in MUTATORS}
    assert snapshot(s) == before
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
    # Once the run is over the scene changes again.
    s.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA)
    assert s.sensor_config()["width"] == 2


def test_mutation_from_a_second_thread_is_refused():
    s = scene()
    before = snapshot(s)
    outcome = {}

    def other_thread():
        for name, mutate in MUTATORS:
            try:
                mutate(s)
                outcome[name] = "accepted"
            except RuntimeError as e:
                outcome[name] = "refused" if BUSY in str(e) else str(e)

    def progress(done, total, ms):
        if done == 1:  # the callback lets the other thread run to its end while the workers hold the scene
            t = threading.Thread(target=other_thread)
            t.start()
            t.join()

    vx.simulate_cpu(s, spp=3, max_depth=3, progress=progress)
    assert outcome == {name: "refused" for name, _ in MUTATORS}
    assert snapshot(s) == before


def test_no_run_starts_from_inside_another_run_on_the_scene():
    # As on the device lanes: a run nested in a run's callback is refused, the BRF run (which moves the sensor) and
    # an image run alike; the outer run ends as it would have.
    s = scene()
    nested = []
    in_progress = "a run on this scene or simulator is already in progress"

    def progress(done, total, ms):
        if done == 1:
            for run in (lambda: vx.simulate_brf_cpu(s, UP, num_photons=16 * 1024, max_depth=2),
                        lambda: vx.simulate_cpu(s, spp=1, max_depth=2)):
                with pytest.raises(RuntimeError, match=in_progress):
                    run()
                nested.append("refused")

    r = vx.simulate_cpu(s, spp=2, max_depth=3, progress=progress)
    assert nested == ["refused", "refused"]
    assert np.array_equal(r["payload"], vx.simulate_cpu(s, spp=2, max_depth=3)["payload"])
    assert s.sensor_config()["width"] == 4
