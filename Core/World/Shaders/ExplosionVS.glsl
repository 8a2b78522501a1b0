#version 450
// The explosion's constants (shared by its draw and its seven simulation passes).
layout(std140, row_major, binding = 0) uniform ExplosionConstants
{
    mat4 WorldViewProjection;
    mat4 World;
    vec4 Eye;
    vec4 GridSize;
    vec4 Scale;
    vec4 Position;
    mat4 Rotation;
    vec4 Tint;
};
// The volume's cube, corners at +-0.5; the pixel shader marches through it in the
// cube's own space.
layout(location = 0) in vec3 CubePosition;
layout(location = 0) out vec3 LocalPosition;
void main()
{
    LocalPosition = CubePosition;
    gl_Position = vec4(CubePosition, 1.0) * WorldViewProjection;
}
