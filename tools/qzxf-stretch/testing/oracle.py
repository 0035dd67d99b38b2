# tools/qzxf-stretch/testing/oracle.py
#
# The centre rule on the full image, the one reference every test of the tool compares with
# (the twin of tests/reference/coordinate_rule.h): destination cell v of n over s source cells
# takes floor((2v + 1) s / 2n); mirrored, s - ceil((2v + 1) s / 2n), which is the plain rule's
# cell n - 1 - v.


def source_of(v, n, s, mirrored):
    """The source cell of destination cell `v` of `n`, over `s` source cells."""
    if mirrored:
        v = n - 1 - v
    return ((2 * v + 1) * s) // (2 * n)


def cells(n, s, mirrored):
    """The source cell of each of `n` destination cells, in order."""
    return [source_of(v, n, s, mirrored) for v in range(n)]


def stretch_rows(rows, dw, dh, mx, my):
    """`rows`: a list of rows of pixels (any values), stretched to dw x dh."""
    cols = cells(dw, len(rows[0]), mx)
    return [[rows[y][c] for c in cols] for y in cells(dh, len(rows), my)]


def stretch(a, dw, dh, mx, my):
    """`a`: a NumPy array of rows x columns [x samples], stretched to dw x dh."""
    return a[cells(dh, a.shape[0], my)][:, cells(dw, a.shape[1], mx)]
