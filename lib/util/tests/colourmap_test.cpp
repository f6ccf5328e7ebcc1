/*
 * Checks ColorMap_Color_Get, which turns a position from 0 to 1 and a map id into a colour packed
 * as 0xRRGGBB, along with the tables it reads. A table entry has 16-bit channels, a position
 * between two entries blends them, and the upper 8 bits of each channel go into the result. The
 * tests compare fixed points with known colours, then the table ends with published values, and
 * last the blending and the two ends of every map.
 */
#include "util/colourmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct ColourCase {
  const char *what;
  float x;
  uint32_t id;
  uint32_t want;
};

// The results truncate and do not round: gray at 0.5 is 0.5 x 65535 = 32767.5, cut to 32767 =
// 0x7FFF, whose upper byte is 0x7F and not 0x80. Positions outside 0 to 1 take the colour of the
// nearer end. The last two rows use ids that belong to no map and expect gray.
const ColourCase kColours[] = {
    {"gray at 0", 0.0f, COLORMAP_GRAY, 0x000000},
    {"gray at 0.5 truncates 32767.5", 0.5f, COLORMAP_GRAY, 0x7F7F7F},
    {"gray at 1", 1.0f, COLORMAP_GRAY, 0xFFFFFF},
    {"gray below 0", -3.0f, COLORMAP_GRAY, 0x000000},
    {"gray above 1", 7.5f, COLORMAP_GRAY, 0xFFFFFF},
    {"hot at 0.2 on its second entry", 0.2f, COLORMAP_HOT, 0x7F0000},
    {"hot at 1", 1.0f, COLORMAP_HOT, 0xFFFFFF},
    {"heat at 0", 0.0f, COLORMAP_HEAT, 0x0000FF},
    {"heat at 0.5", 0.5f, COLORMAP_HEAT, 0x00FF00},
    {"heat at 1", 1.0f, COLORMAP_HEAT, 0xFF0000},
    {"jet at 0", 0.0f, COLORMAP_JET, 0x00007F},
    {"jet at 0.5", 0.5f, COLORMAP_JET, 0x7FFF7F},
    {"jet at 1", 1.0f, COLORMAP_JET, 0x7F0000},
    {"parula at 0", 0.0f, COLORMAP_PARULA, 0x352A87},
    {"parula at 1", 1.0f, COLORMAP_PARULA, 0xF9FB0D},
    {"viridis at 0", 0.0f, COLORMAP_VIRIDIS, 0x440154},
    {"viridis at 1", 1.0f, COLORMAP_VIRIDIS, 0xFEE724},
    {"viridis below 0", -0.1f, COLORMAP_VIRIDIS, 0x440154},
    {"turbo at 0", 0.0f, COLORMAP_TURBO, 0x30123B},
    {"magma at 0", 0.0f, COLORMAP_MAGMA, 0x000003},
    {"inferno at 0", 0.0f, COLORMAP_INFERNO, 0x000003},
    {"plasma at 0", 0.0f, COLORMAP_PLASMA, 0x0C0787},
    {"cividis at 0", 0.0f, COLORMAP_CIVIDIS, 0x00204D},
    {"cividis at 1", 1.0f, COLORMAP_CIVIDIS, 0xFFEA45},
    // Between control colours, computed apart from the code.
    {"hot at 0.3", 0.3f, COLORMAP_HOT, 0xBF0000},
    {"jet at 0.7", 0.7f, COLORMAP_JET, 0xFFB300},
    {"heat at 0.1", 0.1f, COLORMAP_HEAT, 0x0066FF},
    {"viridis at 0.25", 0.25f, COLORMAP_VIRIDIS, 0x3A528B},
    {"turbo at 0.6", 0.6f, COLORMAP_TURBO, 0xE2DD37},
    {"cividis at 0.333", 0.333f, COLORMAP_CIVIDIS, 0x565C6D},
    {"magma at 0.9", 0.9f, COLORMAP_MAGMA, 0xFECF91},
    {"inferno at 0.5", 0.5f, COLORMAP_INFERNO, 0xBB3655},
    {"plasma at 0.123", 0.123f, COLORMAP_PLASMA, 0x4B02A1},
    {"id 11 is gray", 0.5f, 11, 0x7F7F7F},
    {"large id is gray", 1.0f, 0xFFFFFFFFu, 0xFFFFFF},
};

TEST(ColourMap, colours_at_known_points) {
  for (const auto &c : kColours) {
    EXPECT_EQ(ColorMap_Color_Get(c.x, c.id), c.want) << c.what;
  }
}

TEST(ColourMap, nan_counts_as_zero) {
  // NaN fails every < and > comparison, so a plain clamp may let it pass, and converting it to an
  // integer index is undefined. It has to end up as position 0 in each map.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t id = 0; id < COLORMAP_COUNT; ++id) {
    EXPECT_EQ(ColorMap_Color_Get(nan, id), ColorMap_Color_Get(0.0f, id)) << id;
  }
}

