#version 450
// The tunnel rings: one ring mesh placed by each instance's quaternion and centre.
layout(std140, row_major, binding = 0) uniform ViewProjection { mat4 viewProjection; };

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec4 VertexColour;
layout(location = 3) in vec2 TexCoord;
layout(location = 4) in vec4 InstanceRotation;
layout(location = 5) in vec4 InstancePosition; // w is always 0: not a scale
layout(location = 6) in vec4 InstanceColour;

layout(location = 0) out vec3 WorldNormal;
layout(location = 1) out vec2 Uv;
layout(location = 2) out vec4 Colour;

vec3 Rotate(vec3 v, vec4 q)
{
    return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v);
}

void main()
{
    vec3 world = Rotate(Position, InstanceRotation) + InstancePosition.xyz;
    WorldNormal = Rotate(Normal, InstanceRotation);
    Uv = TexCoord;
    Colour = VertexColour * InstanceColour;
    gl_Position = vec4(world, 1.0) * viewProjection;
}
