/*
 * Turns a position from 0 to 1 into a packed 0xRRGGBB colour by blending the two nearest entries
 * of a chosen table. The map number picks a table and its length from kMaps, the position is
 * bounded and scaled to the table, and 16-bit channels are mixed and then cut to 8 bits. The
 * tables are constant, so calls share no changing state.
 */
#include "util/colourmap.h"

#include <array>
#include <cmath>

const ColorMapRgb_t GrayMap[GrayLen] = {{0, 0, 0}, {65535, 65535, 65535}};

const ColorMapRgb_t HotMap[HotLen] = {
    {0, 0, 0}, {32767, 0, 0}, {65535, 0, 0}, {65535, 32767, 0}, {65535, 65535, 0}, {65535, 65535, 65535},
};

const ColorMapRgb_t HeatMap[HeatLen] = {
    {0, 0, 65535}, {0, 65535, 65535}, {0, 65535, 0}, {65535, 65535, 0}, {65535, 0, 0},
};

const ColorMapRgb_t JetMap[JetLen] = {
    {0, 0, 32767},     {0, 0, 65535},     {0, 32767, 65535}, {0, 65535, 65535}, {32767, 65535, 32767},
    {65535, 65535, 0}, {65535, 32767, 0}, {65535, 0, 0},     {32767, 0, 0},
};

namespace {

struct MapRef {
  const ColorMapRgb_t *map;
  int32_t entries;
};

// In map-number order.
constexpr std::array<MapRef, COLORMAP_COUNT> kMaps{{
    {GrayMap, GrayLen},
    {HotMap, HotLen},
    {ParulaMap, ParulaLen},
    {HeatMap, HeatLen},
    {JetMap, JetLen},
    {TurboMap, TurboLen},
    {MagmaMap, MagmaLen},
    {InfernoMap, InfernoLen},
    {PlasmaMap, PlasmaLen},
    {ViridisMap, ViridisLen},
    {CividisMap, CividisLen},
}};
// A raised count without a new row would leave a null map in the last slot; this stops the build
// first.
static_assert(kMaps.size() == 11);

float bound(float x) {
  // Written so that NaN lands on 0: it would otherwise index the table.
  if (!(x > 0.0f)) {
    return 0.0f;
  }
  return x < 1.0f ? x : 1.0f;
}

uint32_t channel(double f, uint16_t lo, uint16_t hi) {
  const auto v = static_cast<uint32_t>((1.0 - f) * lo + f * hi);
  return (v > 65535u ? 65535u : v) >> 8;
}

uint32_t calcLerp(float x, const ColorMapRgb_t *map, int32_t entries) {
  const float t = bound(x);
  // For HotMap, x = 0.5 gives 2.5: entries 2 and 3 mix equally into 0xFF3F00. At x = 1 both
  // indices are the last entry, so nothing past the end is read.
  const auto pos = static_cast<double>(t * static_cast<float>(entries - 1));
  const auto lo = static_cast<int32_t>(std::floor(pos));
  const auto hi = static_cast<int32_t>(std::ceil(pos));
  const double f = pos - std::floor(pos);
  const ColorMapRgb_t &a = map[lo];
  const ColorMapRgb_t &b = map[hi];
  return (channel(f, a.r, b.r) << 16) | (channel(f, a.g, b.g) << 8) | channel(f, a.b, b.b);
}

}  // namespace

uint32_t ColorMap_Color_Get(float x, uint32_t id) {
  const MapRef &m = id < kMaps.size() ? kMaps[id] : kMaps[COLORMAP_GRAY];
  return calcLerp(x, m.map, m.entries);
}
