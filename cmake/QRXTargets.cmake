# Shared compile settings and helpers for the project's targets.

add_library(qrx_options INTERFACE)
target_compile_options(qrx_options INTERFACE -Wall -Wextra -Wshadow)
if(QRX_WERROR)
  target_compile_options(qrx_options INTERFACE -Werror)
endif()
# GCC 12 at -O3 (the Release type) reports false -Wrestrict on std::string's inlined
# copies (GCC bug 105329, mended in GCC 13); they would bury real warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qrx_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(QRX_SANITIZE AND QRX_TSAN)
  message(FATAL_ERROR "QRX_SANITIZE and QRX_TSAN exclude each other: use the \"asan\" or the \"tsan\" preset")
endif()
if(QRX_SANITIZE)
  target_compile_options(qrx_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(qrx_options INTERFACE -fsanitize=address,undefined)
  # Clang 14 does not define GCC's __SANITIZE_ADDRESS__, which our sources test to
  # keep the GL driver loaded for the leak check and to spare checks that the
  # sanitizer's own memory and pace would fail.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(qrx_options INTERFACE __SANITIZE_ADDRESS__=1)
  endif()
endif()
# ThreadSanitizer slows a program five to fifteen times; -O1 takes back part of that,
# and the line tables still show inlined calls in its reports' stacks.
# Boost.Asio fences the call of a handler with atomic_thread_fence, which the sanitizer
# does not model (GCC stops the build there, -Wtsan); the fences only repeat the order
# that the scheduler's mutex gives the handler, which ThreadSanitizer does see.
if(QRX_TSAN)
  target_compile_options(qrx_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -O1)
  target_compile_definitions(qrx_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(qrx_options INTERFACE -fsanitize=thread)
endif()
# A sanitizer's instrumentation holds a pointer for every check, and each needs a
# relocation at start: packed relative relocations (glibc 2.36, binutils 2.38) make the
# sanitizer and fuzz builds' programs about a third smaller on disk (the asan build
# folder 4.6 GB to 3.6 GB), which a CI machine with a small disk needs.
if(QRX_SANITIZE OR QRX_TSAN OR QRX_FUZZ)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QRX_LINKER_PACKS_RELOCATIONS)
  if(QRX_LINKER_PACKS_RELOCATIONS)
    target_link_options(qrx_options INTERFACE "-Wl,-z,pack-relative-relocs")
  endif()
endif()
# A unity build (the release, sanitizer and fuzz presets) puts a target's sources
# into one file; GCC then takes a source's anonymous-namespace types as a header's and warns
# where another of its types holds one, which in a source of its own is plain C++.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(qrx_options INTERFACE -Wno-subobject-linkage)
endif()
target_include_directories(qrx_options INTERFACE ${PROJECT_SOURCE_DIR})

# qrx_library(<name> <sources...>): one static library per source folder. The
# release, sanitizer and fuzz presets compile a target's sources a batch at a time
# (unity build): a name in one source's anonymous namespace must not repeat another's of
# the same target, or the source is marked SKIP_UNITY_BUILD_INCLUSION.
function(qrx_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC qrx_options)
endfunction()

# `qrx_programs` builds what ships (the programs and their data files) and no test
# or bench tool: the main job builds only that. Programs join it through
# qrx_program, data targets through qrx_shipped_data.
add_custom_target(qrx_programs)
function(qrx_shipped_data target)
  add_dependencies(qrx_programs ${target})
endfunction()

# qrx_program(<name> DEST <folder below bin/> SOURCES <...>): a program placed
# in the program folder where the installed layout puts it.
function(qrx_program name)
  cmake_parse_arguments(P "" "DEST" "SOURCES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE qrx_options)
  if(P_DEST)
    set(dir ${QRX_BIN_DIR}/${P_DEST})
  else()
    set(dir ${QRX_BIN_DIR})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  add_dependencies(qrx_programs ${name})
  # Installed by its target, so that the install's strip step reaches it.
  if(P_DEST)
    install(TARGETS ${name} RUNTIME DESTINATION ${QRX_INSTALL_DIR}/${P_DEST})
    set_property(GLOBAL APPEND PROPERTY QRX_INSTALLED_PROGRAMS ${P_DEST}/${name})
  else()
    install(TARGETS ${name} RUNTIME DESTINATION ${QRX_INSTALL_DIR})
    set_property(GLOBAL APPEND PROPERTY QRX_INSTALLED_PROGRAMS ${name})
  endif()
endfunction()

# The test frameworks only where the tests are built: the programs build without them.
if(QRX_BUILD_TESTS)
  include(GoogleTest)
  find_package(GTest REQUIRED)
endif()

# The test presets select tests by label, and one whose labels match no test runs
# nothing (and fails, "noTestsAction"): every test carries exactly one of these, or the
# configuration fails. GoogleTest programs give theirs to gtest_discover_tests, which is
# checked as it is called (the module's own is then _gtest_discover_tests); add_test's
# at the end of their directory (qrx_check_test_labels).
set(QRX_TEST_LABELS short tsan long)
if(QRX_BUILD_TESTS)
  function(gtest_discover_tests target)
    cmake_parse_arguments(D "" "" "PROPERTIES" ${ARGN})
    list(FIND D_PROPERTIES LABELS at)
    set(label "")
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(LENGTH D_PROPERTIES count)
      if(at LESS count)
        list(GET D_PROPERTIES ${at} label)
      endif()
    endif()
    if(NOT label IN_LIST QRX_TEST_LABELS)
      message(FATAL_ERROR "The tests of ${target} have no label of ${QRX_TEST_LABELS} (\"${label}\"): "
                          "no test preset would run them; make them with qrx_test")
    endif()
    _gtest_discover_tests(${target} ${ARGN})
  endfunction()
endif()

# The tests that add_test makes are checked at the end of their directory, once their
# properties are set (qrx_check_test_labels).
function(qrx_check_test_labels)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels IN_LIST QRX_TEST_LABELS)
      message(FATAL_ERROR "Test ${test} (${CMAKE_CURRENT_SOURCE_DIR}) has the labels \"${labels}\", not one of "
                          "${QRX_TEST_LABELS}: no test preset would run it")
    endif()
  endforeach()
endfunction()
function(add_test)
  _add_test(${ARGN})
  get_property(checking DIRECTORY PROPERTY QRX_CHECKING_TEST_LABELS)
  if(NOT checking)
    set_property(DIRECTORY PROPERTY QRX_CHECKING_TEST_LABELS ON)
    cmake_language(DEFER CALL qrx_check_test_labels)
  endif()
endfunction()

# What the sanitizer presets build and run: not everything, but their tests and what
# those tests need (the programs a test starts are its dependencies, add_dependencies),
# so that no program, tool, bench or test is built that the preset does not run.
#   qrx_short_tests  every test not LONG (labels "short" and "tsan"): the "asan" preset
#   qrx_tsan_tests   the short tests of the platform layer, the network, the web
#                    service and the game server (label "tsan"): the "tsan" preset
# A test preset selects by label, so it runs exactly what its build preset built: the
# placeholder test that CTest adds for a test program not built ("<name>_NOT_BUILT")
# has no label.
add_custom_target(qrx_short_tests)
add_custom_target(qrx_tsan_tests)
# The folders whose short tests are ThreadSanitizer's, and the names of those in
# tests/StandIns (the other stand-ins there run single-threaded).
set(QRX_TSAN_TEST_FOLDERS tests/Platform tests/Network)
set(QRX_TSAN_STANDIN_TESTS "^(web_service|game_server)_")

# qrx_test(<name> [LONG [COST <n>]] [SERIAL <filter>] SOURCES <...> LIBS <...>): one
# GoogleTest executable, its cases registered with CTest. LONG marks tests that render, start
# whole programs or run for seconds: they carry the label "long", which the sanitizer
# presets leave out so that they stay on units and parsers; the others carry "tsan"
# where ThreadSanitizer runs them too, else "short" (one label each: the cases'
# properties reach CTest as one list). Long tests start first (COST, 10 unless given):
# a CTest without timings of an earlier run starts tests in their order, and one of
# minutes started last runs alone at the end. SERIAL: the cases matching a GoogleTest
# filter run with no other test beside them (cases that judge who keeps up with whom on
# one machine, which other tests' load would judge instead).
function(qrx_test name)
  cmake_parse_arguments(T "LONG" "COST;SERIAL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qrx_options ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Tests that start the built programs find them through these paths.
  target_compile_definitions(${name} PRIVATE QRX_TEST_BIN_DIR="${QRX_BIN_DIR}"
                             QRX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(cost 0)
  if(T_LONG)
    set(label long)
    set(cost 10)
    if(T_COST)
      set(cost ${T_COST})
    endif()
  else()
    set(label short)
    add_dependencies(qrx_short_tests ${name})
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(folder IN_LIST QRX_TSAN_TEST_FOLDERS OR (folder STREQUAL "tests/StandIns" AND name MATCHES "${QRX_TSAN_STANDIN_TESTS}"))
      set(label tsan)
      add_dependencies(qrx_tsan_tests ${name})
    endif()
  endif()
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_SERIAL}"
                         PROPERTIES LABELS ${label} COST ${cost})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_SERIAL}"
                         PROPERTIES LABELS ${label} COST ${cost} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} COST ${cost})
  endif()
endfunction()
