#version 450 core
// The lit effects. Normal-map: diffuse texture, a normal map, ambient light and three
// directional lights with specular highlights. PBR: albedo, normal and occlusion-
// roughness-metallic maps (R occlusion, G roughness, B metallic), emissive map,
// image-based lighting from a prefiltered radiance cube (rougher = lower level) and
// an irradiance cube, and the same three lights. Output premultiplied by alpha.
layout(std140, row_major, binding = 0) uniform LitParameters
{
    mat4 world;
    mat4 worldViewProjection;
    mat4 worldInverseTranspose;
    vec4 eyePosition;
    vec4 diffuseColour;
    vec4 emissiveColour;
    vec4 ambientColour;
    vec4 specularColour;
    vec4 lightDirection[3];
    vec4 lightDiffuse[3];
    vec4 lightSpecular[3];
    vec4 options;
    ivec4 maps;
    ivec4 lighting;
};
layout(binding = 0) uniform sampler2D albedoMap;
layout(binding = 1) uniform sampler2D normalMap;
layout(binding = 2) uniform sampler2D surfaceMap;
layout(binding = 3) uniform sampler2D emissiveMap;
layout(binding = 4) uniform samplerCube radianceMap;
layout(binding = 5) uniform samplerCube irradianceMap;

layout(location = 0) in vec3 worldPosition;
layout(location = 1) in vec3 worldNormal;
layout(location = 2) in vec2 texCoord;
layout(location = 0) out vec4 fragColour;

// The normal map's normal in world space, through the cotangent frame of the
// screen-space derivatives (no tangents in the vertices).
vec3 PerturbedNormal(vec3 n)
{
    vec3 dp1 = dFdx(worldPosition), dp2 = dFdy(worldPosition);
    vec2 duv1 = dFdx(texCoord), duv2 = dFdy(texCoord);
    vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
    vec3 t = dp2perp * duv1.x + dp1perp * duv2.x;
    vec3 b = dp2perp * duv1.y + dp1perp * duv2.y;
    float scale = inversesqrt(max(max(dot(t, t), dot(b, b)), 1e-20));
    vec3 m = texture(normalMap, texCoord).xyz * 2.0 - 1.0;
    return normalize(t * scale * m.x + b * scale * m.y + n * m.z);
}

void main()
{
    vec3 n = normalize(worldNormal);
    if (maps.y != 0) n = PerturbedNormal(n);
    vec3 v = normalize(eyePosition.xyz - worldPosition);
    vec4 albedo = diffuseColour;
    if (maps.x != 0) albedo *= texture(albedoMap, texCoord);
    vec3 emissive = emissiveColour.rgb;
    if (maps.w != 0) emissive += texture(emissiveMap, texCoord).rgb;
    vec3 colour;
    if (options.x == 0.0)
    {
        vec3 diffuse = ambientColour.rgb;
        vec3 specular = vec3(0.0);
        for (int i = 0; i < 3; ++i)
        {
            if (lightDiffuse[i].w == 0.0) continue;
            vec3 l = -normalize(lightDirection[i].xyz);
            float nl = max(dot(n, l), 0.0);
            diffuse += lightDiffuse[i].rgb * nl;
            vec3 h = normalize(l + v);
            specular += lightSpecular[i].rgb * (nl > 0.0 ? pow(max(dot(n, h), 0.0), max(specularColour.w, 1.0)) : 0.0);
        }
        colour = albedo.rgb * diffuse + emissive + specular * specularColour.rgb;
    }
    else
    {
        vec3 orm = maps.z != 0 ? texture(surfaceMap, texCoord).rgb : vec3(1.0, 0.5, 0.0);
        float occlusion = orm.r;
        float roughness = clamp(options.z >= 0.0 ? options.z : orm.g, 0.04, 1.0);
        float metallic = orm.b;
        vec3 f0 = mix(vec3(0.04), albedo.rgb, metallic);
        float nv = max(dot(n, v), 0.0001);
        vec3 fresnel = f0 + (max(vec3(1.0 - roughness), f0) - f0) * pow(1.0 - nv, 5.0);
        colour = vec3(0.0);
        if (lighting.x != 0)
        {
            vec3 r = reflect(-v, n);
            vec3 irradiance = texture(irradianceMap, n).rgb;
            vec3 radiance = textureLod(radianceMap, r, roughness * max(options.y - 1.0, 0.0)).rgb;
            colour += ((1.0 - fresnel) * (1.0 - metallic) * albedo.rgb * irradiance + fresnel * radiance) * occlusion;
        }
        float a2 = roughness * roughness * roughness * roughness;
        for (int i = 0; i < 3; ++i)
        {
            if (lightDiffuse[i].w == 0.0) continue;
            vec3 l = -normalize(lightDirection[i].xyz);
            float nl = max(dot(n, l), 0.0);
            vec3 h = normalize(l + v);
            float nh = max(dot(n, h), 0.0);
            float d = a2 / (3.14159265 * pow(nh * nh * (a2 - 1.0) + 1.0, 2.0));
            float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
            float g = nl / (nl * (1.0 - k) + k) * nv / (nv * (1.0 - k) + k);
            vec3 f = f0 + (1.0 - f0) * pow(1.0 - max(dot(h, v), 0.0), 5.0);
            vec3 reflected = d * g * f / max(4.0 * nl * nv, 0.0001);
            colour += ((1.0 - f) * (1.0 - metallic) * albedo.rgb / 3.14159265 + reflected) * lightDiffuse[i].rgb * nl *
                      3.14159265;
        }
        colour += emissive;
    }
    fragColour = vec4(colour * albedo.a, albedo.a);
}
