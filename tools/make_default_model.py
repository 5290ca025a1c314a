#!/usr/bin/python3
"""Builds the default BGMI detector model, public/models/bgmi-killfeed.onnx.

The default model is a reference detector, not a trained network: a small, fixed graph of
colour tests over the letterboxed frame. Every weight below is written by hand, so running
this script again gives the same file byte for byte (fixed opset and IR version, no
timestamps, fixed node names).

How it works, for an input of 1 x 3 x 640 x 640 (RGB planes, values 0..1):
  1. Only the band of input rows 184 to 504 is measured (every display region of a 16:9
     frame lies inside it). Each 2x2 block of pixels is averaged, and 24 linear colour
     conditions are evaluated on it (hue, saturation and value bounds of the HSV colour ranges,
     rewritten as linear forms of R, G and B). A condition is a soft ramp: 0.5 on its
     boundary, 1 well inside, 0 well outside.
  2. The conditions come in six groups of four (cyan, orange, red, yellow, white, dark); the
     minimum over a group is a soft AND, clipped to 0..1: one colour mask per group.
  3. Pooling to a grid of 40 x 80 cells (8 x 8 input pixels each) turns the masks into the
     share of each cell that holds the colour; a 3 x 3 cell neighbourhood gives context.
  4. Each class score per cell is a clipped ramp of those shares, restricted to the display
     region where the element is drawn (regions assume a 16:9 landscape recording, which the
     letterbox places at rows 140 to 500):
       killfeed_row    cyan text in the centred kill feed, weighted by a dark banner around it
       headshot_banner red next to white in the kill feed and icon area
       knock_icon      the orange knock figure in the icon area
       mvp_screen      large yellow buttons in the bottom corners (lobby and result screens)
       damage_number   red digits in the combat area
  5. The output is [1, 9, 3200]: per cell the box (centre x, centre y, width, height in input
     pixels; the cell itself) and the five class scores.

Plain grey or black frames score 0 in every class.

Options write deliberately broken models for tests (see --variant).

Run with Debian's interpreter, which has python3-onnx and python3-numpy:
    /usr/bin/python3 tools/make_default_model.py [--out PATH] [--variant NAME]
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 7
INPUT_SIZE = 640
FINE = 2  # the colour tests run on 2x2 pixel averages (320 x 320)
CELL = 8  # input pixels per cell side
GRID = INPUT_SIZE // CELL  # 80 cells across
RAMP = 12.0  # steepness of a colour condition: 1/RAMP from its boundary to a full 0 or 1

# Where a 16:9 frame lands in the letterboxed input.
CONTENT_TOP = 140.0
CONTENT_HEIGHT = 360.0
CONTENT_WIDTH = 640.0

CLASS_NAMES = ["killfeed_row", "headshot_banner", "knock_icon", "mvp_screen", "damage_number"]

# Display regions, as (x0, y0, x1, y1) fractions of the frame.
KILL_FEED = (0.23, 0.54, 0.82, 0.84)
ICON_AREA = (0.35, 0.6, 0.62, 0.84)
COMBAT_AREA = (0.18, 0.14, 0.84, 0.76)
BUTTON_ROWS = (0.7, 1.0)
BUTTON_COLUMNS = [(0.0, 0.28), (0.65, 1.0)]

# Only the band of cell rows that some region reaches is measured; every other cell would
# score 0 in every class anyway.
BAND_FIRST_CELL = int((CONTENT_TOP + CONTENT_HEIGHT * min(KILL_FEED[1], ICON_AREA[1],
                                                          COMBAT_AREA[1], BUTTON_ROWS[0]))
                      // CELL)
BAND_END_CELL = -int(-(CONTENT_TOP + CONTENT_HEIGHT * max(KILL_FEED[3], ICON_AREA[3],
                                                          COMBAT_AREA[3], BUTTON_ROWS[1]))
                     // CELL)
BAND_ROWS = BAND_END_CELL - BAND_FIRST_CELL  # cell rows measured
DETECTIONS = BAND_ROWS * GRID

# Colour groups, in channel order.
GROUPS = ["cyan", "orange", "red", "yellow", "white", "dark"]

# Each condition is (r, g, b, constant): holds where r*R + g*G + b*B + constant >= 0.
# The hue bounds are exact for the channel that is largest in the range; the saturation and
# value bounds are close linear stand-ins.
CONDITIONS = {
    # hue 156..210 degrees, saturation >= 0.25, value >= 0.35
    "cyan": [
        (-0.4, -0.6, 1.0, 0.0),  # hue >= 156 where green is largest
        (-0.5, 1.0, -0.5, 0.0),  # hue <= 210 where blue is largest
        (-1.0, 0.5, 0.5, -0.1),  # chroma: red well below green and blue
        (0.0, 0.5, 0.5, -0.33),  # bright enough
    ],
    # hue 8..40 degrees, saturation >= 0.59, value >= 0.47
    "orange": [
        (-0.1333, 1.0, -0.8667, 0.0),  # hue >= 8
        (0.6667, -1.0, 0.3333, 0.0),  # hue <= 40
        (0.412, 0.0, -1.0, 0.0),  # saturation
        (1.0, 0.0, 0.0, -0.47),  # value
    ],
    # hue <= 20 or >= 340 degrees, saturation >= 0.45, value >= 0.35
    "red": [
        (1.0, -3.0, 2.0, 0.0),  # hue <= 20 where green is above blue
        (1.0, 2.0, -3.0, 0.0),  # hue >= 340 where blue is above green
        (0.549, -0.5, -0.5, 0.0),  # saturation
        (1.0, 0.0, 0.0, -0.353),  # value
    ],
    # hue 36..76 degrees, saturation >= 0.47, value >= 0.47
    "yellow": [
        (-0.6, 1.0, -0.4, 0.0),  # hue >= 36 where red is largest
        (1.0, -0.7333, -0.2667, 0.0),  # hue <= 76 where green is largest
        (0.265, 0.265, -1.0, 0.0),  # saturation
        (0.5, 0.5, 0.0, -0.47),  # value
    ],
    # near white: every channel >= 0.78
    "white": [
        (1.0, 0.0, 0.0, -0.78),
        (0.0, 1.0, 0.0, -0.78),
        (0.0, 0.0, 1.0, -0.78),
        (1.0, 0.0, 0.0, -0.78),
    ],
    # dark: grey level (BT.601 luma) below 105/255
    "dark": [(-0.299, -0.587, -0.114, 105.0 / 255.0)] * 4,
}

# Per-cell ramps (start, full) on the colour share of a cell ("cell") or of its 3x3 cell
# neighbourhood ("near"): the score is 0 at start and 1 from full on.
CELL_RAMPS = {
    "cyan": (0.03, 0.2),
    "orange": (0.05, 0.35),
    "red": (0.03, 0.2),
    "yellow": (0.1, 0.5),
    "white": (0.03, 0.2),
    "dark": (0.1, 0.4),
}
NEAR_RAMPS = {
    "cyan": (0.03, 0.2),
    "orange": (0.05, 0.35),
    "red": (0.02, 0.12),
    "yellow": (0.3, 0.7),
    "white": (0.02, 0.12),
    "dark": (0.1, 0.4),
}
BANNER_FLOOR = 0.3  # cyan text without a dark banner keeps this share of its score


def _coverage(lo, hi, count, cell, origin, span):
    """Share of each of `count` cells of `cell` pixels covered by the frame fractions lo..hi."""
    a = origin + span * lo
    b = origin + span * hi
    starts = np.arange(count, dtype=np.float64) * cell
    overlap = np.clip(np.minimum(starts + cell, b) - np.maximum(starts, a), 0.0, cell)
    return overlap / cell


def _region_masks():
    rows = np.zeros((5, BAND_ROWS), dtype=np.float64)
    cols = np.zeros((5, GRID), dtype=np.float64)

    def row_cov(y0, y1):
        band_top = BAND_FIRST_CELL * CELL
        return _coverage(y0, y1, BAND_ROWS, CELL, CONTENT_TOP - band_top, CONTENT_HEIGHT)

    def col_cov(x0, x1):
        return _coverage(x0, x1, GRID, CELL, 0.0, CONTENT_WIDTH)

    # killfeed_row
    rows[0], cols[0] = row_cov(KILL_FEED[1], KILL_FEED[3]), col_cov(KILL_FEED[0], KILL_FEED[2])
    # headshot_banner: the kill feed together with the icon area (the icon area lies inside)
    rows[1], cols[1] = rows[0], cols[0]
    # knock_icon
    rows[2], cols[2] = row_cov(ICON_AREA[1], ICON_AREA[3]), col_cov(ICON_AREA[0], ICON_AREA[2])
    # mvp_screen: both bottom corners share their rows
    rows[3] = row_cov(*BUTTON_ROWS)
    cols[3] = sum(col_cov(x0, x1) for x0, x1 in BUTTON_COLUMNS)
    # damage_number
    rows[4], cols[4] = (row_cov(COMBAT_AREA[1], COMBAT_AREA[3]),
                        col_cov(COMBAT_AREA[0], COMBAT_AREA[2]))
    return (rows.reshape(1, 5, BAND_ROWS, 1).astype(np.float32),
            cols.reshape(1, 5, 1, GRID).astype(np.float32))


def _const(name, array, initializers):
    initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
    return name


class _Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []

    def const(self, name, array):
        return _const(name, array, self.initializers)

    def op(self, op_type, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [name], name=name, **attrs))
        return name


def _detector(g, x):
    """Adds the reference detector; returns the name of its [1, 9, BAND_ROWS, 80] output."""
    # 1. Colour conditions on 2x2 pixel averages of the band: a pooling, then one small matrix
    #    product (a Gemm on [3, pixels]).
    band = g.op("Slice", [x, g.const("band_starts", np.array([BAND_FIRST_CELL * CELL], np.int64)),
                          g.const("band_ends", np.array([BAND_END_CELL * CELL], np.int64)),
                          g.const("band_axes", np.array([2], np.int64))], "band")
    fine_rows = BAND_ROWS * CELL // FINE
    fine_cols = INPUT_SIZE // FINE
    weights = np.zeros((len(GROUPS) * 4, 3), dtype=np.float32)
    bias = np.zeros((len(GROUPS) * 4, 1), dtype=np.float32)
    for gi, group in enumerate(GROUPS):
        for ci, (r, gr, b, c) in enumerate(CONDITIONS[group]):
            k = gi * 4 + ci
            weights[k] = [RAMP * r, RAMP * gr, RAMP * b]
            bias[k, 0] = RAMP * c + 0.5
    averaged = g.op("AveragePool", [band], "pixel_average", kernel_shape=[FINE, FINE],
                    strides=[FINE, FINE])
    pixels = g.op("Reshape", [averaged, g.const("pixels_shape", np.array([3, fine_rows * fine_cols],
                                                                         np.int64))], "pixels")
    cond = g.op("Gemm", [g.const("colour_weights", weights), pixels,
                         g.const("colour_bias", bias)], "colour_conditions")
    grouped = g.op("Reshape", [cond, g.const("group_shape",
                                             np.array([1, len(GROUPS), 4, fine_rows, fine_cols],
                                                      np.int64))],
                   "grouped_conditions")
    soft_and = g.op("ReduceMin", [grouped], "colour_and", axes=[2], keepdims=0)
    zero = g.const("zero", np.array(0.0, np.float32))
    one = g.const("one", np.array(1.0, np.float32))
    masks = g.op("Clip", [soft_and, zero, one], "colour_masks")

    # 2. Colour shares per cell and per 3x3 cell neighbourhood.
    pool = CELL // FINE
    cell = g.op("AveragePool", [masks], "cell_shares", kernel_shape=[pool, pool],
                strides=[pool, pool])
    near = g.op("AveragePool", [cell], "near_shares", kernel_shape=[3, 3], strides=[1, 1],
                pads=[1, 1, 1, 1], count_include_pad=0)
    shares = g.op("Concat", [cell, near], "shares", axis=1)

    # 3. Ramps per channel: a grouped 1x1 convolution, then a clip.
    channels = len(GROUPS) * 2
    scale = np.zeros((channels, 1, 1, 1), dtype=np.float32)
    offset = np.zeros((channels,), dtype=np.float32)
    for i, group in enumerate(GROUPS):
        for j, ramps in enumerate((CELL_RAMPS, NEAR_RAMPS)):
            start, full = ramps[group]
            k = j * len(GROUPS) + i
            scale[k] = 1.0 / (full - start)
            offset[k] = -start / (full - start)
    ramped = g.op("Conv", [shares, g.const("ramp_scale", scale), g.const("ramp_offset", offset)],
                  "ramped", kernel_shape=[1, 1], group=channels)
    ramped = g.op("Clip", [ramped, zero, one], "ramped_clipped")
    parts = [f"cell_{n}" for n in GROUPS] + [f"near_{n}" for n in GROUPS]
    g.nodes.append(helper.make_node("Split", [ramped], parts, name="split_ramps", axis=1))

    # 4. Class scores per cell.
    banner = g.op("Add", [g.op("Mul", ["near_dark", g.const("banner_weight",
                                                            np.array(1.0 - BANNER_FLOOR,
                                                                     np.float32))],
                               "banner_weighted"),
                          g.const("banner_floor", np.array(BANNER_FLOOR, np.float32))],
                  "banner_factor")
    killfeed = g.op("Mul", ["cell_cyan", banner], "score_killfeed_row")
    headshot = g.op("Mul", ["near_red", "near_white"], "score_headshot_banner")
    scores = g.op("Concat", [killfeed, headshot, "cell_orange", "near_yellow", "cell_red"],
                  "class_scores", axis=1)
    rows, cols = _region_masks()
    scores = g.op("Mul", [scores, g.const("region_rows", rows)], "class_scores_rows")
    scores = g.op("Mul", [scores, g.const("region_columns", cols)], "class_scores_regions")

    # 5. Boxes: the cell centre and the cell size, in input pixels.
    x_centres = (np.arange(GRID, dtype=np.float32) + 0.5) * CELL
    y_centres = (np.arange(BAND_FIRST_CELL, BAND_END_CELL, dtype=np.float32) + 0.5) * CELL
    cx = g.op("Add", [g.const("cell_centre_x", x_centres.reshape(1, 1, 1, GRID)),
                      g.const("zero_rows", np.zeros((1, 1, BAND_ROWS, 1), np.float32))],
              "box_cx")
    cy = g.op("Add", [g.const("cell_centre_y", y_centres.reshape(1, 1, BAND_ROWS, 1)),
                      g.const("zero_columns", np.zeros((1, 1, 1, GRID), np.float32))], "box_cy")
    wh = g.op("Expand", [g.const("cell_size", np.full((1, 2, 1, 1), CELL, np.float32)),
                         g.const("grid_shape", np.array([1, 2, BAND_ROWS, GRID], np.int64))],
              "box_wh")
    return g.op("Concat", [cx, cy, wh, scores], "detections_grid", axis=1)


def _runtime_ints(g, values, name):
    """An int64 vector equal to `values` that shape inference cannot see through."""
    level = g.op("ReduceMax", ["images"], name + "_level", keepdims=0)
    zeroed = g.op("Mul", [level, "zero"], name + "_zeroed")
    shifted = g.op("Add", [zeroed, g.const(name + "_values", np.array(values, np.float32))],
                   name + "_float")
    return g.op("Cast", [shifted], name, to=TensorProto.INT64)


VARIANTS = {
    "default": "the reference detector",
    "rows8": f"output declared and produced as [1, 8, {DETECTIONS}]",
    "open-rows": "output whose second dimension is left open",
    "wrong-rank": f"output declared [1, 9, {DETECTIONS}] but produced as [9, {DETECTIONS}]",
    "no-detections": "output [1, 9, 0]",
}


def build(variant="default"):
    if variant not in VARIANTS:
        raise ValueError(f"unknown variant {variant!r}")
    g = _Graph()
    grid = _detector(g, "images")
    n = DETECTIONS

    def flat():
        return g.op("Reshape", [grid, g.const("output_shape", np.array([1, 9, n], np.int64))],
                    "detections_flat")

    out_shape = [1, 9, n]
    if variant == "default":
        out = flat()
    elif variant == "rows8":
        out = g.op("Slice", [flat(), g.const("rows8_starts", np.array([0], np.int64)),
                             g.const("rows8_ends", np.array([8], np.int64)),
                             g.const("rows8_axes", np.array([1], np.int64))], "rows8")
        out_shape = [1, 8, n]
    elif variant == "open-rows":
        # Row and detection counts computed from the data: shape inference cannot fix either,
        # so the declared open dimension stays open.
        shape = g.op("Concat", [g.const("open_batch", np.array([1], np.int64)),
                                _runtime_ints(g, [9], "open_rows"),
                                _runtime_ints(g, [n], "open_n")], "open_shape", axis=0)
        out = g.op("Reshape", [grid, shape], "open_output")
        out_shape = [1, "rows", n]
    elif variant == "wrong-rank":
        # The target shape's length comes from the data, so its rank is unknown until run time
        # and the declared [1, 9, N] stands.
        shape = g.op("Slice", [g.const("rank2_shape", np.array([9, n, 1], np.int64)),
                               g.const("rank2_starts", np.array([0], np.int64)),
                               _runtime_ints(g, [2], "rank2_length")], "rank2_shape_cut")
        out = g.op("Reshape", [grid, shape], "rank2")
    else:  # no-detections
        out = g.op("Slice", [flat(), g.const("none_starts", np.array([0], np.int64)),
                             g.const("none_ends", np.array([0], np.int64)),
                             g.const("none_axes", np.array([2], np.int64))], "no_detections")
        out_shape = [1, 9, 0]
    g.nodes.append(helper.make_node("Identity", [out], ["output0"], name="output"))

    graph = helper.make_graph(
        g.nodes, "bgmi_killfeed_reference",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT,
                                       [1, 3, INPUT_SIZE, INPUT_SIZE])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, out_shape)],
        initializer=g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="trovik make_default_model.py",
                              producer_version="1", model_version=1,
                              doc_string="Reference BGMI display detector built from fixed "
                                         "colour filters (" + VARIANTS[variant] + "); "
                                         "classes: " + ", ".join(CLASS_NAMES))
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Writes the default BGMI detector model.")
    parser.add_argument("--out", default=os.path.join(root, "public", "models",
                                                      "bgmi-killfeed.onnx"))
    parser.add_argument("--variant", default="default", choices=sorted(VARIANTS),
                        help="broken variants are for tests")
    args = parser.parse_args(argv)
    data = build(args.variant).SerializeToString()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = os.path.join(os.path.dirname(os.path.abspath(args.out)),
                       "." + os.path.basename(args.out) + ".tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, args.out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    print(f"{args.out}: {len(data)} bytes ({VARIANTS[args.variant]})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
