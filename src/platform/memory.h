#pragma once

// The allocator of a long-running daemon whose connections each run on a thread of their own.
// glibc gives every thread that allocates at once an arena of its own, up to eight per core, and
// keeps the pages freed in each for reuse: a helper that has served sixty-four clients would stay
// several megabytes larger for good.
namespace ulvex::platform::memory {

// At start, before the first thread: the threads share at most `arenas` arenas.
void limitArenas(int arenas);
// Hands the pages the allocator holds free back to the system (once the daemon has gone idle).
void releaseFree();

}  // namespace ulvex::platform::memory
