/*
 * Checks that update plans and helper steps survive decoding, encoding and decoding again, and
 * that malformed ones are refused. The cases sit in tables, and each failure prints the case's
 * name, step or raw bytes.
 */
#include "updater/handshake.h"

#include <gtest/gtest.h>

namespace kestrova::updater {
namespace {

// A plan read back after it is written is the same plan, whatever else its file held.
TEST(Handshake, PlanReadsBackAsWritten) {
  struct Case {
    const char* name;
    const char* bytes;
    std::uint32_t pid;
    std::uint64_t created;
  };
  const Case cases[] = {
      {"as written", R"({"target":"/opt/k/kestrova","parent":{"pid":7,"created":9,"study":"","viewer":""}})", 7, 9},
      {"a parent with more than its identity",
       R"({"target":"/opt/k/kestrova","parent":{"pid":7,"created":9,"study":"s","viewer":"v","onlineOwner":"doctor-1","onlineFile":3}})",
       7, 9},
      {"no parent", R"({"target":"/opt/k/kestrova"})", 0, 0},
  };
  for (const auto& c : cases) {
    auto plan = DecodePlan(c.bytes);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->parent.pid, c.pid) << c.name;
    EXPECT_EQ(plan->parent.created, c.created) << c.name;
    // Two decoded plans are compared, not two texts, so the extra parent fields of the second case
    // need not be written back.
    auto again = DecodePlan(EncodePlan(*plan));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *plan) << c.name;
  }
}

TEST(Handshake, PlanRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"too large", std::string(kMaxPlanBytes + 1, ' '), "Некорректный запрос обновления"},
      {"not an object", "[]", "Недопустимое приложение для замены"},
  };
  for (const auto& c : cases) {
    auto plan = DecodePlan(c.bytes);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().Message(), c.want) << c.name;
  }
  // Cut-off JSON: the test pins the refusal but not its message.
  EXPECT_FALSE(DecodePlan("{"));
}

TEST(Handshake, StepReadsBackAsWritten) {
  const HelperStep steps[] = {
      {std::string(kStepReplace), {10, 20}, {}, ""},
      {std::string(kStepLaunch), {10, 20}, {11, 21}, ""},
      {std::string(kStepRollback), {10, 20}, {11, 21}, "Новая программа не запустилась"},
  };
  for (const auto& s : steps) {
    auto again = DecodeStep(EncodeStep(s));
    ASSERT_TRUE(again) << s.step;
    EXPECT_EQ(*again, s) << s.step;
  }
}

// A step read from a file is the step it writes back, also when its child has no process id.
TEST(Handshake, StepReadsAsItIsWrittenAgain) {
  auto read = DecodeStep(R"({"step":"launch","helper":{"pid":10,"created":20},"child":{"pid":0,"created":21}})");
  ASSERT_TRUE(read);
  // A child with pid 0 comes back as the default child, so its creation time 21 is dropped. Kept,
  // it would make the first reading differ from the second.
  EXPECT_EQ(read->child, (HelperStep{}.child));
  auto again = DecodeStep(EncodeStep(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(Handshake, StepRefused) {
  // Two pids lie just past 32 bits: 4294967306 is 2^32 + 10 and 4294967307 is 2^32 + 11. A decoder
  // that narrowed them before the range check would accept them as 10 and 11. The third case lacks
  // the creation time, without which a pid identifies no process.
  const char* cases[] = {
      R"({"step":"launch","helper":{"pid":4294967306,"created":20}})",  // not pid 10
      R"({"step":"launch","helper":{"pid":-10,"created":20}})",
      R"({"step":"launch","helper":{"pid":10}})",
      R"({"step":"launch","helper":{"pid":10,"created":20},"child":{"pid":4294967307,"created":21}})",
      R"({"step":"wait","helper":{"pid":10,"created":20}})",
      R"({"step":"done","helper":{"pid":10,"created":20},"error":5})",
      "{",
  };
  for (const char* c : cases) {
    auto step = DecodeStep(c);
    ASSERT_FALSE(step) << c;
    EXPECT_EQ(step.error().Message(), "Некорректный запрос обновления") << c;
  }
}

}  // namespace
}  // namespace kestrova::updater
