# The README's dask example: a lazy stretch of a dask array, one task per output chunk, which
# gives the in-memory stretch's pixels for every chunking.
import dask.array as da
import numpy as np

import qzxform
import qzxform.dask

img = np.arange(6 * 8, dtype=np.uint16).reshape(6, 8)
lazy = qzxform.dask.stretch(da.from_array(img, chunks=(4, 3)), (9, 4), chunks=(4, 3))
print(lazy.chunks)
print(np.array_equal(lazy.compute(), qzxform.stretch(img, (9, 4))))
print(lazy.compute(scheduler="threads")[:, 0].tolist())
