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
// MacCormack correction: forward result plus half the round trip's error, clamped
// to the cells the forward step sampled so that it cannot overshoot.
layout(binding = 0) uniform sampler3D Velocity;
layout(binding = 1) uniform sampler3D Back;
#define Source Velocity
layout(binding = 0, rgba16f) uniform image3D Forward;
vec4 Cell(ivec3 p) { return Inside(p) ? texelFetch(Velocity, p, 0) : vec4(0.0); }
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (!Inside(p)) return;
    vec4 start = texelFetch(Velocity, p, 0);
    vec4 forward = imageLoad(Forward, p);
    vec4 back = texelFetch(Back, p, 0);
    vec4 corrected = forward + 0.5 * (start - back);
    ivec3 q = ivec3(floor(vec3(p) - start.xyz));
    vec4 low = Cell(q), high = low;
    for (int i = 1; i < 8; ++i)
    {
        vec4 c = Cell(q + ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1));
        low = min(low, c);
        high = max(high, c);
    }
    imageStore(Forward, p, clamp(corrected, low, high));
}
