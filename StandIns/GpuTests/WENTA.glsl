#version 450
// WENTA: a swarm of darting bodies. Sections VERTEX_SHADER and FRAGMENT_SHADER; row-major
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
    float radius = 4.0 + 18.0 * Hash(i);
    float speed = (0.4 + Hash(i + 1.0)) * 8.0 / radius;
    float angle = Hash(i + 2.0) * 6.2832 + t * speed;
    float height = 3.0 + sin(angle * 3.0 + Hash(i + 3.0) * 6.2832) * 2.5 + (Hash(i + 4.0) - 0.5) * 8.0;
    vec3 centre = vec3(cos(angle) * radius, height, sin(angle) * radius);
    mat3 heading = RotationY(-angle);
    vsWorld = Position * 0.35 * heading + centre;
    vsNormal = Normal * heading;
    vsColour = mix(vec3(1.0, 0.8, 0.2), vec3(1.0, 0.3, 0.1), Hash(i + 5.0));
    vsLocal = vec2(0.0);
    gl_Position = vec4(vsWorld, 1.0) * mViewProj;
}
#endif

#if defined(FRAGMENT_SHADER)
void main()
{
    FragColour = vec4(Lit(vsColour), 1.0);
}
#endif
