"""The README's way to install the package without building it a second time: pip, told where
scripts/setup built, brings that build up to date and installs its extension."""
import filecmp
import os
import subprocess
import sys

import brindlepot

from _module_helpers import REPO

COMMAND = "BP_CMAKE_BUILD_DIR=build pip install --no-build-isolation ."


def test_pip_reuses_the_build_of_scripts_setup(tmp_path):
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        assert f"`{COMMAND}`" in " ".join(f.read().split())
    build = os.path.join(REPO, "build")
    built = os.path.join(build, "python", "brindlepot", "_brindlepot.abi3.so")
    # The suite runs from that build; this test must not change it under the other tests.
    assert os.path.samefile(brindlepot._brindlepot.__file__, built)
    log = os.path.join(build, ".ninja_log")  # ninja appends a line for every step it runs
    steps_before = os.path.getsize(log)
    env = dict(os.environ, BP_CMAKE_BUILD_DIR="build")
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--no-cache-dir", "--target", str(tmp_path), "."],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(log, encoding="utf-8") as f:
        f.seek(steps_before)
        ran = [line.split("\t")[3] for line in f.read().splitlines() if "\t" in line]
    # Nothing was built again: only the check that the source globs are unchanged ran.
    assert all(out.endswith("cmake.verify_globs") for out in ran), ran
    installed = tmp_path / "brindlepot" / "_brindlepot.abi3.so"
    assert filecmp.cmp(installed, built, shallow=False)
