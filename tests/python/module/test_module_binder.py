"""Binding and converting the arguments of sync() (and the constructors that share the binder)."""

import inspect

import pytest

import brindlepot
from brindlepot import sync

from _module_helpers import BAD_MODE, BAD_MODE_MESSAGE, DESCRIPTOR_CLASSES, ch, converts, pg

U64_MAX = 2**64 - 1

# --- binding ----------------------------------------------------------------------------------

BINDING_CASES = [
    # (args, kwargs, message)
    (lambda: (pg(), ch(), "t", 4), {},
     "sync() takes 3 positional arguments but 4 were given"),
    (lambda: (pg(), ch(), "t", 4, 5), {"batchrows": 1},
     "sync() takes 3 positional arguments but 5 were given"),
    (lambda: (pg(), ch()), {},
     "sync() missing 1 required positional argument: 'dest_table'"),
    (lambda: (pg(),), {},
     "sync() missing 2 required positional arguments: 'target' and 'dest_table'"),
    (lambda: (), {},
     "sync() missing 3 required positional arguments: 'source', 'target', and 'dest_table'"),
    (lambda: (), {"target": ch()},
     "sync() missing 2 required positional arguments: 'source' and 'dest_table'"),
    (lambda: (pg(), ch(), "t"), {"dest_table": "u"},
     "sync() got multiple values for argument 'dest_table'"),
    (lambda: (pg(), ch(), "t"), {"batchrows": 1},
     "sync() got an unexpected keyword argument 'batchrows'"),
    # Binding comes before any conversion.
    (lambda: (None, None, None), {"batchrows": 1},
     "sync() got an unexpected keyword argument 'batchrows'"),
    (lambda: (None,), {"mode": None},
     "sync() missing 2 required positional arguments: 'target' and 'dest_table'"),
    # Keywords are looked at in the order given; the first problem wins.
    (lambda: (pg(), ch(), "t"), {"nope": 1, "dest_table": "u"},
     "sync() got an unexpected keyword argument 'nope'"),
    (lambda: (pg(), ch(), "t"), {"source": pg(), "nope": 1},
     "sync() got multiple values for argument 'source'"),
]


@pytest.mark.parametrize("make_args,kwargs,message", BINDING_CASES)
def test_binding_errors(make_args, kwargs, message):
    with pytest.raises(TypeError) as err:
        sync(*make_args(), **kwargs)
    assert str(err.value) == message


def test_positional_and_keyword_forms_are_the_same_call():
    for call in [
        lambda: sync(pg(), ch(), "t", mode=BAD_MODE),
        lambda: sync(source=pg(), target=ch(), dest_table="t", mode=BAD_MODE),
        lambda: sync(pg(), dest_table="t", target=ch(), mode=BAD_MODE),
    ]:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == BAD_MODE_MESSAGE


def test_keyword_names_with_odd_characters_are_reported_as_given():
    with pytest.raises(TypeError) as err:
        sync(pg(), ch(), "t", **{"b\u00e4tch": 1})
    assert str(err.value) == "sync() got an unexpected keyword argument 'b\u00e4tch'"


# --- descriptors ------------------------------------------------------------------------------

SOURCE_NAMES = ["Postgres", "MySQL", "BigQuery", "CleverTap", "AppsFlyer", "HttpApi"]
TARGET_NAMES = ["ClickHouse", "BigQuery"]


def enum_message(param, enum, names, type_name):
    lines = [f"argument '{param}': failed to extract enum {enum} ('{' | '.join(names)}')"]
    for n in names:
        lines.append(
            f"- variant {n} ({n}): TypeError: failed to extract field {enum}::{n}.0, caused by "
            f"TypeError: '{type_name}' object cannot be converted to '{n}'"
        )
    return "\n".join(lines)


@pytest.mark.parametrize(
    "value,type_name",
    [(lambda: ch(), "ClickHouse"), (lambda: None, "NoneType"), (lambda: "pg", "str"),
     (lambda: brindlepot.S3Archive("b"), "S3Archive")],
)
def test_source_of_no_accepted_class(value, type_name):
    with pytest.raises(TypeError) as err:
        sync(value(), ch(), "t")
    assert str(err.value) == enum_message("source", "AnySource", SOURCE_NAMES, type_name)


@pytest.mark.parametrize(
    "value,type_name", [(lambda: pg(), "Postgres"), (lambda: 1, "int")]
)
def test_target_of_no_accepted_class(value, type_name):
    with pytest.raises(TypeError) as err:
        sync(pg(), value(), "t")
    assert str(err.value) == enum_message("target", "AnyDestination", TARGET_NAMES, type_name)


def test_source_is_converted_before_target():
    with pytest.raises(TypeError) as err:
        sync(None, None, None)
    assert str(err.value).startswith("argument 'source': ")


