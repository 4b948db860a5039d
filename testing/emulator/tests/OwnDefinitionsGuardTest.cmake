# The guard of the emulator's own definitions, run on a tree of planted
# files: every form of reaching a host definition, in every folder the guard
# covers, must be named, and so must a host source or a test added to a
# target, a file of a chip folder that another target builds with its own
# flags, a host header copied into the build tree, the flags a build gives a
# single source or through a generator
# expression, a forced header, a host folder given as a system one, a host
# function the chip's archive or one of its objects links through a forward
# declaration, and the host's code in a chip's shared object; a file that
# uses only the seams, and the tests beside the chip, must not. What the
# targets build is a small project of the planted sources, configured as the
# build is, whose compile commands the guard reads.
#
#   -DCONFIG=<file> -DGUARD=<CheckOwnDefinitions.cmake> -DWORK=<folder>
cmake_minimum_required(VERSION 3.25)
# The planted tree is removed whatever the run's end: the run is a child.
if(NOT DEFINED root)
  string(RANDOM LENGTH 12 tag)
  set(root ${WORK}/${tag})
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DGUARD=${GUARD} -DWORK=${WORK} -Droot=${root}
                          -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result)
  file(REMOVE_RECURSE ${root})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the guard's planted forms failed (${result})")
  endif()
  return()
endif()
include(${CONFIG})
set(folders "")
foreach(target ${TARGETS})
  list(APPEND folders ${${target}_FOLDERS})
endforeach()
foreach(folder ${folders})
  file(MAKE_DIRECTORY ${root}/${folder})
endforeach()

# A header outside every folder and outside the host's tree, which itself
# reaches a host definition.
file(WRITE ${root}/elsewhere/Middle.hpp "#pragma once\n#include \"sysapi/ProcRegisters.hpp\"\n")

# form | file name (under the folder) | what it includes (@REL@: the way from
# the file's folder to the source tree) | the host header the guard must name
set(forms
  "quoted|PlantedQuoted.cpp|#include \"sysapi/CarRegisters.hpp\"|zeldevice/sysapi/CarRegisters.hpp"
  "angled|PlantedAngled.cpp|#include <sysapi/IntrRegisters.hpp>|zeldevice/sysapi/IntrRegisters.hpp"
  "relative|PlantedRelative.cpp|#include \"@REL@/zeldevice/sysapi/HifRegisters.hpp\"|zeldevice/sysapi/HifRegisters.hpp"
  "nested folder|deep/er/PlantedNested.cpp|#include \"sysapi/ChipRegisters.hpp\"|zeldevice/sysapi/ChipRegisters.hpp"
  "new .h|PlantedHeader.h|#include \"sysapi/DdrRegisters.hpp\"|zeldevice/sysapi/DdrRegisters.hpp"
  "through a host header|PlantedBackend.hpp|#include \"io/Zel2PcieIO.hpp\"|zeldevice/sysapi/PcieRegisters.hpp"
  "through another header|PlantedMiddle.cpp|#include \"${root}/elsewhere/Middle.hpp\"|zeldevice/sysapi/ProcRegisters.hpp"
  "new .cxx|PlantedSource.cxx|#include \"sysapi/TseRegisters.hpp\"|zeldevice/sysapi/TseRegisters.hpp"
  "in a release build|PlantedRelease.cpp|#ifdef NDEBUG\n#include \"sysapi/DdrPhyRegisters.hpp\"\n#endif|zeldevice/sysapi/DdrPhyRegisters.hpp"
  "in a debug build|PlantedDebug.cpp|#ifndef NDEBUG\n#include \"sysapi/DdrCtlRegisters.hpp\"\n#endif|zeldevice/sysapi/DdrCtlRegisters.hpp"
  "the host's records|PlantedRecords.cpp|#include \"hif/HifRecords.hpp\"|zeldevice/hif/HifRecords.hpp"
  "new .C|PlantedUpper.C|#include \"sysapi/DdrConfig.hpp\"|zeldevice/sysapi/DdrConfig.hpp"
  "new .c++|PlantedPlus.c++|#include \"sysapi/Pcie.hpp\"|zeldevice/sysapi/Pcie.hpp"
  "new .tcc|PlantedTemplate.tcc|#include \"sysapi/TseWalk.hpp\"|zeldevice/sysapi/TseWalk.hpp"
  "new .inl|PlantedInline.inl|#include \"sysapi/Ipcu.hpp\"|zeldevice/sysapi/Ipcu.hpp")
