// Vector, quaternion and matrix arithmetic for the 3D code, with the conventions
// the scenes, the game and the replay files were written against:
//
//   - row vectors: a point is transformed as p * M, so MatrixMultiply(A, B) applies
//     A first, then B (world = scale * rotation * translation);
//   - left-handed coordinates (+x right, +y up, +z into the screen); a positive
//     angle about an axis turns the way the classic left-handed rotation matrices do
//     (about +x, +y goes towards +z);
//   - quaternions are (x, y, z, w) with w the scalar part; QuaternionMultiply(q1, q2)
//     is the rotation q1 followed by q2;
//   - Normalize of a zero vector gives zero, of a vector with an infinite length
//     gives NaN in every component.
//
// Everything is plain structs and free functions in namespace QRX::Math, computed
// in scalar single precision in a fixed order, so results are the same on every
// run and build (recorded flights replay exactly). Nothing here allocates or keeps
// state; all functions may be called from any thread.
//
// The layer only holds what the code needs so far; add functions here, next to
// their kin, as new callers need them.
#pragma once

#include <cmath>
#include <limits>

namespace QRX::Math
{

struct Float2
{
    float x = 0.0f;
    float y = 0.0f;
    friend bool operator==(const Float2&, const Float2&) = default;
};

struct Float3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    friend bool operator==(const Float3&, const Float3&) = default;
};

struct Float4
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;
    friend bool operator==(const Float4&, const Float4&) = default;
};

// (x, y, z) = axis * sin(angle / 2), w = cos(angle / 2).
using Quaternion = Float4;

// Row-major 4x4 matrix; r[3] holds the translation.
struct Matrix
{
    Float4 r[4];
    friend bool operator==(const Matrix&, const Matrix&) = default;
};

// ---- Float3 -------------------------------------------------------------------

