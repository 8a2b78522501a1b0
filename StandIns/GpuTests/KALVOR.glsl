#version 450
// KALVOR: a rolling checkered plain under fog. Sections VERTEX_SHADER and FRAGMENT_SHADER; row-major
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
float Height(vec2 p, float t)
{
    return sin(p.x * 0.15 + t) * 1.5 + cos(p.y * 0.2 + 0.7 * t) * 1.2;
}

void main()
{
    vec2 p = Position.xz * 80.0;
    float t = vEyeTime.w;
    float h = Height(p, t);
    vec3 dx = vec3(0.5, Height(p + vec2(0.5, 0.0), t) - h, 0.0);
    vec3 dz = vec3(0.0, Height(p + vec2(0.0, 0.5), t) - h, 0.5);
    vsWorld = vec3(p.x, h, p.y);
    vsNormal = normalize(cross(dz, dx));
    vsColour = vec3(0.0);
    vsLocal = p;
    gl_Position = vec4(vsWorld, 1.0) * mViewProj;
}
#endif

#if defined(FRAGMENT_SHADER)
void main()
{
    float check = mod(floor(vsLocal.x / 4.0) + floor(vsLocal.y / 4.0), 2.0);
    vec3 colour = Lit(mix(vec3(0.25, 0.5, 0.2), vec3(0.8, 0.85, 0.6), check));
    float fog = clamp(length(vsWorld - vEyeTime.xyz) / 140.0, 0.0, 1.0);
    FragColour = vec4(mix(colour, vec3(0.55, 0.65, 0.8), fog * fog), 1.0);
}
#endif
