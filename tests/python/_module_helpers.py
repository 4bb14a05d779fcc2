"""Shared pieces of the module-contract tests (no servers needed)."""

import os
import subprocess
import sys
import textwrap

import brindlepot

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DESCRIPTOR_CLASSES = [
    "Postgres", "MySQL", "BigQuery", "CleverTap", "AppsFlyer", "HttpApi", "ClickHouse",
    "S3Archive",
]
RESULT_CLASSES = ["Progress", "StagedInfo", "TransferResult"]
ALL_CLASSES = DESCRIPTOR_CLASSES + RESULT_CLASSES

BAD_MODE = "not-a-mode"
BAD_MODE_MESSAGE = "invalid mode \"not-a-mode\"; expected 'full', 'incremental', or 'append'"


def pg():
    return brindlepot.Postgres("postgresql://u@127.0.0.1:1/db")


def ch(**kw):
    return brindlepot.ClickHouse("http://127.0.0.1:1", **kw)


def extension_path():
    return brindlepot._brindlepot.__file__


def run_python(code, env=None, timeout=120):
    """Runs code in a fresh /usr/bin/python3 that imports from the same place as we do."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(brindlepot.__file__))]
        + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    if env:
        for k, v in env.items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def converts(**kw):
    """True when every keyword converts: the call then fails only at the body's mode check."""
    try:
        brindlepot.sync(pg(), ch(), "t", mode=BAD_MODE, **kw)
    except RuntimeError as e:
        assert str(e) == BAD_MODE_MESSAGE, str(e)
        return True
    raise AssertionError("sync did not stop at the mode check")
