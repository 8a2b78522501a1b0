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
if(QRX_SANITIZE)
  target_compile_options(qrx_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(qrx_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(qrx_options INTERFACE ${PROJECT_SOURCE_DIR})

# qrx_library(<name> <sources...>): one static library per source folder.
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

# qrx_test(<name> [LONG] SOURCES <...> LIBS <...>): one GoogleTest executable,
# its cases registered with CTest. LONG marks tests that render, start whole
# programs or run for seconds: they carry the label "long", which the sanitizer
# preset leaves out so that it stays on units and parsers.
function(qrx_test name)
  cmake_parse_arguments(T "LONG" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qrx_options ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Tests that start the built programs find them through these paths.
  target_compile_definitions(${name} PRIVATE QRX_TEST_BIN_DIR="${QRX_BIN_DIR}"
                             QRX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_LONG)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS long)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
