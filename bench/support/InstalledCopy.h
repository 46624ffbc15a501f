#pragma once

#include <optional>
#include <string>

// The helper admits only the installed client, so a benchmark program that calls it runs from a
// copy of itself installed as the product's application in a fresh simulated Mac (root-owned,
// set-group-ID to the client group). Its main() begins with
//
//     if (auto status = ulvex::bench::runFromInstalledCopy(argc, argv, "spine")) return *status;
//
// which lays out the Mac in a private tree (tests/support/PrivateTree.h: root and the tests'
// other accounts may enter it, nobody else), installs the copy and runs it with the same
// arguments, returning only when that fails; in the copy it returns absent, with argc and argv as
// they were given, and installedRoot() names the Mac (removed with removeInstalledMac(), or at
// exit; a killed program's is removed by the next one).
namespace ulvex::bench {

std::optional<int> runFromInstalledCopy(int& argc, char**& argv, const std::string& name);

// The main() of such a program: from its installed copy, the registered benchmarks, with the
// benchmark library's options from the command line.
int runInstalledBenchmarks(int argc, char** argv, const std::string& name);

// The Mac the running copy was installed in; empty in a program not started that way.
const std::string& installedRoot();
void removeInstalledMac();

}  // namespace ulvex::bench
