// UI framework stand-in: points, sizes, rectangles, alpha colours and small
// enumeration sets shared by the graphics and control classes. Plain values;
// any thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "rtl/System.h"

namespace kelvora {

// 0xAARRGGBB; in memory on this little-endian machine the bytes are B, G, R, A.
using TAlphaColor = uint32_t;

namespace TAlphaColors {
constexpr TAlphaColor Null = 0x00000000;
constexpr TAlphaColor Black = 0xFF000000;
constexpr TAlphaColor White = 0xFFFFFFFF;
constexpr TAlphaColor Red = 0xFFFF0000;
constexpr TAlphaColor Lime = 0xFF00FF00;
constexpr TAlphaColor Green = 0xFF008000;
constexpr TAlphaColor Blue = 0xFF0000FF;
constexpr TAlphaColor Yellow = 0xFFFFFF00;
constexpr TAlphaColor Cyan = 0xFF00FFFF;
constexpr TAlphaColor Magenta = 0xFFFF00FF;
constexpr TAlphaColor Gray = 0xFF808080;
constexpr TAlphaColor Silver = 0xFFC0C0C0;
constexpr TAlphaColor DarkGray = 0xFFA9A9A9;
constexpr TAlphaColor LightGray = 0xFFD3D3D3;
constexpr TAlphaColor WhiteSmoke = 0xFFF5F5F5;
constexpr TAlphaColor Navy = 0xFF000080;
}  // namespace TAlphaColors

constexpr Byte AlphaOf(TAlphaColor c) { return Byte(c >> 24); }
constexpr Byte RedOf(TAlphaColor c) { return Byte(c >> 16); }
constexpr Byte GreenOf(TAlphaColor c) { return Byte(c >> 8); }
constexpr Byte BlueOf(TAlphaColor c) { return Byte(c); }
constexpr TAlphaColor MakeColor(Byte R, Byte G, Byte B, Byte A = 0xFF) {
  return (TAlphaColor(A) << 24) | (TAlphaColor(R) << 16) | (TAlphaColor(G) << 8) | TAlphaColor(B);
}

struct TPoint {
  Integer X = 0;
  Integer Y = 0;
  constexpr TPoint() = default;
  constexpr TPoint(Integer x, Integer y) : X(x), Y(y) {}
  constexpr bool operator==(const TPoint&) const = default;
};

struct TPointF {
  Single X = 0;
  Single Y = 0;
  constexpr TPointF() = default;
  constexpr TPointF(Single x, Single y) : X(x), Y(y) {}
  constexpr TPointF(const TPoint& p) : X(Single(p.X)), Y(Single(p.Y)) {}
  constexpr bool operator==(const TPointF&) const = default;
  constexpr TPointF operator+(const TPointF& o) const { return {X + o.X, Y + o.Y}; }
  constexpr TPointF operator-(const TPointF& o) const { return {X - o.X, Y - o.Y}; }
  constexpr void Offset(Single dx, Single dy) {
    X += dx;
    Y += dy;
  }
  // Rounded to the nearest integer, halves to even.
  TPoint Round() const { return {Integer(std::nearbyint(X)), Integer(std::nearbyint(Y))}; }
};

struct TSizeF {
  Single cx = 0;
  Single cy = 0;
  constexpr TSizeF() = default;
  constexpr TSizeF(Single w, Single h) : cx(w), cy(h) {}
  constexpr Single Width() const { return cx; }
  constexpr Single Height() const { return cy; }
  constexpr bool operator==(const TSizeF&) const = default;
};

struct TRect {
  Integer Left = 0;
  Integer Top = 0;
  Integer Right = 0;
  Integer Bottom = 0;
  constexpr TRect() = default;
  constexpr TRect(Integer l, Integer t, Integer r, Integer b) : Left(l), Top(t), Right(r), Bottom(b) {}
  constexpr Integer Width() const { return Right - Left; }
  constexpr Integer Height() const { return Bottom - Top; }
  constexpr TPoint TopLeft() const { return {Left, Top}; }
  constexpr TPoint BottomRight() const { return {Right, Bottom}; }
  constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  constexpr bool Contains(const TPoint& p) const {
    return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom;
  }
  constexpr void Offset(Integer dx, Integer dy) {
    Left += dx;
    Right += dx;
    Top += dy;
    Bottom += dy;
  }
  constexpr bool operator==(const TRect&) const = default;
};

struct TRectF {
  Single Left = 0;
  Single Top = 0;
  Single Right = 0;
  Single Bottom = 0;
  constexpr TRectF() = default;
  constexpr TRectF(Single l, Single t, Single r, Single b) : Left(l), Top(t), Right(r), Bottom(b) {}
  constexpr TRectF(const TPointF& tl, const TPointF& br) : Left(tl.X), Top(tl.Y), Right(br.X), Bottom(br.Y) {}
  constexpr TRectF(const TRect& r)
      : Left(Single(r.Left)), Top(Single(r.Top)), Right(Single(r.Right)), Bottom(Single(r.Bottom)) {}
  static constexpr TRectF Empty() { return {}; }

