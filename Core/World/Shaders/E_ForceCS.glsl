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
// One thread per cell of the full grid, 8 x 8 x 8 cells a group.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 8) in;
ivec3 Cells() { return ivec3(GridSize.xyz); }
bool Inside(ivec3 p) { return all(greaterThanEqual(p, ivec3(0))) && all(lessThan(p, Cells())); }
// The source: a ball of fire low in the volume pushes outwards and up, and hot gas
// rises everywhere.
layout(binding = 0) uniform sampler3D Velocity;
layout(binding = 0, rgba16f) uniform writeonly image3D Forced;
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (!Inside(p)) return;
    vec4 v = texelFetch(Velocity, p, 0);
    float n = GridSize.x;
    vec3 offset = (vec3(p) + 0.5) / GridSize.xyz - vec3(0.5, 0.5, 0.3);
    float r = length(offset);
    float k = max(0.0, 1.0 - r / 0.14);
    if (k > 0.0)
    {
        v.xyz += offset / max(r, 0.0001) * (k * 0.02 * n);
        v.z += k * 0.01 * n;
        v.w = min(v.w + k * 0.6, 4.0);
    }
    v.z += v.w * 0.001 * n;
    imageStore(Forced, p, v);
}
