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
#include <utility>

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


// ---- Interpolation and intersection tests --------------------------------------

// Spherical interpolation from q0 (t = 0) to q1 (t = 1) along the shorter arc; plain
// weights 1 - t and t when the two are within cos 0.99999 of each other.
inline Quaternion QuaternionSlerp(Quaternion q0, Quaternion q1, float t)
{
    float cosOmega = Dot(q0, q1);
    const float sign = cosOmega < 0.0f ? -1.0f : 1.0f;
    cosOmega *= sign;
    float s0 = 1.0f - t;
    float s1 = t;
    if (cosOmega < 1.0f - 0.00001f)
    {
        const float sinOmega = std::sqrt(1.0f - cosOmega * cosOmega);
        const float omega = std::atan2(sinOmega, cosOmega);
        s0 = std::sin((1.0f - t) * omega) / sinOmega;
        s1 = std::sin(t * omega) / sinOmega;
    }
    return q0 * s0 + q1 * (s1 * sign);
}

// An axis-aligned box: centre and half extents.
struct AxisBox
{
    Float3 centre;
    Float3 extents;
};

// The axis-aligned box around `box` rotated by q and moved by `offset`.
inline AxisBox TransformBox(const AxisBox& box, Quaternion q, Float3 offset)
{
    Float3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
              std::numeric_limits<float>::max()};
    Float3 hi = -lo;
    for (int i = 0; i < 8; ++i)
    {
        const Float3 corner{box.centre.x + ((i & 1) ? box.extents.x : -box.extents.x),
                            box.centre.y + ((i & 2) ? box.extents.y : -box.extents.y),
                            box.centre.z + ((i & 4) ? box.extents.z : -box.extents.z)};
        const Float3 p = Vector3Rotate(corner, q) + offset;
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    }
    return {(lo + hi) * 0.5f, (hi - lo) * 0.5f};
}

// Slab test of a ray against a box; `distance` is where the ray enters the box,
// negative when the origin lies inside. A miss leaves `distance` alone.
inline bool RayIntersectsBox(Float3 origin, Float3 direction, const AxisBox& box, float& distance)
{
    const float o[3] = {origin.x - box.centre.x, origin.y - box.centre.y, origin.z - box.centre.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    const float e[3] = {box.extents.x, box.extents.y, box.extents.z};
    float tMin = -std::numeric_limits<float>::max();
    float tMax = std::numeric_limits<float>::max();
    for (int i = 0; i < 3; ++i)
    {
        if (std::fabs(d[i]) < 1e-20f)
        {
            if (o[i] < -e[i] || o[i] > e[i]) return false;
            continue;
        }
        float t1 = (-e[i] - o[i]) / d[i];
        float t2 = (e[i] - o[i]) / d[i];
        if (t1 > t2) std::swap(t1, t2);
        tMin = std::fmax(tMin, t1);
        tMax = std::fmin(tMax, t2);
    }
    if (tMin > tMax || tMax < 0.0f) return false;
    distance = tMin;
    return true;
}

// Two-sided ray-triangle test; `distance` along the ray (>= 0) on a hit.
inline bool RayIntersectsTriangle(Float3 origin, Float3 direction, Float3 v0, Float3 v1, Float3 v2,
                                  float& distance)
{
    constexpr float epsilon = 1e-20f;
    const Float3 e1 = v1 - v0;
    const Float3 e2 = v2 - v0;
    const Float3 p = Cross(direction, e2);
    const float det = Dot(e1, p);
    if (std::fabs(det) <= epsilon) return false;
    const Float3 s = origin - v0;
    const float u = Dot(s, p) / det;
    if (u < 0.0f || u > 1.0f) return false;
    const Float3 q = Cross(s, e1);
    const float v = Dot(direction, q) / det;
    if (v < 0.0f || u + v > 1.0f) return false;
    const float t = Dot(e2, q) / det;
    if (t < 0.0f) return false;
    distance = t;
    return true;
}

// The point of triangle (a, b, c) nearest to p.
inline Float3 ClosestPointOnTriangle(Float3 p, Float3 a, Float3 b, Float3 c)
{
    const Float3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = Dot(ab, ap), d2 = Dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f) return a;
    const Float3 bp = p - b;
    const float d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return a + ab * (d1 / (d1 - d3));
    const Float3 cp = p - c;
    const float d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float denominator = 1.0f / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

// True when the sphere touches the triangle (distance at most the radius).
inline bool SphereIntersectsTriangle(Float3 centre, float radius, Float3 a, Float3 b, Float3 c)
{
    return LengthSquared(ClosestPointOnTriangle(centre, a, b, c) - centre) <= radius * radius;
}

// Squared distance from p to the box of half extents `extents` centred at `centre`
// and turned by q (0 inside).
inline float DistanceSquaredToOrientedBox(Float3 p, Float3 centre, Float3 extents, Quaternion q)
{
    const Float3 local = Vector3Rotate(p - centre, QuaternionConjugate(q));
    const float l[3] = {local.x, local.y, local.z};
    const float e[3] = {extents.x, extents.y, extents.z};
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        const float excess = std::fabs(l[i]) - e[i];
        if (excess > 0.0f) sum += excess * excess;
    }
    return sum;
}

} // namespace QRX::Math
