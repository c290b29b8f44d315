// Text shortening for the tray's labels.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct ShortenCase {
  const char* name;
  std::string text;
  int max;
  std::string expected;
};

void PrintTo(const ShortenCase& c, std::ostream* out) { *out << c.name; }

class ShortenTable : public testing::TestWithParam<ShortenCase> {};

TEST_P(ShortenTable, Shortens) {
  EXPECT_EQ(shorten(GetParam().text, GetParam().max), GetParam().expected);
}

// Every character with the White_Space property, and the two look-alikes that lack it.
const std::string kWhiteSpace =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
    "\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

INSTANTIATE_TEST_SUITE_P(
    Texts, ShortenTable,
    testing::Values(
        ShortenCase{"Empty", "", 60, ""},
        ShortenCase{"OnlyWhiteSpace", kWhiteSpace, 60, ""},
        ShortenCase{"EveryWhiteSpaceTrimmedBothEnds", kWhiteSpace + "x y" + kWhiteSpace, 60, "x y"},
        ShortenCase{"ZeroWidthSpaceAndBomStay", "\u200B\uFEFFa\uFEFF\u200B", 60,
                    "\u200B\uFEFFa\uFEFF\u200B"},
        ShortenCase{"InnerWhiteSpaceStays", "a \u3000 b", 60, "a \u3000 b"},
        ShortenCase{"ExactlyMaxKept", repeat("a", 60), 60, repeat("a", 60)},
        ShortenCase{"OneOverMaxCut", repeat("a", 61), 60, repeat("a", 59) + "\u2026"},
        ShortenCase{"TooltipLimit", repeat("b", 200), 120, repeat("b", 119) + "\u2026"},
        ShortenCase{"TrimBeforeCounting", "  " + repeat("a", 60) + "\u00A0\u00A0", 60,
                    repeat("a", 60)},
        // Two, three and four byte sequences each count as one.
        ShortenCase{"AccentedLettersAreOneEach", repeat("\u00E8", 60), 60, repeat("\u00E8", 60)},
        ShortenCase{"AccentedLettersCutWhole", repeat("\u00E8", 61), 60,
                    repeat("\u00E8", 59) + "\u2026"},
        ShortenCase{"SymbolsCutWhole", repeat("\u266B", 61), 60, repeat("\u266B", 59) + "\u2026"},
        ShortenCase{"EmojiCutWhole", repeat("\U0001F3B5", 61), 60,
                    repeat("\U0001F3B5", 59) + "\u2026"},
        ShortenCase{"EllipsisInTextCounts", repeat("\u2026", 3), 2, "\u2026\u2026"},
        ShortenCase{"MaxOneIsJustEllipsis", "ab", 1, "\u2026"},
        ShortenCase{"MaxZeroIsEmpty", "ab", 0, ""},
        // Broken UTF-8: each stray byte is one code point, shown as U+FFFD; nothing is split.
        ShortenCase{"StrayContinuationByte", "a\x80z", 60, "a\uFFFDz"},
        ShortenCase{"TruncatedSequenceAtEnd", "ab\xE2\x80", 60, "ab\uFFFD\uFFFD"},
        ShortenCase{"OverlongAndSurrogateRefused", "\xC0\xAF\xED\xA0\x80", 60,
                    "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        ShortenCase{"BrokenBytesCountTowardsMax", "\xFF\xFF\xFF", 2, "\uFFFD\u2026"}),
    [](const testing::TestParamInfo<ShortenCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct OneLineCase {
  const char* name;
  std::string text, expected;
};

void PrintTo(const OneLineCase& c, std::ostream* out) { *out << c.name; }

class OneLineTable : public testing::TestWithParam<OneLineCase> {};

TEST_P(OneLineTable, Cleans) { EXPECT_EQ(oneLine(GetParam().text), GetParam().expected); }

using namespace std::string_literals;  // texts holding U+0000

INSTANTIATE_TEST_SUITE_P(
    Texts, OneLineTable,
    testing::Values(
        OneLineCase{"PlainTextUnchanged", "Notte Blu \u00E8 \u200B\u202E x", "Notte Blu \u00E8 \u200B\u202E x"},
        OneLineCase{"EachLineBreakKind", "a\nb\rc\vd\fe\u0085f\u2028g\u2029h", "a b c d e f g h"},
        OneLineCase{"CrLfRunIsOneSpace", "a\r\n\r\nb", "a b"},
        OneLineCase{"ControlCharacters", "a\x1B[1mb\x01\x07\x7F\u0090c\td", "a [1mb c d"},
        OneLineCase{"MixedRunIsOneSpace", "a\r\n\u2028\x1B\t\u0085b", "a b"},
        OneLineCase{"SpacesBesideARunStay", "a \n b", "a   b"},
        OneLineCase{"RunsAtTheEdges", "\n\na\n\n", " a "},
        OneLineCase{"NulDropped", "A\0B\0"s, "AB"},
        OneLineCase{"NulInsideARunKeepsItOne", "a\n\0\nb"s, "a b"},
        OneLineCase{"MalformedBytesPass", "a\x80\xC0z", "a\x80\xC0z"},
        // A dropped U+0000 must not join malformed bytes into a line break or control.
        OneLineCase{"NulBetweenBytesOfNextLine", "a\xC2\0\x85z"s, "a\uFFFD\x85z"},
        OneLineCase{"NulBetweenBytesOfLineSeparator", "a\xE2\x80\0\xA8z"s, "a\xE2\uFFFD\xA8z"},
        OneLineCase{"NulBetweenBytesOfC1Control", "a\xC2\0\x9Cz"s, "a\uFFFD\x9Cz"},
        OneLineCase{"NulsBetweenBytesOfAnAccent", "\xC3\0\0\xA9"s, "\uFFFD\xA9"},
        OneLineCase{"NulBeforeALeadByteJoinsNothing", "\xC2\0\xC3\xA9"s, "\xC2\u00E9"},
        OneLineCase{"NulAfterAWholeCharacter", "\u00E9\0\x85"s, "\u00E9\x85"}),
    [](const testing::TestParamInfo<OneLineCase>& info) { return std::string(info.param.name); });

}  // namespace
