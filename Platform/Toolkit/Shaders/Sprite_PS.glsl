#version 450 core
layout(binding = 0) uniform sampler2D spriteTexture;

layout(location = 0) in vec2 texCoord;
layout(location = 1) in vec4 colour;

layout(location = 0) out vec4 target;

void main()
{
    target = texture(spriteTexture, texCoord) * colour;
}
