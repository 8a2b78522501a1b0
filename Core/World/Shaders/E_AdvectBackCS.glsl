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
// MacCormack's backward step: the forward result carried back downstream, so that
// its difference from the start measures the advection's error.
layout(binding = 0) uniform sampler3D Velocity;
layout(binding = 1) uniform sampler3D Forward;
#define Source Forward
layout(binding = 0, rgba16f) uniform writeonly image3D Back;

vec4 Cell(ivec3 p) { return Inside(p) ? texelFetch(Source, p, 0) : vec4(0.0); }
// Trilinear sample at a cell position (cell centres at whole numbers); outside the
// grid reads zero.
vec4 SampleAt(vec3 at)
{
    vec3 base = floor(at);
    vec3 f = at - base;
    ivec3 p = ivec3(base);
    vec4 c00 = mix(Cell(p), Cell(p + ivec3(1, 0, 0)), f.x);
    vec4 c10 = mix(Cell(p + ivec3(0, 1, 0)), Cell(p + ivec3(1, 1, 0)), f.x);
    vec4 c01 = mix(Cell(p + ivec3(0, 0, 1)), Cell(p + ivec3(1, 0, 1)), f.x);
    vec4 c11 = mix(Cell(p + ivec3(0, 1, 1)), Cell(p + ivec3(1, 1, 1)), f.x);
    return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    if (!Inside(p)) return;
    vec4 v = texelFetch(Velocity, p, 0);
    vec4 back = SampleAt(vec3(p) + v.xyz);
    back.w *= 1.0 / 0.985;
    imageStore(Back, p, back);
}
