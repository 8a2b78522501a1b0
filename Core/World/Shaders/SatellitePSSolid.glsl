#version 450
// A marker in its light's colour.
layout(std140, row_major, binding = 0) uniform Satellite
{
    mat4 world;
    mat4 view;
    mat4 projection;
    vec4 lightDirection[3];
    vec4 lightColour[3];
    vec4 outputColour;
};

layout(location = 0) out vec4 FragColour;

void main()
{
    FragColour = outputColour;
}