def test_bigquery_is_accepted_as_source_and_target():
    bq = brindlepot.BigQuery("p", dataset_id="d")
    for source, target in [(bq, ch()), (pg(), bq), (bq, bq)]:
        with pytest.raises(RuntimeError) as err:
            sync(source, target, "t", mode=BAD_MODE)
        assert str(err.value) == BAD_MODE_MESSAGE


# --- value kinds ------------------------------------------------------------------------------


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.5


class StrSub(str):
    pass


class DictSub(dict):
    pass


ACCEPTED = [
    {"source_table": None},
    {"source_table": StrSub("x")},
    {"engine": None},
    {"source_query": ""},
    {"batch_rows": True},
    {"batch_rows": False},
    {"batch_rows": U64_MAX},
    {"batch_rows": Index(7)},
    {"lookback_seconds": 0},
    {"read_max_rows_per_sec": None},
    {"chunk_rows": 5},
    {"retry_max_attempts": 0},
    {"retry_max_attempts": 2**32 - 1},
    {"max_memory_fraction": 1},
    {"max_memory_fraction": Floaty()},
    {"max_memory_fraction": -3.5},  # ranges are the engine's business
    {"skip_to_max": True},
    {"advance_watermark": False},
    {"key": None},
    {"key": []},
    {"key": ("a",)},
    {"key": ["a", StrSub("b")]},
    {"order_by": range(0)},
    {"rename": None},
    {"rename": {}},
    {"rename": DictSub(a="b")},
    {"column_transforms": {"a": "lower(a)"}},
    {"on_progress": 1},
    {"validate": "not callable"},
    {"on_progress": None, "validate": None},
]


@pytest.mark.parametrize("kwargs", ACCEPTED, ids=lambda kw: repr(kw)[:60])
def test_accepted_values(kwargs):
    assert converts(**kwargs)


U64_OVERFLOW = object()

