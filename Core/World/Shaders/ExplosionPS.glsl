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
// Marches the display volume from where the eye's ray enters the cube to the back
// face drawn here (front faces are culled), gathering fire colour and opacity. The
// tint's rgb weights three fire ramps (dark red, orange, yellow-white) and its w
// scales the emission.
layout(binding = 0) uniform sampler3D Display;
layout(location = 0) in vec3 LocalPosition;
layout(location = 0) out vec4 Colour;

vec3 Ramp(float d, vec3 cool, vec3 hot) { return mix(cool, hot, clamp(d * 0.5, 0.0, 1.0)); }

void main()
{
    vec3 eye = (Rotation * vec4(Eye.xyz - Position.xyz, 0.0)).xyz / Scale.xyz;
    vec3 exitAt = LocalPosition;
    vec3 dir = exitAt - eye;
    // Entry: the eye itself when inside the cube, else the ray's entry into it.
    // Rays along a face would divide by zero.
    vec3 inv = 1.0 / mix(dir, vec3(1e-6), lessThan(abs(dir), vec3(1e-6)));
    vec3 t0 = (vec3(-0.5) - eye) * inv, t1 = (vec3(0.5) - eye) * inv;
    float enter = clamp(max(max(min(t0.x, t1.x), min(t0.y, t1.y)), min(t0.z, t1.z)), 0.0, 1.0);
    vec3 entryAt = eye + dir * enter;
    vec3 weights = Tint.xyz;
    float total = weights.x + weights.y + weights.z;
    weights = total > 0.0001 ? weights / total : vec3(0.0, 0.0, 1.0);
    float emission = Tint.w > 0.0 ? Tint.w : 1.0;
    const int Steps = 48;
    vec3 step = (exitAt - entryAt) / float(Steps);
    float stepLength = length(step);
    vec3 lowest = vec3(0.5) / GridSize.xyz, highest = vec3(1.0) - lowest;
    vec3 light = vec3(0.0);
    float transmittance = 1.0;
    for (int i = 0; i < Steps && transmittance > 0.01; ++i)
    {
        vec3 at = entryAt + step * (float(i) + 0.5);
        // Volume texel rows run along x, slices along y, depth along z.
        float d = max(texture(Display, clamp(at + 0.5, lowest, highest)).x, 0.0);
        if (d <= 0.001) continue;
        vec3 fire = weights.x * Ramp(d, vec3(0.35, 0.02, 0.0), vec3(1.0, 0.25, 0.02)) +
                    weights.y * Ramp(d, vec3(0.6, 0.12, 0.0), vec3(1.0, 0.6, 0.1)) +
                    weights.z * Ramp(d, vec3(0.8, 0.25, 0.02), vec3(1.0, 0.9, 0.6));
        float absorbed = 1.0 - exp(-d * stepLength * 12.0);
        light += transmittance * absorbed * fire * emission;
        transmittance *= 1.0 - absorbed;
    }
    float alpha = 1.0 - transmittance;
    Colour = vec4(alpha > 0.0 ? light / alpha : vec3(0.0), alpha);
}
