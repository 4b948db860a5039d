# Fails when a source of the emulated chip includes the host's record,
# register or protocol definitions instead of its own.
file(GLOB sources ${DIR}/*.cpp ${DIR}/*.hpp)
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "#include \"(sysapi|hif|device_manager|zel2device)/")
  if(lines)
    list(APPEND found "${source}: ${lines}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the emulated chip includes host definitions:\n${found}")
endif()
message(STATUS "the emulated chip uses its own definitions only")
