/*
 * Checks JobId: that random() gives a 36-character lowercase version 4 UUID text with no repeats
 * over 1000 draws. It checks that a forked child draws different ids than its parent, that parse
 * accepts only the exact text, and that ids order the same way as their texts.
 */
#include "job_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace vexmora {
namespace {

TEST(JobId, TextIsALowercaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = JobId::random().text();
    ASSERT_EQ(text.size(), 36u);
    // Hyphens at 8, 13, 18 and 23 split the text into groups of 8-4-4-4-12 hex digits.
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[pos], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    // Position 19 holds the variant digit, which must be one of 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    seen.insert(text);
  }
  // A repeated text would shrink the set below the number of draws.
  EXPECT_EQ(seen.size(), 1000u);
}

// Random bytes are read ahead of use; a forked child must not hand out the ids that its
// parent has yet to hand out from the same bytes.
TEST(JobId, ParentAndForkedChildDrawDifferentIds) {
  JobId::random();  // the pool now holds bytes for the ids to come
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const JobId id = JobId::random();
    const ssize_t written = write(fds[1], id.bytes.data(), id.bytes.size());
    // _exit skips the atexit handlers and test teardown the child inherited from the parent; exit
    // code 1 reports a short write to the pipe.
    _exit(written == static_cast<ssize_t>(id.bytes.size()) ? 0 : 1);
  }
  const JobId mine = JobId::random();
  JobId theirs;
  EXPECT_EQ(read(fds[0], theirs.bytes.data(), theirs.bytes.size()),
            static_cast<ssize_t>(theirs.bytes.size()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A child reusing the pool's bytes already read would produce the id its parent draws next.
  EXPECT_NE(mine, theirs);
  close(fds[0]);
  close(fds[1]);
}

TEST(JobId, ParseAcceptsExactlyTheText) {
  const JobId id = JobId::random();
  const std::string text = id.text();
  ASSERT_EQ(JobId::parse(text), id);

  std::string upper = text;
  // If the text has no letters, upper equals text and would parse, so "x" stands in for it in the
  // list.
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
    // Lowercase hex puts digits below letters in ASCII, which is what lets byte order and text
    // order agree.
    EXPECT_EQ(a < b, a.text() < b.text());
  }
}

}  // namespace
}  // namespace vexmora
