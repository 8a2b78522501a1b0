#version 450
// The cube field's light: one directional light and the 60 target cubes as
// coloured point lights, over the emblem texture.
layout(std140, binding = 1) uniform CubeSceneConstants
{
    vec4 lightDirection;
    vec4 targetPosSize[60]; // target j + 1: position and half extent
    vec4 targetColour[60];
};
layout(binding = 0) uniform sampler2D Emblem;

layout(location = 0) in vec3 WorldPosition;
layout(location = 1) in vec3 WorldNormal;
layout(location = 2) in vec2 Uv;
layout(location = 3) in vec4 Colour;
layout(location = 0) out vec4 FragColour;

void main()
{
    vec3 n = normalize(WorldNormal);
    vec3 base = Colour.rgb * texture(Emblem, Uv).rgb;
    vec3 light = vec3(0.45 + 0.55 * max(dot(n, lightDirection.xyz), 0.0));
    for (int j = 0; j < 60; ++j)
    {
        float size = targetPosSize[j].w;
        if (size <= 0.0) continue;
        vec3 toLight = targetPosSize[j].xyz - WorldPosition;
        float d2 = dot(toLight, toLight);
        if (d2 < size * size * 4.0) continue; // a target does not light itself
        light += targetColour[j].rgb * max(dot(n, normalize(toLight)), 0.0) * (size * size * 4.0 / d2);
    }
    FragColour = vec4(base * light, 1.0);
}
