#!/usr/bin/env python3
"""The layer check on a planted tree: every wrong include is named, and nothing else; and the
check's interpreter cannot go missing quietly.

    check_layers_test.py CHECKER PLANTED_TREE [CMAKE REQUIRE_PYTHON_SCRIPT]
"""

import shutil
import subprocess
import sys
import tempfile

# Each include of the planted tree that runs against the arrows. The tree's other includes are
# allowed ones of the same shapes (a subsystem edge on the list, the constants under the table,
# sim/pf/Model.h found before src/, an include inside a comment, a generated header, the client
# and the rest of the platform on the client's share of it, src/platform/fs.h, which is in it).
EXPECTED = {
    'src/diagnostics/Probe.cpp:5: "diagnostics/Missing.h" is not in the tree',
    "src/extra/Thing.cpp: in no layer (a folder the matrix does not know)",
    'src/pf/Rules.h:4: "app/Main.h": pf may not include app (src/app/Main.h)',
    'src/platform/Facility.h:3: "service/Service.h": platform may not include service '
    "(src/service/Service.h)",
    # The client's share may not reach the rest of the platform, or the client would through it.
    'src/platform/fs.h:2: "platform/Facility.h": platform core may not include platform '
    "(src/platform/Facility.h)",
    'src/protocol/UlvexHelperProtocol.h:3: "service/Service.h": protocol table may not include '
    "service (src/service/Service.h)",
    'src/service/Service.h:3: "pf/Rules.h": service may not include pf (src/pf/Rules.h)',
    # What the client links stands on the client's share only.
    'src/service/UlvexHelperConstants.h:3: "platform/Facility.h": constants may not include '
    "platform (src/platform/Facility.h)",
    'src/service/UlvexHelperConstants.h:4: "service/Service.h": constants may not include service '
    "(src/service/Service.h)",
    'src/wifi/Power.cpp:2: "pf/Rules.h": wifi may not include pf (src/pf/Rules.h)',
    # A platform module outside the client's share.
    'client/lib/Client.h:2: "platform/Facility.h": client may not include platform '
    "(src/platform/Facility.h)",
    'client/lib/Client.h:4: "protocol/HelperInterface.h": client may not include protocol '
    "(src/protocol/HelperInterface.h)",
    'client/lib/Client.h:5: "service/UlvexHelperConstants.h": client may not include constants '
    "(src/service/UlvexHelperConstants.h)",
    'sim/pf/Pfctl.cpp:3: "pf/Rules.h": sim may not include pf (src/pf/Rules.h)',
    'sim/powerline/Adapter.cpp:2: "powerline/LinkLayer.h": sim may not include powerline '
    "(src/powerline/LinkLayer.h)",
}


def planted_includes(checker, tree, expected=EXPECTED):
    """Runs the checker on the tree: it must fail naming exactly `expected`."""
    run = subprocess.run([sys.executable, checker, tree], capture_output=True, text=True)
    found = set(run.stdout.splitlines())
    failures = []
    if run.returncode != 1:
        failures.append(f"exit status {run.returncode}, not 1; stderr: {run.stderr}")
    failures += [f"not reported: {line}" for line in sorted(expected - found)]
    failures += [f"reported, but allowed: {line}" for line in sorted(found - expected)]
    return failures


def missing_python(cmake, script):
    """The build's test registration with no python3 to be found: it must stop, saying why."""
    cmake = shutil.which(cmake) or cmake
    with tempfile.TemporaryDirectory() as empty:
        run = subprocess.run([cmake, "-P", script], capture_output=True, text=True,
                             env={"PATH": empty})
    if run.returncode == 0:
        return ["with no python3 on the path, the layer check's registration went on"]
    if "python3 not found" not in run.stderr or "scripts/setup" not in run.stderr:
        return [f"with no python3, not the reason and the remedy: {run.stderr.strip()}"]
    return []


def main(argv):
    if len(argv) not in (3, 5):
        print("usage: check_layers_test.py CHECKER PLANTED_TREE [CMAKE REQUIRE_PYTHON_SCRIPT]",
              file=sys.stderr)
        return 2
    failures = planted_includes(argv[1], argv[2])
    if len(argv) == 5:
        failures += missing_python(argv[3], argv[4])
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
