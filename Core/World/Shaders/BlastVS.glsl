#version 450
// The blast's flying boxes: one instance per box, turned by its quaternion, scaled
// and placed by its simulated pose; lit per vertex by the three-light rig.
layout(std140, row_major, binding = 1) uniform BlastFrameConstants
{
    vec4 DiffuseColor;
    vec4 EmissiveColor;
    vec4 SpecularColorPower;
    vec4 LightDirection[3];
    vec4 LightDiffuseColor[3];
    vec4 LightSpecularColor[3];
    vec4 EyePosition;
    vec4 FogColor;
    vec4 FogVector;
    mat4 World;
    vec4 WorldInverseTranspose[3];
    mat4 WorldViewProj;
};
layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;
layout(location = 3) in vec4 InstanceRotation;
layout(location = 4) in vec4 InstancePosScale;
layout(location = 5) in vec4 InstanceColor;
layout(location = 6) in vec4 InstanceScale;
layout(location = 0) out vec4 Diffuse;
layout(location = 1) out vec3 Specular;

vec3 Rotate(vec3 v, vec4 q) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }

void main()
{
    vec3 world = Rotate(Position * InstanceScale.xyz, InstanceRotation) + InstancePosScale.xyz;
    vec3 n = normalize(Rotate(Normal, InstanceRotation));
    vec3 toEye = normalize(EyePosition.xyz - world);
    vec3 diffuse = EmissiveColor.rgb;
    vec3 specular = vec3(0.0);
    for (int i = 0; i < 3; ++i)
    {
        vec3 l = -LightDirection[i].xyz;
        float nl = max(dot(n, l), 0.0);
        diffuse += LightDiffuseColor[i].rgb * DiffuseColor.rgb * nl;
        vec3 h = normalize(l + toEye);
        specular += LightSpecularColor[i].rgb * (nl > 0.0 ? pow(max(dot(n, h), 0.0), SpecularColorPower.w) : 0.0);
    }
    Diffuse = vec4(diffuse * InstanceColor.rgb + InstanceColor.rgb * 0.35, InstanceColor.a);
    Specular = specular * SpecularColorPower.rgb * InstanceColor.a;
    gl_Position = vec4(world, 1.0) * WorldViewProj;
}
