// The bind glue: argument checks and the envelope's reply path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "webview/bind_glue.h"

namespace {

using webview::glue::decodeArguments;

struct ArgumentCase {
  const char* name;
  const char* params;
  std::size_t count;
  bool accepted;
  std::vector<std::string> args;
};

void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class Arguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, CheckedAndConverted) {
  std::vector<std::string> out{"left over"};
  std::string error;
  const bool ok = decodeArguments(GetParam().params, GetParam().count, out, error);
  EXPECT_EQ(ok, GetParam().accepted);
  if (ok) {
    EXPECT_EQ(out, GetParam().args);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Params, Arguments,
    testing::Values(
        ArgumentCase{"TwoStrings", R"(["Artist","Title"])", 2, true, {"Artist", "Title"}},
        // The page's undefined arrives as null after JSON.stringify.
        ArgumentCase{"NullIsEmpty", R"([null,"Title"])", 2, true, {"", "Title"}},
        ArgumentCase{"UnicodeEscapesDecoded", R"(["\u00e8\ud83c\udfb5"])", 1, true,
                     {"\u00E8\U0001F3B5"}},
        // JSON.stringify escapes a lone surrogate; it becomes U+FFFD and the call goes on.
        ArgumentCase{"LoneHighSurrogate", R"(["x\ud83dy"])", 1, true, {"x\uFFFDy"}},
        ArgumentCase{"LoneLowSurrogate", R"(["\udfb5"])", 1, true, {"\uFFFD"}},
        ArgumentCase{"HighSurrogateLast", R"(["a\ud83d"])", 1, true, {"a\uFFFD"}},
        ArgumentCase{"HighBeforeAPair", R"(["\ud83d\ud83c\udfb5"])", 1, true, {"\uFFFD\U0001F3B5"}},
        ArgumentCase{"EscapedBackslashIsNoEscape", R"(["\\ud83d"])", 1, true, {"\\ud83d"}},
        ArgumentCase{"NoArguments", "[]", 0, true, {}},
        ArgumentCase{"TooFew", R"(["Title"])", 2, false, {}},
        ArgumentCase{"TooMany", R"(["a","b","c"])", 2, false, {}},
        ArgumentCase{"Number", R"(["a",5])", 2, false, {}},
        ArgumentCase{"Boolean", "[true]", 1, false, {}},
        ArgumentCase{"Object", R"([{"a":"b"}])", 1, false, {}},
        ArgumentCase{"List", R"([["a"]])", 1, false, {}},
        ArgumentCase{"NotAList", R"("a")", 1, false, {}},
        ArgumentCase{"Missing", "null", 1, false, {}},
        ArgumentCase{"NotJson", "[\"a\"", 1, false, {}}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

class Envelope : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    table["svState"] = {1, [this](const std::vector<std::string>& args) { calls.push_back(args); }};
  }
  // Hands the envelope to the glue as a backend does, then runs what it dispatched.
  std::vector<std::string> post(const std::string& envelope) {
    webview::glue::onMessage(fake::view(), table, envelope);
    settledBeforeDispatch = !fake::evals().empty();
    fake::pump();
    return fake::evals();
  }
  webview::glue::Table table;
  std::vector<std::vector<std::string>> calls;
  bool settledBeforeDispatch = false;
};

TEST_F(Envelope, AcceptedCallRunsThenResolvesWithNullThroughDispatch) {
  const auto scripts = post(R"({"id":"7","method":"svState","params":["paused"]})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"paused"});
  EXPECT_FALSE(settledBeforeDispatch);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(window.__svBridge&&window.__svBridge.settle("7",true,null))");
}

TEST_F(Envelope, RefusedCallRejectsWithTheErrorAndRunsNothing) {
  const auto scripts = post(R"({"id":"8","method":"svState","params":[1]})");
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(settledBeforeDispatch);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            R"(window.__svBridge&&window.__svBridge.settle("8",false,"argument 1 is not a string"))");
}

TEST_F(Envelope, ALoneSurrogateInATitleStillRunsTheCall) {
  // what JSON.stringify makes of a title with half an emoji
  const auto scripts = post(R"({"id":"5","method":"svState","params":["broken \ud83c"]})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"broken \uFFFD"});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(window.__svBridge&&window.__svBridge.settle("5",true,null))");
}

TEST_F(Envelope, UnknownFunctionIsRejected) {
  const auto scripts = post(R"({"id":"9","method":"svOther","params":[]})");
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"(settle("9",false,)"), std::string::npos);
}

TEST_F(Envelope, MalformedEnvelopesAreDropped) {
  for (const char* envelope : {"", "not json", "[]", R"({"method":"svState","params":["x"]})",
                               R"({"id":3,"method":"svState","params":["x"]})",
                               R"({"id":"3","params":["x"]})"}) {
    EXPECT_TRUE(post(envelope).empty()) << envelope;
  }
  EXPECT_TRUE(calls.empty());
}

std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

std::string call(const std::string& id, const std::string& params, const std::string& more = "") {
  return R"({"id":")" + id + R"(","method":"svState","params":)" + params + more + "}";
}

struct LargeCase {
  const char* name;
  std::string envelope;
  const char* reply;  // the settle call's last two arguments
};

void PrintTo(const LargeCase& c, std::ostream* out) { *out << c.name; }

class LargeEnvelope : public Envelope, public testing::WithParamInterface<LargeCase> {};

// Only the page posts here, but no argument may take the host down: a value nested
// deep enough once overflowed the stack on its way to the argument check.
TEST_P(LargeEnvelope, IsAnsweredWithoutRunningABadCall) {
  const auto scripts = post(GetParam().envelope);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], std::string(R"(window.__svBridge&&window.__svBridge.settle("1",)") +
                            GetParam().reply + ")");
  EXPECT_EQ(calls.size(), std::string(GetParam().reply) == "true,null" ? 1u : 0u);
}

const std::string kMegabyteTitle(1 << 20, 'a');

INSTANTIATE_TEST_SUITE_P(
    Shapes, LargeEnvelope,
    testing::Values(
        LargeCase{"ListInListArgument", call("1", nested(2, "[", R"("x")", "]")),
                  R"(false,"argument 1 is not a string")"},
        LargeCase{"ArgumentNested70000Deep", call("1", nested(70000, "[", R"("x")", "]")),
                  R"(false,"argument 1 is not a string")"},
        LargeCase{"ArgumentNested300000Deep", call("1", nested(300000, "[", R"("x")", "]")),
                  R"(false,"argument 1 is not a string")"},
        LargeCase{"ObjectsNested300000DeepAsTheArguments",
                  call("1", nested(300000, R"({"a":)", "1", "}")),
                  R"(false,"arguments are not a list")"},
        LargeCase{"DeepMemberBesideGoodArguments",
                  call("1", R"(["paused"])", R"(,"more":)" + nested(300000, "[", "", "]")),
                  "true,null"},
        LargeCase{"HundredThousandArguments",
                  call("1", "[" + nested(99999, R"("x",)", R"("x")", "") + "]"),
                  R"(false,"expected 1 arguments, got 100000")"}),
    [](const testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

TEST_F(Envelope, AMegabyteArgumentArrivesWhole) {
  post(call("1", R"([")" + kMegabyteTitle + R"("])"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{kMegabyteTitle});
}

TEST_F(Envelope, ReplyTextIsEscapedForTheScript) {
  table["bad\"name</script>"] = {0, [](const std::vector<std::string>&) {}};
  const auto scripts = post(R"({"id":"a\"b","method":"bad\"name</script>","params":[]})");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(window.__svBridge&&window.__svBridge.settle("a\"b",true,null))");
}

}  // namespace