# What only the glue's flags reach: the device and flow interfaces.
set(glue_forms
  "the host's device|PlantedDevice.cpp|#include \"device_manager/IDevice.hpp\"|zeldevice/device_manager/IDevice.hpp"
  "the host's flows|PlantedFlow.cpp|#include \"flows/IFlow.hpp\"|proxy/flows/IFlow.hpp"
  "the device manager|PlantedManager.cpp|#include \"device_manager/DeviceManager.hpp\"|zeldevice/hif/HifRecords.hpp")

set(expected "")
foreach(folder ${folders})
  set(folder_forms ${forms})
  if(folder IN_LIST tensorgate_emulated_FOLDERS)
    list(APPEND folder_forms ${glue_forms})
  endif()
  foreach(form ${folder_forms})
    string(REPLACE "|" ";" fields "${form}")
    list(GET fields 1 name)
    list(GET fields 2 line)
    list(GET fields 3 header)
    get_filename_component(dir ${root}/${folder}/${name} DIRECTORY)
    file(RELATIVE_PATH rel ${dir} ${SOURCE_ROOT})
    string(REPLACE "@REL@" "${rel}" line "${line}")
    file(WRITE ${root}/${folder}/${name} "${line}\n")
    list(APPEND expected "${root}/${folder}/${name} reaches ${SOURCE_ROOT}/${header}")
  endforeach()
endforeach()

# The planted project: each target of the guard's, with the include
# folders and definitions its first source really builds with, its own
# sources and the planted ones. Its sources must pass or be named below.
include(${CMAKE_CURRENT_LIST_DIR}/CompileCommands.cmake)
read_compile_commands(${COMPILE_COMMANDS})
string(CONCAT project "cmake_minimum_required(VERSION 3.25)\nproject(planted_guard CXX)\n"
       "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n")
