#pragma once

// Standard output as coreutils and git treat it: output that could not be written (a full disk,
// a closed descriptor) is an error of its own, never a silent success.
namespace ulvex::ctl {

// Before anything replaces closed standard streams: notes whether standard output was closed.
void noteStandardOutput();
// Once the command is done: flushes standard output; when that or any earlier write failed,
// says "ulvexctl: write error: …" and turns a success into exit 1.
int finishStandardOutput(int status);

}  // namespace ulvex::ctl
