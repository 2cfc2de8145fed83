"""Reference counts over many calls: inputs are borrowed, results are owned only by the caller."""

import gc
import sys

import pytest

import morvane

ROUNDS = 20000
# Freelists and the interpreter's caches may keep a few blocks; a leak of one object per call
# would show up as thousands.
BLOCK_SLACK = 200

SIX = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
FIVE = [0.1, 0.2, 0.3, 0.4, 0.5]

# Successful calls and calls that fail at each of the functions' own checks, including a batch
# that fails after rows were already scored.
CASES = [
    ("normalize", morvane.normalize_weights, [SIX], None),
    ("normalize-unchanged", morvane.normalize_weights, [[0.0] * 6], None),
    ("normalize-length", morvane.normalize_weights, [[1.0] * 5], ValueError),
    ("normalize-item", morvane.normalize_weights, [[1.0] * 5 + [1]], TypeError),
    ("similarity", morvane.calculate_similarity, [FIVE, [0.0] * 5], None),
    ("similarity-length", morvane.calculate_similarity, [FIVE, [0.0] * 4], ValueError),
    ("similarity-item", morvane.calculate_similarity, [FIVE, [0.0] * 4 + ["x"]], TypeError),
    ("priority", morvane.compute_maslow_priority, [SIX, SIX], None),
    ("priority-length", morvane.compute_maslow_priority, [SIX, [1.0] * 7], ValueError),
    ("priority-item", morvane.compute_maslow_priority, [SIX, [1.0] * 5 + [None]], TypeError),
    ("batch", morvane.compute_all_scores, [SIX, [SIX] * 8], None),
    ("batch-empty", morvane.compute_all_scores, [SIX, []], None),
    ("batch-maslow", morvane.compute_all_scores, [[1] * 6, [SIX]], TypeError),
    ("batch-row-type", morvane.compute_all_scores, [SIX, [SIX] * 5 + [tuple(SIX)]], TypeError),
    ("batch-row-length", morvane.compute_all_scores, [SIX, [SIX] * 5 + [[1.0] * 5]], ValueError),
    ("batch-row-item", morvane.compute_all_scores, [SIX, [SIX] * 5 + [[1.0] * 5 + [1]]], TypeError),
    ("parser", morvane.compute_all_scores, [SIX, tuple([SIX])], TypeError),
]


def every_object(arguments):
    """The argument lists, the rows inside them and every item, each once."""
    seen = {}
    pending = list(arguments)
    while pending:
        value = pending.pop()
        if id(value) not in seen:
            seen[id(value)] = value
            if isinstance(value, (list, tuple)):
                pending.extend(value)
    return list(seen.values())


def call(function, arguments, error):
    if error is None:
        return function(*arguments)
    try:
        function(*arguments)
    except error:
        return None
    raise AssertionError(f"{function.__name__} did not raise {error.__name__}")


@pytest.mark.parametrize("name, function, arguments, error", CASES, ids=[c[0] for c in CASES])
def test_inputs_keep_their_reference_counts(name, function, arguments, error):
    objects = every_object(arguments)
    before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(ROUNDS):
        call(function, arguments, error)
    assert [sys.getrefcount(obj) for obj in objects] == before


@pytest.mark.parametrize("name, function, arguments, error", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_do_not_grow_memory(name, function, arguments, error):
    call(function, arguments, error)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        call(function, arguments, error)
    gc.collect()
    assert sys.getallocatedblocks() - before < BLOCK_SLACK


@pytest.mark.parametrize(
    "function, arguments",
    [
        (morvane.normalize_weights, [SIX]),
        (morvane.normalize_weights, [[0.0] * 6]),
        (morvane.calculate_similarity, [FIVE, FIVE]),
        (morvane.compute_maslow_priority, [SIX, SIX]),
        (morvane.compute_all_scores, [SIX, [SIX, SIX, SIX]]),
    ],
    ids=["normalize", "normalize-unchanged", "similarity", "priority", "batch"],
)
def test_results_are_owned_only_by_the_caller(function, arguments):
    result = function(*arguments)
    # One reference held by the name, one by getrefcount's own argument.
    assert sys.getrefcount(result) == 2
    if isinstance(result, list):
        for item in result:
            # The list's reference, the loop name's and getrefcount's argument.
            assert sys.getrefcount(item) == 3
