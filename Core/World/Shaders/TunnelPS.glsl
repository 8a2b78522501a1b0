#version 450
// Ring panels: brushed metal tinted by the panel's and the ring's colour.
layout(binding = 0) uniform sampler2D Metal;

layout(location = 0) in vec3 WorldNormal;
layout(location = 1) in vec2 Uv;
layout(location = 2) in vec4 Colour;
layout(location = 0) out vec4 FragColour;

void main()
{
    vec3 n = normalize(WorldNormal);
    float light = 0.6 + 0.4 * abs(dot(n, normalize(vec3(0.3, 0.8, -0.5))));
    FragColour = vec4(Colour.rgb * texture(Metal, Uv).rgb * light * 1.3, Colour.a);
}
