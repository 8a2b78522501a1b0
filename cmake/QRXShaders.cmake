# qrx_effect(<target> FILE <effect.glsl> DEST <folder> PROGRAMS <symbol>=<stages>,...
#            [COMMON <shared.glsl>])
#
# Installs a GLSL effect file (one "#version" line, then sections chosen by
# preprocessor symbols: VERTEX_SHADER, GEOMETRY_SHADER, FRAGMENT_SHADER and one
# symbol per program) into DEST, after checking at build time with glslangValidator
# that every listed program compiles and links. <stages> is vert, geom and frag
# joined by '+', e.g. "RENDER_SCENE=vert+frag,RENDER_CUBEMAP_INST=vert+geom+frag".
# COMMON names declarations that the programs put after the effect's version line.
include_guard(GLOBAL)
find_program(QRX_GLSLANG_VALIDATOR glslangValidator REQUIRED)

function(qrx_effect target)
  cmake_parse_arguments(E "" "FILE;DEST;COMMON" "PROGRAMS" ${ARGN})
  set(common "")
  if(E_COMMON)
    get_filename_component(common ${E_COMMON} ABSOLUTE)
  endif()
  get_filename_component(name ${E_FILE} NAME)
  get_filename_component(source ${E_FILE} ABSOLUTE)
  set(out ${E_DEST}/${name})
  string(REPLACE ";" "," programs "${E_PROGRAMS}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DEFFECT=${source} -DOUT=${out} -DPROGRAMS=${programs}
            -DCOMMON=${common} -DVALIDATOR=${QRX_GLSLANG_VALIDATOR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}.check
            -P ${PROJECT_SOURCE_DIR}/cmake/ValidateEffect.cmake
    DEPENDS ${source} ${common} ${PROJECT_SOURCE_DIR}/cmake/ValidateEffect.cmake
    COMMENT "Checking and installing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  qrx_shipped_data(${target})
endfunction()
