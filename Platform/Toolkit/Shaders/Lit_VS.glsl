#version 450 core
// The lit effects (normal-map and PBR): position, normal and texture coordinate in
// world space for the pixel shader.
layout(location = 0) in vec3 inPosition;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec2 inTexCoord;

layout(std140, row_major, binding = 0) uniform LitParameters
{
    mat4 world;
    mat4 worldViewProjection;
    mat4 worldInverseTranspose;
    vec4 eyePosition;
    vec4 diffuseColour;  // rgb and alpha
    vec4 emissiveColour;
    vec4 ambientColour;
    vec4 specularColour; // rgb and power
    vec4 lightDirection[3];
    vec4 lightDiffuse[3]; // w: 1 while the light is on
    vec4 lightSpecular[3];
    vec4 options;         // x: PBR, y: radiance mip count, z: constant roughness (< 0: the map's)
    ivec4 maps;           // albedo, normal, occlusion-roughness-metallic, emissive
    ivec4 lighting;       // x: image-based lighting
};

layout(location = 0) out vec3 worldPosition;
layout(location = 1) out vec3 worldNormal;
layout(location = 2) out vec2 texCoord;

void main()
{
    worldPosition = (vec4(inPosition, 1.0) * world).xyz;
    worldNormal = (vec4(inNormal, 0.0) * worldInverseTranspose).xyz;
    texCoord = inTexCoord;
    gl_Position = vec4(inPosition, 1.0) * worldViewProjection;
}
