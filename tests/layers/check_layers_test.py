#!/usr/bin/env python3
"""The layer check on a planted tree: every wrong include is named, and nothing else.

    check_layers_test.py CHECKER PLANTED_TREE
"""

import subprocess
import sys

# Each include of the planted tree that runs against the arrows. The tree's other includes are
# allowed ones of the same shapes (a subsystem edge on the list, the constants under the table,
# sim/pf/Model.h found before src/, an include inside a comment, a generated header).
EXPECTED = {
    'src/diagnostics/Probe.cpp:5: "diagnostics/Missing.h" is not in the tree',
    "src/extra/Thing.cpp: in no layer (a folder the matrix does not know)",
    'src/pf/Rules.h:4: "app/Main.h": pf may not include app (src/app/Main.h)',
    'src/platform/Facility.h:3: "service/Service.h": platform may not include service '
    "(src/service/Service.h)",
    'src/protocol/UlvexHelperProtocol.h:3: "service/Service.h": protocol table may not include '
    "service (src/service/Service.h)",
    'src/service/Service.h:3: "pf/Rules.h": service may not include pf (src/pf/Rules.h)',
    'src/service/UlvexHelperConstants.h:4: "service/Service.h": constants may not include service '
    "(src/service/Service.h)",
    'src/wifi/Power.cpp:2: "pf/Rules.h": wifi may not include pf (src/pf/Rules.h)',
    'client/lib/Client.h:4: "protocol/HelperInterface.h": client may not include protocol '
    "(src/protocol/HelperInterface.h)",
    'client/lib/Client.h:5: "service/UlvexHelperConstants.h": client may not include constants '
    "(src/service/UlvexHelperConstants.h)",
    'sim/pf/Pfctl.cpp:3: "pf/Rules.h": sim may not include pf (src/pf/Rules.h)',
    'sim/powerline/Adapter.cpp:2: "powerline/LinkLayer.h": sim may not include powerline '
    "(src/powerline/LinkLayer.h)",
}


def main(checker, tree, expected=EXPECTED):
    """Runs the checker on the tree: it must fail naming exactly `expected`."""
    run = subprocess.run([sys.executable, checker, tree], capture_output=True, text=True)
    found = set(run.stdout.splitlines())
    failed = False
    if run.returncode != 1:
        print(f"exit status {run.returncode}, not 1; stderr: {run.stderr}")
        failed = True
    for line in sorted(expected - found):
        print(f"not reported: {line}")
        failed = True
    for line in sorted(found - expected):
        print(f"reported, but allowed: {line}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
