# The layer check runs on python3 (scripts/setup installs it). Without it the configuration
# stops: a check that is not there must not pass for one that passed.
find_program(ULVEX_PYTHON3 python3)
if(NOT ULVEX_PYTHON3)
  message(FATAL_ERROR "python3 not found: the layer check (scripts/check-layers) needs it; "
    "scripts/setup installs it")
endif()
