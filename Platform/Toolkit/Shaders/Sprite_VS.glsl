#version 450 core
// Sprites, text and the interface: screen pixels in, clip space out.
layout(location = 0) in vec2 inPosition;
layout(location = 1) in vec2 inTexCoord;
layout(location = 2) in vec4 inColour;

layout(std140, row_major, binding = 0) uniform SpriteTransform
{
    mat4 transform;
};

layout(location = 0) out vec2 texCoord;
layout(location = 1) out vec4 colour;

void main()
{
    texCoord = inTexCoord;
    colour = inColour;
    gl_Position = vec4(inPosition, 0.0, 1.0) * transform;
}
