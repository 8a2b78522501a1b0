#version 450 core
// The basic effect: world-view-projection, optional vertex colour and texture.
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec4 inColour;
layout(location = 2) in vec2 inTexCoord;

layout(std140, row_major, binding = 0) uniform BasicParameters
{
    mat4 worldViewProjection;
    vec4 diffuse;      // rgb and alpha
    ivec4 features;    // x: vertex colour, y: texture
};

layout(location = 0) out vec4 colour;
layout(location = 1) out vec2 texCoord;

void main()
{
    colour = features.x != 0 ? inColour * diffuse : diffuse;
    texCoord = inTexCoord;
    gl_Position = vec4(inPosition, 1.0) * worldViewProjection;
}
