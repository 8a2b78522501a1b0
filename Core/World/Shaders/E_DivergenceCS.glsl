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
// Divergence of the velocity, four cells a thread into a quarter-width texel; walls
// outside the grid stand still.
layout(binding = 0) uniform sampler3D Velocity;
layout(binding = 0, rgba16f) uniform writeonly image3D Divergence;
vec3 V(ivec3 p) { return Inside(p) ? texelFetch(Velocity, p, 0).xyz : vec3(0.0); }
void main()
{
    ivec3 t = ivec3(gl_GlobalInvocationID);
    if (t.x >= Cells().x / 4 || !Inside(t)) return;
    vec4 d;
    for (int k = 0; k < 4; ++k)
    {
        ivec3 p = ivec3(t.x * 4 + k, t.yz);
        d[k] = 0.5 * ((V(p + ivec3(1, 0, 0)).x - V(p - ivec3(1, 0, 0)).x) +
                      (V(p + ivec3(0, 1, 0)).y - V(p - ivec3(0, 1, 0)).y) +
                      (V(p + ivec3(0, 0, 1)).z - V(p - ivec3(0, 0, 1)).z));
    }
    imageStore(Divergence, t, d);
}
