#include "job_id.h"

#include <gtest/gtest.h>

#include <set>

namespace vexmora {
namespace {

TEST(JobId, TextIsALowercaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = JobId::random().text();
    ASSERT_EQ(text.size(), 36u);
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[pos], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(JobId, ParseAcceptsExactlyTheText) {
  const JobId id = JobId::random();
  const std::string text = id.text();
  ASSERT_EQ(JobId::parse(text), id);

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string rejected[] = {
      "",
      "nope",
      " " + text,
      text + " ",
      text.substr(0, 35),
      text + "0",
      upper == text ? "x" : upper,
      "0b6f8a3e2c1d-4e5f-9a7b-3c2d1e0f9a8b0",
      "0b6f8a3e-2c1d-4e5f-9a7b-3c2d1e0f9a8g",
  };
  for (const std::string& bad : rejected) EXPECT_FALSE(JobId::parse(bad)) << bad;
}

TEST(JobId, OrderOfIdsIsOrderOfTexts) {
  for (int i = 0; i < 200; ++i) {
    const JobId a = JobId::random();
    const JobId b = JobId::random();
    EXPECT_EQ(a < b, a.text() < b.text());
  }
}

}  // namespace
}  // namespace vexmora
