"""Results and failures of the four scoring functions, as a Python caller sees them."""

import math
import struct
from decimal import Decimal
from fractions import Fraction

import pytest

import morvane

NAN = float("nan")
INF = float("inf")


class SubFloat(float):
    """A float subclass whose conversion hook must never be consulted."""

    def __float__(self):
        return 99.0


class SubList(list):
    pass


def bits(value):
    return struct.pack("<d", value)


def same_float(actual, expected):
    """Bit-for-bit equality, so that -0.0 and the last bit count; any NaN matches any NaN, since
    the sign and payload of a NaN made by arithmetic depend on the processor."""
    return (math.isnan(actual) and math.isnan(expected)) or bits(actual) == bits(expected)


def same_floats(actual, expected):
    return len(actual) == len(expected) and all(map(same_float, actual, expected))


def sequential_dot(maslow, intent):
    score = 0.0
    for m, t in zip(maslow, intent):
        score += m * t
    return score


# Items that are not floats, including ones that know how to become one.
NOT_FLOATS = [1, True, False, 0, "1.0", None, Fraction(1, 2), Decimal("0.5"), 1j, [1.0]]

SIX = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
FIVE = [0.1, 0.2, 0.3, 0.4, 0.5]

# 1 + 2**-30 times 1 - 2**-30 rounds to 1.0; fused with the running sum -1.0 it would leave -2**-60.
FUSE_MASLOW = [1.0, 1.0 + 2.0**-30, 0.0, 0.0, 0.0, 0.0]
FUSE_INTENT = [-1.0, 1.0 - 2.0**-30, 0.0, 0.0, 0.0, 0.0]


def snapshot(value):
    """Identities of a list and everything in it; floats are immutable, so same ids, same values."""
    if isinstance(value, list):
        return (id(value), [snapshot(item) for item in value])
    return id(value)


def call_and_check_inputs_unchanged(function, *lists):
    """Calls function and checks afterwards, even when it raised, that no argument was changed."""
    before = snapshot(list(lists))[1]
    try:
        return function(*lists)
    finally:
        assert snapshot(list(lists))[1] == before


def sequential_sum(values):
    total = 0.0
    for value in values:
        total += value
    return total


# --- normalize_weights -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([1.0, 1.0, 2.0, 0.0, 0.0, 0.0], [0.25, 0.25, 0.5, 0.0, 0.0, 0.0]),
        # Negative weights are divided like any other when the sum is positive.
        ([-1.0, 3.0, 0.0, 0.0, 0.0, 0.0], [-0.5, 1.5, 0.0, 0.0, 0.0, 0.0]),
        # Summed strictly left to right the total is 1.75; a compensated sum would give 2.75.
        (
            [1e16, 1.0, -1e16, 1.0, 0.5, 0.25],
            [1e16 / 1.75, 1.0 / 1.75, -1e16 / 1.75, 1.0 / 1.75, 0.5 / 1.75, 0.25 / 1.75],
        ),
        ([0.5] * 6, [0.5 / 3.0] * 6),
        (SIX, [w / sequential_sum(SIX) for w in SIX]),
    ],
)
def test_normalize_divides_by_positive_sum(weights, expected):
    result = call_and_check_inputs_unchanged(morvane.normalize_weights, weights)
    assert same_floats(result, expected)


@pytest.mark.parametrize(
    "weights",
    [
        [0.0] * 6,
        [-0.0] * 6,
        [1.0, -2.0, 0.0, 0.0, 0.0, 0.0],
        [-1.0, -1.0, -1.0, -1.0, -1.0, -1.0],
        [NAN, 1.0, 1.0, 1.0, 1.0, 1.0],
        [1.0, 1.0, 1.0, 1.0, 1.0, NAN],
        [INF, -INF, 1.0, 1.0, 1.0, 1.0],
    ],
    ids=[
        "zeros",
        "negative-zeros",
        "negative-sum",
        "all-negative",
        "nan-first",
        "nan-last",
        "inf-minus-inf",
    ],
)
def test_normalize_leaves_weights_without_positive_sum(weights):
    result = call_and_check_inputs_unchanged(morvane.normalize_weights, weights)
    assert same_floats(result, weights)
    assert result is not weights
    assert all(type(r) is float for r in result)
    assert all(r is not w for r, w in zip(result, weights))


