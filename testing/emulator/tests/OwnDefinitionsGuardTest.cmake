# The guard of the emulator's own definitions, run on a tree of planted
# files: every form of reaching a host definition, in every folder the guard
# covers, must be named; a file that uses only the seams, and the tests
# beside the chip, must not.
#
#   -DCONFIG=<file> -DGUARD=<CheckOwnDefinitions.cmake> -DWORK=<folder>
cmake_minimum_required(VERSION 3.25)
include(${CONFIG})

string(RANDOM LENGTH 12 tag)
set(root ${WORK}/${tag})
file(REMOVE_RECURSE ${root})
set(folders ${chip_FOLDERS} testing/emulator/ftdi ${glue_FOLDERS})
foreach(folder ${chip_FOLDERS} ${glue_FOLDERS})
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
  "through another header|PlantedMiddle.cpp|#include \"${root}/elsewhere/Middle.hpp\"|zeldevice/sysapi/ProcRegisters.hpp")

set(expected "")
foreach(folder ${folders})
  foreach(form ${forms})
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

# What must pass: the seams and the chip's own headers, and a test beside the
# chip, which drives the host's code.
set(clean ${root}/testing/emulator/PlantedClean.cpp)
file(WRITE ${clean} "#include \"io/IZelIO.hpp\"\n#include \"ChipMap.hpp\"\n")
file(MAKE_DIRECTORY ${root}/testing/emulator/tests)
file(WRITE ${root}/testing/emulator/tests/PlantedTest.cpp "#include \"sysapi/Car.hpp\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -P ${GUARD}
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

# The same tree without the planted host includes passes.
foreach(folder ${folders})
  foreach(form ${forms})
    string(REPLACE "|" ";" fields "${form}")
    list(GET fields 1 name)
    file(REMOVE ${root}/${folder}/${name})
  endforeach()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${CONFIG} -DROOT=${root} -P ${GUARD}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  list(APPEND failures "the guard refused the seams:\n${out}${err}")
endif()

file(REMOVE_RECURSE ${root})
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
