#version 450
// A mirror panel: the quad moved to its place on the screen.
layout(std140, row_major, binding = 0) uniform Placement { mat4 placement; };

layout(location = 0) in vec3 Position;
layout(location = 1) in vec2 TexCoord;
layout(location = 2) in vec3 Normal;

layout(location = 0) out vec2 Uv;

void main()
{
    Uv = TexCoord;
    gl_Position = vec4(Position, 1.0) * placement;
}
