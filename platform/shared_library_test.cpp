/*
 * Checks loading by name, symbol lookup with its error codes, and the program and code folder
 * functions on the running test program.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include "platform/system_error.h"

namespace orv::platform {
namespace {

TEST(SharedLibrary, LoadsByNameResolvesAndReportsMissingNames) {
  SharedLibrary library;
  // A plain name without "/" makes the loader search its usual paths.
  ASSERT_TRUE(library.Open("libc.so.6")) << library.LastLoadError();
  EXPECT_NE(library.Symbol("strlen"), nullptr);
  EXPECT_EQ(library.Symbol("no_such_function_in_libc"), nullptr);
  EXPECT_EQ(LastSystemError(), kErrorProcedureNotFound);
  library.Close();
  EXPECT_FALSE(library.IsOpen());
  // After Close the handle is null, so Symbol fails before calling dlsym.
  EXPECT_EQ(library.Symbol("strlen"), nullptr);
}

TEST(SharedLibrary, MissingFileFailsWithModuleNotFound) {
  SharedLibrary library;
  EXPECT_FALSE(library.Open("/nonexistent/libNothing.so"));
  EXPECT_EQ(LastSystemError(), kErrorModuleNotFound);
  EXPECT_FALSE(library.LastLoadError().empty());
}

TEST(SharedLibrary, FoldersOfProgramAndOfLoadedCode) {
  const std::string program = ProgramFolder();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.back(), '/');
  // This function lives in the test program itself.
  EXPECT_EQ(FolderOfLoadedCode(reinterpret_cast<const void*>(&ProgramFolder)), program);
  EXPECT_TRUE(RegularFileExists("/proc/self/exe"));
  // The folder exists, so stat succeeds, but it is not a regular file.
  EXPECT_FALSE(RegularFileExists(program));  // a folder
}

}  // namespace
}  // namespace orv::platform
