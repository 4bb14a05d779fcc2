"""What docs/architecture.md says of the source tree, checked against the tree: one file per
idea, which an engine file past the size it names no longer is, and a layout that names every
engine file."""
import os
import re

from _docs_helpers import REPO, prose

LIMIT_SAYS = ("one file per idea (an engine `.cpp` past 850 lines holds more than one: split it by "
              "idea)")


def engine_files(*suffixes):
    for folder, _, files in os.walk(os.path.join(REPO, "engine")):
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.join(folder, name)


def test_no_engine_file_is_past_the_size_of_one_idea():
    assert LIMIT_SAYS in prose("architecture.md")
    limit = int(re.search(r"past (\d+) lines", LIMIT_SAYS).group(1))
    over = {}
    for path in engine_files(".cpp"):
        with open(path, encoding="utf-8") as f:
            count = sum(1 for _ in f)
        if count > limit:
            over[os.path.relpath(path, REPO)] = count
    assert over == {}


def test_the_layout_names_every_engine_file():
    with open(os.path.join(REPO, "docs", "architecture.md"), encoding="utf-8") as f:
        layout = f.read().split("## Layout", 1)[1].split("\n## ", 1)[0]
    unnamed = [os.path.relpath(p, REPO) for p in engine_files(".cpp", ".hpp")
               if not re.search(rf"\b{re.escape(os.path.basename(p).rsplit('.', 1)[0])}\b", layout)]
    assert unnamed == []