set(objects_content "")
foreach(target ${TARGETS})
  list(GET ${target}_OBJECTS 0 first)
  cmake_path(SET first NORMALIZE "${first}")
  # Less the build type's flags, which the planted project adds itself.
  string(STRIP "${BUILD_FLAGS_${BUILD_TYPE}}" type_flags)
  string(REPLACE " ${type_flags} " " " real_flags " ${CC_FLAGS_${first}} ")
  separate_arguments(real_flags UNIX_COMMAND "${real_flags}")
  set(includes "")
  set(systems "")
  set(definitions "")
  set(next "")
  foreach(flag ${real_flags})
    if(next STREQUAL "system")
      list(APPEND systems "${flag}")
      set(next "")
    elseif(flag STREQUAL "-isystem")
      set(next "system")
    elseif(flag MATCHES "^-I(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-D(.+)$")
      list(APPEND definitions "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(GET ${target}_FOLDERS 0 folder)
  set(own_${target} ${root}/${folder}/PlantedOwn.cpp)
  file(WRITE ${own_${target}} "#include \"io/IZelIO.hpp\"\n")
  string(APPEND project "add_library(${target} OBJECT ${own_${target}})\n")
  if(includes)
    string(APPEND project "target_include_directories(${target} PRIVATE [==[${includes}]==])\n")
  endif()
  if(systems)
    string(APPEND project "target_include_directories(${target} SYSTEM PRIVATE [==[${systems}]==])\n")
  endif()
  if(definitions)
    string(APPEND project "target_compile_definitions(${target} PRIVATE [==[${definitions}]==])\n")
  endif()
  string(APPEND objects_content "set(${target}_OBJECTS \"$<JOIN:$<TARGET_OBJECTS:${target}>,;>\")\n")
endforeach()
# The files that must pass: the seams and the chip's own headers, and a test
# beside the chip, which drives the host's code.
set(clean ${own_zel_emulator})
file(WRITE ${clean} "#include \"io/IZelIO.hpp\"\n#include \"ChipMap.hpp\"\n")
file(MAKE_DIRECTORY ${root}/testing/emulator/tests)
file(WRITE ${root}/testing/emulator/tests/PlantedTest.cpp "#include \"sysapi/Car.hpp\"\n")

# What the build gives a target or a single source | target | file (under
# the root; @SOURCE_ROOT@ for the host's) | what it includes | the line of
# the project that plants it (@FILE@: the file) | what the guard must say
set(host_source ${SOURCE_ROOT}/zeldevice/sysapi/DdrPhy.cpp)
set(built_forms
  "a host source in a target|zel_emulator|@SOURCE_ROOT@/zeldevice/sysapi/DdrPhy.cpp||\
|zel_emulator builds the host's source ${host_source}"
  "a test in a target|zel_emulator_ftdi|testing/emulator/ftdi/tests/PlantedInTarget.cpp|#include \"sysapi/ProcRegisters.hpp\"|\
|@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/ProcRegisters.hpp"
  "a source's definitions|zel_emulator|testing/emulator/PlantedSourceDefinition.cpp|\
#ifdef PLANTED_SOURCE_DEFINITION\n#include \"sysapi/DdrFieldRegisters.hpp\"\n#endif|\
set_source_files_properties(@FILE@ PROPERTIES COMPILE_DEFINITIONS PLANTED_SOURCE_DEFINITION)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/DdrFieldRegisters.hpp"
  "a source's options|zel_emulator|testing/emulator/PlantedSourceOption.cpp|#include \"EndpointMask.hpp\"|\
set_source_files_properties(@FILE@ PROPERTIES COMPILE_OPTIONS -I${SOURCE_ROOT}/zeldevice/device_manager)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/device_manager/EndpointMask.hpp"
  "a language expression in the options|zel_emulator|testing/emulator/PlantedLanguage.cpp|\
#ifdef PLANTED_LANGUAGE\n#include \"sysapi/TseQueueRegisters.hpp\"\n#endif|\
target_compile_options(zel_emulator PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-DPLANTED_LANGUAGE>)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/TseQueueRegisters.hpp"
  "an expression in the definitions|zel_emulated_chips|testing/emulated_chips/PlantedDefinition.cpp|\
#ifdef PLANTED_DEFINITION\n#include \"sysapi/TseDescLayout.hpp\"\n#endif|\
target_compile_definitions(zel_emulated_chips PRIVATE $<$<COMPILE_LANGUAGE:CXX>:PLANTED_DEFINITION>)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/TseDescLayout.hpp"
  "an expression in the include folders|zel_emulator|testing/emulator/PlantedIncludeFolder.cpp|\
#include \"HifTransfer.hpp\"|\
target_include_directories(zel_emulator PRIVATE $<BUILD_INTERFACE:${SOURCE_ROOT}/zeldevice/hif>)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/hif/HifTransfer.hpp"
  "a header forced by a target option|zel_emulator_ftdi|testing/emulator/ftdi/PlantedForced.cpp|\
#include \"io/IZelIO.hpp\"|\
target_compile_options(zel_emulator_ftdi PRIVATE -include sysapi/Sem.hpp)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/Sem.hpp"
  "a host folder as a system one|zel_emulator|testing/emulator/PlantedSystemFolder.cpp|\
#include \"FirmwareImages.hpp\"|\
target_compile_options(zel_emulator PRIVATE \"SHELL:-isystem ${SOURCE_ROOT}/zeldevice/firmware\")|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/firmware/FirmwareImages.hpp"
  "another target's definitions in a chip folder||testing/emulator/PlantedObject.cpp|\
#ifdef PLANTED_OBJECT\n#include \"sysapi/DdrWrap.hpp\"\n#endif|\
add_library(planted_object OBJECT @FILE@)\n\
target_compile_definitions(planted_object PRIVATE PLANTED_OBJECT)\n\
target_include_directories(planted_object PRIVATE $<TARGET_PROPERTY:zel_emulator,INCLUDE_DIRECTORIES>)\n\
target_link_libraries(zel_emulator PRIVATE planted_object)|\
@FILE@ reaches ${SOURCE_ROOT}/zeldevice/sysapi/DdrWrap.hpp"
  "a host header copied into the build tree|zel_emulator|testing/emulator/PlantedCopy.cpp|\
#include \"PlantedRegs.hpp\"|\
configure_file(${SOURCE_ROOT}/zeldevice/sysapi/ProcRegisters.hpp ${root}/build/copied/PlantedRegs.hpp COPYONLY)\n\
target_include_directories(zel_emulator PRIVATE ${root}/build/copied)|\
@FILE@ reaches a copy of ${SOURCE_ROOT}/zeldevice/sysapi/ProcRegisters.hpp"
  "a host folder searched last|utility_emu|testing/utility_emu/PlantedLastFolder.cpp|\
#include \"DeviceLoadShare.hpp\"|\
target_compile_options(utility_emu PRIVATE \"SHELL:-idirafter ${SOURCE_ROOT}/proxy/flows\")|\
@FILE@ reaches ${SOURCE_ROOT}/proxy/flows/DeviceLoadShare.hpp")
set(planted_lines "")
foreach(form ${built_forms})
  string(REPLACE "|" ";" fields "${form}")
  list(GET fields 1 target)
  list(GET fields 2 name)
  list(GET fields 3 line)
  list(GET fields 4 plant)
  list(GET fields 5 message)
  if(name MATCHES "^@SOURCE_ROOT@")
    string(REPLACE "@SOURCE_ROOT@" "${SOURCE_ROOT}" file "${name}")
  else()
    set(file ${root}/${name})
    get_filename_component(dir ${file} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(WRITE ${file} "${line}\n")
  endif()
  # No target: the plant adds the file to a target of its own.
  if(target)
    string(APPEND planted_lines "target_sources(${target} PRIVATE ${file})\n")
  endif()
  string(REPLACE "@FILE@" "${file}" plant "${plant}")
  string(APPEND planted_lines "${plant}\n")
  string(REPLACE "@FILE@" "${file}" message "${message}")
  list(APPEND expected "${message}")
endforeach()

# Links no header shows. A host function called through a forward
# declaration from one of the chip's objects (an executable's own unit is in
# no archive) or from a member of its archive, and the host's code in a
# shared object of the chip's.
set(host_object "")
foreach(object ${CC_OBJECTS})
  if(CC_FILE_${object} STREQUAL host_source AND EXISTS "${object}")
    set(host_object "${object}")
  endif()
endforeach()
if(NOT host_object)
  message(FATAL_ERROR "the host's object of ${host_source} is missing (build the device library first)")
endif()
set(ended ${root}/testing/emulator/PlantedEnd.cpp)
file(WRITE ${ended} "namespace tvx::wox::proxy { void end_process(int status); }\n"
                    "void planted_end() { tvx::wox::proxy::end_process(0); }\n")
set(plugin ${root}/testing/emulated_chips/PlantedPlugin.cpp)
file(WRITE ${plugin} "int planted_plugin() { return 0; }\n")
set(linked ${root}/testing/emulator/PlantedLink.cpp)
file(WRITE ${linked} "#include <cstdint>\nuint32_t ddr_drive_code(uint32_t ohms);\n"
                     "uint32_t planted_drive() { return ddr_drive_code(34); }\n")
string(APPEND planted_lines "add_library(planted_links OBJECT ${ended} ${linked})
add_library(planted_plugin SHARED ${plugin} ${host_object})
file(GENERATE OUTPUT ${root}/planted_links.cmake CONTENT \"set(link_objects \\\"$<JOIN:$<TARGET_OBJECTS:planted_links>,;>\\\")
set(CHIP_LINKED \\\"$<TARGET_FILE:planted_plugin>\\\")\")
")
list(APPEND expected "PlantedEnd.cpp.o links the host's _ZN3tvx3wox5proxy11end_processEi from"
     "planted_plugin.so links the host's _Z14ddr_drive_codej from")

# Configures the planted project, with or without the planted forms, and
# writes what the guard reads in place of the build's.
function(configure_planted planted)
  file(WRITE ${root}/CMakeLists.txt "${project}"
       "if(PLANTED)\n${planted_lines}endif()\n"
       "file(GENERATE OUTPUT ${root}/planted_objects.cmake CONTENT [==[${objects_content}]==])\n")
  string(TOUPPER "${BUILD_TYPE}" upper)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
                          -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_FLAGS=${COMMON_FLAGS}
                          "-DCMAKE_CXX_FLAGS_${upper}=${BUILD_FLAGS_${BUILD_TYPE}}" -DPLANTED=${planted}
                  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "the planted project cannot be configured:\n${out}${err}")
  endif()
  set(override "include(${root}/planted_objects.cmake)\n"
               "set(COMPILE_COMMANDS ${root}/build/compile_commands.json ${COMPILE_COMMANDS})\n")
  if(planted)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${root}/build --target planted_links planted_plugin
                    RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT built EQUAL 0)
      message(FATAL_ERROR "the planted links cannot be built:\n${out}${err}")
    endif()
    list(APPEND override "include(${root}/planted_links.cmake)\n" "set(CHIP_ARCHIVES ${root}/libplanted_emulator.a)\n")
  endif()
  file(WRITE ${root}/override.cmake ${override})
endfunction()
configure_planted(ON)
include(${root}/planted_links.cmake)
list(FILTER link_objects INCLUDE REGEX "PlantedLink\\.cpp\\.o$")
set(archive ${root}/libplanted_emulator.a)
list(GET CHIP_ARCHIVES 0 chip_archive)
file(COPY_FILE ${chip_archive} ${archive})
find_program(AR ar REQUIRED)
execute_process(COMMAND ${AR} q ${archive} ${link_objects} RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "the planted link cannot be archived")
endif()
list(APPEND expected "${archive}[PlantedLink.cpp.o] links the host's _Z14ddr_drive_codej")

execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -DWORK=${root}
                        -DOVERRIDE=${root}/override.cmake -P ${GUARD}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
set(failures "")
if(result EQUAL 0)
  list(APPEND failures "the guard passed a tree of planted host includes")
endif()
string(FIND "${text}" "includes host definitions" at)
if(at EQUAL -1)
  list(APPEND failures "the guard failed for another reason:\n${text}")
endif()
# CMake wraps long messages: compare without the line breaks and indents.
string(REGEX REPLACE "[\n ]+" " " flat "${text}")
foreach(line ${expected})
  string(FIND "${flat}" "${line}" at)
  if(at EQUAL -1)
    list(APPEND failures "not named: ${line}")
  endif()
endforeach()
foreach(passing ${clean} ${root}/testing/emulator/tests/PlantedTest.cpp)
  string(FIND "${flat}" "${passing} reaches" at)
  if(NOT at EQUAL -1)
    list(APPEND failures "named although it uses the seams only or is a test: ${passing}")
  endif()
endforeach()

# The same tree without the planted host includes, sources and links passes.
foreach(folder ${folders})
  foreach(form ${forms} ${glue_forms})
    string(REPLACE "|" ";" fields "${form}")
    list(GET fields 1 name)
    file(REMOVE ${root}/${folder}/${name})
  endforeach()
endforeach()
foreach(form ${built_forms})
  string(REPLACE "|" ";" fields "${form}")
  list(GET fields 2 name)
  if(NOT name MATCHES "^@SOURCE_ROOT@")
    file(REMOVE ${root}/${name})
  endif()
endforeach()
file(REMOVE ${ended} ${plugin} ${linked})
configure_planted(OFF)
execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -DWORK=${root}
                        -DOVERRIDE=${root}/override.cmake -P ${GUARD}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  list(APPEND failures "the guard refused the seams:\n${out}${err}")
endif()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
