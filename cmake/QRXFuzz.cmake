# Fuzzing (QRX_FUZZ, the "fuzz" preset): every library is compiled with libFuzzer's
# coverage hooks, AddressSanitizer and UndefinedBehaviorSanitizer, and
# qrx_fuzz_target() links a target with libFuzzer's own main. See fuzz/README.md.
include_guard(GLOBAL)

# The umbrella target that the "fuzz" build preset builds: the fuzz targets and the
# libraries they link, nothing else.
if(QRX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QRX_FUZZ needs clang and its libFuzzer: configure with the \"fuzz\" preset")
  endif()
  # -O1 keeps the stacks readable and runs about as fast as -O2 under the sanitizers;
  # the Debug build type keeps assertions (Boost's among them) and the library's checked
  # containers catch an index past the end even where ASan sees valid memory.
  target_compile_options(qrx_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                               -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1)
  target_compile_definitions(qrx_options INTERFACE _GLIBCXX_ASSERTIONS)
  target_link_options(qrx_options INTERFACE -fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
  set(QRX_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
  # Written once the whole tree is read: one line per target, "<name> <program>
  # <seed folder> <where its input comes from>", for scripts/fuzz.
  function(qrx_fuzz_write_list)
    get_property(lines GLOBAL PROPERTY QRX_FUZZ_TARGETS)
    list(JOIN lines "\n" text)
    file(WRITE ${QRX_FUZZ_LIST} "${text}\n")
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qrx_fuzz_write_list)
endif()

# qrx_fuzz_target(<Name> FROM network|file|pipe SOURCES <...> LIBS <...>): the
# libFuzzer program <Name>Fuzz in build/fuzz/fuzz/bin, its seeds in
# fuzz/corpus/<Name>/ (required, a few small files) and optionally its dictionary
# fuzz/dict/<Name>.dict. FROM says where the parser's input comes from: the network
# (the web service, the game server and their peers), a file (the program's own,
# installed data, /proc and /sys) or a pipe to or from a program of ours.
function(qrx_fuzz_target name)
  cmake_parse_arguments(F "" "FROM" "SOURCES;LIBS" ${ARGN})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${seeds}")
  endif()
  if(NOT F_FROM MATCHES "^(network|file|pipe)$")
    message(FATAL_ERROR "fuzz target ${name}: FROM must be network, file or pipe")
  endif()
  set(program ${name}Fuzz)
  add_executable(${program} ${F_SOURCES})
  target_link_libraries(${program} PRIVATE qrx_options ${F_LIBS})
  target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
  add_dependencies(fuzz_targets ${program})
  set_property(GLOBAL APPEND PROPERTY QRX_FUZZ_TARGETS "${name} ${CMAKE_CURRENT_BINARY_DIR}/bin/${program} ${seeds} ${F_FROM}")
endfunction()