// entry is a reference to the table row itself, while want is a copy. The conversion is, for
// example, 0.267004 x 65535 = 17498.1, kept as 17498.
struct EntryCase {
  const char *what;
  const ColorMapRgb_t &entry;
  ColorMapRgb_t want;  // published value x 65535, truncated
};

const EntryCase kEntries[] = {
    {"viridis first (0.267004, 0.004874, 0.329415)", ViridisMap[0], {17498, 319, 21588}},
    {"viridis last (0.993248, 0.906157, 0.143936)", ViridisMap[255], {65092, 59384, 9432}},
    {"turbo first (0.18995, 0.07176, 0.23217)", TurboMap[0], {12448, 4702, 15215}},
    {"turbo last (0.47960, 0.01583, 0.01055)", TurboMap[255], {31430, 1037, 691}},
    {"magma first (0.001462, 0.000466, 0.013866)", MagmaMap[0], {95, 30, 908}},
    {"magma last (0.987053, 0.991438, 0.749504)", MagmaMap[255], {64686, 64973, 49118}},
    {"inferno first", InfernoMap[0], {95, 30, 908}},
    {"plasma last (0.940015, 0.975158, 0.131326)", PlasmaMap[255], {61603, 63906, 8606}},
    {"cividis first (0.0000, 0.1262, 0.3015)", CividisMap[0], {0, 8270, 19758}},
    {"cividis last (1.0000, 0.9169, 0.2731)", CividisMap[255], {65535, 60089, 17897}},
};

TEST(ColourMap, tables_hold_published_values) {
  for (const auto &e : kEntries) {
    // The channels are compared one by one, so a failure shows which of them is off.
    EXPECT_EQ(e.entry.r, e.want.r) << e.what;
    EXPECT_EQ(e.entry.g, e.want.g) << e.what;
    EXPECT_EQ(e.entry.b, e.want.b) << e.what;
  }
}

TEST(ColourMap, midway_between_entries_averages_them) {
  // pos 127.5 on a 256-entry map: half of entries 127 and 128.
  const float x = 127.5f / 255.0f;
  // Done in float and then widened. The division and multiplication could round to a neighbour of
  // 127.5, and the two weights would then no longer be one half each, so the test stops here if
  // that happens.
  const double pos = static_cast<double>(x * 255.0f);
  ASSERT_EQ(pos, 127.5);
  const auto &a = ViridisMap[127];
  const auto &b = ViridisMap[128];
  // Blending comes first, then the cut to an integer, then the shift. Averaging the upper bytes
  // alone can differ: 0x01FF and 0x0201 average to 0x0200, giving 2, whereas 1 and 2 average to
  // 1.5, giving 1.
  const uint32_t r = static_cast<uint32_t>(0.5 * a.r + 0.5 * b.r) >> 8;
  const uint32_t g = static_cast<uint32_t>(0.5 * a.g + 0.5 * b.g) >> 8;
  // Named bl because b is already the second table entry.
  const uint32_t bl = static_cast<uint32_t>(0.5 * a.b + 0.5 * b.b) >> 8;
  EXPECT_EQ(ColorMap_Color_Get(x, COLORMAP_VIRIDIS), (r << 16) | (g << 8) | bl);
}

TEST(ColourMap, every_map_ends_on_its_first_and_last_entry) {
  struct Ref {
    const ColorMapRgb_t *map;
    int32_t len;
  };
  // The position in this array is the map id, so the order must be that of the COLORMAP ids, with
  // one row for each id below COLORMAP_COUNT.
  const Ref maps[COLORMAP_COUNT] = {
      {GrayMap, GrayLen},     {HotMap, HotLen},         {ParulaMap, ParulaLen},   {HeatMap, HeatLen},
      {JetMap, JetLen},       {TurboMap, TurboLen},     {MagmaMap, MagmaLen},     {InfernoMap, InfernoLen},
      {PlasmaMap, PlasmaLen}, {ViridisMap, ViridisLen}, {CividisMap, CividisLen},
  };
  // Packs an entry without blending. Shifting right before left clears the low byte: 0x7FFF
  // becomes 0x7F and then 0x7F0000, so nothing spills into the channel below.
  auto rgb = [](const ColorMapRgb_t &c) {
    return (uint32_t{c.r} >> 8 << 16) | (uint32_t{c.g} >> 8 << 8) | (uint32_t{c.b} >> 8);
  };
  for (uint32_t id = 0; id < COLORMAP_COUNT; ++id) {
    EXPECT_EQ(ColorMap_Color_Get(0.0f, id), rgb(maps[id].map[0])) << id;
    // At 1.0 the position is len - 1 and there is no entry behind it to blend with, so the last
    // entry must come out unchanged.
    EXPECT_EQ(ColorMap_Color_Get(1.0f, id), rgb(maps[id].map[maps[id].len - 1])) << id;
  }
}

}  // namespace
