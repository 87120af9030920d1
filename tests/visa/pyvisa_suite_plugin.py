"""pytest plugin for pyvisa_suite.py: the tests of PyVISA's instrument-assisted
suite that we skip, each by name with its reason (also in visa/README.md). A
name that matches no test is an error, so no stale entry hides anything."""
import json
import os

import pytest

SKIPS = {
    # Nothing here is our runtime's doing; see visa/README.md.
    "TestTCPIPSocket::test_stb":
        "a raw socket has no status byte: viReadSTB sends *STB? only when "
        "VI_ATTR_IO_PROT is VI_PROT_4882_STRS, as the VISA standard and NI-VISA "
        "have it; the suite was written against a runtime whose sockets start so",
}


def pytest_collection_modifyitems(config, items):
    matched = set()
    for item in items:
        for name, reason in SKIPS.items():
            if item.nodeid.endswith(name):
                item.add_marker(pytest.mark.skip(reason=reason))
                matched.add(name)
    stale = set(SKIPS) - matched
    if stale:
        raise pytest.UsageError("skips naming no test: " + ", ".join(sorted(stale)))


def pytest_terminal_summary(terminalreporter):
    """The counts, for the harness to report (PYVISA_SUITE_COUNTS names the file)."""
    path = os.environ.get("PYVISA_SUITE_COUNTS")
    if not path:
        return
    kinds = ("passed", "failed", "error", "skipped", "xfailed", "xpassed")
    counts = {k: len([r for r in terminalreporter.stats.get(k, []) if r.when in ("call", "setup")
                      or k == "error"]) for k in kinds}
    with open(path, "w") as f:
        json.dump(counts, f)
