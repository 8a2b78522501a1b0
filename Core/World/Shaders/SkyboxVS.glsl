#version 450
// The sky: the cube mirrored through its centre, so its inside faces the camera
// with back faces culled, turned with the view but never moved by it, at the far
// plane (z = w).
layout(std140, row_major, binding = 0) uniform ViewProjection { mat4 viewProjection; };

layout(location = 0) in vec3 Position;
layout(location = 1) in vec3 Normal;
layout(location = 2) in vec2 TexCoord;

layout(location = 0) out vec3 Direction;

void main()
{
    vec3 inside = -Position;
    Direction = inside;
    // w = 0 drops the view's translation.
    vec4 clip = vec4(inside, 0.0) * viewProjection;
    gl_Position = clip.xyww;
}
