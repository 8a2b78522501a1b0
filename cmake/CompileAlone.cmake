# Writes a ninja file that compiles, each alone and with -fsyntax-only, every source
# that a unity build compiles after another source of its batch: the batch's first
# source is compiled alone already, the others see what the sources before them
# included, so that one leaving out an include it needs compiles in the batch and fails
# in a build without batches.
#   cmake -DBUILD_DIR=build/release -P cmake/CompileAlone.cmake   (in the source folder)
# reads BUILD_DIR/compile_commands.json and writes BUILD_DIR/compile-alone/build.ninja,
# one edge a source; `ninja -C BUILD_DIR/compile-alone` runs them.
cmake_minimum_required(VERSION 3.25)

if(NOT BUILD_DIR)
  message(FATAL_ERROR "CompileAlone: BUILD_DIR is not set")
endif()
get_filename_component(build "${BUILD_DIR}" ABSOLUTE)
set(commands_file "${build}/compile_commands.json")
if(NOT EXISTS "${commands_file}")
  message(FATAL_ERROR "CompileAlone: ${commands_file} is missing (configure with CMAKE_EXPORT_COMPILE_COMMANDS)")
endif()
file(READ "${commands_file}" commands)
string(JSON count LENGTH "${commands}")

set(out "${build}/compile-alone")
set(ninja "rule alone\n  command = cd $dir && $cmd && : > $out\n  description = alone $in\n\n")
set(sources 0)
set(batches 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(NOT file MATCHES "/Unity/unity_[0-9]+_(cxx|c)\\.(cxx|c)$")
    continue()
  endif()
  math(EXPR batches "${batches} + 1")
  string(JSON dir GET "${commands}" ${i} directory)
  string(JSON command GET "${commands}" ${i} command)
  # The batch's own command without its output, dependency file and input, and without
  # the compiler cache (which passes a syntax check through anyway).
  string(REGEX REPLACE "^[^ ]*ccache " "" command "${command}")
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -c [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -MD" "" command "${command}")
  string(REGEX REPLACE " -M[TF] [^ ]+" "" command "${command}")
  string(REPLACE "$" "$$" command "${command}")
  file(STRINGS "${file}" includes REGEX "^#include \"")
  list(POP_FRONT includes)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" source "${line}")
    math(EXPR sources "${sources} + 1")
    # Named after the source, as a failure names its output.
    file(RELATIVE_PATH name "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    string(APPEND ninja "build ${name}.ok: alone ${source}\n  dir = ${dir}\n  cmd = ${command} -fsyntax-only ${source}\n")
  endforeach()
endforeach()
file(MAKE_DIRECTORY "${out}")
file(WRITE "${out}/build.ninja" "${ninja}")
message(STATUS "CompileAlone: ${sources} sources of ${batches} batches, each alone: ${out}/build.ninja")