  constexpr Single Width() const { return Right - Left; }
  constexpr Single Height() const { return Bottom - Top; }
  constexpr void SetWidth(Single w) { Right = Left + w; }
  constexpr void SetHeight(Single h) { Bottom = Top + h; }
  constexpr TSizeF Size() const { return {Width(), Height()}; }
  constexpr TPointF TopLeft() const { return {Left, Top}; }
  constexpr TPointF BottomRight() const { return {Right, Bottom}; }
  constexpr TPointF CenterPoint() const { return {(Left + Right) / 2, (Top + Bottom) / 2}; }
  // Empty when it has no area.
  constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  constexpr bool Contains(const TPointF& p) const {
    return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom;
  }
  // True when the two share some area.
  constexpr bool IntersectsWith(const TRectF& r) const {
    return Left < r.Right && Right > r.Left && Top < r.Bottom && Bottom > r.Top;
  }
  constexpr void Offset(Single dx, Single dy) {
    Left += dx;
    Right += dx;
    Top += dy;
    Bottom += dy;
  }
  constexpr void Offset(const TPointF& d) { Offset(d.X, d.Y); }
  // Grows every side: left and top by -dx/-dy, right and bottom by +dx/+dy.
  constexpr void Inflate(Single dx, Single dy) {
    Left -= dx;
    Top -= dy;
    Right += dx;
    Bottom += dy;
  }
  constexpr void Inflate(Single dl, Single dt, Single dr, Single db) {
    Left -= dl;
    Top -= dt;
    Right += dr;
    Bottom += db;
  }
  // Each edge rounded to the nearest integer, halves to even.
  TRect Round() const {
    return {Integer(std::nearbyint(Left)), Integer(std::nearbyint(Top)), Integer(std::nearbyint(Right)),
            Integer(std::nearbyint(Bottom))};
  }
  constexpr bool operator==(const TRectF&) const = default;
};

constexpr TPointF PointF(Single x, Single y) { return {x, y}; }
constexpr TRectF RectF(Single l, Single t, Single r, Single b) { return {l, t, r, b}; }
constexpr TRect Rect(Integer l, Integer t, Integer r, Integer b) { return {l, t, r, b}; }
constexpr TPoint Point(Integer x, Integer y) { return {x, y}; }

// Dest := the common area of R1 and R2; an empty result is set to (0, 0, 0, 0).
// True when the common area is not empty.
bool IntersectRectF(TRectF& Dest, const TRectF& R1, const TRectF& R2);
// Dest := the smallest rectangle holding both; an empty operand is ignored. An
// empty result is set to (0, 0, 0, 0). True when the result is not empty.
bool UnionRectF(TRectF& Dest, const TRectF& R1, const TRectF& R2);
bool IntersectRect(TRect& Dest, const TRect& R1, const TRect& R2);

}  // namespace kelvora
