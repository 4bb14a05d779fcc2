"""Runs user-facing example code as written against the test servers: `bp` stands for the
package, except for the constructors a test points at its servers."""
import types

import brindlepot

IMPORT = "import brindlepot as bp\n"


def pointed(make, args=None, **fields):
    """A constructor like `make` that keeps the example's arguments, except the first positional
    ones, which `args` replaces, and the keyword arguments in `fields` (None removes one)."""
    def construct(*given, **kw):
        kw.update(fields)
        return make(*(tuple(args or ()) + given[len(args or ()):]),
                    **{k: v for k, v in kw.items() if v is not None})
    return construct


def run(code, label, **constructors):
    """Executes `code` (without its `import brindlepot as bp` line) as a main program."""
    if IMPORT in code:
        code = code.replace(IMPORT, "", 1)
    bp = types.SimpleNamespace(**{n: getattr(brindlepot, n) for n in dir(brindlepot)
                                  if not n.startswith("_")})
    for name, make in constructors.items():
        setattr(bp, name, make)
    exec(compile(code, label, "exec"), {"bp": bp, "__name__": "__main__"})