constexpr Float3 operator+(Float3 a, Float3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
constexpr Float3 operator-(Float3 a, Float3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
constexpr Float3 operator-(Float3 a)
{
    return {-a.x, -a.y, -a.z};
}
constexpr Float3 operator*(Float3 a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
constexpr Float3 operator*(float s, Float3 a)
{
    return a * s;
}
constexpr Float3 operator/(Float3 a, float s)
{
    return {a.x / s, a.y / s, a.z / s};
}

constexpr float Dot(Float3 a, Float3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

constexpr Float3 Cross(Float3 a, Float3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

constexpr float LengthSquared(Float3 a)
{
    return Dot(a, a);
}

inline float Length(Float3 a)
{
    return std::sqrt(LengthSquared(a));
}

// ---- Float4 -------------------------------------------------------------------

constexpr Float4 operator+(Float4 a, Float4 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}
constexpr Float4 operator-(Float4 a, Float4 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
}
constexpr Float4 operator-(Float4 a)
{
    return {-a.x, -a.y, -a.z, -a.w};
}
constexpr Float4 operator*(Float4 a, float s)
{
    return {a.x * s, a.y * s, a.z * s, a.w * s};
}
constexpr Float4 operator*(float s, Float4 a)
{
    return a * s;
}
constexpr Float4 operator/(Float4 a, float s)
{
    return {a.x / s, a.y / s, a.z / s, a.w / s};
}

constexpr float Dot(Float4 a, Float4 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

constexpr float LengthSquared(Float4 a)
{
    return Dot(a, a);
}

inline float Length(Float4 a)
{
    return std::sqrt(LengthSquared(a));
}

namespace Detail
{
template <typename Vector> Vector Normalized(Vector a)
{
    const float lengthSquared = LengthSquared(a);
    // Any product with NaN is NaN: every component becomes NaN.
    if (lengthSquared == std::numeric_limits<float>::infinity())
        return a * std::numeric_limits<float>::quiet_NaN();
    const float length = std::sqrt(lengthSquared);
    if (length == 0.0f) return {};
    return a / length;
}
} // namespace Detail

// a / |a|; zero stays zero, an infinite length gives NaN in every component.
inline Float3 Normalize(Float3 a)
{
    return Detail::Normalized(a);
}
inline Float4 Normalize(Float4 a)
{
    return Detail::Normalized(a);
}

constexpr Float3 XYZ(Float4 a)
{
    return {a.x, a.y, a.z};
}

// ---- Quaternions ----------------------------------------------------------------

constexpr Quaternion QuaternionIdentity()
{
    return {0.0f, 0.0f, 0.0f, 1.0f};
}

constexpr Quaternion QuaternionConjugate(Quaternion q)
{
    return {-q.x, -q.y, -q.z, q.w};
}

// The rotation q1 followed by q2 (the Hamilton product q2 * q1).
constexpr Quaternion QuaternionMultiply(Quaternion q1, Quaternion q2)
{
    return {q2.w * q1.x + q2.x * q1.w + q2.y * q1.z - q2.z * q1.y,
            q2.w * q1.y - q2.x * q1.z + q2.y * q1.w + q2.z * q1.x,
            q2.w * q1.z + q2.x * q1.y - q2.y * q1.x + q2.z * q1.w,
            q2.w * q1.w - q2.x * q1.x - q2.y * q1.y - q2.z * q1.z};
}

inline Quaternion QuaternionNormalize(Quaternion q)
{
    return Normalize(q);
}

// Rotation by `angle` radians about the unit vector `axis`.
inline Quaternion QuaternionRotationNormal(Float3 axis, float angle)
{
    const float s = std::sin(0.5f * angle);
    const float c = std::cos(0.5f * angle);
    return {axis.x * s, axis.y * s, axis.z * s, c};
}

// As QuaternionRotationNormal; the axis need not be of unit length.
inline Quaternion QuaternionRotationAxis(Float3 axis, float angle)
{
    return QuaternionRotationNormal(Normalize(axis), angle);
}

// v rotated by the unit quaternion q.
constexpr Float3 Vector3Rotate(Float3 v, Quaternion q)
{
    const Quaternion p{v.x, v.y, v.z, 0.0f};
    return XYZ(QuaternionMultiply(QuaternionMultiply(QuaternionConjugate(q), p), q));
}

// ---- Matrices -------------------------------------------------------------------

constexpr Matrix MatrixIdentity()
{
    return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}

// a applied first, then b.
constexpr Matrix MatrixMultiply(const Matrix& a, const Matrix& b)
{
    Matrix m{};
    for (int i = 0; i < 4; ++i)
    {
        const Float4& row = a.r[i];
        m.r[i] = b.r[0] * row.x + b.r[1] * row.y + b.r[2] * row.z + b.r[3] * row.w;
    }
    return m;
}

constexpr Matrix operator*(const Matrix& a, const Matrix& b)
{
    return MatrixMultiply(a, b);
}

constexpr Matrix MatrixTranspose(const Matrix& a)
{
    return {{{a.r[0].x, a.r[1].x, a.r[2].x, a.r[3].x},
             {a.r[0].y, a.r[1].y, a.r[2].y, a.r[3].y},
             {a.r[0].z, a.r[1].z, a.r[2].z, a.r[3].z},
             {a.r[0].w, a.r[1].w, a.r[2].w, a.r[3].w}}};
}

constexpr Matrix MatrixScaling(float sx, float sy, float sz)
{
    return {{{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, sz, 0}, {0, 0, 0, 1}}};
}

constexpr Matrix MatrixTranslation(float x, float y, float z)
{
    return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}}};
}

constexpr Matrix MatrixTranslation(Float3 offset)
{
    return MatrixTranslation(offset.x, offset.y, offset.z);
}

// Left-handed perspective projection onto depth 0 (near) to 1 (far); `fovY` is the
// vertical field of view in radians, `aspect` width / height.
inline Matrix MatrixPerspectiveFovLH(float fovY, float aspect, float nearZ, float farZ)
{
    const float h = std::cos(0.5f * fovY) / std::sin(0.5f * fovY);
    const float w = h / aspect;
    const float range = farZ / (farZ - nearZ);
    return {{{w, 0, 0, 0}, {0, h, 0, 0}, {0, 0, range, 1}, {0, 0, -range * nearZ, 0}}};
}

// Rotation by `angle` radians about the unit vector `axis`.
inline Matrix MatrixRotationNormal(Float3 axis, float angle)
{
    const float s = std::sin(angle);
    const float c = std::cos(angle);
    const float t = 1.0f - c;
    const float x = axis.x, y = axis.y, z = axis.z;
    return {{{x * x * t + c, x * y * t + z * s, x * z * t - y * s, 0},
             {x * y * t - z * s, y * y * t + c, y * z * t + x * s, 0},
             {x * z * t + y * s, y * z * t - x * s, z * z * t + c, 0},
             {0, 0, 0, 1}}};
}

// As MatrixRotationNormal; the axis need not be of unit length.
inline Matrix MatrixRotationAxis(Float3 axis, float angle)
{
    return MatrixRotationNormal(Normalize(axis), angle);
}

// The rotation of the unit quaternion q.
constexpr Matrix MatrixRotationQuaternion(Quaternion q)
{
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    return {{{1 - 2 * (yy + zz), 2 * (xy + wz), 2 * (xz - wy), 0},
             {2 * (xy - wz), 1 - 2 * (xx + zz), 2 * (yz + wx), 0},
             {2 * (xz + wy), 2 * (yz - wx), 1 - 2 * (xx + yy), 0},
             {0, 0, 0, 1}}};
}

// Rotation by `angle` radians about +y (+z turns towards +x).
inline Matrix MatrixRotationY(float angle)
{
    const float s = std::sin(angle);
    const float c = std::cos(angle);
    return {{{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}}};
}

// The view from `eye` towards `focus`, left-handed: +z looks ahead, +y is as near
// to `up` as the view allows.
inline Matrix MatrixLookAtLH(Float3 eye, Float3 focus, Float3 up)
{
    const Float3 z = Normalize(focus - eye);
    const Float3 x = Normalize(Cross(up, z));
    const Float3 y = Cross(z, x);
    return {{{x.x, y.x, z.x, 0},
             {x.y, y.y, z.y, 0},
             {x.z, y.z, z.z, 0},
             {-Dot(x, eye), -Dot(y, eye), -Dot(z, eye), 1}}};
}

// (v, 1) * m.
constexpr Float4 Vector3Transform(Float3 v, const Matrix& m)
{
    return m.r[0] * v.x + m.r[1] * v.y + m.r[2] * v.z + m.r[3];
}

// (v, 1) * m, divided by the resulting w.
constexpr Float3 Vector3TransformCoord(Float3 v, const Matrix& m)
{
    const Float4 p = Vector3Transform(v, m);
    return {p.x / p.w, p.y / p.w, p.z / p.w};
}

// (v, 0) * m: a direction, without the translation.
constexpr Float3 Vector3TransformNormal(Float3 v, const Matrix& m)
{
    return XYZ(m.r[0] * v.x + m.r[1] * v.y + m.r[2] * v.z);
}

} // namespace QRX::Math
