# Salt-and-pepper noise on the bundled scene, split: the cartoon keeps the edges, the texture takes the noise.
import os

import numpy as np
import tvsplit

image = tvsplit.read_png("examples/scene.png")  # uint8, rows x columns x 3
rng = np.random.default_rng(1)
image[rng.random(image.shape[:2]) < 0.05] = 255  # salt on one pixel in twenty
image[rng.random(image.shape[:2]) < 0.05] = 0  # and pepper
cartoon, texture = tvsplit.split(image, 1.0)  # float32 arrays, rows x columns x 3
os.makedirs("out", exist_ok=True)
tvsplit.write_png("out/python_example.png", np.hstack([image, cartoon, texture]).astype(np.float32))
