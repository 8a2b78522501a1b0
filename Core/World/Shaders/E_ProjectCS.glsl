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
// Projection: the pressure's gradient taken from the velocity leaves it free of
// divergence; the density is what the explosion shows.
layout(binding = 0) uniform sampler3D Velocity;
layout(binding = 1) uniform sampler3D Pressure;
layout(binding = 0, rgba16f) uniform writeonly image3D Projected;
layout(binding = 1, r16f) uniform writeonly image3D Display;

// Quarter-width scalar volumes: texel (x, y, z) holds cells 4x to 4x + 3 in its four
// channels. Outside the grid the pressure is 0.
float Scalar(ivec3 p)
{
    if (!Inside(p)) return 0.0;
    return texelFetch(Pressure, ivec3(p.x >> 2, p.yz), 0)[p.x & 3];
}
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (!Inside(p)) return;
    vec4 v = texelFetch(Velocity, p, 0);
    vec3 gradient = 0.5 * vec3(Scalar(p + ivec3(1, 0, 0)) - Scalar(p - ivec3(1, 0, 0)),
                               Scalar(p + ivec3(0, 1, 0)) - Scalar(p - ivec3(0, 1, 0)),
                               Scalar(p + ivec3(0, 0, 1)) - Scalar(p - ivec3(0, 0, 1)));
    v.xyz -= gradient;
    imageStore(Projected, p, v);
    imageStore(Display, p, vec4(v.w));
}
