# Fails when the emulated chip reaches the host's record, register or
# protocol definitions instead of its own, or links the host's code.
#
# Includes: the compiler itself lists every file a source includes (-M),
# through any form of include and any header in between. Each target of the
# chip (its blocks, its USB bridges, the chips as a program meets them) and
# of the glue (what puts the chips behind the emulated daemon's and the
# utilities' twins' real discovery) is listed as it builds: each of its
# objects' sources with the very flags the build's compile commands give it
# (the target's and the source's own, generator expressions evaluated,
# forced headers, system folders), under the flags of every build type in
# place of the build's own (an include under `#ifdef NDEBUG` shows in one of
# them). A file of the targets' folders that another target builds (an
# object library or archive linked in) is listed with each of its own
# commands; the ones no command lists, with the flags of the target's first
# source, whatever C or C++ name they have. A file in the build tree (or
# outside the source tree) that holds a host file's text is that host file.
# Only the seams the emulator implements are let through, and for the glue
# the few headers it wires. A target builds no source of the host's, but
# the glue daemon the release daemon's own units.
#
# Links: what the chip's objects (every object built from a source in its
# folders) and archives leave undefined may be defined by none of the host's
# objects but the seams' (a forward declaration of a host function links as
# well as its header), and the chip's executables and shared objects define
# none of the host's functions or data.
#
#   -DCONFIG=<file>   what CMake generated: the compiler, the targets with
#                     their objects, folders and allowed headers, the
#                     compile commands, the chip's binaries
#   -DROOT=<folder>   the folders are looked for here instead of the source
#                     tree (the guard's own test plants files in a copy)
#   -DOVERRIDE=<file> read after CONFIG: what the guard's own test puts in
#                     place of the build's (compile commands, objects, binaries)
cmake_minimum_required(VERSION 3.25)
# One of the compiler runs the guard starts at once: the command after "--",
# its output to RUN_TO.
if(DEFINED RUN_TO)
  set(command "")
  set(after FALSE)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE ${last})
    if(after)
      list(APPEND command "${CMAKE_ARGV${i}}")
    elseif(CMAKE_ARGV${i} STREQUAL "--")
      set(after TRUE)
    endif()
  endforeach()
  execute_process(COMMAND ${command} OUTPUT_FILE ${RUN_TO} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${result}")
  endif()
  return()
endif()
set(GUARD_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
include(${CONFIG})
if(DEFINED OVERRIDE)
  include(${OVERRIDE})
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CompileCommands.cmake)
if(NOT DEFINED ROOT)
  set(ROOT ${SOURCE_ROOT})
endif()
file(REAL_PATH "${SOURCE_ROOT}" SOURCE_REAL)
file(REAL_PATH "${BINARY_ROOT}" BINARY_REAL)

function(real_paths out)
  set(paths "")
  foreach(path ${ARGN})
    file(REAL_PATH "${path}" real)
    list(APPEND paths "${real}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The dependency lists of `count` files from the compiler's `rules`, one
# entry per file, its paths joined by "|".
function(rule_lists out rules count)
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
  list(LENGTH lists got)
  if(NOT count EQUAL got)
    message(FATAL_ERROR "the compiler listed the includes of ${got} files, not ${count}")
  endif()
  set(${out} "${lists}" PARENT_SCOPE)
endfunction()

# The compiler's command listing the includes of `files` with `flags`.
# -M, not -MM: a host folder given as a system one (-isystem, -idirafter)
# or a header marked a system header would be left out of -MM's list.
function(listing_command out flags)
  # The compiler's own system folders stay last, where it keeps them.
  list(REMOVE_ITEM flags -I/usr/include -I/usr/local/include)
  # The language before each file: after two headers the driver takes a
  # name it does not know for the linker's, and drops it unsaid.
  set(files "")
  foreach(file ${ARGN})
    list(APPEND files -x c++ "${file}")
  endforeach()
  set(${out} ${CXX} -std=c++20 -w -M ${flags} ${files} PARENT_SCOPE)
endfunction()

# The dependency lists of `files` as compiled with `flags` in `dir`.
function(dependencies out dir flags)
  listing_command(command "${flags}" ${ARGN})
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE result OUTPUT_VARIABLE rules ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the emulated chip's includes cannot be listed:\n${errors}")
  endif()
  list(LENGTH ARGN count)
  rule_lists(lists "${rules}" ${count})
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

# The host's file whose text the file `path` (outside the host's tree) holds
# word for word, if it lies in the build tree or outside the source tree: a
# host header copied there is the host's, whatever its name. The host's
# files are read once, when the first such file is met.
function(copy_of out path)
  set(${out} "" PARENT_SCOPE)
  under(built "${path}" ${BINARY_REAL})
  under(source "${path}" ${SOURCE_REAL})
  if((source AND NOT built) OR NOT EXISTS "${path}")
    return()
  endif()
  get_property(hashed GLOBAL PROPERTY own_definitions_host_hashed)
  if(NOT hashed)
    set_property(GLOBAL PROPERTY own_definitions_host_hashed TRUE)
    foreach(root ${PRODUCTION})
      under(output "${root}/" ${BINARY_REAL})
      if(output OR NOT IS_DIRECTORY "${root}")
        continue()
      endif()
      list(TRANSFORM LOOSE_PATTERNS PREPEND ${root}/ OUTPUT_VARIABLE patterns)
      file(GLOB_RECURSE files LIST_DIRECTORIES false ${patterns})
      foreach(file ${files})
        file(SIZE "${file}" size)
        if(size GREATER 0)
          file(SHA256 "${file}" hash)
          set_property(GLOBAL PROPERTY own_definitions_host_${hash} "${file}")
        endif()
      endforeach()
    endforeach()
  endif()
  file(SHA256 "${path}" hash)
  get_property(host GLOBAL PROPERTY own_definitions_host_${hash})
  set(${out} "${host}" PARENT_SCOPE)
endfunction()

# Appends to `found` (in the caller) each file of `files` that reaches a
# host header outside `allowed`, as listed by the compiler in `lists`.
function(refuse files lists allowed)
  string(REPLACE "|" ";" named "${lists}")
  list(REMOVE_DUPLICATES named)
  set(refused "")
  foreach(path ${named})
    file(REAL_PATH "${path}" real)
    in_production(production "${real}")
    if(production AND NOT real IN_LIST allowed)
      list(APPEND refused "${path}")
      set(real_of_${path} "${real}")
      set(named_${path} "${real}")
    elseif(NOT production)
      copy_of(host "${real}")
      if(host)
        list(APPEND refused "${path}")
        set(real_of_${path} "${real}")
        set(named_${path} "a copy of ${host}")
      endif()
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
          list(APPEND more "${source} reaches ${named_${path}}")
        endif()
      endforeach()
    endforeach()
  endif()
  set(found ${found} ${more} PARENT_SCOPE)
endfunction()

# Appends to `found` (in the caller) each file of `files` that reaches a
# host header outside `allowed`, compiled in `dir` with the flags
# `flags_<type>` (in the caller) of each build type in `types`. The build
# types are listed at once, each by its own compiler.
function(judge files dir allowed)
  if(NOT files)
    return()
  endif()
  set(commands "")
  foreach(type ${types})
    listing_command(command "${flags_${type}}" ${files})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DRUN_TO=${work}/rules_${type}_${tag}.txt -P ${GUARD_SCRIPT}
         -- ${command})
  endforeach()
  execute_process(${commands} WORKING_DIRECTORY ${dir} RESULTS_VARIABLE results ERROR_VARIABLE errors)
  list(LENGTH files count)
  foreach(type ${types})
    set(rules "")
    if(EXISTS ${work}/rules_${type}_${tag}.txt)
      file(READ ${work}/rules_${type}_${tag}.txt rules)
      file(REMOVE ${work}/rules_${type}_${tag}.txt)
    endif()
    list(POP_FRONT results result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the emulated chip's includes cannot be listed as ${type} builds them:\n${errors}")
    endif()
    rule_lists(lists "${rules}" ${count})
    refuse("${files}" "${lists}" "${allowed}")
  endforeach()
  set(found ${found} PARENT_SCOPE)
endfunction()

# `flags` (one string) as the build type `type` compiles them: the build's
# own type's flags swapped for that type's.
function(as_type out flags type)
  string(STRIP "${BUILD_FLAGS_${BUILD_TYPE}}" own)
  string(STRIP "${BUILD_FLAGS_${type}}" other)
  if(own STREQUAL "")
    set(flags "${flags} ${other}")
  else()
    string(FIND " ${flags} " " ${own} " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the flags of the ${BUILD_TYPE} build (${own}) are not in a compile command:\n${flags}")
    endif()
    string(REPLACE " ${own} " " ${other} " flags " ${flags} ")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# `flags` (a list) without the headers they force into every source.
function(without_forced out)
  set(kept "")
  set(skip FALSE)
  foreach(flag ${ARGN})
    if(skip)
      set(skip FALSE)
    elseif(flag STREQUAL "-include" OR flag STREQUAL "-imacros")
      set(skip TRUE)
    elseif(NOT flag MATCHES "^-(include|imacros)")
      list(APPEND kept "${flag}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

set(work ${CMAKE_CURRENT_BINARY_DIR})
if(DEFINED WORK)
  set(work ${WORK})
endif()
string(RANDOM LENGTH 8 tag)
real_paths(PRODUCTION ${PRODUCTION})
set(OWN_FOLDERS "")
foreach(target ${TARGETS})
  foreach(folder ${${target}_FOLDERS})
    list(APPEND OWN_FOLDERS ${SOURCE_ROOT}/${folder} ${ROOT}/${folder})
  endforeach()
endforeach()
real_paths(OWN_FOLDERS ${OWN_FOLDERS})
read_compile_commands(${COMPILE_COMMANDS})
set(CC_SOURCES "")
foreach(object ${CC_OBJECTS})
  cmake_path(SET source NORMALIZE "${CC_FILE_${object}}")
  list(APPEND CC_SOURCES "${source}")
endforeach()
# What the compiler takes as C or C++ by its name, and what is included
# whatever its name says.
set(LOOSE_PATTERNS *.c *.C *.cc *.cp *.cpp *.CPP *.cxx *.c++ *.cppm *.ixx *.ii *.h *.H *.hh *.hp *.hpp
    *.HPP *.hxx *.h++ *.ipp *.tcc *.tpp *.txx *.inl *.inc)

# Whether `file` is one of `target`'s folders' own: not in a folder another
# target of the chip holds, nor a test beside the chip (those drive the
# host's code and are no part of it).
function(own_file out file target)
  foreach(folder ${${target}_FOLDERS})
    string(FIND "${file}" "${ROOT}/${folder}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    file(RELATIVE_PATH inside ${ROOT}/${folder} ${file})
    foreach(skip ${${target}_SKIP})
      string(FIND "${inside}" "${skip}/" at)
      if(at EQUAL 0)
        set(${out} FALSE PARENT_SCOPE)
        return()
      endif()
    endforeach()
    if(NOT inside MATCHES "(^|/)tests/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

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
  # Its sources grouped by the folder and flags they compile with; the
  # host's only where the target may build them.
  real_paths(host_sources ${${target}_HOST_SOURCES})
  set(groups "")
  set(objects "")
  foreach(object ${${target}_OBJECTS})
    cmake_path(SET object NORMALIZE "${object}")
    if(NOT DEFINED "CC_FILE_${object}")
      message(FATAL_ERROR "${target} builds ${object}, which no compile command lists")
    endif()
    list(APPEND objects "${object}")
  endforeach()
  # Whatever else builds a file of its folders (another target's object
  # library or archive linked in) builds it with its own command: each one
  # is listed as it is.
  foreach(object ${CC_OBJECTS})
    if(object IN_LIST objects)
      continue()
    endif()
    own_file(own "${CC_FILE_${object}}" ${target})
    if(own)
      list(APPEND objects "${object}")
    endif()
  endforeach()
  foreach(object ${objects})
    set(source "${CC_FILE_${object}}")
    file(REAL_PATH "${source}" real)
    in_production(production "${real}")
    if(production)
      if(NOT real IN_LIST host_sources)
        list(APPEND found "${target} builds the host's source ${real}")
      endif()
      continue()
    endif()
    set(group "${CC_DIR_${object}}|${CC_FLAGS_${object}}")
    list(FIND groups "${group}" at)
    if(at EQUAL -1)
      list(LENGTH groups at)
      list(APPEND groups "${group}")
      set(group_files_${at} "")
    endif()
    list(APPEND group_files_${at} "${source}")
  endforeach()
  if(NOT groups)
    message(FATAL_ERROR "${target} compiles no source of its own: its flags are unknown")
  endif()
  # The files of its folders that no command lists (none builds them yet)
  # go with the flags of its first source.
  foreach(folder ${${target}_FOLDERS})
    if(NOT IS_DIRECTORY ${ROOT}/${folder})
      message(FATAL_ERROR "the emulator folder ${ROOT}/${folder} is missing")
    endif()
    list(TRANSFORM LOOSE_PATTERNS PREPEND ${ROOT}/${folder}/ OUTPUT_VARIABLE patterns)
    file(GLOB_RECURSE files LIST_DIRECTORIES false ${patterns})
    foreach(file ${files})
      own_file(own "${file}" ${target})
      if(own AND NOT file IN_LIST CC_SOURCES)
        list(APPEND group_files_0 "${file}")
      endif()
    endforeach()
  endforeach()

  # What the allowed headers bring in is allowed with them (not what a
  # forced header would add to their list).
  list(GET groups 0 first)
  string(REGEX REPLACE "^([^|]*)\\|(.*)$" "\\1" first_dir "${first}")
  string(REGEX REPLACE "^([^|]*)\\|(.*)$" "\\2" first_flags "${first}")
  real_paths(allowed ${${target}_ALLOWED})
  set(header_lists "")
  if(allowed)
    as_type(flags "${first_flags}" ${BUILD_TYPE})
    without_forced(flags ${flags})
    dependencies(header_lists "${first_dir}" "${flags}" ${allowed})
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

  list(LENGTH groups count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET groups ${i} group)
    string(REGEX REPLACE "^([^|]*)\\|(.*)$" "\\1" dir "${group}")
    string(REGEX REPLACE "^([^|]*)\\|(.*)$" "\\2" group_flags "${group}")
    list(REMOVE_DUPLICATES group_files_${i})
    list(APPEND checked ${group_files_${i}})
    foreach(type ${types})
      as_type(flags_${type} "${group_flags}" ${type})
    endforeach()
    judge("${group_files_${i}}" "${dir}" "${allowed}")
  endforeach()
endforeach()

# The links: the chip's undefined symbols against the host's definitions,
# and the host's functions and data in the chip's linked binaries.
find_program(NM nm REQUIRED)
set(chip_folders "")
foreach(folder ${CHIP_FOLDERS})
  list(APPEND chip_folders ${SOURCE_ROOT}/${folder} ${ROOT}/${folder})
endforeach()
real_paths(chip_folders ${chip_folders})
foreach(binary ${CHIP_ARCHIVES} ${CHIP_LINKED})
  if(NOT EXISTS "${binary}")
    message(FATAL_ERROR "the chip's binary ${binary} is missing (build it first)")
  endif()
endforeach()
# The host's objects: its archives, and every object built from a host
# source (an executable's own units are in no archive) but the seams'.
set(host_binaries "")
foreach(root ${PRODUCTION})
  if(IS_DIRECTORY ${root})
    file(GLOB_RECURSE archives LIST_DIRECTORIES false ${root}/*.a)
    list(APPEND host_binaries ${archives})
  endif()
endforeach()
set(chip_objects "")
foreach(object ${CC_OBJECTS})
  if(NOT EXISTS "${object}")
    continue()
  endif()
  set(source "${CC_FILE_${object}}")
  set(chip FALSE)
  foreach(folder ${chip_folders})
    string(FIND "${source}" "${folder}/" at)
    if(at EQUAL 0)
      set(chip TRUE)
      file(RELATIVE_PATH inside ${folder} ${source})
      # The tests beside the chip drive the host's code.
      if(NOT inside MATCHES "(^|/)tests/")
        list(APPEND chip_objects "${object}")
      endif()
      break()
    endif()
  endforeach()
  if(chip)
    continue()
  endif()
  in_production(production "${source}")
  get_filename_component(name "${object}" NAME)
  if(production AND NOT name IN_LIST SEAM_OBJECTS)
    list(APPEND host_binaries "${object}")
  endif()
endforeach()
list(REMOVE_DUPLICATES host_binaries)
# Each host definition as "symbol object: type"; what a seam's object
# defines is the seam's, wherever else it is also defined.
set(seam_pattern "")
foreach(object ${SEAM_OBJECTS})
  string(REPLACE "." "\\." object "${object}")
  list(APPEND seam_pattern "[[/]${object}\\]?:")
endforeach()
list(JOIN seam_pattern "|" seam_pattern)
set(sort ${CMAKE_COMMAND} -E env LC_ALL=C sort)
set(join ${CMAKE_COMMAND} -E env LC_ALL=C join)
set(all ${work}/host_all_${tag}.txt)
set(seamed ${work}/host_seams_${tag}.txt)
set(defined ${work}/host_defined_${tag}.txt)
set(strong ${work}/host_strong_${tag}.txt)
file(WRITE ${all} "")
file(WRITE ${seamed} "")
if(host_binaries)
  execute_process(COMMAND ${NM} -P -A --defined-only ${host_binaries}
                  COMMAND awk "{ print $2, $1, $3 }"
                  COMMAND ${sort} -k1,1
                  OUTPUT_FILE ${all} ERROR_QUIET)
  execute_process(COMMAND grep -E "${seam_pattern}" ${all}
                  COMMAND awk "{ print $1 }"
                  COMMAND ${sort} -u
                  OUTPUT_FILE ${seamed})
endif()
set(kept ${work}/host_kept_${tag}.txt)
execute_process(COMMAND ${join} -v 1 ${all} ${seamed} OUTPUT_FILE ${kept})
execute_process(COMMAND ${sort} -u -k1,1 ${kept} OUTPUT_FILE ${defined})
# A linked binary holds weak copies of what every unit instantiates; only
# the host's own functions and data are the host's.
execute_process(COMMAND awk "$3 ~ /^[TDBR]$/ && $1 != \"main\" { print $1, $2 }" ${kept}
                COMMAND ${sort} -u -k1,1
                OUTPUT_FILE ${strong})
file(REMOVE ${all} ${seamed} ${kept})

# Appends to `found` (in the caller) what `listing` (symbol, user) finds in
# `definitions` (symbol, definer).
function(linked_from listing definitions)
  execute_process(COMMAND ${join} ${listing} ${definitions} OUTPUT_VARIABLE joined)
  string(REPLACE "\n" ";" joined "${joined}")
  set(more "")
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
    list(APPEND more "${user} links the host's ${symbol} from ${definer}")
  endforeach()
  set(found ${found} ${more} PARENT_SCOPE)
endfunction()

set(listing ${work}/chip_symbols_${tag}.txt)
if(chip_objects OR CHIP_ARCHIVES)
  execute_process(COMMAND ${NM} -P -A --undefined-only ${chip_objects} ${CHIP_ARCHIVES}
                  COMMAND awk "{ print $2, $1 }"
                  COMMAND ${sort} -k1,1
                  OUTPUT_FILE ${listing})
  linked_from(${listing} ${defined})
endif()
foreach(binary ${CHIP_LINKED})
  execute_process(COMMAND ${NM} -P --defined-only ${binary}
                  COMMAND awk -v "binary=${binary}" "$2 ~ /^[TDBR]$/ { print $1, binary }"
                  COMMAND ${sort} -u -k1,1
                  OUTPUT_FILE ${listing})
  linked_from(${listing} ${strong})
endforeach()
file(REMOVE ${listing} ${defined} ${strong})

if(found)
  list(REMOVE_DUPLICATES found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the emulated chip includes host definitions:\n${found}")
endif()
list(REMOVE_DUPLICATES checked)
list(LENGTH checked count)
list(LENGTH chip_objects objects)
list(LENGTH CHIP_ARCHIVES archives)
list(LENGTH CHIP_LINKED linked)
list(JOIN types ", " listed)
message(STATUS "the emulated chip uses its own definitions only (${count} files, as ${listed} build them, "
               "and the links of ${objects} objects, ${archives} archives and ${linked} linked binaries)")
