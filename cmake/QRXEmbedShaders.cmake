# qrx_glsl_check(<target> <files...>): every shader is checked by glslangValidator
# when it changes (the stage comes from the name: "_VS" vertex, "_GS" geometry,
# otherwise fragment); <target> depends on the checks.
include_guard(GLOBAL)
find_program(QRX_GLSLANG_VALIDATOR glslangValidator REQUIRED)
function(qrx_glsl_check target)
  set(stamps)
  foreach(shader ${ARGN})
    get_filename_component(name ${shader} NAME_WE)
    if(name MATCHES "_VS")
      set(stage vert)
    elseif(name MATCHES "_GS")
      set(stage geom)
    else()
      set(stage frag)
    endif()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/glsl/${name}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${QRX_GLSLANG_VALIDATOR} -S ${stage} ${shader}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${shader}
      COMMENT "Checking ${name}.glsl" VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${target}_glsl DEPENDS ${stamps})
  add_dependencies(${target} ${target}_glsl)
endfunction()

# qrx_glsl_embed(<target> <header> <files...>): the shaders as strings in a generated
# header <header> in the target's binary folder (checked first).
function(qrx_glsl_embed target header)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${header})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} "-DSHADERS=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedShaders.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/EmbedShaders.cmake
    COMMENT "Embedding ${header}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
  qrx_glsl_check(${target} ${ARGN})
endfunction()
