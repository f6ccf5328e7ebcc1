# Project-wide compile settings and helpers for components.

set(HUB_WARNINGS -Wall -Wextra -Wshadow -Wmissing-declarations -Wno-missing-field-initializers)
if(HUB_WERROR)
  list(APPEND HUB_WARNINGS -Werror)
endif()

if(HUB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The binaries carry nothing of where they were built: source and build paths in
# __FILE__ (the start-up checks' messages) and in debug information become relative,
# so two builds of one commit in different folders give the same bytes. The build
# folder's rule comes last: it may lie inside the source folder, and the last match wins.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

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
  # The fuzz target built from the same entry runs on this corpus (hub_fuzz_collect).
  list(GET T_SOURCES 0 entry)
  get_filename_component(entry ${entry} ABSOLUTE)
  set_property(GLOBAL PROPERTY HUB_FUZZ_CORPUS_OF_${entry} ${T_CORPUS})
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

# Install layout: the hub's root file system. Destinations are relative to the
# install prefix, which defaults to "/" here, so `cmake --install BUILD --prefix ROOT`
# fills a root tree and the package (packaging/) holds the very same paths.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root the hub layout installs under" FORCE)
endif()
set(HUB_INSTALL_BINDIR usr/bin)        # programs
set(HUB_INSTALL_CONFDIR etc/hub)       # broker configuration, hub.conf, the trusted key
set(HUB_INSTALL_STATEDIR var/lib/hub)  # device tables, the broker's store
set(HUB_INSTALL_BACKDIR usr/back)      # built-in images
set(HUB_INSTALL_INITDIR etc/init.d)    # start-up script
# Everything in the layout belongs to the install component `hub`, the one packaged.
set(HUB_INSTALL_COMPONENT hub)

# hub_install_program(target): a program of the hub, into /usr/bin.
function(hub_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${HUB_INSTALL_BINDIR} COMPONENT ${HUB_INSTALL_COMPONENT})
endfunction()

# hub_install_config(file [NAME name]): a configuration file into /etc/hub, readable by
# all (nothing secret belongs there). The package marks every file under /etc as a
# conffile, so local edits survive an upgrade.
function(hub_install_config file)
  cmake_parse_arguments(C "" "NAME" "" ${ARGN})
  if(NOT C_NAME)
    get_filename_component(C_NAME ${file} NAME)
  endif()
  install(FILES ${file} DESTINATION ${HUB_INSTALL_CONFDIR} RENAME ${C_NAME}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${HUB_INSTALL_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY HUB_CONFFILES /${HUB_INSTALL_CONFDIR}/${C_NAME})
endfunction()

# Fuzz build (preset `fuzz`, clang): every object carries libFuzzer's coverage hooks
# and the sanitizers, so the code a target reaches is both guided and checked, and
# every binary still links (the sanitizer runtime holds weak stand-ins for the hooks).
# The fuzz targets link libFuzzer itself. The components' own *_FUZZ options name the
# targets they add; those not yet in the tree are declared here so the preset may set
# them all.
option(HUB_FUZZ "Build with libFuzzer coverage hooks everywhere (clang; the fuzz preset)" OFF)
set(HUB_FUZZ_OPTIONS UTIL_FUZZ UPLINKD_FUZZ MSGQ_FUZZ OBJECT_FUZZ ZONEKEEPER_FUZZ COBRIDGE_FUZZ OTA_FUZZ IMGKEEPER_FUZZ
    ZBSIM_FUZZ COPROCSIM_FUZZ)
foreach(opt ${HUB_FUZZ_OPTIONS})
  option(${opt} "Build this component's libFuzzer target (clang only)" OFF)
endforeach()
if(HUB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HUB_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  if(NOT HUB_SANITIZE)
    message(FATAL_ERROR "HUB_FUZZ needs HUB_SANITIZE: the sanitizer runtime provides the coverage hooks of the programs that are not fuzz targets")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Every libFuzzer target links this: it logs nothing (cmake/fuzz_quiet.cpp).
set(HUB_FUZZ_QUIET ${CMAKE_CURRENT_LIST_DIR}/fuzz_quiet.cpp)

# hub_fuzz_target(name SOURCES fuzz-entry.cpp ... LIBS ...): the libFuzzer binary of a
# fuzz entry, built with clang only (call it inside the component's *_FUZZ option).
# Its corpus is found through the replay test of the same entry (hub_fuzz_replay).
function(hub_fuzz_target name)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${HUB_FUZZ_QUIET})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# Collects, once every folder is read, the fuzz targets (executables named *_fuzz)
# and the corpus replays (*_fuzz_replay) into the target `hub_fuzz`, which is what the
# fuzz build preset builds, and writes <build>/fuzz-targets.txt: one line per fuzz
# target, "name corpus-folder", the corpus being the one its replay test reads (they
# share the fuzz entry source). scripts/fuzz.sh runs from that list.
function(hub_fuzz_collect)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(fuzzers)
  set(replays)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      if(t MATCHES "_fuzz$")
        list(APPEND fuzzers ${t})
      elseif(t MATCHES "_fuzz_replay$")
        list(APPEND replays ${t})
      endif()
    endforeach()
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
  endwhile()

  add_custom_target(hub_fuzz)
  if(fuzzers OR replays)
    add_dependencies(hub_fuzz ${fuzzers} ${replays})
  endif()

  set(manifest "")
  foreach(f ${fuzzers})
    get_target_property(fdir ${f} SOURCE_DIR)
    get_target_property(fsrcs ${f} SOURCES)
    # Targets made without hub_fuzz_target log nothing either.
    if(NOT HUB_FUZZ_QUIET IN_LIST fsrcs)
      target_sources(${f} PRIVATE ${HUB_FUZZ_QUIET})
    endif()
    set(corpus "")
    foreach(src ${fsrcs})
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${fdir})
      get_property(c GLOBAL PROPERTY HUB_FUZZ_CORPUS_OF_${src})
      if(c)
        set(corpus ${c})
        break()
      endif()
    endforeach()
    if(NOT corpus)
      message(WARNING "fuzz target ${f}: no replay test (hub_fuzz_replay) shares its entry, so no corpus is known")
    endif()
    string(APPEND manifest "${f} ${corpus}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${manifest}")
endfunction()
if(HUB_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hub_fuzz_collect)
endif()

