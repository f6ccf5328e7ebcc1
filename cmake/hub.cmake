# Project-wide compile settings and helpers for components.

set(HUB_WARNINGS -Wall -Wextra -Wshadow -Wmissing-declarations -Wno-missing-field-initializers)
if(HUB_WERROR)
  list(APPEND HUB_WARNINGS -Werror)
endif()

if(HUB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Shipped code keeps its sections apart so the linker can drop what is unused.
add_compile_options(-ffunction-sections -fdata-sections)
if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" OR CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options(-Wl,--gc-sections -s)
endif()

# hub_warnings(target): the project's warning set on one target.
function(hub_warnings target)
  target_compile_options(${target} PRIVATE ${HUB_WARNINGS})
endfunction()

# GoogleTest is built from Debian's sources so the same suite builds natively,
# with sanitizers, and for the hub's CPU.
macro(hub_find_gtest)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    if(EXISTS /usr/src/googletest/CMakeLists.txt)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    else()
      message(FATAL_ERROR "GoogleTest sources not found: run scripts/install.sh")
    endif()
  endif()
endmacro()

# hub_unit_test(name SOURCES ... LIBS ...): a GoogleTest binary run by CTest with
# label "unit". Unit tests run natively and, under qemu-arm, in the armel build.
function(hub_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main)
  hub_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

# hub_fuzz_replay(name CORPUS dir SOURCES fuzz-entry.cpp ... LIBS ...): a unit test
# that feeds every file of the kept corpus through the component's fuzz entry
# (LLVMFuzzerTestOneInput); the same entry builds the libFuzzer target with clang.
function(hub_fuzz_replay name)
  cmake_parse_arguments(T "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  hub_unit_test(${name} SOURCES ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp ${T_SOURCES} LIBS ${T_LIBS})
  target_compile_definitions(${name} PRIVATE HUB_CORPUS_DIR="${T_CORPUS}")
endfunction()

# hub_integration_test(name SOURCES ... LIBS ... [DEPENDS targets]): a GoogleTest
# binary that starts real processes (daemons, simulators, a broker). Native only.
function(hub_integration_test name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main)
  target_compile_definitions(${name} PRIVATE HUB_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             HUB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  hub_warnings(${name})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0;HUB_BINARY_DIR=${CMAKE_BINARY_DIR};HUB_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Start-up checks of the MCU-side programs are assertions that must hold in what
# ships too, so no build type defines NDEBUG.
foreach(cfg RELEASE MINSIZEREL RELWITHDEBINFO)
  foreach(lang C CXX)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
  endforeach()
endforeach()
