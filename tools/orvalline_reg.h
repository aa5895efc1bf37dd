// The registry command-line tool, in the manner of Windows reg.exe:
//
//   orvalline-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD] [/d DATA] [/f]
//   orvalline-reg query KEY [/v NAME | /ve]
//   orvalline-reg delete KEY [/v NAME | /ve] /f
//
// KEY starts with "HKLM\" or "HKEY_LOCAL_MACHINE\" (either also alone, for the root
// in a query). Arguments and output are UTF-8; the hive is the one of the machine
// root named by ORVALLINE_ROOT. REG_DWORD data is decimal or "0x" hexadecimal. Without
// "/f", add refuses to overwrite an existing value and delete refuses to run (there is
// no prompt).
//
// Thread safety: RunRegTool may be called from any thread.
#ifndef ORVALLINE_TOOLS_ORVALLINE_REG_H_
#define ORVALLINE_TOOLS_ORVALLINE_REG_H_

#include <string>
#include <vector>

namespace orv::tools {

// Runs one command (`args` without the program name). Normal output goes to *out,
// error messages to *err. Returns the exit status: 0 success, 1 failure or bad input.
int RunRegTool(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace orv::tools

#endif  // ORVALLINE_TOOLS_ORVALLINE_REG_H_
