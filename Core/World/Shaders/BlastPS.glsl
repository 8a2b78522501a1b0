#version 450
// The blast's boxes: lit colour, faded with the blast (colour premultiplied by the
// fade in the instance data, alpha the fade).
layout(location = 0) in vec4 Diffuse;
layout(location = 1) in vec3 Specular;
layout(location = 0) out vec4 Colour;
void main()
{
    Colour = vec4(Diffuse.rgb + Specular, Diffuse.a);
}
