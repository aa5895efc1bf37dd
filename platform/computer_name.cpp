#include "platform/computer_name.h"

#include <unistd.h>

#include "platform/cp932.h"

namespace orv::platform {

std::string ComputerName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return {};
  std::string name(host);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string cp932 = cp932::FromUtf8(name);
  if (cp932.size() > 31) cp932.resize(31);
  return cp932;
}

}  // namespace orv::platform
