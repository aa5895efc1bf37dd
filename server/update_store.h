// The store of update modules: per application system, the modules registered for a
// range of installed versions, kept in memory, mirrored in UpdateInfo.ini and backed
// by the module files in one sub-folder per application system under the update
// folder.
//
// A module applies to an installed version v when target <= v < after; its after
// version is its identity within its application system, and each system keeps its
// modules sorted by after version. Versions compare as unsigned 64-bit numbers formed
// from (high, low).
//
// Ownership: the store owns its systems and their modules. Pointers it hands out stay
// valid until the next change of the store.
// Thread safety: none of its own; every call runs under the server's request lock
// (the load and the state dump run before the request threads start). The transfer
// thread works on its own copies of the module data.
// Failure: request operations return an ErrorPair; allocation failures become 1001.
#ifndef ORVALLINE_SERVER_UPDATE_STORE_H_
#define ORVALLINE_SERVER_UPDATE_STORE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/error_codes.h"
#include "common/version.h"

namespace orv {

class DumpWriter;

// FileStatusRecord and UpdateModuleRecord on the wire.
inline constexpr uint32_t kFileStatusRecordSize = 280;
inline constexpr uint32_t kFileStatusPathSize = 260;
inline constexpr uint32_t kUpdateModuleRecordSize = 280;
inline constexpr uint32_t kModuleFileNameSize = 260;
inline constexpr uint32_t kModuleApsysNameSize = 64;

// Low byte of the Windows file attributes, as the records carry them.
inline constexpr uint8_t kFileAttributeReadOnly = 0x01;
inline constexpr uint8_t kFileAttributeDirectory = 0x10;
inline constexpr uint8_t kFileAttributeArchive = 0x20;

// The largest module the records can describe: their size field is signed 32-bit.
inline constexpr uint64_t kMaxModuleFileSize = 0x7FFFFFFF;
// Extended code of an AppendUpdate refused because the module is too large
// (the system error ERROR_FILE_TOO_LARGE).
inline constexpr uint32_t kErrorFileTooLarge = 223;

// Texts read from UpdateInfo.ini go through a 1024-byte buffer; longer ones read as
// missing.
inline constexpr size_t kProfileValueBufferSize = 1024;

// Times, size, attributes and full path of a stored module file.
struct FileStatusRecord {
  int32_t creation_time = 0;      // seconds since 1970-01-01 UTC
  int32_t modification_time = 0;  // same form
  int32_t access_time = 0;        // same form
  int32_t size = 0;               // bytes
  uint8_t attributes = 0;         // kFileAttribute* bits
  std::string full_path;          // CP932, at most 259 bytes

  // Writes the 280 wire bytes. Fails (87) when the path does not fit its field.
  bool Encode(uint8_t out[kFileStatusRecordSize]) const;
  // Reads 280 wire bytes; false when the path field holds no terminator.
  static bool Decode(const uint8_t in[kFileStatusRecordSize], FileStatusRecord* record);
  friend bool operator==(const FileStatusRecord&, const FileStatusRecord&) = default;
};

// Reads the status of the file at `path` (CP932). Creation time is the time of the
// last status change (Linux keeps no creation time); the attribute byte is read-only
// when the owner has no write bit, directory for a folder, archive for a regular
// file. Fails with the system error of the failing call, 5 for a folder, 206 when the
// path does not fit the record and 223 when the size exceeds kMaxModuleFileSize.
bool ReadFileStatus(std::string_view path, FileStatusRecord* status);

// What a module file looked like when its digest was last confirmed: a file whose
// stamp is still the same has not been written since. The empty stamp matches no
// file; a file written in the last two seconds only gets an empty one.
struct ModuleFileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t change_ns = 0;
  uint64_t file_id = 0;
  uint64_t volume_id = 0;
  bool valid = false;
  friend bool operator==(const ModuleFileStamp&, const ModuleFileStamp&) = default;
};
// The stamp of the file at `path`; an empty one when it cannot be read.
ModuleFileStamp ReadModuleFileStamp(std::string_view path);

// One registered update module.
struct UpdateModule {
  std::string file_name;  // name and extension, no folder
  FileStatusRecord file_status;
  VersionNumber target;  // applies to installed versions >= target ...
  VersionNumber after;   // ... and < after; also the module's identity
  uint8_t notation = kDefaultNotation;
  uint8_t division = kDefaultDivision;
  bool locked = false;  // part of a download session; not stored in the file
  // SHA-256 of the module file as registered (key SHA256 of its section; computed at
  // load when the file has none).
  Sha256Digest sha256{};
  // The file as it was when `sha256` was last found to match it.
  ModuleFileStamp checked{};
};

// One application system of the store.
struct UpdateApsys {
  std::string apsys_name;             // unique in the store (case-insensitive)
  std::string folder_name;            // its sub-folder of the update folder
  std::vector<UpdateModule> modules;  // ascending after version, no duplicates

  // First module in list order with target <= v < after, or nullptr.
  const UpdateModule* FindApplicable(const VersionNumber& v) const;
  UpdateModule* FindByAfter(const VersionNumber& after);
  // Case-insensitive match of the file name.
  UpdateModule* FindByFile(std::string_view file_name);

