#!/usr/bin/env python3
"""The scratch-name check on a planted tree: every plantable name is named, and nothing else.

    check_scratch_test.py CHECKER PLANTED_TREE
"""

import sys

from check_layers_test import planted_includes

# Each scratch name of the planted tree that another account could plant first. The tree's
# other names are fresh or not in this machine's temporary directory (a mkdtemp pattern, a path
# on a simulated Mac, a comparison, a comment, a log line, the private trees' maker).
WHY_DIRECTORY = "the temporary directory without a fresh name (a mkdtemp pattern or a private tree)"
WHY_NAME = "a fixed name in the shared temporary directory (a mkdtemp pattern or a private tree)"
EXPECTED = {
    f"tests/unit/PlantedTest.cpp:8: TempDir(): {WHY_DIRECTORY}",
    f"tests/unit/PlantedTest.cpp:9: temp_directory_path(): {WHY_DIRECTORY}",
    f'tests/unit/PlantedTest.cpp:10: "/tmp/ulvx-": {WHY_NAME}',
    f'tests/unit/PlantedTest.cpp:11: getenv("TMPDIR"): {WHY_DIRECTORY}',
    f"tests/unit/PlantedTest.cpp:12: TempDir(): {WHY_DIRECTORY}",
    f'tests/unit/PlantedTest.cpp:13: "/var/tmp": {WHY_NAME}',
    f"bench/planted_bench.cpp:5: temp_directory_path(): {WHY_DIRECTORY}",
    f'bench/planted_bench.cpp:7: "/dev/shm/bench-root": {WHY_NAME}',
    f"bench/planted_bench.cpp:8: mktemp(): {WHY_DIRECTORY}",
}

if __name__ == "__main__":
    failures = planted_includes(sys.argv[1], sys.argv[2], EXPECTED)
    for line in failures:
        print(line)
    sys.exit(1 if failures else 0)
