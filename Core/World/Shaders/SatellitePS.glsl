#version 450
// The satellite lit by its three lights, given in its own (unturned) space.
layout(std140, row_major, binding = 0) uniform Satellite
{
    mat4 world;
    mat4 view;
    mat4 projection;
    vec4 lightDirection[3];
    vec4 lightColour[3];
    vec4 outputColour;
};
layout(binding = 0) uniform sampler2D Emblem;

layout(location = 0) in vec3 LocalPosition;
layout(location = 1) in vec3 LocalNormal;
layout(location = 2) in vec2 Uv;
layout(location = 0) out vec4 FragColour;

void main()
{
    vec3 n = normalize(LocalNormal);
    vec3 light = vec3(0.35);
    for (int i = 0; i < 3; ++i)
        light += lightColour[i].rgb * max(dot(n, normalize(lightDirection[i].xyz - LocalPosition * 0.2)), 0.0);
    FragColour = vec4(texture(Emblem, Uv).rgb * light, 1.0);
}
