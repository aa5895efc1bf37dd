// The SO exports of libSetupOrvallineUtl.so. Each is one boundary: nothing thrown
// inside leaves it (an exception becomes 1001, or 0 for the probes and flags).
#include <cstring>
#include <string>

#include "common/error_codes.h"
#include "common/version.h"
#include "platform/shared_library.h"
#include "setup/SetupOrvallineUtl.h"
#include "setup/installation.h"
#include "setup/server_chooser.h"
#include "setup/utl_binding.h"

// The object behind the opaque SOHANDLE. It owns the bound client library, so deleting it in
// SOCommonEnd also destroys the UtlBinding.
struct SOBinding {
  std::unique_ptr<orv::setup::UtlBinding> utl;
};

namespace {

using orv::setup::UtlFunctions;

// Catches every exception in `body` and returns `on_exception`, so no C++ exception reaches a C
// caller.
template <typename Result, typename Body>
Result Guarded(Result on_exception, Body body) {
  try {
    return body();
  } catch (...) {
    return on_exception;
  }
}

// Runs `body` with the handle's function table; 0 for a null handle.
template <typename Result, typename Body>
Result WithHandle(SOHANDLE handle, Result on_exception, Body body) {
  // A null handle returns 0 before Guarded runs, even for functions whose exception value is
  // kErrNoMemory. That is why SOServerInstallService(NULL) answers 0.
  if (handle == nullptr || handle->utl == nullptr) return Result{0};
  return Guarded<Result>(on_exception,
                         [&]() -> Result { return body(handle->utl->functions); });
}

// Building a std::string from a null pointer is undefined, so null becomes the empty text here.
std::string TextOrEmpty(const char* text) {
  return text == nullptr ? std::string() : text;
}

}  // namespace

extern "C" {

SO_API SOHANDLE SOCommonStart(void) {
  // Any exception during binding gives a null handle, the same as a missing library.
  return Guarded<SOHANDLE>(nullptr, []() -> SOHANDLE {
    // The folder of this library's own file; the plain name only when it is unknown.
    const std::string folder =
        orv::platform::FolderOfLoadedCode(reinterpret_cast<const void*>(&SOCommonStart));
    // A null result, for a missing library or export, is passed on as a null handle with nothing
    // allocated.
    auto utl = orv::setup::BindUtl(folder);
    if (utl == nullptr) return nullptr;
    // Allocated with new, paired with the delete in SOCommonEnd; the handle must not be used
    // afterwards.
    auto* binding = new SOBinding;
    binding->utl = std::move(utl);
    return binding;
  });
}

// Deleting null does nothing, which is how SOCommonEnd(NULL) is ignored.
SO_API void SOCommonEnd(SOHANDLE handle) { delete handle; }

SO_API uint32_t SOCommonGetLastErrorCode(SOHANDLE handle) {
  return WithHandle<uint32_t>(
      handle, 0, [](const UtlFunctions& utl) { return utl.ZUNQ_GetLastErrorCode(); });
}

SO_API uint32_t SOCommonGetLastExErrorCode(SOHANDLE handle) {
  return WithHandle<uint32_t>(
      handle, 0, [](const UtlFunctions& utl) { return utl.ZUNQ_GetLastExErrorCode(); });
}

SO_API uint32_t SOCommonGetLastErrorMessage(SOHANDLE handle, char* buffer) {
  return WithHandle<uint32_t>(handle, 0, [&](const UtlFunctions& utl) {
    // Cleared first, so the caller sees an empty text if the client library writes nothing; a null
    // buffer is still passed on.
    if (buffer != nullptr) buffer[0] = '\0';
    return utl.ZUNQ_GetLastErrorMessage(buffer);
  });
}

SO_API int32_t SOCommonCompareVersion(const char* a, const char* b) {
  return Guarded<int32_t>(
      0, [&] { return orv::CompareVersionTexts(TextOrEmpty(a), TextOrEmpty(b)); });
}

SO_API uint32_t SOCommonCheckServerName(SOHANDLE handle, const char* server_name) {
  // An exception inside the call becomes kErrNoMemory rather than leaving the export.
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [&](const UtlFunctions& utl) {
    return utl.ZUNQ_CommonCheckServerName(server_name);
  });
}

SO_API uint32_t SOServerInstallService(SOHANDLE handle) {
  // The handle only gates the call; installation works directly on the computer and ignores the
  // function table.
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions&) {
    return orv::setup::InstallServerService();
  });
}

SO_API uint32_t SOServerUninstallService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions&) {
    return orv::setup::UninstallServerService();
  });
}

// Ignores the handle entirely, so it answers 0 even for null.
SO_API uint32_t SOServerMaintenanceService(SOHANDLE handle) { return 0; }