REFUSED = [
    # (kwargs, exception type, exact message or None for the interpreter's own text)
    ({"mode": None}, TypeError, "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
    ({"watermark": 5}, TypeError,
     "argument 'watermark': 'int' object cannot be converted to 'str'"),
    ({"state_table_name": None}, TypeError,
     "argument 'state_table_name': 'NoneType' object cannot be converted to 'str'"),
    ({"source_table": b"t"}, TypeError,
     "argument 'source_table': 'bytes' object cannot be converted to 'str'"),
    ({"skip_to_max": 1}, TypeError,
     "argument 'skip_to_max': 'int' object cannot be converted to 'bool'"),
    ({"skip_to_max": 0}, TypeError,
     "argument 'skip_to_max': 'int' object cannot be converted to 'bool'"),
    ({"skip_to_max": None}, TypeError,
     "argument 'skip_to_max': 'NoneType' object cannot be converted to 'bool'"),
    ({"key": "id"}, TypeError,
     "argument 'key': a str is not accepted where a list of str is expected"),
    ({"key": {"id"}}, TypeError, "argument 'key': 'set' object cannot be converted to 'Sequence'"),
    ({"key": {"id": 1}}, TypeError,
     "argument 'key': 'dict' object cannot be converted to 'Sequence'"),
    ({"key": iter(["id"])}, TypeError,
     "argument 'key': 'list_iterator' object cannot be converted to 'Sequence'"),
    ({"key": (c for c in "ab")}, TypeError,
     "argument 'key': 'generator' object cannot be converted to 'Sequence'"),
    ({"not_null": ["a", 1]}, TypeError,
     "argument 'not_null': 'int' object cannot be converted to 'str'"),
    ({"rename": [("a", "b")]}, TypeError,
     "argument 'rename': 'list' object cannot be converted to 'dict'"),
    ({"rename": {"a": 1}}, TypeError,
     "argument 'rename': 'int' object cannot be converted to 'str'"),
    ({"type_overrides": {1: "Int64"}}, TypeError,
     "argument 'type_overrides': 'int' object cannot be converted to 'str'"),
    ({"batch_rows": 1.5}, TypeError,
     "argument 'batch_rows': 'float' object cannot be interpreted as an integer"),
    ({"batch_rows": "5"}, TypeError,
     "argument 'batch_rows': 'str' object cannot be interpreted as an integer"),
    ({"batch_rows": None}, TypeError,
     "argument 'batch_rows': 'NoneType' object cannot be interpreted as an integer"),
    ({"chunk_rows": 2.0}, TypeError,
     "argument 'chunk_rows': 'float' object cannot be interpreted as an integer"),
    ({"batch_rows": -1}, OverflowError,
     "argument 'batch_rows': -1 is out of range (0 to 18446744073709551615)"),
    ({"batch_rows": 2**64}, OverflowError,
     "argument 'batch_rows': a value beyond 64 bits is out of range (0 to 18446744073709551615)"),
    ({"read_max_rows_per_sec": -5}, OverflowError,
     "argument 'read_max_rows_per_sec': -5 is out of range (0 to 18446744073709551615)"),
    ({"retry_max_attempts": 2**32}, OverflowError,
     "argument 'retry_max_attempts': 4294967296 is out of range (0 to 4294967295)"),
    ({"retry_max_attempts": -1}, OverflowError,
     "argument 'retry_max_attempts': -1 is out of range (0 to 4294967295)"),
    ({"retry_max_attempts": -(2**63)}, OverflowError,
     "argument 'retry_max_attempts': -9223372036854775808 is out of range (0 to 4294967295)"),
    ({"retry_max_attempts": 2**63}, OverflowError,
     "argument 'retry_max_attempts': 9223372036854775808 is out of range (0 to 4294967295)"),
    ({"retry_max_attempts": 1.0}, TypeError,
     "argument 'retry_max_attempts': 'float' object cannot be interpreted as an integer"),
    ({"max_memory_fraction": "0.5"}, TypeError, None),
    ({"max_memory_fraction": None}, TypeError, None),
    ({"max_memory_fraction": 10**400}, OverflowError, None),
    # An earlier parameter is reported first, whatever the keyword order.
    ({"batch_rows": "x", "mode": None}, TypeError,
     "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("kwargs,exc,message", REFUSED, ids=lambda v: repr(v)[:50])
def test_refused_values(kwargs, exc, message):
    with pytest.raises(exc) as err:
        sync(pg(), ch(), "t", **kwargs)
    assert type(err.value) is exc
    text = str(err.value)
    if message is not None:
        assert text == message
    # A wrong type and a number out of range alike name the parameter.
    assert text.startswith("argument '")
    if message is None:
        assert text.startswith(f"argument '{next(iter(kwargs))}': ")


# --- every unsigned parameter, found from the signatures -------------------------------------

COLUMNS = [("id", "INT64")]
# Each callable that binds arguments, made with its required ones; a call whose arguments all
# convert ends in a RuntimeError (sync's mode check) or a new object.
MAKERS = {
    "sync": lambda **kw: sync(pg(), ch(), "t", **{"mode": BAD_MODE, **kw}),
    "Postgres": lambda **kw: brindlepot.Postgres(**kw),
    "MySQL": lambda **kw: brindlepot.MySQL(**kw),
    "BigQuery": lambda **kw: brindlepot.BigQuery(**kw),
    "HttpApi": lambda **kw: brindlepot.HttpApi("u", COLUMNS, **kw),
    "AppsFlyer": lambda **kw: brindlepot.AppsFlyer("t", "a", "r", COLUMNS, **kw),
    "CleverTap": lambda **kw: brindlepot.CleverTap("a", "p", "e", COLUMNS, **kw),
    "ClickHouse": lambda **kw: brindlepot.ClickHouse("http://ch", **kw),
    "S3Archive": lambda **kw: brindlepot.S3Archive("b", **kw),
}
REQUIRED_GIVEN = {"sync": 3, "HttpApi": 2, "AppsFlyer": 4, "CleverTap": 4, "ClickHouse": 1,
                  "S3Archive": 1}


def conversion_error(make, **kw):
    """The TypeError or OverflowError of converting the arguments, else None."""
    try:
        make(**kw)
    except (TypeError, OverflowError) as e:
        return e
    except RuntimeError:
        pass
    return None


def unsigned_parameters():
    """(callable, parameter, its largest value) for every parameter that takes an integer and
    refuses a float: the counts, whatever their width."""
    found = []
    for name, make in MAKERS.items():
        params = list(inspect.signature(getattr(brindlepot, name)).parameters)
        for param in params[REQUIRED_GIVEN.get(name, 0):]:
            if conversion_error(make, **{param: 1}) is not None:
                continue
            if not isinstance(conversion_error(make, **{param: 1.5}), TypeError):
                continue
            low, high = 1, 2**64 - 1  # the largest value taken, by halving
            while low < high:
                mid = (low + high + 1) // 2
                if conversion_error(make, **{param: mid}) is None:
                    low = mid
                else:
                    high = mid - 1
            found.append((name, param, low))
    return found


UNSIGNED = unsigned_parameters()


def test_the_unsigned_parameters_are_found():
    assert set(MAKERS) == {"sync", *DESCRIPTOR_CLASSES}
    assert {(n, p) for n, p, _ in UNSIGNED} >= {
        ("sync", p) for p in ["lookback_seconds", "parallelism", "batch_rows", "batch_bytes",
                              "insert_bytes", "max_memory_bytes", "read_max_rows_per_sec",
                              "chunk_rows", "retry_max_attempts"]} | {
        ("Postgres", "port"), ("MySQL", "statement_timeout_secs"), ("CleverTap", "batch_size"),
        ("AppsFlyer", "lookback_days"), ("HttpApi", "lookback_days")}


@pytest.mark.parametrize("name, param, top", UNSIGNED, ids=[f"{n}.{p}" for n, p, _ in UNSIGNED])
def test_a_count_out_of_range_names_its_parameter(name, param, top):
    for value in [-1, top + 1, -(2**70)]:
        err = conversion_error(MAKERS[name], **{param: value})
        shown = value if -(2**63) <= value < 2**64 else "a value beyond 64 bits"
        assert type(err) is OverflowError, (value, err)
        assert str(err) == f"argument '{param}': {shown} is out of range (0 to {top})"


def test_type_error_keeps_the_cause():
    class Boom:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("outer") from e

    with pytest.raises(TypeError) as err:
        sync(pg(), ch(), "t", batch_rows=Boom())
    assert str(err.value) == "argument 'batch_rows': outer"
    assert isinstance(err.value.__cause__, KeyError)


def test_index_errors_of_other_types_pass_unchanged():
    class Bad:
        def __index__(self):
            raise ValueError("no index here")

    with pytest.raises(ValueError) as err:
        sync(pg(), ch(), "t", parallelism=Bad())
    assert str(err.value) == "no index here"


@pytest.mark.parametrize("param", ["dest_table", "source_query", "mode"])
def test_lone_surrogate_raises_the_encoding_error(param):
    with pytest.raises(UnicodeEncodeError):
        sync(pg(), ch(), **{"dest_table": "t", param: "a\udc80"})


def test_lone_surrogate_inside_a_list_or_map():
    with pytest.raises(UnicodeEncodeError):
        sync(pg(), ch(), "t", key=["\ud800"])
    with pytest.raises(UnicodeEncodeError):
        sync(pg(), ch(), "t", rename={"\ud800": "x"})


# --- NumPy booleans, recognised by the type's module and name --------------------------------


def numpy_like(name, module="numpy", truth=None):
    body = {"__module__": module}
    if truth is not None:
        body["__bool__"] = lambda self: truth
    return type(name, (), body)()


@pytest.mark.parametrize("name", ["bool_", "bool"])
def test_numpy_bool_lookalike_converts_through_bool(name):
    # skip_to_max True together with a seed fails in the body; False passes to the mode check.
    with pytest.raises(RuntimeError) as err:
        sync(pg(), ch(), "t", seed_watermark="1", skip_to_max=numpy_like(name, truth=True),
             mode=BAD_MODE)
    assert str(err.value) == "seed_watermark and skip_to_max are mutually exclusive"
    assert converts(seed_watermark="1", skip_to_max=numpy_like(name, truth=False))


def test_numpy_bool_without_bool_method():
    with pytest.raises(TypeError) as err:
        sync(pg(), ch(), "t", evolve_schema=numpy_like("bool_"))
    assert str(err.value) == (
        "argument 'evolve_schema': object of type 'bool_' does not define a '__bool__' conversion"
    )


@pytest.mark.parametrize(
    "obj,type_name",
    [(lambda: numpy_like("bool_", module="notnumpy", truth=True), "bool_"),
     (lambda: numpy_like("int8", truth=True), "int8")],
)
def test_other_bool_lookalikes_are_refused(obj, type_name):
    with pytest.raises(TypeError) as err:
        sync(pg(), ch(), "t", evolve_schema=obj())
    assert str(err.value) == (
        f"argument 'evolve_schema': '{type_name}' object cannot be converted to 'bool'"
    )


# --- conversion leaves the caller's objects alone ---------------------------------------------


def test_descriptors_are_unchanged_by_calls():
    source, target = pg(), ch(settings={"b": "1"})
    before = (repr(source), repr(target))
    for _ in range(2):
        with pytest.raises(RuntimeError):
            sync(source, target, "t", mode=BAD_MODE)
    assert (repr(source), repr(target)) == before


def test_callables_are_not_kept_after_a_failed_call():
    import sys

    def cb(_):
        pass

    before = sys.getrefcount(cb)
    for _ in range(5):
        with pytest.raises(RuntimeError):
            sync(pg(), ch(), "t", mode=BAD_MODE, on_progress=cb, validate=cb)
    assert sys.getrefcount(cb) == before


def test_dest_table_of_the_wrong_type():
    with pytest.raises(TypeError) as err:
        sync(pg(), ch(), 5)
    assert str(err.value) == "argument 'dest_table': 'int' object cannot be converted to 'str'"
