#version 450
// DRELIN: a lattice of spinning cubes. Sections VERTEX_SHADER and FRAGMENT_SHADER;
// the shared declarations come from StandInCommon.glsl.

#if defined(VERTEX_SHADER)
void main()
{
    float i = float(gl_InstanceID);
    vec3 cell = vec3(mod(i, 16.0), mod(floor(i / 16.0), 16.0), floor(i / 256.0)) - 7.5;
    float t = vEyeTime.w;
    mat3 spin = RotationY(t * (0.5 + Hash(i)) + i) * RotationX(t * 0.7 + Hash(i + 1.0) * 6.0);
    vec3 local = Position * (0.8 + 0.6 * Hash(i + 2.0));
    vsWorld = local * spin + cell * 3.0;
    vsNormal = Normal * spin;
    vsColour = vec3(Hash(i + 3.0), Hash(i + 4.0), Hash(i + 5.0)) * 0.8 + 0.2;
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
