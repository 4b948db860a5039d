# Fails when the emulated chip reaches the host's record, register or
# protocol definitions instead of its own, or links the host's code.
#
# Includes: the compiler itself lists every file a source includes (-MM:
# all but the system's headers), through any form of include and any header
# in between. Each target of the
# chip (its blocks, its USB bridges, the chips as a program meets them) and
# of the glue (what puts the chips behind the emulated daemon's and the
# utilities' twins' real discovery) is listed as it builds: its real sources,
# with its own include folders, definitions and compile options, under the
# flags of every build type (an include under `#ifdef NDEBUG` shows in one of
# them). The files in the targets' folders that no target builds yet are
# listed the same way. Only the seams the emulator implements are let
# through, and for the glue the few headers it wires. A target builds no
# source of the host's, but the glue daemon the release daemon's own units.
#
# Links: what the chip's archives leave undefined may be defined by none of
# the host's objects but the seams' (a forward declaration of a host
# function links as well as its header).
#
#   -DCONFIG=<file>   what CMake generated: the compiler, the targets with
#                     their sources, flags, folders, allowed headers and archives
#   -DROOT=<folder>   the folders are looked for here instead of the source
#                     tree (the guard's own test plants files in a copy)
#   -DEXTRA_SOURCES_<target>=<files>, -DARCHIVE_<target>=<file>: planted
#                     sources added to a target, an archive in place of its own
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})
if(NOT DEFINED ROOT)
  set(ROOT ${SOURCE_ROOT})
endif()

