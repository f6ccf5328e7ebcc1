// Numbers printed ahead of cJSON must be cJSON's own texts, byte for byte.
#include "json_number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "zk_json.h"

namespace {

// What cJSON itself prints for the number.
std::string cjson_text(double v) {
  zk_json_ptr item(cJSON_CreateNumber(v));
  char *printed = cJSON_PrintUnformatted(item.get());
  std::string s = printed != nullptr ? printed : "(none)";
  cJSON_free(printed);
  return s;
}

// The same number turned raw ahead of the print.
std::string ours(double v) {
  zk_json_ptr item(cJSON_CreateNumber(v));
  EXPECT_TRUE(zk_json_print_numbers(item.get()));
  char *printed = cJSON_PrintUnformatted(item.get());
  std::string s = printed != nullptr ? printed : "(none)";
  cJSON_free(printed);
  return s;
}

TEST(JsonNumber, readings_and_edges_print_as_cjson_prints_them) {
  const double cases[] = {68.5,
                          -51.25,
                          0.1,
                          0.1 + 0.2,  // needs 17 digits
                          0.1 + 0.7,  // 16 digits would do; cJSON's 17 are kept
                          1.0 / 3,
                          105.00000000000001,
                          -105.0,
                          100.0,
                          41.0,
                          1673395971.0,
                          -2147483648.0,
                          999999999999999.0,
                          1e15,
                          0.0,
                          -0.0,
                          0.5,
                          1e-7,
                          123456789012345.6,
                          2147483648.5,
                          2147483648.0,  // past int: "%g" path
                          -2147483649.0,
                          1e21,
                          1.5e300,
                          DBL_MAX,
                          -DBL_MAX,
                          DBL_MIN,
                          5e-324,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double v : cases) {
    EXPECT_EQ(ours(v), cjson_text(v)) << v;
  }
}

TEST(JsonNumber, random_doubles_print_as_cjson_prints_them) {
  std::mt19937_64 rng(20270101);
  for (int i = 0; i < 20000; ++i) {
    double v;
    if (i % 2 == 0) {
      const uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    } else if (i % 4 == 1) {  // readings as sensors send them: tenths and hundredths
      v = static_cast<double>(static_cast<int64_t>(rng() % 400001) - 200000) / (i % 8 == 1 ? 10.0 : 100.0);
    } else {  // ints, times in seconds and milliseconds
      v = static_cast<double>(static_cast<int64_t>(rng() % 4000000000000001) - 2000000000000000) /
          static_cast<double>(1 + rng() % 3 * 999);
      v = std::trunc(v);
    }
    ASSERT_EQ(ours(v), cjson_text(v)) << v;
  }
}

TEST(JsonNumber, a_whole_report_prints_the_same_and_other_items_stay) {
  const char *text = R"({"method":"reportSubdevData","traceId":"1673395971000","data":{"tempInF":68.5,"humidity":41,)"
                     R"("battery":100,"rssi":-51.5,"list":[0.1,2,{"x":1e-7}],"name":"a\"b","ok":true,"none":null}})";
  zk_json_ptr a(cJSON_Parse(text));
  zk_json_ptr b(cJSON_Parse(text));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(zk_json_print_numbers(b.get()));
  char *pa = cJSON_PrintUnformatted(a.get());
  char *pb = cJSON_PrintUnformatted(b.get());
  EXPECT_STREQ(pb, pa);
  cJSON_free(pa);
  cJSON_free(pb);
  EXPECT_TRUE(cJSON_IsRaw(cJSON_GetObjectItem(cJSON_GetObjectItem(b.get(), "data"), "tempInF")));
  EXPECT_TRUE(cJSON_IsRaw(cJSON_GetObjectItem(cJSON_GetObjectItem(b.get(), "data"), "humidity")));
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(cJSON_GetObjectItem(b.get(), "data"), "name")));
}

}  // namespace