  // Replaces the module with the same after version (its locked flag stays) or
  // inserts `module` in after-version order. Throws std::bad_alloc.
  void PutModule(UpdateModule module);
  // Removes the first module of that file name; false when there is none.
  bool RemoveModule(std::string_view file_name);
};

// Versions as one unsigned 64-bit number.
inline uint64_t VersionKey(const VersionNumber& v) {
  return (static_cast<uint64_t>(v.versionHigh) << 32) | v.versionLow;
}

// The sub-folder name of an application system: the name without leading and
// trailing blanks, with \ / : * ? " < > | replaced by "_" (trail bytes of double-byte
// characters are left alone). A result of dots only, or an empty one, has "_" in
// place of every dot (or is "_"), so the folder always lies inside the update folder.
std::string DeriveFolderName(std::string_view apsys_name);

// Fields of AppendUpdate (2114).
struct AppendUpdateFields {
  std::string apsys_name;
  VersionNumber target;
  VersionNumber after;
  uint8_t notation = kDefaultNotation;
  uint8_t division = kDefaultDivision;
  std::string source_path;  // as the server can open it
  bool overwrite = false;
};

// Called by AppendUpdate and RemoveUpdate at the point where a download session that
// has ended or belongs to the requester is to be discarded.
using SettleDownload = std::function<void()>;

class UpdateStore {
 public:
  UpdateStore() = default;
  // A store whose module files live under `update_folder` (ending in "/") and whose
  // definition file is `update_info_path`.
  UpdateStore(std::string update_folder, std::string update_info_path);
  UpdateStore(const UpdateStore&) = delete;
  UpdateStore& operator=(const UpdateStore&) = delete;

  // Loads the store from `update_info_path`, whose folder becomes the update folder.
  // What cannot be read is left out (a module whose file is missing, a FILE that is
  // not a plain file name, names that do not fit the wire records); never fails as a
  // whole. A missing file leaves the store empty. A module without a valid SHA256 key
  // gets the digest of its file as it is now (and the file is saved with it). First it
  // finishes what a killed server left: a lone backup of UpdateInfo.ini or of a listed
  // module file takes its place again, and stale backups and temporary copies in the
  // update folder and its sub-folders are deleted. Once the file has loaded, files of the
  // sub-folders that no loaded module names are deleted: the update folder is the
  // server's own.
  void Load(std::string_view update_info_path);
  // Rewrites the definition file from the store. False (with the system error) when
  // the old file cannot be replaced or the new one cannot be written; the old file
  // then stays as it was.
  bool Save() const;

  UpdateApsys* FindApsys(std::string_view apsys_name);
  const UpdateApsys* FindApsys(std::string_view apsys_name) const;
  // FindApsys, or a new system at the end with `folder_name` (derived from the name
  // when empty) and no modules. Throws std::bad_alloc.
  UpdateApsys& FindOrCreateApsys(std::string_view apsys_name,
                                 std::string_view folder_name);
  void RemoveApsys(std::string_view apsys_name);
  // `folder`, or, when a system uses it already (letter case aside), the first of
  // `folder`_2, `folder`_3, ... that none uses.
  std::string UnusedFolderName(const std::string& folder) const;
  const std::vector<UpdateApsys>& apsys_list() const { return apsys_; }

  // update folder + folder name + "/" + file name.
  std::string ModulePath(const UpdateApsys& apsys, std::string_view file_name) const;
  const std::string& update_folder() const { return update_folder_; }
  const std::string& update_info_path() const { return update_info_path_; }

  // True when `apsys_name` has a module that applies to `installed`.
  bool HasApplicable(std::string_view apsys_name, const VersionNumber& installed) const;

  // Registers a module file (copied into the system's folder) and saves the store.
  // Results: 0, 7008, 1001, 1013 + system error (no file name, status unreadable),
  // 7001, 7006, 1011 + 183 (file name used by another module), 1011 + system error
  // (copy failed, or the copy cannot be read back for its digest), 1011 + 223 (too
  // large for the records). The digest is taken from the copy: one extra read.
  ErrorPair AppendUpdate(const AppendUpdateFields& fields, const SettleDownload& settle);
  // Removes a module and its file and saves the store; a system left without modules
  // is removed (its folder stays). Results: 0, 7004, 7006, 1012 + system error.
  ErrorPair RemoveUpdate(std::string_view apsys_name, std::string_view file_name,
                         const SettleDownload& settle);

  // Sets or clears the locked flag of the module `after` of `apsys_name`, if it is
  // still there.
  void SetLocked(std::string_view apsys_name, const VersionNumber& after, bool locked);

  // "アップデートモジュール管理情報" section of the state dump.
  void Dump(const DumpWriter& writer) const;

 private:
  // Deletes what killed saves of earlier versions left beside the definition file.
  void RemoveEarlierSaveFiles() const;
  // Deletes temporary copies left by killed copies in every sub-folder.
  void RemoveStaleModuleCopies() const;
  // Deletes the files of the sub-folders that no loaded module names: copies of
  // appends and files of removals that a kill kept from being recorded, and modules
  // that the definition file no longer lists. Only after a successful load.
  void RemoveUnlistedModuleFiles() const;

  std::string update_folder_;
  std::string update_info_path_;
  std::vector<UpdateApsys> apsys_;
};

}  // namespace orv

#endif  // ORVALLINE_SERVER_UPDATE_STORE_H_
