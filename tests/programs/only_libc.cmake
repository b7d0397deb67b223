# SPDX-License-Identifier: MIT
# Fails unless every tool named in TOOLS loads no shared library but the C
# library: the tools are started by scripts, often several per shutdown,
# and libstdc++ alone would cost more to load than a whole run.
foreach(tool IN LISTS TOOLS)
  execute_process(COMMAND readelf -d ${tool} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${tool}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
  if(NOT needed STREQUAL "Shared library: [libc.so.6]")
    message(FATAL_ERROR "${tool} needs ${needed}")
  endif()
endforeach()
