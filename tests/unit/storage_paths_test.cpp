#include "tessaran/storage_paths.hpp"

#include <gtest/gtest.h>

using namespace tessaran;

TEST(StoragePaths, RewriteTable) {
  struct Case {
    const char* path;
    const char* account;
    const char* want;
  } cases[] = {
      {"/orvane/find/a.b", "42", "/find/42/a.b"},
      {"/orvane/find/", "42", "/find/42/"},
      {"/orvane/find//a", "42", "/find/42/a"},
      {"/orvane/graphite/metrics/find", "42", "/graphite/42/metrics/find"},
      {"/graphite/render", "42", "/graphite/42/render"},
      {"/graphite/", "42", "/graphite/42/"},
      {"/graphite/a/b", "42", "/graphite/42/a/b"},  // decoded from /graphite/a%2Fb
      {"/orvane/rollup/x", "42", "/rollup/x"},
      {"/orvane/rollups", "42", "/rollups"},
      {"/orvane/histogram", "42", "/histogram"},
      {"/orvane/extension/lua/public/f", "42", "/extension/lua/public/f"},
      {"/orvane/extension/lua/x", "42", "/"},
      {"/orvane/find", "42", "/"},  // shorter than the prefix
      {"/Graphite/render", "42", "/"},
      {"/orvane/find/a", "", "/find/a"},  // no account header
      {"/graphite/render", "", "/graphite/render"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteStoragePath(c.path, c.account), c.want) << c.path << " account " << c.account;
  }
}

TEST(StoragePaths, SingleSlashJoin) {
  EXPECT_EQ(singleSlashJoin("/a/", "/b"), "/a/b");
  EXPECT_EQ(singleSlashJoin("/a/", "b"), "/a/b");
  EXPECT_EQ(singleSlashJoin("/a", "/b"), "/a/b");
  EXPECT_EQ(singleSlashJoin("/a", "b"), "/a/b");
  EXPECT_EQ(singleSlashJoin("/a", ""), "/a/");
  EXPECT_EQ(singleSlashJoin("", ""), "/");
  EXPECT_EQ(singleSlashJoin("/a/", "//b"), "/a//b");
}

TEST(StoragePaths, QueryMerge) {
  EXPECT_EQ(mergeQuery("", "q=1"), "q=1");
  EXPECT_EQ(mergeQuery("a=b", "q=1"), "a=b&q=1");
  EXPECT_EQ(mergeQuery("a=b", ""), "a=b");
  EXPECT_EQ(mergeQuery("", ""), "");
}

TEST(StoragePaths, RewriteIntoStorageReplacesWhatItHeld) {
  // The forwarder reuses one string per thread: a longer earlier path and an
  // earlier refusal must leave nothing behind.
  std::string out = "/graphite/42/a/much/longer/path/than/the/next/one";
  rewriteStoragePath(out, "/graphite/render", "7");
  EXPECT_EQ(out, "/graphite/7/render");
  rewriteStoragePath(out, "/orvane/find", "7");
  EXPECT_EQ(out, "/");
  rewriteStoragePath(out, "/orvane/rollup/x", "7");
  EXPECT_EQ(out, "/rollup/x");
}
