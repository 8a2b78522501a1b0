# qrx_app_shaders(<target> <files...>): installs each GLSL stage file as
# App/<Name>.glsl after glslangValidator has checked it (the stage from the name: a
# name ending in "VS" is a vertex shader, anything else a fragment shader), under a
# shipped data target <target>.
include_guard(GLOBAL)
find_program(QRX_GLSLANG_VALIDATOR glslangValidator REQUIRED)
function(qrx_app_shaders target)
  set(outputs)
  foreach(shader ${ARGN})
    get_filename_component(source ${shader} ABSOLUTE)
    get_filename_component(name ${shader} NAME_WE)
    if(name MATCHES "VS$")
      set(stage vert)
    else()
      set(stage frag)
    endif()
    set(out ${QRX_APP_DIR}/${name}.glsl)
    add_custom_command(OUTPUT ${out}
      COMMAND ${QRX_GLSLANG_VALIDATOR} -S ${stage} ${source}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${out}
      DEPENDS ${source}
      COMMENT "Checking and installing ${name}.glsl" VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  qrx_shipped_data(${target})
endfunction()
