# Fails if a source of the engine or of the non-GUI platform layer includes a wx header.
file(GLOB core_sources
  ${SOURCE_DIR}/engine/*.h ${SOURCE_DIR}/engine/*.cpp
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp
  ${SOURCE_DIR}/stdafx.h ${SOURCE_DIR}/ping_messages.h)
list(LENGTH core_sources source_count)
if(source_count LESS 10)
  message(FATAL_ERROR "expected the engine and platform sources under ${SOURCE_DIR}, found ${source_count}")
endif()
set(offenders "")
foreach(source ${core_sources})
  file(STRINGS ${source} wx_includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]wx/")
  if(wx_includes)
    list(APPEND offenders "${source}: ${wx_includes}")
  endif()
endforeach()
if(offenders)
  message(FATAL_ERROR "wx included in the engine or the non-GUI layer:\n${offenders}")
endif()
message(STATUS "checked ${source_count} engine and platform sources: no wx include")
