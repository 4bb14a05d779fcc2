"""The built extension runs on any x86-64 processor: instructions of later generations (VEX-encoded
AVX/AVX2, BMI1/BMI2, LZCNT, POPCNT) appear only in the JSON page walk, which nothing reaches before
its reader's processor check. An AVX2 copy of any other function (a shared inline template the
linker kept from the walk's file, say) would fault on an older processor."""
import platform
import re
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.skipif(platform.machine() != "x86_64" or not shutil.which("objdump"),
                                reason="x86-64 disassembly check")

LATER_ISA = re.compile(r"^(v[a-z0-9]+|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|"
                       r"shlx|shrx|lzcnt|popcnt)$")
# The walk and what simdjson compiled for it; everything it calls outside these is baseline code.
CHECKED_PAST = re.compile(r"^brindlepot::source::api::(JsonPageReader::Impl::|avx2::)|"
                          r"simdjson::haswell::")


def later_isa_functions(path):
    """Functions of the binary holding later-generation instructions, with a count each."""
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    found, function = {}, None
    header = re.compile(r"^[0-9a-f]+ <(.*)>:$")
    for line in out.splitlines():
        m = header.match(line)
        if m:
            function = m.group(1)
            continue
        parts = line.split("\t")
        if len(parts) < 2 or function is None:
            continue
        mnemonic = parts[1].split()[0] if parts[1].split() else ""
        if LATER_ISA.match(mnemonic):
            found[function] = found.get(function, 0) + 1
    return found


def test_later_instructions_only_past_the_processor_check(bp):
    found = later_isa_functions(bp._brindlepot.__file__)
    unchecked = {f: n for f, n in found.items() if not CHECKED_PAST.search(f)}
    assert unchecked == {}, "\n".join(f"{n:5} {f}" for f, n in sorted(unchecked.items()))
    # The walk itself is built for AVX2: the check above looks at the right code.
    assert sum(found.values()) > 0
