// The one version reader: the program's own version and every version an update offers.
#include <gtest/gtest.h>

#include "core/semver.h"

namespace vm {
namespace {

struct FormCase {
  const char* text;
  bool ok;
};

// Nothing is read in part: a missing or fourth number, a leading v, outer spaces, an empty
// identifier or a leading zero in a numeric one fails the whole text. Build identifiers may have
// leading zeros. The major number must fit 64 bits, so 18446744073709551615 passes and one more
// fails.
TEST(SemVer, Forms) {
  const FormCase cases[] = {
      {"0.2.1", true},         {"10.20.30", true},          {"1.0.0-rc.1+b5", true},
      {"1.0.0-alpha-1", true}, {"1.0.0-0.3.7", true},       {"1.0.0-x.7.z.92", true},
      {"1.0.0+001", true},     {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.0.0--", true},       {"18446744073709551615.0.0", true},
      {"", false},             {"0.2", false},              {"1.2.3.4", false},
      {"v0.2.1", false},       {"01.2.3", false},           {"1.02.3", false},
      {"1.2.x", false},        {"-1.2.3", false},           {" 0.2.1", false},
      {"0.2.1 ", false},       {"1.2.3-", false},           {"1.2.3+", false},
      {"1.0.0-rc_1", false},   {"1.0.0-01", false},         {"1.0.0+build..1", false},
      {"1.0.0-a..b", false},   {"1.0.0-a.", false},         {"1.0.0+b+c", false},
      {"1.0.0-é", false},      {"18446744073709551616.0.0", false},
  };
  for (const FormCase& c : cases) {
    Result<SemVer> v = parse_semver(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (v.ok()) {
      // Parsing loses nothing: text() gives back the accepted input exactly, build part included.
      EXPECT_EQ(v->text(), c.text);
    } else {
      EXPECT_EQ(v.error().outer(), std::string("invalid version `") + c.text + "`");
    }
  }
  SemVer v = parse_semver("0.2.1-rc.1+b5").value();
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 1u);
  EXPECT_EQ(v.pre, "rc.1");
  EXPECT_EQ(v.build, "b5");
}

struct OrderCase {
  const char* a;
  const char* b;
  int order;  // sign of compare(a, b)
};

// Build parts do not count, a pre-release sorts before its own release, and numeric identifiers
// compare by value: beta.2 precedes beta.11, although 2 sorts after 11 as text.
TEST(SemVer, Precedence) {
  const OrderCase cases[] = {
      {"0.2.1", "0.2.1", 0},          {"0.10.0", "0.9.9", 1},        {"1.0.0", "0.99.99", 1},
      {"0.2.1", "0.2.10", -1},        {"0.3.0-rc.1", "0.3.0", -1},   {"0.3.0-rc.1", "0.2.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.7", "1.0.0", 0},  {"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0},
      // Numeric identifiers of any length, past 64 bits too.
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},
  };
  for (const OrderCase& c : cases) {
    Result<SemVer> a = parse_semver(c.a), b = parse_semver(c.b);
    // Stops the test here, since the next line dereferences both results.
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    int ab = compare_semver(*a, *b), ba = compare_semver(*b, *a);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 first. The swapped
    // call must then give the opposite sign.
    EXPECT_EQ((ab > 0) - (ab < 0), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ((ba > 0) - (ba < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vm
