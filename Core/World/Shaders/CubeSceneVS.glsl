#version 450
// The cube field: the unit cube scaled, turned and placed per instance.
layout(std140, row_major, binding = 0) uniform ViewProjection { mat4 viewProjection; };

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;
layout(location = 3) in vec4 InstanceRotation; // quaternion (x, y, z, w)
layout(location = 4) in vec4 InstancePosSize;  // position, half extent
layout(location = 5) in vec4 InstanceColour;

layout(location = 0) out vec3 WorldPosition;
layout(location = 1) out vec3 WorldNormal;
layout(location = 2) out vec2 Uv;
layout(location = 3) out vec4 Colour;

vec3 Rotate(vec3 v, vec4 q)
{
    return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v);
}

void main()
{
    vec3 world = Rotate(Position * InstancePosSize.w, InstanceRotation) + InstancePosSize.xyz;
    WorldPosition = world;
    WorldNormal = Rotate(Normal, InstanceRotation);
    Uv = TexCoord;
    Colour = InstanceColour;
    gl_Position = vec4(world, 1.0) * viewProjection;
}
