#version 450
// WENTA: a swarm of darting bodies. Sections VERTEX_SHADER and FRAGMENT_SHADER;
// the shared declarations come from StandInCommon.glsl.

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
