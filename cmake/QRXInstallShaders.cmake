# qrx_glsl_install(<target> DEST <folder> <files...>): installed shaders, each
# checked by glslangValidator and copied into DEST under its own name. The stage
# comes from the base name's end: "VS" vertex, "GS" geometry, "CS" compute,
# otherwise fragment ("ExplosionVS.glsl", "E_AdvectCS.glsl", "BlastPS.glsl").
include_guard(GLOBAL)
find_program(QRX_GLSLANG_VALIDATOR glslangValidator REQUIRED)
function(qrx_glsl_install target)
  cmake_parse_arguments(I "" "DEST" "" ${ARGN})
  set(outs)
  foreach(shader ${I_UNPARSED_ARGUMENTS})
    get_filename_component(source ${shader} ABSOLUTE)
    get_filename_component(name ${shader} NAME)
    get_filename_component(base ${shader} NAME_WE)
    if(base MATCHES "VS$")
      set(stage vert)
    elseif(base MATCHES "GS$")
      set(stage geom)
    elseif(base MATCHES "CS$")
      set(stage comp)
    else()
      set(stage frag)
    endif()
    set(out ${I_DEST}/${name})
    add_custom_command(OUTPUT ${out}
      COMMAND ${QRX_GLSLANG_VALIDATOR} -S ${stage} ${source}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${out}
      DEPENDS ${source}
      COMMENT "Checking and installing ${name}" VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outs})
  qrx_shipped_data(${target})
endfunction()
