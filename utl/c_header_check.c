/* Compiled as C: the header must stand on its own in a C program, and a C program
 * must be able to call the library. Exits 0 when an empty server name is refused the
 * documented way (9004) and the last error reads back consistently. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utl/OrvallineUtl.h"

int main(void) {
  char message[256];
  ServerInformation info = {7, 7};
  uint32_t code = ZUNQ_CommonGetServerInformation("", &info);
  uint32_t length = ZUNQ_GetLastErrorMessage(message);
  if (code != 9004 || ZUNQ_GetLastErrorCode() != 9004 || length == 0 ||
      length != strlen(message) || info.versionHigh != 7 || info.versionLow != 7) {
    fprintf(stderr, "unexpected: code %u, length %u\n", (unsigned)code, (unsigned)length);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
