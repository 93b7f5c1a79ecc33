// The flat header set: field semantics, copies, and storage handed between
// sets through the thread's spare list.
#include "platform/http/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using platform::http::Headers;

namespace {

std::vector<std::string> fields(const Headers& h) {
  std::vector<std::string> out;
  h.forEach([&](const Headers::Field& f) {
    out.push_back(std::string(f.name) + ": " + std::string(f.value));
  });
  return out;
}

}  // namespace

TEST(Headers, FieldsKeepOrderDuplicatesAndMatchWithoutCase) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Two", "1");
  h.add("x-two", "2");
  EXPECT_EQ(h.get("X-TWO"), "1");
  EXPECT_EQ(h.count("x-Two"), 2u);
  h.set("X-Two", "3");
  EXPECT_EQ(fields(h), (std::vector<std::string>{"Accept: a", "X-Two: 3"}));
  EXPECT_EQ(h.remove("ACCEPT"), 1u);
  EXPECT_FALSE(h.has("Accept"));
  EXPECT_EQ(h.size(), 1u);
  // A field copied from the set onto itself survives the buffer growing.
  for (int i = 0; i < 50; ++i) h.add(h.get("X-Two"), h.get("X-Two"));
  EXPECT_EQ(h.get("3"), "3");
  EXPECT_EQ(h.count("3"), 50u);
}

// Names match when they differ only in the case of ASCII letters: every pair
// of bytes, at the start, middle and end of names of lengths around the
// eight-byte steps of the comparison.
TEST(Headers, NamesMatchIgnoringOnlyAsciiLetterCase) {
  auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 21u}) {
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string a, b;
      for (std::size_t i = 0; i < n; ++i) {
        a += static_cast<char>('a' + i % 26);
        b += static_cast<char>('A' + i % 26);
      }
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          ASSERT_EQ(platform::http::iequals(a, b), lower(x) == lower(y))
              << "length " << n << " at " << at << ": " << x << " vs " << y;
        }
      }
    }
  }
  EXPECT_FALSE(platform::http::iequals("Host", "Hostx"));
}

TEST(Headers, ReleasedStorageServesOtherSetsWithoutLeftovers) {
  Headers a;
  for (int i = 0; i < 20; ++i) a.add("Name-" + std::to_string(i), std::string(100, 'v'));
  Headers copy = a;
  a.release();
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(fields(a).empty());
  EXPECT_EQ(copy.size(), 20u);  // a copy owns its own bytes
  EXPECT_EQ(copy.get("name-19"), std::string(100, 'v'));

  // The next set to fill takes the spare storage: it sees only its own fields.
  Headers b;
  b.add("Host", "example");
  EXPECT_EQ(fields(b), (std::vector<std::string>{"Host: example"}));
  a.add("After", "release");  // a released set is usable again
  EXPECT_EQ(fields(a), (std::vector<std::string>{"After: release"}));

  Headers moved = std::move(b);
  EXPECT_EQ(moved.get("Host"), "example");
  copy = copy;  // self-assignment keeps the fields
  EXPECT_EQ(copy.size(), 20u);
  Headers assigned;
  assigned = copy;
  copy.release();
  EXPECT_EQ(assigned.get("Name-0"), std::string(100, 'v'));
}

TEST(Headers, SetsOutlivingTheirThreadsListAreFreedSafely) {
  // Sets released while a thread runs, and a thread-local set destroyed as
  // the thread ends (possibly after its spare list): nothing is touched
  // after it is gone (this runs under the sanitizer builds too).
  std::thread t([] {
    thread_local Headers late;
    late.add("Late", "1");
    for (int i = 0; i < 300; ++i) {
      Headers h;
      h.add("K", std::to_string(i));
      EXPECT_EQ(fields(h), std::vector<std::string>{"K: " + std::to_string(i)});
    }
    Headers kept;
    kept.add("X", "y");
    kept.release();
  });
  t.join();
}
