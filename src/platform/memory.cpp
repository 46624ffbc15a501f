#include "platform/memory.h"

#include <malloc.h>

namespace ulvex::platform::memory {

void limitArenas(int arenas) {
    ::mallopt(M_ARENA_MAX, arenas);
}

void releaseFree() {
    ::malloc_trim(0);
}

}  // namespace ulvex::platform::memory
