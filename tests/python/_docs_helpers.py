"""Reading the user documentation in tests: the tables of docs/*.md, and the error texts the
engine and the module can raise (their C++ string literals), so that a page can be checked
against what the code says instead of against a copy of it."""
import glob
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def doc_path(name):
    return os.path.join(REPO, "docs", name)


def prose(name):
    """The text of docs/<name> (or of README.md) with every run of whitespace as one blank, so
    that a sentence is found whatever its line breaks."""
    path = os.path.join(REPO, name) if name == "README.md" else doc_path(name)
    with open(path, encoding="utf-8") as f:
        return " ".join(f.read().split())


def sections(name):
    """{heading: [rows]} for each `## ` section of docs/<name>; a row is a list of its cells
    (whitespace trimmed), header and rule rows left out."""
    out, heading, header_seen = {}, None, False
    with open(doc_path(name), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("## "):
                heading, header_seen = line[3:].strip(), False
                out[heading] = []
            elif heading is not None and line.startswith("|"):
                cells = split_row(line)
                if not header_seen:
                    header_seen = True  # the header row
                elif not all(re.fullmatch(r":?-+:?", c) for c in cells):
                    out[heading].append(cells)
            elif not line.strip():
                header_seen = False  # a blank line ends a table
    return out


def split_row(line):
    """The cells of a table row (the pages keep `|` out of their cells)."""
    return [c.strip() for c in line.strip()[1:-1].split("|")]


def code(cell):
    """The text of a cell that is one code span (one or two backticks), else None."""
    m = re.fullmatch(r"(`+) ?(.*?) ?\1", cell)
    return m.group(2) if m else None


def quoted_messages(cell):
    """The messages a cell quotes: code spans whose text is between double quotes."""
    return [m.group(2)[1:-1] for m in re.finditer(r'(`+) ?(".*?") ?\1', cell)]


def _literals():
    """Every message the C++ code can build: adjacent string literals joined, escapes read."""
    texts = []
    for path in glob.glob(os.path.join(REPO, "engine", "**", "*.cpp"), recursive=True) + \
            glob.glob(os.path.join(REPO, "python", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            src = f.read()
        for run in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', src):
            parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', run.group(0))
            text = "".join(parts)
            text = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)
            texts.append(text.replace('\\"', '"').replace("\\\\", "\\"))
    return texts


_LITERALS = None


def code_says(message):
    """Whether the code has a message of this form: `…` in it stands for anything (a filled-in
    name or value, or a part left out), and a `{}` placeholder of the code matches anything."""
    global _LITERALS
    if _LITERALS is None:
        _LITERALS = _literals()
    pieces = [re.escape(p) for p in message.split("…")]
    pattern = re.compile(".*?".join(pieces), re.S)
    return any(pattern.search(t) for t in _LITERALS)