@pytest.mark.parametrize("weights", [[], [1.0] * 5, [1.0] * 7, [1] * 5, ["x"] * 7])
def test_normalize_refuses_wrong_length_before_items(weights):
    with pytest.raises(ValueError) as error:
        morvane.normalize_weights(weights)
    assert str(error.value) == "weights must have exactly 6 elements"


@pytest.mark.parametrize("index", range(6))
@pytest.mark.parametrize("bad", NOT_FLOATS, ids=repr)
def test_normalize_refuses_non_float_items(index, bad):
    weights = [1.0] * 6
    weights[index] = bad
    with pytest.raises(TypeError) as error:
        morvane.normalize_weights(weights)
    assert str(error.value) == "all weights must be floats"


# --- calculate_similarity ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "trait1, trait2, expected",
    [
        (FIVE, FIVE, 1.0),
        ([0.0] * 5, [0.0] * 5, 1.0),
        # Distance 1 over the divisor 2.236, not over the square root of 5.
        ([1.0, 0.0, 0.0, 0.0, 0.0], [0.0] * 5, 0.5527728085867621),
        ([0.5, 0.5, 0.5, 0.5, 0.0], [0.0] * 5, 0.5527728085867621),
        ([0.0] * 5, [0.0, 0.0, 0.0, 0.0, -1.0], 0.5527728085867621),
        ([0.3, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0, 0.4], 1.0 - 0.5 / 2.236),
        # Distance sqrt(5) is beyond 2.236: clamped to 0.0, not a small negative number.
        ([1.0] * 5, [0.0] * 5, 0.0),
        ([2.236, 0.0, 0.0, 0.0, 0.0], [0.0] * 5, 0.0),
        ([100.0] * 5, [-100.0] * 5, 0.0),
        ([INF, 0.0, 0.0, 0.0, 0.0], [0.0] * 5, 0.0),
        ([1.0e200, 0.0, 0.0, 0.0, 0.0], [0.0] * 5, 0.0),
        ([NAN, 0.0, 0.0, 0.0, 0.0], [0.0] * 5, NAN),
        ([0.0] * 5, [0.0, 0.0, 0.0, 0.0, NAN], NAN),
        ([INF, 0.0, 0.0, 0.0, 0.0], [INF, 0.0, 0.0, 0.0, 0.0], NAN),
    ],
)
def test_similarity_values(trait1, trait2, expected):
    result = call_and_check_inputs_unchanged(morvane.calculate_similarity, trait1, trait2)
    assert type(result) is float
    assert same_float(result, expected)


def test_similarity_sums_squares_in_index_order():
    trait1 = [1e-8, 3.0, 1e-8, 0.7, 1e-9]
    trait2 = [0.0, 2.5, -1e-8, 0.1, 0.0]
    squares = 0.0
    for a, b in zip(trait1, trait2):
        squares += (a - b) * (a - b)
    expected = 1.0 - math.sqrt(squares) / 2.236
    assert same_float(morvane.calculate_similarity(trait1, trait2), expected)


@pytest.mark.parametrize(
    "trait1, trait2",
    [
        # Lengths come first, even when the other list holds a non-float.
        ([0.0] * 4, [0.0, 0.0, "x", 0.0, 0.0]),
        (["x"] * 5, [0.0] * 6),
        ([], [0.0] * 5),
        ([0.0] * 5, []),
        ([0.0] * 6, [0.0] * 6),
    ],
)
def test_similarity_refuses_wrong_lengths(trait1, trait2):
    with pytest.raises(ValueError) as error:
        morvane.calculate_similarity(trait1, trait2)
    assert str(error.value) == "traits must have exactly 5 elements"


