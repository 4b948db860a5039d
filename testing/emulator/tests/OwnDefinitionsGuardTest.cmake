# The guard of the emulator's own definitions, run on a tree of planted
# files: every form of reaching a host definition, in every folder the guard
# covers, must be named, and so must a host source or a test added to a
# target and a host function the chip's archive links through a forward
# declaration; a file that uses only the seams, and the tests beside the
# chip, must not.
#
#   -DCONFIG=<file> -DGUARD=<CheckOwnDefinitions.cmake> -DWORK=<folder>
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})

string(RANDOM LENGTH 12 tag)
set(root ${WORK}/${tag})
file(REMOVE_RECURSE ${root})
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
  "the host's records|PlantedRecords.cpp|#include \"hif/HifRecords.hpp\"|zeldevice/hif/HifRecords.hpp")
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

# A host source and a test added to targets are named, whatever their folder.
set(host_source ${SOURCE_ROOT}/zeldevice/sysapi/DdrPhy.cpp)
file(MAKE_DIRECTORY ${root}/testing/emulator/ftdi/tests)
set(in_target ${root}/testing/emulator/ftdi/tests/PlantedInTarget.cpp)
file(WRITE ${in_target} "#include \"sysapi/ProcRegisters.hpp\"\n")
list(APPEND expected "zel_emulator builds the host's source ${host_source}"
     "${in_target} reaches ${SOURCE_ROOT}/zeldevice/sysapi/ProcRegisters.hpp")

# A host function called through a forward declaration, in an archive of the
# chip's: no header shows it, the link does.
set(linked ${root}/testing/emulator/PlantedLink.cpp)
file(WRITE ${linked} "#include <cstdint>\nuint32_t ddr_drive_code(uint32_t ohms);\n"
                     "uint32_t planted_drive() { return ddr_drive_code(34); }\n")
separate_arguments(type_flags UNIX_COMMAND "${BUILD_FLAGS_Release}")
execute_process(COMMAND ${CXX} -x c++ -std=c++20 -w ${zel_emulator_FLAGS} ${type_flags} -c ${linked}
                        -o ${root}/PlantedLink.cpp.o RESULT_VARIABLE built ERROR_VARIABLE why)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the planted link cannot be built:\n${why}")
endif()
set(archive ${root}/libplanted_emulator.a)
file(COPY_FILE ${zel_emulator_ARCHIVE} ${archive})
find_program(AR ar REQUIRED)
execute_process(COMMAND ${AR} q ${archive} ${root}/PlantedLink.cpp.o RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "the planted link cannot be archived")
endif()
list(APPEND expected "${archive}[PlantedLink.cpp.o] links the host's _Z14ddr_drive_codej")

# What must pass: the seams and the chip's own headers, and a test beside the
# chip, which drives the host's code.
set(clean ${root}/testing/emulator/PlantedClean.cpp)
file(WRITE ${clean} "#include \"io/IZelIO.hpp\"\n#include \"ChipMap.hpp\"\n")
file(MAKE_DIRECTORY ${root}/testing/emulator/tests)
file(WRITE ${root}/testing/emulator/tests/PlantedTest.cpp "#include \"sysapi/Car.hpp\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -DWORK=${root}
                        "-DEXTRA_SOURCES_zel_emulator=${host_source}" "-DEXTRA_SOURCES_zel_emulator_ftdi=${in_target}"
                        -DARCHIVE_zel_emulator=${archive} -P ${GUARD}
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

# The same tree without the planted host includes, sources and link passes.
foreach(folder ${folders})
  foreach(form ${forms} ${glue_forms})
    string(REPLACE "|" ";" fields "${form}")
    list(GET fields 1 name)
    file(REMOVE ${root}/${folder}/${name})
  endforeach()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -DWORK=${root} -P ${GUARD}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  list(APPEND failures "the guard refused the seams:\n${out}${err}")
endif()

file(REMOVE_RECURSE ${root})
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
