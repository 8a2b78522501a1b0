#version 450
// Node and link colours over metal, lit from above.
layout(binding = 0) uniform sampler2D Metal;

layout(location = 0) in vec3 WorldNormal;
layout(location = 1) in vec2 Uv;
layout(location = 2) in vec4 Colour;
layout(location = 0) out vec4 FragColour;

void main()
{
    float light = 0.7 + 0.3 * abs(dot(normalize(WorldNormal), vec3(0.0, 1.0, 0.0)));
    FragColour = vec4(Colour.rgb * mix(vec3(1.0), texture(Metal, Uv).rgb, 0.2) * light, Colour.a);
}