@pytest.mark.parametrize("side", [0, 1])
@pytest.mark.parametrize("index", range(5))
@pytest.mark.parametrize("bad", NOT_FLOATS, ids=repr)
def test_similarity_refuses_non_float_items(side, index, bad):
    traits = [[0.0] * 5, [0.0] * 5]
    traits[side][index] = bad
    with pytest.raises(TypeError) as error:
        morvane.calculate_similarity(*traits)
    assert str(error.value) == "all trait values must be floats"


# --- compute_maslow_priority -------------------------------------------------------------------


@pytest.mark.parametrize(
    "maslow, intent, expected",
    [
        ([1.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.5, 9.0, 9.0, 9.0, 9.0, 9.0], 0.5),
        # Neither normalised nor clamped.
        ([2.0] * 6, [3.0] * 6, 36.0),
        ([1.0] * 6, [-1.0] * 6, -6.0),
        (SIX, list(reversed(SIX)), sequential_dot(SIX, list(reversed(SIX)))),
        ([1e16, 1.0, -1e16, 1.0, 0.0, 0.0], [1.0] * 6, 1.0),
        # Each product is rounded before it is added.
        (FUSE_MASLOW, FUSE_INTENT, 0.0),
        ([NAN, 0.0, 0.0, 0.0, 0.0, 0.0], [1.0] * 6, NAN),
        ([INF, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0] * 6, NAN),
    ],
)
def test_priority_values(maslow, intent, expected):
    result = call_and_check_inputs_unchanged(morvane.compute_maslow_priority, maslow, intent)
    assert type(result) is float
    assert same_float(result, expected)


@pytest.mark.parametrize(
    "maslow, intent",
    [
        ([1.0] * 5, [1.0] * 6),
        ([1.0] * 6, [1.0] * 7),
        ([1.0] * 6, []),
        ([1] * 7, ["x"] * 6),
        # Lengths come before items of either list.
        ([1.0] * 6, ["x"] * 5),
    ],
)
def test_priority_refuses_wrong_lengths(maslow, intent):
    with pytest.raises(ValueError) as error:
        morvane.compute_maslow_priority(maslow, intent)
    assert str(error.value) == "weights must have exactly 6 elements"


@pytest.mark.parametrize(
    "maslow_bad, intent_bad, message",
    [
        ({0: 1}, {}, "all maslow weights must be floats"),
        ({5: True}, {}, "all maslow weights must be floats"),
        ({}, {0: "x"}, "all intent weights must be floats"),
        ({}, {5: 1}, "all intent weights must be floats"),
        # Items are tested in pairs, index by index: intent item 0 comes before maslow item 1.
        ({1: 1}, {0: "x"}, "all intent weights must be floats"),
        ({0: 1}, {0: "x"}, "all maslow weights must be floats"),
        ({2: None}, {3: None}, "all maslow weights must be floats"),
        ({3: None}, {2: None}, "all intent weights must be floats"),
    ],
)
def test_priority_refuses_non_float_items_in_pair_order(maslow_bad, intent_bad, message):
    maslow = [1.0] * 6
    intent = [1.0] * 6
    for index, value in maslow_bad.items():
        maslow[index] = value
    for index, value in intent_bad.items():
        intent[index] = value
    with pytest.raises(TypeError) as error:
        morvane.compute_maslow_priority(maslow, intent)
    assert str(error.value) == message


@pytest.mark.parametrize("bad", NOT_FLOATS, ids=repr)
def test_priority_refuses_every_kind_of_non_float(bad):
    with pytest.raises(TypeError) as error:
        morvane.compute_maslow_priority([1.0] * 6, [1.0, 1.0, 1.0, bad, 1.0, 1.0])
    assert str(error.value) == "all intent weights must be floats"


# --- compute_all_scores ------------------------------------------------------------------------

ROWS = [
    SIX,
    list(reversed(SIX)),
    FUSE_INTENT,
    [1e16, 1.0, -1e16, 1.0, 0.0, 0.0],
    [-0.0] * 6,
    [NAN, 1.0, 1.0, 1.0, 1.0, 1.0],
    [1e308, 1e308, 0.0, 0.0, 0.0, 0.0],
]


