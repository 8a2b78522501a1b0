#version 450 core
layout(std140, row_major, binding = 0) uniform BasicParameters
{
    mat4 worldViewProjection;
    vec4 diffuse;
    ivec4 features;
};
layout(binding = 0) uniform sampler2D basicTexture;

layout(location = 0) in vec4 colour;
layout(location = 1) in vec2 texCoord;

layout(location = 0) out vec4 target;

void main()
{
    target = features.y != 0 ? texture(basicTexture, texCoord) * colour : colour;
}
