#version 450
// SORVA: a field of rough stones. Sections VERTEX_SHADER and FRAGMENT_SHADER;
// the shared declarations come from StandInCommon.glsl.

#if defined(VERTEX_SHADER)
void main()
{
    float i = float(gl_InstanceID);
    vec2 spot = (vec2(Hash(i), Hash(i + 0.5)) * 2.0 - 1.0) * 40.0;
    float size = 0.3 + 1.2 * Hash(i + 1.5) * Hash(i + 2.5);
    mat3 turn = RotationY(Hash(i + 3.5) * 6.2832) * RotationX(Hash(i + 4.5) * 0.6);
    vsWorld = Position * vec3(size, size * 0.6, size) * turn + vec3(spot.x, size * 0.3, spot.y);
    vsNormal = Normal * turn;
    float shade = 0.4 + 0.3 * Hash(i + 5.5);
    vsColour = vec3(shade, shade * 0.92, shade * 0.85);
    vsLocal = vec2(0.0);
    gl_Position = vec4(vsWorld, 1.0) * mViewProj;
}
#endif

#if defined(FRAGMENT_SHADER)
void main()
{
    float fog = clamp(length(vsWorld - vEyeTime.xyz) / 120.0, 0.0, 1.0);
    FragColour = vec4(mix(Lit(vsColour), vec3(0.5, 0.55, 0.6), fog), 1.0);
}
#endif