@pytest.mark.parametrize(
    "maslow",
    [SIX, FUSE_MASLOW, [1.0] * 6, [0.25, -0.5, 1e-300, 3.0, 0.0, 7.5]],
)
def test_batch_scores_match_single_scores_bit_for_bit(maslow):
    result = call_and_check_inputs_unchanged(morvane.compute_all_scores, maslow, ROWS)
    singles = [morvane.compute_maslow_priority(maslow, row) for row in ROWS]
    assert [bits(score) for score in result] == [bits(score) for score in singles]
    assert same_floats(result, [sequential_dot(maslow, row) for row in ROWS])
    assert all(type(score) is float for score in result)


# NaNs of both signs, and the NaN that inf - inf makes, meeting in one sum: which NaN comes out
# depends on the order of each addition's operands, which the batch must share with the single
# function.
NAN_ROWS = [
    [INF, -INF, NAN, 0.0, 0.0, 0.0],
    [NAN, -NAN, INF, -INF, 0.0, 0.0],
    [-NAN, INF, -INF, NAN, 0.0, 0.0],
    [INF, -INF, -NAN, 0.0, 0.0, 0.0],
    [0.0, NAN, 0.0, -NAN, 0.0, INF],
]


@pytest.mark.parametrize("maslow", [[1.0, 1.0, 1.0, 0.0, 0.0, 0.0], [1.0] * 6, [-1.0] * 6])
@pytest.mark.parametrize("swap", [False, True], ids=["rows-as-intents", "rows-as-maslow"])
def test_batch_nans_carry_the_single_functions_bits(maslow, swap):
    for row in NAN_ROWS:
        weights, intent = (row, maslow) if swap else (maslow, row)
        (batch,) = morvane.compute_all_scores(weights, [intent])
        assert bits(batch) == bits(morvane.compute_maslow_priority(weights, intent)), row


def test_batch_of_one_row():
    result = morvane.compute_all_scores(FUSE_MASLOW, [FUSE_INTENT])
    single = morvane.compute_maslow_priority(FUSE_MASLOW, FUSE_INTENT)
    assert len(result) == 1 and bits(result[0]) == bits(single)


def test_batch_of_many_rows_keeps_their_order():
    rows = [[float(j), 1.0, 0.0, 0.0, 0.0, 0.0] for j in range(2000)]
    assert morvane.compute_all_scores([1.0, 0.5, 0.0, 0.0, 0.0, 0.0], rows) == [
        j + 0.5 for j in range(2000)
    ]


def test_batch_of_no_rows_is_a_new_empty_list():
    intents = []
    result = morvane.compute_all_scores([1.0] * 6, intents)
    assert result == [] and type(result) is list and result is not intents


@pytest.mark.parametrize(
    "maslow, intents, error, message",
    [
        # The Maslow list is checked even when there is nothing to score.
        ([1.0] * 5, [], ValueError, "maslow weights must have exactly 6 elements"),
        ([1.0] * 7, [[1.0] * 6], ValueError, "maslow weights must have exactly 6 elements"),
        ([1, 1.0, 1.0, 1.0, 1.0, 1.0], [], TypeError, "all maslow weights must be floats"),
        ([1.0] * 5 + [True], [[1.0] * 6], TypeError, "all maslow weights must be floats"),
        ([1] * 5, [], ValueError, "maslow weights must have exactly 6 elements"),
        ([1.0] * 6, [tuple([1.0] * 6)], TypeError, "intent_weights_list must contain only lists"),
        ([1.0] * 6, [[1.0] * 6, None], TypeError, "intent_weights_list must contain only lists"),
        ([1.0] * 6, [[1.0] * 6, 1.0], TypeError, "intent_weights_list must contain only lists"),
        ([1.0] * 6, [[1.0] * 6, [1.0] * 5], ValueError, "each intent must have exactly 6 elements"),
        ([1.0] * 6, [[1.0] * 7], ValueError, "each intent must have exactly 6 elements"),
        ([1.0] * 6, [[]], ValueError, "each intent must have exactly 6 elements"),
        ([1.0] * 6, [[1.0] * 6, [1.0] * 5 + [1]], TypeError, "all intent weights must be floats"),
        ([1.0] * 6, [["x"] + [1.0] * 5], TypeError, "all intent weights must be floats"),
        # The first failing row decides, whatever follows it.
        ([1.0] * 6, [[1.0] * 5, ("x",)], ValueError, "each intent must have exactly 6 elements"),
        ([1.0] * 6, [("x",), [1.0] * 5], TypeError, "intent_weights_list must contain only lists"),
        ([1.0] * 6, [[1] * 6, [1.0] * 5], TypeError, "all intent weights must be floats"),
        # A row's length is tested before its items.
        ([1.0] * 6, [[1] * 5], ValueError, "each intent must have exactly 6 elements"),
    ],
)
def test_batch_failures(maslow, intents, error, message):
    with pytest.raises(error) as raised:
        call_and_check_inputs_unchanged(morvane.compute_all_scores, maslow, intents)
    assert str(raised.value) == message


