#version 450
// The mirror's view as it is (premultiplied); outside the image the border colour.
layout(binding = 0) uniform sampler2D View;

layout(location = 0) in vec2 Uv;
layout(location = 0) out vec4 FragColour;

void main()
{
    FragColour = texture(View, Uv);
}
