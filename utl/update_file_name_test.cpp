/*
 * Checks ParseUpdateFileName against a table of paths. Each row says whether the path names an
 * update file and, if so, the expected display name, versions, notation and division.
 */
#include "utl/update_file_name.h"

#include "gtest/gtest.h"

namespace orv::utl {
namespace {

TEST(ParseUpdateFileName, NamesOfTheUpdateFilePattern) {
  // Expected display name for the QAVR row: the same CP932 bytes as its entry in the prefix table.
  const std::string agent = "Orvalline\x83\x4E\x83\x89\x83\x43\x83\x41\x83\x93\x83\x67";
  struct Case {
    const char* path;
    bool is_update;
    std::string apsys;
    // Applicable comes before updated here, the reverse of their order in the file name.
    // "PALVEX3400UP3300" expects applicable (3, 3, 0, 0) and updated (3, 4, 0, 0).
    VersionNumber applicable, updated;
    int notation, division;
  } cases[] = {
      {"PALVEX3400UP3300.exe", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 3, 4},
      {"PALVEX340UP330.exe", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 1, 3},
      // Notation follows the version after update; the other may have 3 digits.
      {"PALVEX3400UP330.exe", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 3, 4},
      {"PALVEX340UP3301.exe", true, "PALVEX", MakeVersion(3, 3, 0, 1),
       MakeVersion(3, 4, 0, 0), 1, 3},
      {"QAVR1020UP1010.exe", true, agent, MakeVersion(1, 0, 1, 0),
       MakeVersion(1, 0, 2, 0), 3, 4},
      {"KRN9999UP0000", true, "KRN-DSX", MakeVersion(0, 0, 0, 0), MakeVersion(9, 9, 9, 9),
       3, 4},
      {"VUMTA200UP100.exe", true, "VUMTA\x83\x77\x83\x8B\x83\x70\x81\x5B",
       MakeVersion(1, 0, 0, 0), MakeVersion(2, 0, 0, 0), 1, 3},
      {"BEXLO1234UP1233.bin", true, "\x83\x6C\x83\x58\x83\x4A", MakeVersion(1, 2, 3, 3),
       MakeVersion(1, 2, 3, 4), 3, 4},
      // Folders (either separator) and the extension are not part of the name; only
      // the first "UP" splits.
      {"/srv/in/PALVEX3400UP3300.exe", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 3, 4},
      {"C:\\tmp\\PALVEX3400UP3300.tar.gz", false, "", {}, {}, 0, 0},
      {"C:\\tmp\\PALVEX3400UP3300.x", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 3, 4},
      {"UPDIR.d/PALVEX3400UP3300", true, "PALVEX", MakeVersion(3, 3, 0, 0),
       MakeVersion(3, 4, 0, 0), 3, 4},
      // Not update files.
      {"palvex3400UP3300.exe", false, "", {}, {}, 0, 0},
      {"PALVEX34UP33.exe", false, "", {}, {}, 0, 0},
      {"PALVEX3400up3300.exe", false, "", {}, {}, 0, 0},
      {"PALVEX3a00UP3300.exe", false, "", {}, {}, 0, 0},
      {"PALVEX34000UP3300.exe", false, "", {}, {}, 0, 0},
      {"PALVEX3400UP.exe", false, "", {}, {}, 0, 0},
      {"PALVEXUP3300.exe", false, "", {}, {}, 0, 0},
      {"PALVEX3400UP3300UP3200.exe", false, "", {}, {}, 0, 0},
      {"PALVEX+340UP330.exe", false, "", {}, {}, 0, 0},
      {"NOTE3400UP3300.exe", false, "", {}, {}, 0, 0},
      {".exe", false, "", {}, {}, 0, 0},
      {"", false, "", {}, {}, 0, 0},
      {"/srv/in/", false, "", {}, {}, 0, 0},
  };
  // SCOPED_TRACE adds the path to every failure reported inside the loop body, so a failing row
  // can be told apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<UpdateFileInfo> info = ParseUpdateFileName(c.path);
    // ASSERT_EQ ends the whole test at the first row whose presence is wrong. The field checks
    // below run only for names that parse.
    ASSERT_EQ(info.has_value(), c.is_update);
    if (!info) continue;
    EXPECT_EQ(info->display_name, c.apsys);
    EXPECT_EQ(info->applicable_version, c.applicable);
    EXPECT_EQ(info->updated_version, c.updated);
    // notation and division are uint8_t in the result and int in the table, so EXPECT_EQ compares
    // them as numbers. For example, 3 digits before "UP" expects 1 and 3.
    EXPECT_EQ(info->notation, c.notation);
    EXPECT_EQ(info->division, c.division);
  }
}

}  // namespace
}  // namespace orv::utl
