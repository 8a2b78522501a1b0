#version 450
// Road markings on the arena walls.
layout(std140, row_major, binding = 0) uniform Road
{
    mat4 world;
    mat4 view;
    mat4 projection;
};

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord; // u across the line, v along it (0 to 130)

layout(location = 0) out vec2 Uv;

void main()
{
    Uv = TexCoord;
    gl_Position = vec4(Position, 1.0) * world * view * projection;
}
