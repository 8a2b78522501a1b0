#version 450
// PLUSKA: a spiral galaxy of glowing stars. Sections VERTEX_SHADER and FRAGMENT_SHADER;
// the shared declarations come from StandInCommon.glsl.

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
