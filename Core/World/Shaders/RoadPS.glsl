#version 450
// Dashed markings, premultiplied: solid amber edges, dashes along the line.
layout(location = 0) in vec2 Uv;
layout(location = 0) out vec4 FragColour;

void main()
{
    float across = abs(Uv.x - 0.5) * 2.0;       // 0 in the middle, 1 at the edges
    float edge = step(0.8, across);             // the two solid edge strips
    float dash = step(fract(Uv.y), 0.6);        // dashes along the middle
    float alpha = max(edge * 0.6, (1.0 - edge) * mix(0.1, 0.55, dash));
    vec3 colour = mix(vec3(1.0, 0.55, 0.05), vec3(0.9, 0.9, 0.85), edge);
    FragColour = vec4(colour * alpha, alpha);
}
