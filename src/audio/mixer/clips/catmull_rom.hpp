// The four-point Catmull-Rom interpolation a clip's frames are read with,
// shared by the frame read and the body's fast path, which must give the
// same samples.
#pragma once

namespace kv::audio::detail {

inline float catmull_rom(float y0, float y1, float y2, float y3, float u) noexcept {
  const float c0 = y1;
  const float c1 = 0.5F * (y2 - y0);
  const float c2 = y0 - 2.5F * y1 + 2.0F * y2 - 0.5F * y3;
  const float c3 = 0.5F * (y3 - y0) + 1.5F * (y1 - y2);
  return ((c3 * u + c2) * u + c1) * u + c0;
}

}  // namespace kv::audio::detail
