// The little matrix algebra the GPU tests need, with Direct3D's conventions: row
// vectors (v * M), row-major storage, left-handed view and projection, depth 0 to 1.
// Matrices go into constant buffers as they are (shaders declare row_major blocks).
// Header-only; pure functions.
#pragma once

#include <array>
#include <cmath>

namespace GpuMath
{

struct Float3
{
    float x = 0, y = 0, z = 0;
};

inline Float3 operator-(Float3 a, Float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float Dot(Float3 a, Float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The order of the arguments sets the sign: Cross(b, a) is the negative of Cross(a, b), and
// LookAtLH relies on the order it uses.
inline Float3 Cross(Float3 a, Float3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// A vector of length 0 comes back as zero instead of being divided by 0.
inline Float3 Normalize(Float3 a)
{
    const float length = std::sqrt(Dot(a, a));
    return length > 0 ? Float3{a.x / length, a.y / length, a.z / length} : Float3{};
}

// Starts as the identity, so the builders below set only the entries that differ. Entry (3, 0) is
// m[12].
struct Matrix
{
    std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; // row-major, identity
    float& operator()(int row, int column) { return m[static_cast<std::size_t>(row * 4 + column)]; }
    float operator()(int row, int column) const { return m[static_cast<std::size_t>(row * 4 + column)]; }
};

// With row vectors the left matrix acts first: p * (a * b) turns p by a and then by b.
inline Matrix operator*(const Matrix& a, const Matrix& b)
{
    Matrix r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a(i, k) * b(k, j);
            r(i, j) = sum;
        }
    return r;
}

// The point (x, y, z, 1) times m, before the divide by w.
inline std::array<float, 4> TransformPoint(Float3 p, const Matrix& m)
{
    std::array<float, 4> r{};
    for (int j = 0; j < 4; ++j) r[static_cast<std::size_t>(j)] = p.x * m(0, j) + p.y * m(1, j) + p.z * m(2, j) + m(3, j);
    return r;
}

// The offsets sit in the bottom row, which a point's w of 1 adds in: (1, 2, 3) moved by (10, 0, 0)
// becomes (11, 2, 3).
inline Matrix Translation(float x, float y, float z)
{
    Matrix r;
    r(3, 0) = x;
    r(3, 1) = y;
    r(3, 2) = z;
    return r;
}

inline Matrix Scaling(float s)
{
    Matrix r;
    r(0, 0) = r(1, 1) = r(2, 2) = s;
    return r;
}

// A quarter turn takes (0, 0, 1) to (1, 0, 0).
inline Matrix RotationY(float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    Matrix r;
    r(0, 0) = c;
    r(0, 2) = -s;
    r(2, 0) = s;
    r(2, 2) = c;
    return r;
}

// A quarter turn takes (0, 1, 0) to (0, 0, 1).
inline Matrix RotationX(float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    Matrix r;
    r(1, 1) = c;
    r(1, 2) = s;
    r(2, 1) = -s;
    r(2, 2) = c;
    return r;
}

// The camera's axes form the columns and the bottom row moves the eye to the origin: from (0, 0,
// -5) looking at the origin, the origin lands at depth 5. up must not be parallel to the view
// direction, or x and y become zero.
inline Matrix LookAtLH(Float3 eye, Float3 at, Float3 up)
{
    const Float3 z = Normalize(at - eye);
    const Float3 x = Normalize(Cross(up, z));
    const Float3 y = Cross(z, x);
    Matrix r;
    r(0, 0) = x.x, r(0, 1) = y.x, r(0, 2) = z.x;
    r(1, 0) = x.y, r(1, 1) = y.y, r(1, 2) = z.y;
    r(2, 0) = x.z, r(2, 1) = y.z, r(2, 2) = z.z;
    r(3, 0) = -Dot(x, eye), r(3, 1) = -Dot(y, eye), r(3, 2) = -Dot(z, eye);
    return r;
}

inline Matrix PerspectiveFovLH(float fovY, float aspect, float zNear, float zFar)
{
    const float yScale = 1.0f / std::tan(fovY / 2), xScale = yScale / aspect;
    Matrix r;
    // The identity's 1 at (3, 3) has to go, since w must be the view depth alone.
    r.m.fill(0);
    r(0, 0) = xScale;
    r(1, 1) = yScale;
    // After the divide by w, zNear maps to 0 and zFar to 1. With 1 and 5 the entries are 1.25 and
    // -1.25, so depth 5 gives (6.25 - 1.25) / 5 = 1. The two distances must differ.
    r(2, 2) = zFar / (zFar - zNear);
    r(2, 3) = 1;
    r(3, 2) = -zNear * zFar / (zFar - zNear);
    return r;
}

} // namespace GpuMath
