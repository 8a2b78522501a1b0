#version 450
// MOXEN's effect: one file, a section per stage (VERTEX_SHADER, GEOMETRY_SHADER,
// FRAGMENT_SHADER) and per technique (RENDER_SCENE, RENDER_CUBEMAP,
// RENDER_CUBEMAP_INST, RENDER_ENVMAPPED_SCENE, RENDER_ENVMAPPED_SCENE_NOTEXTURE,
// RENDER_ENVMAPPED_GLASS); the program defines one of each before compiling.
// Matrices are row-major and multiply row vectors; left-handed, depth 0 to 1.

layout(std140, row_major, binding = 0) uniform MoxenConstants
{
    mat4 mWorldViewProj;
    mat4 mWorldView;
    mat4 mWorld;
    mat4 mView;
    mat4 mProj;
    mat4 g_mViewCM[6];
    vec4 vMaterialDiff;
    vec4 vMaterialSpec;
    vec4 vEye;
};

layout(binding = 0) uniform sampler2D g_txDiffuse;
layout(binding = 1) uniform samplerCube g_txEnvMap;
layout(binding = 2) uniform sampler2D g_txFalloff;

#if defined(RENDER_CUBEMAP) || defined(RENDER_CUBEMAP_INST)
#define CUBE_PASS
#endif
#if defined(RENDER_ENVMAPPED_SCENE) || defined(RENDER_ENVMAPPED_SCENE_NOTEXTURE) || \
    defined(RENDER_ENVMAPPED_GLASS)
#define ENV_MAPPED
#endif

// ---------------------------------------------------------------- vertex stage
#if defined(VERTEX_SHADER)
layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;

layout(location = 0) out vec3 vsNormal;
layout(location = 1) out vec2 vsTex;
layout(location = 2) out vec3 vsWorldPos;
#if defined(CUBE_PASS)
layout(location = 3) flat out int vsFace;
#endif

void main()
{
    vec4 world = vec4(Position, 1.0) * mWorld;
    vsNormal = (vec4(Normal, 0.0) * mWorld).xyz;
    vsTex = TexCoord;
    vsWorldPos = world.xyz;
#if defined(CUBE_PASS)
    gl_Position = world;
#if defined(RENDER_CUBEMAP_INST)
    vsFace = gl_InstanceID; // instance i draws into cube face i
#else
    vsFace = 0;
#endif
#else
    gl_Position = vec4(Position, 1.0) * mWorldViewProj;
#endif
}
#endif

// -------------------------------------------------------------- geometry stage
#if defined(GEOMETRY_SHADER)
layout(triangles) in;
#if defined(RENDER_CUBEMAP_INST)
layout(triangle_strip, max_vertices = 3) out;
#else
layout(triangle_strip, max_vertices = 18) out;
#endif

layout(location = 0) in vec3 vsNormal[];
layout(location = 1) in vec2 vsTex[];
layout(location = 2) in vec3 vsWorldPos[];
layout(location = 3) flat in int vsFace[];

layout(location = 0) out vec3 psNormal;
layout(location = 1) out vec2 psTex;
layout(location = 2) out vec3 psWorldPos;

void EmitFace(int face)
{
    for (int i = 0; i < 3; ++i)
    {
        gl_Position = vec4(vsWorldPos[i], 1.0) * g_mViewCM[face] * mProj;
        gl_Layer = face;
        psNormal = vsNormal[i];
        psTex = vsTex[i];
        psWorldPos = vsWorldPos[i];
        EmitVertex();
    }
    EndPrimitive();
}

void main()
{
#if defined(RENDER_CUBEMAP_INST)
    EmitFace(vsFace[0]);
#else
    for (int face = 0; face < 6; ++face)
        EmitFace(face);
#endif
}
#endif

// -------------------------------------------------------------- fragment stage
#if defined(FRAGMENT_SHADER)
#if defined(CUBE_PASS)
layout(location = 0) in vec3 psNormal;
layout(location = 1) in vec2 psTex;
layout(location = 2) in vec3 psWorldPos;
#define IN_NORMAL psNormal
#define IN_TEX psTex
#define IN_WORLD psWorldPos
#else
layout(location = 0) in vec3 vsNormal;
layout(location = 1) in vec2 vsTex;
layout(location = 2) in vec3 vsWorldPos;
#define IN_NORMAL vsNormal
#define IN_TEX vsTex
#define IN_WORLD vsWorldPos
#endif

layout(location = 0) out vec4 FragColour;

const vec3 LightPos = vec3(0.0, 10.0, 0.0);
const vec3 SunDir = vec3(-0.3, 0.9, -0.3);

vec3 Lighting(vec3 n, vec3 world)
{
    vec3 toLight = LightPos - world;
    float spot = max(dot(n, normalize(toLight)), 0.0) * 60.0 / (20.0 + dot(toLight, toLight) * 0.15);
    float sun = max(dot(n, normalize(SunDir)), 0.0) * 0.35;
    return vec3(0.3) + vec3(1.0, 0.97, 0.9) * (spot + sun);
}

void main()
{
    vec3 n = normalize(IN_NORMAL);
#if defined(ENV_MAPPED)
    vec3 toEye = normalize(vEye.xyz - IN_WORLD);
    vec3 r = reflect(-toEye, n);
    vec4 env = texture(g_txEnvMap, r);
    float fresnel = pow(1.0 - max(dot(toEye, n), 0.0), 3.0);
    vec4 reflection = env * mix(vMaterialSpec, vec4(1.0), fresnel);
    vec4 base = vMaterialDiff * vec4(Lighting(n, IN_WORLD), 1.0);
#if defined(RENDER_ENVMAPPED_SCENE)
    base *= texture(g_txDiffuse, IN_TEX);
#endif
#if defined(RENDER_ENVMAPPED_GLASS)
    float falloff = texture(g_txFalloff, vec2(dot(toEye, n), 0.5)).r;
    FragColour = vec4(reflection.rgb, mix(0.2, 1.0, falloff));
#else
    FragColour = vec4(base.rgb * 0.4 + reflection.rgb, 1.0);
#endif
#else
    vec4 albedo = texture(g_txDiffuse, IN_TEX);
    FragColour = vec4(albedo.rgb * Lighting(n, IN_WORLD), albedo.a);
#endif
}
#endif
