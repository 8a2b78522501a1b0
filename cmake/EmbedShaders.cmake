# cmake -DOUTPUT=<header> -DSHADERS="<a.glsl;b.glsl>" -P EmbedShaders.cmake
# Writes one header with each shader's text as a string named after its base name
# ("Sprite_VS.glsl" -> Sprite_VS), so that the library carries the shaders it was
# checked with.
set(text "// Generated from the .glsl files of the toolkit; do not edit.\n#pragma once\n\nnamespace Toolkit::Shaders\n{\n")
foreach(shader ${SHADERS})
  get_filename_component(name ${shader} NAME_WE)
  file(READ ${shader} source)
  string(APPEND text "inline constexpr const char* ${name} = R\"glsl(${source})glsl\";\n")
endforeach()
string(APPEND text "} // namespace Toolkit::Shaders\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
