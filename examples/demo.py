"""Builds a small scene on the CPU back end and reports what closest-hit queries see."""
import numpy as np

import vexa_gpu as vx


def main():
    s = vx.EmbreeSceneManager()
    g = vx.make_ground_plane(10.0, 10.0)
    sph = vx.make_sphere(1.0, np.array([0.0, 0.0, 0.0], np.float32), 3)
    ground = s.add_mesh(g["vertices"], g["normals"], g["indices"])
    ball = s.add_mesh(sph["vertices"], sph["normals"], sph["indices"])
    s.add_instance(ground)
    s.add_instance(ball, 0.0, 0.0, 2.0)
    s.build()
    origins = np.array([[0, 0, 10], [5, 5, 10], [0, 0, 2]], np.float32)
    dirs = np.array([[0, 0, -1], [0, 0, -1], [1, 0, 0]], np.float32)
    hits = s.trace_closest(origins, dirs)
    print(f"vexa_gpu {vx.__version__}: {s.total_triangles()} triangles, {s.num_instances()} instances")
    for i in range(len(origins)):
        print(f"ray {i}: hit={bool(hits['hit'][i])} t={hits['t'][i]:.4f} instance={hits['instance_id'][i]} "
              f"normal={hits['normal'][i]}")


if __name__ == "__main__":
    main()
