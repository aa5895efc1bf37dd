/* Compiled as C: the header must stand on its own in a C program, and a C program
 * must be able to call the library. Exits 0 when the calls that need no computer
 * answer as documented. */
#include <stdio.h>
#include <stdlib.h>

#include "setup/SetupOrvallineUtl.h"

int main(void) {
  char buffer[SO_BUFFER_SIZE] = "kept";
  int failures = 0;
  if (SOCommonCompareVersion("3.4.0.0", "3.5.0.0") != -1) ++failures;
  if (SOCommonCheckServerName(NULL, "SRV") != 0) ++failures;
  if (SOServerInstallService(NULL) != 0) ++failures;
  if (SOCommonGetLastErrorMessage(NULL, buffer) != 0 || buffer[0] != 'k') ++failures;
  SOHANDLE handle = SOCommonStart();
  if (handle == NULL) ++failures;
  if (SOServerMaintenanceService(handle) != 0) ++failures;
  SOCommonEnd(handle);
  SOCommonEnd(NULL);
  if (failures != 0) fprintf(stderr, "%d unexpected answers\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
