#version 450
// PLUSKA: a spiral galaxy of glowing stars. Sections VERTEX_SHADER and FRAGMENT_SHADER; row-major
// matrices multiply row vectors.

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

#if defined(VERTEX_SHADER)
void main()
{
    float i = float(gl_InstanceID);
    float t = vEyeTime.w;
    float r = pow(Hash(i), 0.6) * 30.0;
    float arm = floor(Hash(i + 1.0) * 4.0) * 1.5708;
    float angle = arm + r * 0.3 + t * (0.4 - r * 0.01) + (Hash(i + 2.0) - 0.5) * (1.2 - r / 40.0);
    float thickness = (Hash(i + 3.0) - 0.5) * 2.0 * (2.5 - r / 15.0);
    vec3 centre = vec3(cos(angle) * r, thickness, sin(angle) * r);
    float size = 0.15 + 0.25 * Hash(i + 4.0);
    vsWorld = centre + (vRight.xyz * Position.x + vUp.xyz * Position.y) * size;
    vsNormal = vec3(0.0, 1.0, 0.0);
    vsColour = mix(vec3(1.0, 0.85, 0.55), vec3(0.45, 0.6, 1.0), clamp(r / 20.0, 0.0, 1.0)) * 0.35;
    vsLocal = Position.xy;
    gl_Position = vec4(vsWorld, 1.0) * mViewProj;
}
#endif

#if defined(FRAGMENT_SHADER)
void main()
{
    float glow = exp(-dot(vsLocal, vsLocal) * 3.0);
    FragColour = vec4(vsColour * glow, 1.0);
}
#endif