# --- what every function shares ----------------------------------------------------------------

CALLS = [
    (morvane.normalize_weights, [SIX]),
    (morvane.calculate_similarity, [FIVE, [0.0] * 5]),
    (morvane.compute_maslow_priority, [SIX, SIX]),
    (morvane.compute_all_scores, [SIX, [SIX, SIX]]),
]
CALL_IDS = [function.__name__ for function, _ in CALLS]


@pytest.mark.parametrize("function, arguments", CALLS, ids=CALL_IDS)
def test_float_subclasses_are_read_as_floats_and_give_plain_floats(function, arguments):
    def subclassed(value):
        if isinstance(value, list):
            return SubList(subclassed(item) for item in value)
        return SubFloat(value)

    expected = function(*arguments)
    result = function(*[subclassed(argument) for argument in arguments])
    assert type(result) is type(expected)
    flat = result if isinstance(result, list) else [result]
    assert all(type(value) is float for value in flat)
    assert same_floats(flat, expected if isinstance(expected, list) else [expected])


@pytest.mark.parametrize("function, arguments", CALLS, ids=CALL_IDS)
def test_arguments_are_refused_by_the_interpreter(function, arguments):
    """Wrong counts, keywords and non-lists fail before the function's own checks."""
    own_messages = {
        "weights must have exactly 6 elements",
        "traits must have exactly 5 elements",
        "maslow weights must have exactly 6 elements",
    }
    bad_calls = [
        lambda: function(),
        lambda: function(*arguments, arguments[0]),
        lambda: function(*arguments[:-1], tuple(arguments[-1])),
        lambda: function(tuple(arguments[0]), *arguments[1:]),
        lambda: function(None, *arguments[1:]),
        lambda: function(*arguments, key=1),
    ]
    if len(arguments) == 2:
        bad_calls.append(lambda: function(arguments[0]))
    for bad_call in bad_calls:
        with pytest.raises(TypeError) as error:
            bad_call()
        assert str(error.value) not in own_messages


def test_module_definition():
    assert morvane.__name__ == "morvane"
    assert morvane.__doc__ == (
        "Core algorithms for Tessarine\n"
        "\n"
        "Functions:\n"
        "  normalize_weights(weights) -> list\n"
        "  calculate_similarity(trait1, trait2) -> float\n"
        "  compute_maslow_priority(maslow, intent) -> float\n"
        "  compute_all_scores(maslow, intents) -> list\n"
    )
    methods = {
        "normalize_weights": "Normalize Maslow weights to sum to 1.0",
        "calculate_similarity": "Calculate similarity between two Big Five trait profiles",
        "compute_maslow_priority": "Compute Maslow priority score from weights",
        "compute_all_scores": "Batch compute priority scores for multiple intents",
    }
    public = {name for name in dir(morvane) if not name.startswith("__")}
    assert public == set(methods)
    for name, doc in methods.items():
        assert getattr(morvane, name).__doc__ == doc
