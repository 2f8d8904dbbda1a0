/*
 * Checks how sign-out work is registered by stage and run: Add puts a callback under a stage, and
 * Run calls that stage's callbacks in the order added until one fails. The callbacks write their
 * names to a local list, which shows both the order and who was skipped.
 */
#include "app/shell/sign_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

TEST(SignOutObservers, EachStageRunsItsOwnInTheOrderAdded) {
  SignOutObservers observers;
  std::vector<std::string> ran;
  auto note = [&ran](std::string name) {
    return [&ran, name] {
      ran.push_back(name);
      return Ok();
    };
  };
  // Stages are added interleaved, so running everything in plain order of addition would fail.
  observers.Add(SignOutStage::AccountCleared, note("pdf"));
  observers.Add(SignOutStage::Closing, note("viewer"));
  observers.Add(SignOutStage::TokensForgotten, note("disc"));
  observers.Add(SignOutStage::Closing, note("online"));
  observers.Add(SignOutStage::AccountCleared, note("image"));

  const struct {
    SignOutStage stage;
    std::vector<std::string> want;
  } cases[] = {
      {SignOutStage::Closing, {"viewer", "online"}},
      {SignOutStage::TokensForgotten, {"disc"}},
      {SignOutStage::AccountCleared, {"pdf", "image"}},
  };
  for (const auto& c : cases) {
    ran.clear();
    EXPECT_TRUE(observers.Run(c.stage));
    EXPECT_EQ(ran, c.want);
  }
}

TEST(SignOutObservers, FirstRefusalEndsTheStage) {
  SignOutObservers observers;
  std::vector<std::string> ran;
  observers.Add(SignOutStage::Closing, [&] {
    ran.push_back("viewer");
    return Status(Fail(Error("Окно не закрылось")));
  });
  observers.Add(SignOutStage::Closing, [&] {
    ran.push_back("online");
    return Ok();
  });
  const Status s = observers.Run(SignOutStage::Closing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Окно не закрылось");
  // "online" is missing because the refusal before it ended the stage.
  EXPECT_EQ(ran, std::vector<std::string>{"viewer"});
  // A stage with no observers succeeds.
  EXPECT_TRUE(SignOutObservers().Run(SignOutStage::Closing));
}

}  // namespace
}  // namespace kestrova
