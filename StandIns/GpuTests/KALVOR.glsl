#version 450
// KALVOR: a rolling checkered plain under fog. Sections VERTEX_SHADER and FRAGMENT_SHADER;
// the shared declarations come from StandInCommon.glsl.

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
