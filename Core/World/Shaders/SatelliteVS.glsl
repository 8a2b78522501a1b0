#version 450
// The satellite and its markers: the unit cube by world, view and projection.
layout(std140, row_major, binding = 0) uniform Satellite
{
    mat4 world;
    mat4 view;
    mat4 projection;
    vec4 lightDirection[3];
    vec4 lightColour[3];
    vec4 outputColour;
};

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;

layout(location = 0) out vec3 LocalPosition;
layout(location = 1) out vec3 LocalNormal;
layout(location = 2) out vec2 Uv;

void main()
{
    LocalPosition = Position;
    LocalNormal = Normal;
    Uv = TexCoord;
    gl_Position = vec4(Position, 1.0) * world * view * projection;
}
