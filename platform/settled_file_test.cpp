#include "platform/settled_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/scoped_machine_root.h"

namespace orv::platform {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(SettledFileCache& cache, const std::string& path) {
  std::string text;
  bool missing = false;
  if (!cache.Read(path, &text, &missing)) return "<failed>";
  return missing ? "<missing>" : text;
}

// Files that have settled are kept between reads; each kind of change afterwards is
// still seen at the next read.
TEST(SettledFileCacheTest, EveryChangeOfAKeptFileIsSeen) {
  ScopedMachineRoot root;
  const std::string first = root.path() + "/first.txt";
  const std::string second = root.path() + "/second.txt";
  Write(first, "one-1");
  Write(second, "two-2");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // both settle

  SettledFileCache cache;
  EXPECT_EQ(Read(cache, first), "one-1");
  EXPECT_EQ(Read(cache, first), "one-1");
  EXPECT_EQ(Read(cache, second), "two-2");  // another file takes the place
  EXPECT_EQ(Read(cache, first), "one-1");
  std::shared_ptr<const std::string> shared;
  ASSERT_TRUE(cache.ReadShared(first, &shared));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared, "one-1");

  {  // an edit in place that keeps the size
    std::fstream file(first, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4);
    file.write("9", 1);
  }
  EXPECT_EQ(Read(cache, first), "one-9");
  EXPECT_EQ(*shared, "one-1");  // a text handed out earlier stays as it was

  // A replacement of the same size, as the writers of these files make them.
  Write(first + ".new", "one-3");
  ASSERT_EQ(std::rename((first + ".new").c_str(), first.c_str()), 0);
  EXPECT_EQ(Read(cache, first), "one-3");

  std::filesystem::remove(first);
  EXPECT_EQ(Read(cache, first), "<missing>");
  Write(first, "one-4");
  EXPECT_EQ(Read(cache, first), "one-4");

  std::filesystem::create_directory(root.path() + "/folder");
  EXPECT_EQ(Read(cache, root.path() + "/folder"), "<failed>");
}

}  // namespace
}  // namespace orv::platform
