/*
 * Checks the reference-counted string. It copies the text it is built from, and copies of the
 * pointer share that one text. The text lives until the last holder releases it, whichever holder
 * and whichever thread that is. A null source stays null and an empty source does not, yet both
 * count as empty.
 */
#include "comp/core/ref_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using AVE::CAVERefString;
using AVE::CRefPtr;

// Run under AddressSanitizer: a text freed twice, or used after the last
// release, fails the test.
TEST(RefStringTest, TwoHoldersReleaseInEitherOrder) {
  // Both orders are run, so either holder can be the one that frees the text.
  for (const bool first_goes_first : {true, false}) {
    char source[] = "live/stream-1";
    CRefPtr<CAVERefString> a(new CAVERefString(source));
    source[0] = 'X';  // the object holds its own copy
    CRefPtr<CAVERefString> b = a;
    // Copying the pointer added a reference instead of copying the text.
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(a->c_str(), b->c_str());  // shared, not copied
    EXPECT_STREQ(a->c_str(), "live/stream-1");
    if (first_goes_first) {
      a.Reset();
      EXPECT_STREQ(b->c_str(), "live/stream-1");
      EXPECT_EQ(b->RefCount(), 1);
      b.Reset();
    } else {
      b.Reset();
      EXPECT_STREQ(a->c_str(), "live/stream-1");
      a.Reset();
    }
  }
}

TEST(RefStringTest, AbsentAndEmptyTexts) {
  // A null source is kept as null rather than turned into an empty text.
  CRefPtr<CAVERefString> absent(new CAVERefString(nullptr));
  EXPECT_EQ(absent->c_str(), nullptr);
  EXPECT_TRUE(absent->empty());
  CRefPtr<CAVERefString> empty(new CAVERefString(""));
  ASSERT_NE(empty->c_str(), nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST(RefStringTest, LastReleaseOnAnotherThread) {
  CRefPtr<CAVERefString> text(new CAVERefString("a stream"));
  // The lambda holds its own reference, so the text has two holders that release at the same time
  // on different threads.
  std::thread other([held = CRefPtr<CAVERefString>(text)]() mutable {
    EXPECT_EQ(std::strcmp(held->c_str(), "a stream"), 0);
    held.Reset();
  });
  // Whichever reset runs last frees the text, so the last release can happen on either thread.
  text.Reset();
  other.join();
}

}  // namespace
