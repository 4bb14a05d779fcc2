"""docs/options.md against the module itself: every parameter of `sync` and of each descriptor
class is documented, in signature order, with the default the signature shows; a default the
signature hides (`...`) is written out and, where the printed form shows it, is the one the
class takes; every error the page quotes is one the code can raise."""
import ast
import inspect

import pytest

import brindlepot

from _docs_helpers import code, code_says, prose, quoted_messages, sections
from _module_helpers import ch, pg
from test_module_binder import UNSIGNED

PAGE = sections("options.md")
CALLABLES = ["sync", "Postgres", "MySQL", "BigQuery", "HttpApi", "AppsFlyer", "CleverTap",
             "ClickHouse", "S3Archive"]
COLUMNS = [("a", "STRING")]
# The required arguments that make an object whose printed form shows a hidden default.
REQUIRED = {"BigQuery": (), "HttpApi": ("u", COLUMNS), "ClickHouse": ("http://ch",),
            "S3Archive": ("b",)}


def documented(name):
    rows = PAGE.get(f"`{name}`")
    assert rows, f"docs/options.md has no section for {name}"
    return [(code(r[0]), r[1]) for r in rows]


@pytest.mark.parametrize("name", CALLABLES)
def test_every_parameter_is_documented_with_its_default(name):
    params = inspect.signature(getattr(brindlepot, name)).parameters.values()
    rows = documented(name)
    assert [n for n, _ in rows] == [p.name for p in params]
    for (option, default), p in zip(rows, params):
        if p.default is inspect.Parameter.empty:
            assert default == "required", option
        elif p.default is Ellipsis:
            # Hidden by the signature: the page names the value.
            ast.literal_eval(code(default))
        else:
            shown = ast.literal_eval(code(default))
            assert (shown, type(shown)) == (p.default, type(p.default)), option


def test_every_callable_has_a_section():
    assert sorted(h.strip("`") for h in PAGE) == sorted(CALLABLES)


HIDDEN_SHOWN = [(cls, opt) for cls in REQUIRED for opt, default in documented(cls)
                if inspect.signature(getattr(brindlepot, cls)).parameters[opt].default is Ellipsis
                and f"{opt}=" in repr(getattr(brindlepot, cls)(*REQUIRED[cls]))]


@pytest.mark.parametrize("cls, option", HIDDEN_SHOWN, ids=[f"{c}.{o}" for c, o in HIDDEN_SHOWN])
def test_hidden_defaults_that_the_printed_form_shows(cls, option):
    default = ast.literal_eval(code(dict(documented(cls))[option]))
    make = getattr(brindlepot, cls)
    assert repr(make(*REQUIRED[cls], **{option: default})) == repr(make(*REQUIRED[cls]))


def test_the_printed_forms_show_some_hidden_defaults():
    assert {o for _, o in HIDDEN_SHOWN} >= {"write_method", "method", "database", "prefix"}


def test_clevertap_region_default_is_the_one_the_class_names():
    region = ast.literal_eval(code(dict(documented("CleverTap"))["region"]))
    assert f"default `{region}`" in brindlepot.CleverTap.__doc__


MESSAGES = [(h, code(r[0]), m) for h, rows in PAGE.items() for r in rows
            for m in quoted_messages(r[-1])]


@pytest.mark.parametrize("section, option, message", MESSAGES,
                         ids=[f"{h.strip('`')}.{o}:{m[:30]}" for h, o, m in MESSAGES])
def test_quoted_errors_are_the_codes(section, option, message):
    assert code_says(message), f"{section} {option}: no such message in the code: {message}"


def test_a_count_out_of_range_is_an_overflow_error_naming_it():
    assert ("The counts (every parameter whose default is an integer such as `0` or `100000`, and "
            "`port`, `read_max_rows_per_sec` and `chunk_rows`) take an integer from 0 up: a "
            "negative one, or one too large, is an `OverflowError` naming the parameter and its "
            "range, `batch_rows=-1` giving `argument 'batch_rows': -1 is out of range (0 to "
            "18446744073709551615)`.") in prose("options.md")
    with pytest.raises(OverflowError) as err:
        brindlepot.sync(pg(), ch(), "t", batch_rows=-1)
    assert str(err.value) == "argument 'batch_rows': -1 is out of range (0 to 18446744073709551615)"
    named = {(name, p.name) for name in CALLABLES
             for p in inspect.signature(getattr(brindlepot, name)).parameters.values()
             if type(p.default) is int or p.name in ("port", "read_max_rows_per_sec", "chunk_rows")}
    assert named == {(name, param) for name, param, _ in UNSIGNED}
