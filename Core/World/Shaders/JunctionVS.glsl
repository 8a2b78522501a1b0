#version 450
// The junction network: spheres at the nodes, cones along the links.
layout(std140, row_major, binding = 0) uniform Junction
{
    mat4 world;
    mat4 view;
    mat4 projection;
};

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec4 VertexColour;
layout(location = 3) in vec2 TexCoord;

layout(location = 0) out vec3 WorldNormal;
layout(location = 1) out vec2 Uv;
layout(location = 2) out vec4 Colour;

void main()
{
    WorldNormal = (vec4(Normal, 0.0) * world).xyz;
    Uv = TexCoord;
    Colour = VertexColour;
    gl_Position = vec4(Position, 1.0) * world * view * projection;
}
