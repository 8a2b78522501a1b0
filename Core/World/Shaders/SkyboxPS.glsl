#version 450
// The meteor field, along the drawn direction.
layout(binding = 0) uniform samplerCube Sky;

layout(location = 0) in vec3 Direction;
layout(location = 0) out vec4 FragColour;

void main()
{
    FragColour = vec4(texture(Sky, Direction).rgb, 1.0);
}
