// The part every stand-in GPU test's effect shares: the constant block, helpers,
// the vertex inputs and the values passed between the stages. The programs put it
// after the version line of "<name>.glsl". Row-major matrices multiply row vectors.

layout(std140, row_major, binding = 0) uniform StandInConstants
{
    mat4 mViewProj;
    vec4 vEyeTime; // eye position, seconds
    vec4 vRight;   // camera axes in the world
    vec4 vUp;
    vec4 vParams;  // x: instance count
};

float Hash(float n)
{
    return fract(sin(n * 12.9898 + 4.1414) * 43758.5453);
}

mat3 RotationY(float a)
{
    float c = cos(a), s = sin(a);
    return mat3(c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c);
}

mat3 RotationX(float a)
{
    float c = cos(a), s = sin(a);
    return mat3(1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c);
}

#if defined(VERTEX_SHADER)
layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 0) out vec3 vsWorld;
layout(location = 1) out vec3 vsNormal;
layout(location = 2) out vec3 vsColour;
layout(location = 3) out vec2 vsLocal;
#endif

#if defined(FRAGMENT_SHADER)
layout(location = 0) in vec3 vsWorld;
layout(location = 1) in vec3 vsNormal;
layout(location = 2) in vec3 vsColour;
layout(location = 3) in vec2 vsLocal;
layout(location = 0) out vec4 FragColour;

vec3 Lit(vec3 colour)
{
    vec3 n = normalize(vsNormal);
    float sun = max(dot(n, normalize(vec3(0.4, 1.0, -0.3))), 0.0);
    return colour * (0.25 + 0.75 * sun);
}
#endif
