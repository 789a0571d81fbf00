"""The backward image's passes draw independent random streams, so its reported standard error is the real one.

Scene: a white and a black Lambertian region of the ground meet along a slanted line, lit by the sun from the
zenith, seen by an orthographic camera; with one bounce a path's radiance depends only on where its sub-pixel
jitter lands, and each pixel's true radiance is the white fraction of its footprint times rho / pi."""
import numpy as np
import vexa_gpu as vx

from scenes import look_down

W, H, PIX = 256, 4, 0.25  # pixels across and down, pixel size (m)
RHO = 0.8
Y0, SLOPE = 0.5 * H * PIX, 0.37 / (W * PIX)  # the edge y = Y0 + SLOPE x crosses the lower half of the rows


def edge_scene():
    def quad(s, pts, material):
        v = np.array([[x, y, 0.0] for x, y in pts], np.float32)
        return s.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), material)

    s = vx.EmbreeSceneManager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([RHO, 0.0, 1.0], np.float32))
    white, black = s.add_material(0, 0), s.add_material(0, 1)
    x1, y_top = W * PIX + 1.0, H * PIX + 1.0
    edge_left, edge_right = Y0 - SLOPE, Y0 + SLOPE * x1
    s.add_instance(quad(s, [(-1, -1), (x1, -1), (x1, edge_right), (-1, edge_left)], white))
    s.add_instance(quad(s, [(-1, edge_left), (x1, edge_right), (x1, y_top), (-1, y_top)], black))
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 2)
    s.set_sensor(0, W, H, W * PIX, H * PIX, look_down(W * PIX / 2, H * PIX / 2, 5.0))
    s.build()
    return s


def true_radiance():
    n = 2000
    xs = (np.arange(W)[:, None] + (np.arange(n)[None, :] + 0.5) / n) * PIX
    white = np.clip((Y0 + SLOPE * xs[None] - np.arange(H)[:, None, None] * PIX) / PIX, 0.0, 1.0)
    return white.mean(axis=2) * RHO / np.pi


def test_standard_error_matches_the_real_error_and_pass_blocks_are_uncorrelated():
    s = edge_scene()
    mu = true_radiance()
    edge = (mu > 0.02 * RHO / np.pi) & (mu < 0.98 * RHO / np.pi)
    assert edge.sum() > 200
    runs = {spp: vx.simulate_cpu(s, spp=spp, max_depth=1, outputs=("radiance", "standard_error"))
            for spp in (1024, 2048, 4096, 8192)}
    image = {spp: r["payload"][..., 0] for spp, r in runs.items()}
    # Away from the edge the estimate is exact.
    np.testing.assert_allclose(image[1024][mu == RHO / np.pi], RHO / np.pi, rtol=1e-5)
    for spp, r in runs.items():
        # Every edge pixel is one independent run of the same kind of estimator: (error / reported SE)^2
        # averages 1 within 4 standard deviations (sqrt(2 / n)) of that mean.
        z = (image[spp] - mu)[edge] / r["standard_error"][..., 0][edge]
        assert abs(np.mean(z ** 2) - 1.0) < 4.0 * np.sqrt(2.0 / edge.sum()), spp
    for n in (1024, 4096):
        # The second block of passes (n .. 2n - 1) errs independently of the first.
        first, second = image[n], 2.0 * image[2 * n] - image[n]
        r = np.corrcoef((first - mu)[edge], (second - mu)[edge])[0, 1]
        assert abs(r) < 4.0 / np.sqrt(edge.sum()), n