SO_API int32_t SOServerIsActive(SOHANDLE handle) {
  return WithHandle<int32_t>(
      handle, 0, [](const UtlFunctions& utl) { return utl.ZUNQ_ServerIsRunning(); });
}

SO_API uint32_t SOServerStartService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions& utl) {
    return utl.ZUNQ_ServerRun();
  });
}

SO_API int32_t SOServerEndService(SOHANDLE handle, uint32_t wait_ms) {
  return WithHandle<int32_t>(handle, 0, [&](const UtlFunctions& utl) {
    return utl.ZUNQ_ServerTerminate(wait_ms);
  });
}

SO_API uint32_t SOServerAppendUpdate(SOHANDLE handle, const char* path,
                                     uint32_t overwrite) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [&](const UtlFunctions& utl) {
    return utl.ZUNQ_ServerAppendUpdate(path, overwrite);
  });
}

SO_API uint32_t SOLocalInstallService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions& utl) {
    // Gets the table because the monitor's registration may be forwarded to a running agent.
    return orv::setup::InstallLocalService(utl);
  });
}

SO_API uint32_t SOLocalUninstallService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions&) {
    return orv::setup::UninstallLocalService();
  });
}

SO_API uint32_t SOLocalMaintenanceService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions&) {
    return orv::setup::MaintainLocalService();
  });
}

SO_API int32_t SOLocalIsActive(SOHANDLE handle) {
  return WithHandle<int32_t>(
      handle, 0, [](const UtlFunctions& utl) { return utl.ZUNQ_LocalIsRunning(); });
}

SO_API uint32_t SOLocalStartService(SOHANDLE handle) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [](const UtlFunctions& utl) {
    return utl.ZUNQ_LocalRun();
  });
}

SO_API int32_t SOLocalEndService(SOHANDLE handle, uint32_t wait_ms) {
  return WithHandle<int32_t>(handle, 0, [&](const UtlFunctions& utl) {
    return utl.ZUNQ_LocalTerminate(wait_ms);
  });
}

SO_API uint32_t SOLocalPutApsysRegistryKey(SOHANDLE handle, const char* apsys_name,
                                           uint8_t notation, uint8_t division,
                                           const char* version_key,
                                           const char* version_value_name,
                                           const char* program_key,
                                           const char* program_value_name) {
  return WithHandle<uint32_t>(handle, orv::kErrNoMemory, [&](const UtlFunctions& utl) {
    // The name alone must not be null; the other texts become empty. Length checks happen later in
    // CheckApsysRegistration.
    if (apsys_name == nullptr) return orv::setup::kInvalidArgument;
    orv::setup::ApsysRegistration registration;
    registration.name = apsys_name;
    registration.notation = notation;
    registration.division = division;
    registration.version_key = TextOrEmpty(version_key);
    registration.version_value = TextOrEmpty(version_value_name);
    registration.program_key = TextOrEmpty(program_key);
    registration.program_value = TextOrEmpty(program_value_name);
    return orv::setup::PutApsysRegistryKey(utl, registration);
  });
}

SO_API int32_t SOLocalGetServerName(char* buffer) {
  // Answers 1 even for a null buffer.
  if (buffer == nullptr) return 1;
  // Cleared before the guarded part, so an exception leaves the empty text.
  buffer[0] = '\0';
  Guarded<int>(0, [&] {
    std::string name = orv::setup::GetServerName();
    // A name that would not fit with its NUL is dropped, not truncated: 259 bytes fit, 260 become
    // empty.
    if (name.size() >= SO_BUFFER_SIZE) name.clear();
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 0;
  });
  return 1;
}

SO_API int32_t SOLocalPutServerName(const char* server_name) {
  // Null is refused here, because PutServerName takes a string_view that cannot be built from
  // null.
  if (server_name == nullptr) return 0;
  return Guarded<int32_t>(0,
                          [&] { return orv::setup::PutServerName(server_name) ? 1 : 0; });
}

SO_API int32_t SOLocalSelectServerDialog(void* owner, char* buffer) {
  if (buffer == nullptr) return 0;
  return Guarded<int32_t>(0, [&] {
    std::optional<std::string> chosen = orv::setup::ChooseServerComputer(
        owner, std::string(buffer, strnlen(buffer, SO_BUFFER_SIZE - 1)));
    // A choice too long for the buffer counts as cancelled and leaves the buffer unchanged.
    if (!chosen || chosen->size() >= SO_BUFFER_SIZE) return 0;
    std::memcpy(buffer, chosen->c_str(), chosen->size() + 1);
    return 1;
  });
}

}  // extern "C"