function(real_paths out)
  set(paths "")
  foreach(path ${ARGN})
    file(REAL_PATH "${path}" real)
    list(APPEND paths "${real}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The dependency lists of `files`, one entry per file, its paths joined by "|".
function(dependencies out flags)
  set(files ${ARGN})
  # The compiler's own system folders stay last, where it keeps them.
  list(REMOVE_DUPLICATES flags)
  list(REMOVE_ITEM flags -I/usr/include -I/usr/local/include)
  # -M, not -MM: a host folder given as a system one (-isystem, -idirafter)
  # or a header marked a system header would be left out of -MM's list.
  execute_process(COMMAND ${CXX} -x c++ -std=c++20 -w -M ${flags} ${files}
                  RESULT_VARIABLE result OUTPUT_VARIABLE rules ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the emulated chip's includes cannot be listed:\n${errors}")
  endif()
  string(REPLACE "\\\n" " " rules "${rules}")
  string(REPLACE ";" "" rules "${rules}")
  string(REPLACE "\n" ";" rules "${rules}")
  set(lists "")
  foreach(rule ${rules})
    if(NOT rule MATCHES ":")
      continue()
    endif()
    string(REGEX REPLACE "^[^:]*:[ ]*" "" paths "${rule}")
    string(REGEX REPLACE "[ ]+" "|" paths "${paths}")
    # The system's own headers are never the host's.
    string(REGEX REPLACE "(^|\\|)/usr/[^|]*" "" paths "${paths}")
    string(REGEX REPLACE "^\\|+" "" paths "${paths}")
    list(APPEND lists "${paths}")
  endforeach()
  list(LENGTH files expected)
  list(LENGTH lists got)
  if(NOT expected EQUAL got)
    message(FATAL_ERROR "the compiler listed the includes of ${got} files, not ${expected}")
  endif()
  set(${out} "${lists}" PARENT_SCOPE)
endfunction()

# Whether `path` lies under one of the folders after `path`.
function(under out path)
  foreach(root ${ARGN})
    string(FIND "${path}" "${root}/" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The glue's folders lie in the host's tree; they are the emulator's own.
function(in_production out path)
  under(own "${path}" ${OWN_FOLDERS})
  under(host "${path}" ${PRODUCTION})
  if(host AND NOT own)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Appends to `found` (in the caller) each file of `files` that reaches a
# host header outside `allowed`, listed with `flags`.
function(judge files flags allowed)
  if(NOT files)
    return()
  endif()
  dependencies(lists "${flags}" ${files})
  string(REPLACE "|" ";" named "${lists}")
  list(REMOVE_DUPLICATES named)
  set(refused "")
  foreach(path ${named})
    file(REAL_PATH "${path}" real)
    in_production(production "${real}")
    if(production AND NOT real IN_LIST allowed)
      list(APPEND refused "${path}")
      set(real_of_${path} "${real}")
    endif()
  endforeach()
  set(more "")
  if(refused)
    list(LENGTH files count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET files ${i} source)
      list(GET lists ${i} entry)
      string(REPLACE "|" ";" paths "${entry}")
      file(REAL_PATH "${source}" self)
      foreach(path ${refused})
        if(path IN_LIST paths AND NOT real_of_${path} STREQUAL self)
          list(APPEND more "${source} reaches ${real_of_${path}}")
        endif()
      endforeach()
    endforeach()
  endif()
  set(found ${found} ${more} PARENT_SCOPE)
endfunction()

real_paths(PRODUCTION ${PRODUCTION})
set(OWN_FOLDERS "")
foreach(target ${TARGETS})
  foreach(folder ${${target}_FOLDERS})
    list(APPEND OWN_FOLDERS ${SOURCE_ROOT}/${folder} ${ROOT}/${folder})
  endforeach()
endforeach()
real_paths(OWN_FOLDERS ${OWN_FOLDERS})
# The build types that preprocess alike are listed once: the optimisation
# level and the debug information change no include.
set(types "")
set(type_keys "")
foreach(type ${BUILD_TYPES})
  string(REGEX REPLACE "(^| )-g[^ ]*" " " key " ${BUILD_FLAGS_${type}} ")
  string(REGEX REPLACE "(^| )-O[123]( |$)" " -O2 " key "${key}")
  string(REGEX REPLACE "[ ]+" " " key "${key}")
  if(NOT key IN_LIST type_keys)
    list(APPEND type_keys "${key}")
    list(APPEND types ${type})
  endif()
endforeach()
set(found "")
set(checked "")
foreach(target ${TARGETS})
  # Its real sources: the host's only where the target may build them.
  set(sources "")
  # On a planted tree only what is planted: the real sources are the real run's.
  set(real_sources ${${target}_SOURCES})
  if(NOT ROOT STREQUAL SOURCE_ROOT)
    set(real_sources "")
  endif()
  foreach(source ${real_sources} ${EXTRA_SOURCES_${target}})
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${${target}_SOURCE_DIR}/${source}")
    endif()
    if(NOT source MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp)$")
      continue()
    endif()
    file(REAL_PATH "${source}" real)
    in_production(production "${real}")
    if(production)
      real_paths(host_sources ${${target}_HOST_SOURCES})
      if(NOT real IN_LIST host_sources)
        list(APPEND found "${target} builds the host's source ${real}")
      endif()
      continue()
    endif()
    list(APPEND sources "${source}")
  endforeach()
  # The files of its folders, whether a target builds them yet or not; the
  # tests beside the chip drive the host's code and are no part of it.
  set(loose "")
  foreach(folder ${${target}_FOLDERS})
    if(NOT IS_DIRECTORY ${ROOT}/${folder})
      message(FATAL_ERROR "the emulator folder ${ROOT}/${folder} is missing")
    endif()
    file(GLOB_RECURSE files LIST_DIRECTORIES false ${ROOT}/${folder}/*.c ${ROOT}/${folder}/*.cc
         ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.cxx ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hh
         ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.hxx ${ROOT}/${folder}/*.ipp)
    foreach(file ${files})
      file(RELATIVE_PATH inside ${ROOT}/${folder} ${file})
      set(other FALSE)
      foreach(skip ${${target}_SKIP})
        string(FIND "${inside}" "${skip}/" at)
        if(at EQUAL 0)
          set(other TRUE)
        endif()
      endforeach()
      if(NOT other AND NOT inside MATCHES "(^|/)tests/" AND NOT file IN_LIST sources)
        list(APPEND loose "${file}")
      endif()
    endforeach()
  endforeach()
  set(files ${sources} ${loose})
  list(REMOVE_DUPLICATES files)
  list(APPEND checked ${files})

  # What the allowed headers bring in is allowed with them.
  real_paths(allowed ${${target}_ALLOWED})
  set(header_lists "")
  if(allowed)
    dependencies(header_lists "${${target}_FLAGS}" ${allowed})
  endif()
  foreach(entry ${header_lists})
    string(REPLACE "|" ";" paths "${entry}")
    real_paths(paths ${paths})
    list(APPEND allowed ${paths})
  endforeach()
  # The host's records stay out even when an allowed header brings them in:
  # what the chip and the twins answer is built from their own.
  foreach(record zeldevice/hif/HifRecords.hpp zeldevice/device_manager/IDevice.hpp proxy/flows/IFlow.hpp)
    file(REAL_PATH "${SOURCE_ROOT}/${record}" never)
    list(REMOVE_ITEM allowed "${never}")
  endforeach()

  foreach(type ${types})
    separate_arguments(type_flags UNIX_COMMAND "${BUILD_FLAGS_${type}}")
    judge("${files}" "${${target}_FLAGS};${type_flags}" "${allowed}")
  endforeach()
endforeach()

# The link: the chip's undefined symbols against the host's definitions.
find_program(NM nm REQUIRED)
set(work ${CMAKE_CURRENT_BINARY_DIR})
if(DEFINED WORK)
  set(work ${WORK})
endif()
string(RANDOM LENGTH 8 tag)
set(defined ${work}/host_defined_${tag}.txt)
set(production_archives "")
foreach(root ${PRODUCTION})
  if(IS_DIRECTORY ${root})
    file(GLOB_RECURSE archives LIST_DIRECTORIES false ${root}/*.a)
    list(APPEND production_archives ${archives})
  endif()
endforeach()
# Each host definition as "symbol archive[object]:"; what a seam's object
# defines is the seam's, wherever else it is also defined.
set(seam_pattern "")
foreach(object ${SEAM_OBJECTS})
  string(REPLACE "." "\\." object "${object}")
  list(APPEND seam_pattern "\\[${object}\\]:")
endforeach()
list(JOIN seam_pattern "|" seam_pattern)
set(sort ${CMAKE_COMMAND} -E env LC_ALL=C sort)
set(join ${CMAKE_COMMAND} -E env LC_ALL=C join)
set(all ${work}/host_all_${tag}.txt)
set(seamed ${work}/host_seams_${tag}.txt)
file(WRITE ${all} "")
file(WRITE ${seamed} "")
if(production_archives)
  execute_process(COMMAND ${NM} -P -A --defined-only ${production_archives}
                  COMMAND awk "{ print $2, $1 }"
                  COMMAND ${sort} -k1,1
                  OUTPUT_FILE ${all} ERROR_QUIET)
  execute_process(COMMAND grep -E "${seam_pattern}" ${all}
                  COMMAND awk "{ print $1 }"
                  COMMAND ${sort} -u
                  OUTPUT_FILE ${seamed})
endif()
execute_process(COMMAND ${join} -v 1 ${all} ${seamed}
                COMMAND ${sort} -u -k1,1
                OUTPUT_FILE ${defined})
file(REMOVE ${all} ${seamed})
foreach(target ${LINKED_TARGETS})
  set(archive ${${target}_ARCHIVE})
  if(DEFINED ARCHIVE_${target})
    set(archive ${ARCHIVE_${target}})
  endif()
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "the archive of ${target} is missing: ${archive} (build it first)")
  endif()
  set(undefined ${work}/chip_undefined_${tag}.txt)
  execute_process(COMMAND ${NM} -P -A --undefined-only ${archive}
                  COMMAND awk "{ print $2, $1 }"
                  COMMAND ${sort} -k1,1
                  OUTPUT_FILE ${undefined})
  execute_process(COMMAND ${join} ${undefined} ${defined} OUTPUT_VARIABLE joined)
  file(REMOVE ${undefined})
  string(REPLACE "\n" ";" joined "${joined}")
  foreach(line ${joined})
    string(REPLACE " " ";" fields "${line}")
    list(LENGTH fields n)
    if(n LESS 3)
      continue()
    endif()
    list(GET fields 0 symbol)
    list(GET fields 1 user)
    list(GET fields 2 definer)
    string(REGEX REPLACE ":$" "" user "${user}")
    string(REGEX REPLACE ":$" "" definer "${definer}")
    list(APPEND found "${user} links the host's ${symbol} from ${definer}")
  endforeach()
endforeach()
file(REMOVE ${defined})

if(found)
  list(REMOVE_DUPLICATES found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the emulated chip includes host definitions:\n${found}")
endif()
list(REMOVE_DUPLICATES checked)
list(LENGTH checked count)
list(JOIN types ", " listed)
message(STATUS "the emulated chip uses its own definitions only (${count} files, as ${listed} build them, "
               "and its links)")
