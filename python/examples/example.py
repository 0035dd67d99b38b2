# The README's Python example: the stretch of NumPy arrays and the exact factor.
# It prints what the README shows; CI runs it from the build tree, a prefix and a wheel.

from fractions import Fraction

import numpy as np

import qzxform

# A 4x6 RGB image whose red byte is the column and green byte the row.
img = np.zeros((4, 6, 3), np.uint8)
img[..., 0] = np.arange(6)
img[..., 1] = np.arange(4)[:, None]

half = qzxform.stretch(img, (2, 3))  # every pixel takes an odd column and row
print(half[..., 0].tolist(), half[..., 1].tolist())
print(qzxform.stretch(img, (2, 3), mirror_x=True)[0, :, 0].tolist())

# By a scale: pixel art at x7, or a third (each side rounded to the nearest pixel).
print(qzxform.stretch(img, scale=7).shape, qzxform.stretch(img, scale=Fraction(1, 3)).shape)
try:
    qzxform.stretch(img, fx=0.5, fy=0.5)  # cv2's keywords say what to pass instead
except TypeError as e:
    print(e)

# Into part of a larger array, from a view read bottom-up, on two threads.
canvas = np.zeros((10, 10, 3), np.uint8)
qzxform.stretch(img[::-1], out=canvas[2:10, 1:7], threads=2)
print(canvas[:, 1, 1].tolist())

# The exact factor: a 640-pixel axis onto a 480-pixel one.
f = qzxform.Factor((0, 640), (0, 480))
print(f, f.forward(101, qzxform.Rounding.NEAREST), f.inverse())
try:
    qzxform.Factor((5, 5), (0, 10))
except ZeroDivisionError as e:
    print(type(e).__name__ + ":", e)
