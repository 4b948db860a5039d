# Reads the build's compile commands (the compile database CMake writes):
# each object with its source, the folder it is compiled in and its flags,
# the command less the compiler, the object and the source. Whatever put a
# flag there (a target's options, a source's properties, a generator
# expression, a forced header) shows in it.
#
# Sets in the caller CC_OBJECTS (every object, absolute) and, for each
# object O, CC_FILE_<O>, CC_DIR_<O> and CC_FLAGS_<O> (one string, as the
# shell reads it).
macro(read_compile_commands)
  set(CC_OBJECTS "")
  foreach(cc_database ${ARGN})
    if(NOT EXISTS "${cc_database}")
      message(FATAL_ERROR "the build's compile commands are missing: ${cc_database}")
    endif()
    file(READ "${cc_database}" cc_json)
    string(JSON cc_count LENGTH "${cc_json}")
    # One entry at a time: the JSON reader parses all it is given at each look.
    string(REGEX MATCHALL "{[^{}]*}" cc_entries "${cc_json}")
    list(LENGTH cc_entries cc_got)
    if(NOT cc_got EQUAL cc_count)
      message(FATAL_ERROR "${cc_database}: ${cc_got} of its ${cc_count} compile commands could be read")
    endif()
    foreach(cc_entry IN LISTS cc_entries)
      string(JSON cc_dir GET "${cc_entry}" directory)
      string(JSON cc_file GET "${cc_entry}" file)
      string(JSON cc_command GET "${cc_entry}" command)
      # CMake's rule: <compiler> <flags> -o <object> -c <source>.
      if(NOT cc_command MATCHES "^[^ ]+ (.*) -o ([^ ]+) -c [^ ]+$")
        message(FATAL_ERROR "${cc_database}: the command of ${cc_file} cannot be read:\n${cc_command}")
      endif()
      set(cc_flags "${CMAKE_MATCH_1}")
      set(cc_object "${CMAKE_MATCH_2}")
      if(NOT IS_ABSOLUTE "${cc_object}")
        set(cc_object "${cc_dir}/${cc_object}")
      endif()
      cmake_path(SET cc_object NORMALIZE "${cc_object}")
      list(APPEND CC_OBJECTS "${cc_object}")
      set("CC_FILE_${cc_object}" "${cc_file}")
      set("CC_DIR_${cc_object}" "${cc_dir}")
      set("CC_FLAGS_${cc_object}" "${cc_flags}")
    endforeach()
  endforeach()
endmacro()
