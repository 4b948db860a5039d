# Every third-party package comes from Debian; see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# The auxiliary board's USB bridge (libftdi 1.5 on bookworm).
pkg_check_modules(LIBFTDI REQUIRED IMPORTED_TARGET libftdi1)
# SIMDe (header-only) carries the vision library's NEON code off aarch64.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  find_path(SIMDE_INCLUDE_DIR simde/arm/neon.h REQUIRED)
endif()

if(ZEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# A case's time limit; the sanitizers make the longest ones (whole benchmark
# modes of modelrun) several times slower.
if(ZEL_SANITIZE)
  set(ZEL_TEST_TIMEOUT 400)
else()
  set(ZEL_TEST_TIMEOUT 120)
endif()

# Registers a GoogleTest executable with CTest, one test per case.
function(zel_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ZEL_TEST_TIMEOUT})
endfunction()
