// The download of an update against a scripted server: the 2116 exchange, the wait
// while another workstation downloads, the reception of the stream, cancels and
// broken streams.
#include "local/update_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/chain_seal.h"
#include "common/digest.h"
#include "common/event_report.h"
#include "common/pinned_keys.h"
#include "local/agent_settings.h"
#include "local/agent_test_support.h"
#include "local/jp_text.h"
#include "local/update_progress.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace orv::local {
namespace {

namespace fs = std::filesystem;
using testing::Field;
using testing::ReplyOf;
using testing::ScriptedServer;
using testing::U32;

struct ServerFile {
  std::string server_path;  // as the record names it
  std::string content;
  VersionNumber target;
  VersionNumber after;
};

// Builds the 280-byte status record that both the reply and the stream carry. It puts the content
// size as a u32 at offset 12, sets byte 16 to 0x20, and copies the server path from offset 18 on.
// No terminator is added, so the zero fill ends the path only when it is shorter than the space
// left.
std::string StatusRecord(const ServerFile& file) {
  std::string record(280, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(record.data());
  PutU32(bytes + 12, static_cast<uint32_t>(file.content.size()));
  record[16] = 0x20;
  std::memcpy(bytes + 18, file.server_path.data(), file.server_path.size());
  return record;
}

// Builds the 2116 answer: code 0 and extended 0, the transfer pipe name in a 32-byte field, and
// the record count. Then comes one 296-byte record per file: four u32 versions (16 bytes), the
// first 278 bytes of the status record, and two zero bytes. The path thus starts at 16 + 18 = 34
// and spans 278 − 18 = 260 bytes, as kRecordPathOffset and kRecordPathSize say, so a 260-character
// path leaves no terminator in its field.
std::string BeginReply(const std::vector<ServerFile>& files,
                       std::string_view pipe = "ZUNQ_FILETRANS") {
  std::string reply = ReplyOf(0, 0, Field(pipe, 32) + U32(files.size()));
  for (const ServerFile& file : files) {
    reply += U32(file.target.versionHigh) + U32(file.target.versionLow) +
             U32(file.after.versionHigh) + U32(file.after.versionLow) +
             StatusRecord(file).substr(0, 278) + std::string(2, '\0');
  }
  return reply;
}

// How the seal of a reply is made: as a server makes it, or as a relay that changes
// something on the way or answers in the server's place would.
enum class Seal {
  kNone,          // a server that sends none
  kSigned,        // digests and signature of the content as listed
  kUnsigned,      // digests only
  kBadSignature,  // the signature has a byte changed
};

// BeginReply with a seal for the request (`name`, `installed`), signed with `key`.
std::string SealedReply(const std::vector<ServerFile>& files, Seal mode,
                        const SecretKey& key, std::string_view name,
                        VersionNumber installed) {
  std::string reply = BeginReply(files);
  if (mode == Seal::kNone) return reply;
  ChainSeal seal;
  for (const ServerFile& file : files) {
    Sha256Hasher hasher;
    hasher.Update(file.content.data(), file.content.size());
    seal.digests.push_back(hasher.Finish());
  }
  // The last files.size() × 296 bytes are the module records exactly as sent. The signature covers
  // them together with the name, the installed version and the digests, so a change to any of
  // these makes verification fail.
  const std::string records = reply.substr(reply.size() - files.size() * 296);
  if (mode != Seal::kUnsigned) {
    seal.is_signed = true;
    seal.public_key = PublicKeyOf(key);
    seal.signature =
        SignMessage(ChainSealMessage(name, installed, records, seal.digests), key);
    // Changing one bit of signature byte 5 keeps the length and the key but makes the signature
    // fail to verify.
    if (mode == Seal::kBadSignature) seal.signature[5] ^= 0x01;
  }
  const std::string bytes = EncodeChainSeal(seal);
  // The frame's payload length grows by the seal.
  std::string sealed = reply + bytes;
  // Offset 4 holds the length of everything after the first 16 bytes, so it is rewritten from the
  // size of the whole sealed reply.
  PutU32(reinterpret_cast<uint8_t*>(sealed.data()) + 4,
         static_cast<uint32_t>(sealed.size() - 16));
  return sealed;
}

// The file-transfer pipe of the server: streams `files`; with `cut_after` set, the
// stream ends after that many bytes.
class TransferServer {
 public:
  // Builds the whole stream up front: for each file, a 16-byte frame header whose length is 280
  // plus the content size, then the status record, then the content. cut_after truncates this
  // stream, so a cut can fall inside a header, a record or a content. The pipe is created here, so
  // it exists before any download runs.
  TransferServer(std::vector<ServerFile> files, size_t cut_after = SIZE_MAX,
                 const std::string& pipe = "ZUNQ_FILETRANS") {
    std::string stream;
    for (const ServerFile& file : files) {
      uint8_t header[16];
      FrameHeader{kFrameMagic, static_cast<uint32_t>(280 + file.content.size()), 0,
                  kFrameCheck}
          .Encode(header);
      stream += std::string(reinterpret_cast<char*>(header), 16) + StatusRecord(file) +
                file.content;
    }
    stream.resize(std::min(stream.size(), cut_after));
    EXPECT_TRUE(channel_.CreateServer("\\\\.\\PIPE\\" + pipe));
    thread_ = std::thread([this, stream] {
      if (!channel_.Connect()) return;
      // Writes the stream in pieces of at most 32768 bytes regardless of file borders; a failed
      // write ends the thread without a Disconnect.
      for (size_t sent = 0; sent < stream.size(); sent += 32768) {
        uint32_t piece =
            static_cast<uint32_t>(std::min<size_t>(32768, stream.size() - sent));
        uint32_t written = 0;
        if (!channel_.Write(stream.data() + sent, piece, &written)) return;
      }
      channel_.Disconnect();
    });
  }
  // Stop comes before join, since the thread may still be in Connect when no download opened the
  // pipe.
  ~TransferServer() {
    channel_.Stop();
    thread_.join();
  }

 private:
  PipeChannel channel_;
  std::thread thread_;
};

// Records every text shown and turns cancelled on when cancel_when accepts one, so a test can
// cancel at a chosen moment of the download.
class RecordingView : public UpdateProgressView {
 public:
  void Show(const UpdateProgressTexts& texts) override {
    shown.push_back(texts);
    if (cancel_when && cancel_when(texts)) cancelled = true;
  }
  bool Cancelled() override { return cancelled; }

  std::function<bool(const UpdateProgressTexts&)> cancel_when;
  std::vector<UpdateProgressTexts> shown;
  // A window's cancel comes from the GUI thread.
  std::atomic<bool> cancelled = false;
};

class UpdateTransferTest : public ::testing::Test {
 protected:
  // Installs the agent registry with server "WS" and writes that name for Settings.ini. It then
  // changes the copy's ConnectionName and stamp, so the request can be checked to carry the copy's
  // values.
  void SetUp() override {
    testing::InstallAgentRegistry("WS", root_.path() + "/data/");
    testing::WriteServerName("WS");
    connection_ = LoadAgentSettings();
    connection_.connection_name = "WS 2";
    connection_.server_start_stamp = "2024/05/06 07:08:09";
    folder_ = root_.path() + "/data/Update/CAD/";
    fs::create_directories(folder_);
  }

  // Timings {1, 10000}: a 1 ms pause between busy answers keeps the waiting tests fast, and each
  // stream read may wait up to 10 s.
  ErrorPair Download(std::vector<DownloadedModule>* modules,
                     VersionNumber version = MakeVersion(1, 0, 0, 0)) {
    return DownloadUpdate(connection_, "CAD", version, folder_, view_, modules,
                          {1, 10000});
  }

  // folder_ already ends with "/", so this yields ".../Update/CAD//m1.sh", the form
  // DownloadUpdate's join produces.
  std::string Local(const std::string& name) { return folder_ + "/" + name; }
  std::string Content(const std::string& name) {
    return root_.ReadFile("data/Update/CAD/" + name);
  }

  platform::ScopedMachineRoot root_;
  AgentSettings connection_;
  std::string folder_;
  RecordingView view_;
};

// The server paths carry a drive folder, a climb out with "..", and mixed separators. Each must
// land as its plain name in the update folder, with nothing created outside it or in a subfolder;
// the empty second file must still exist.
TEST_F(UpdateTransferTest, ChainLandsAsPlainFilesDirectlyInTheUpdateFolder) {
  const std::vector<ServerFile> files = {
      {"C:\\store\\Update\\CAD\\m1.sh", "first", MakeVersion(1, 0, 0, 0),
       MakeVersion(1, 1, 0, 0)},
      {"..\\..\\..\\outside\\m2.sh", "", MakeVersion(1, 1, 0, 0),
       MakeVersion(1, 2, 0, 0)},
      {"dir/sub\\m3.sh", std::string(100000, 'x'), MakeVersion(1, 2, 0, 0),
       MakeVersion(2, 0, 0, 0)},
  };
  ScriptedServer server(
      "\\\\.\\PIPE\\ZUNQ_SERVER_WS",
      [&](const testing::ReceivedRequest&) { return BeginReply(files); });
  TransferServer transfer(files);

  std::vector<DownloadedModule> modules;
  // Version {7, 9} appears in the request body as the two u32 after the 64-byte name field: 64 + 4
  // + 4 = 72 bytes, kBeginDownloadBodySize.
  ASSERT_EQ(Download(&modules, {7, 9}), (ErrorPair{0, 0}));
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].path, Local("m1.sh"));
  EXPECT_EQ(modules[1].path, Local("m2.sh"));
  EXPECT_EQ(modules[2].path, Local("m3.sh"));
  EXPECT_EQ(modules[2].target, MakeVersion(1, 2, 0, 0));
  EXPECT_EQ(modules[2].after, MakeVersion(2, 0, 0, 0));
  EXPECT_EQ(Content("m1.sh"), "first");
  EXPECT_TRUE(fs::exists(folder_ + "m2.sh"));
  EXPECT_EQ(Content("m2.sh"), "");
  EXPECT_EQ(Content("m3.sh"), files[2].content);
  EXPECT_FALSE(fs::exists(root_.path() + "/outside"));
  EXPECT_FALSE(fs::exists(folder_ + "dir"));

  // The request: the download's own copy of the connection, name and version.
  std::vector<testing::ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kServerBeginUpdateDownload);
  EXPECT_EQ(requests[0].client_name, "WS 2");
  EXPECT_EQ(requests[0].stamp, "2024/05/06 07:08:09");
  EXPECT_EQ(requests[0].body, Field("CAD", 64) + U32(7) + U32(9));

  // Progress: waiting first, then rising to 100 %.
  ASSERT_FALSE(view_.shown.empty());
  // The title is the update name in brackets.
  EXPECT_EQ(view_.shown.front().title, "[CAD]");
  int last = 0;
  for (const UpdateProgressTexts& texts : view_.shown) {
    EXPECT_GE(texts.percent, last);
    last = texts.percent;
  }
  EXPECT_EQ(view_.shown.back().percent, 100);
  // The last text names the last file with its place in the chain, (3 / 3), at 100 %.
  EXPECT_EQ(view_.shown.back().file, "m3.sh" + Sjis("　（3 / 3）"));
}

// Twelve 7007 answers and then the reply give 12 + 1 = 13 requests, so each busy answer is
// followed by a new 2116 after the pause.
TEST_F(UpdateTransferTest, WaitsWhileAnotherWorkstationDownloadsThenReceives) {
  const std::vector<ServerFile> files = {{"m1.sh", "one", {1, 0}, {2, 0}}};
  int asked = 0;
  ScriptedServer server(
      "\\\\.\\PIPE\\ZUNQ_SERVER_WS",
      [&](const testing::ReceivedRequest&) -> std::optional<std::string> {
        if (++asked <= 12) return ReplyOf(7007, 0, std::string(36, '\0'));
        return BeginReply(files);
      });
  TransferServer transfer(files);
  std::vector<DownloadedModule> modules;
  ASSERT_EQ(Download(&modules), (ErrorPair{0, 0}));
  EXPECT_EQ(server.requests().size(), 13u);
  EXPECT_EQ(Content("m1.sh"), "one");
  // The tenth attempt animates the waiting text.
  const std::string dotted =
      Sjis("アップデートの取得待機中です。しばらくお待ちください。。");
  EXPECT_TRUE(
      std::any_of(view_.shown.begin(), view_.shown.end(),
                  [&](const UpdateProgressTexts& t) { return t.status == dotted; }));
}

// A server running several downloads at once names another transfer pipe in its
// reply; the files come from that pipe, and nothing listens on the first one.
TEST_F(UpdateTransferTest, FilesComeFromThePipeTheReplyNames) {
  const std::vector<ServerFile> files = {{"m1.sh", "one", {1, 0}, {2, 0}}};
  ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                        [&](const testing::ReceivedRequest&) {
                          return BeginReply(files, "ZUNQ_FILETRANS_3");
                        });
  // Only this name is served; a download that opened the default pipe name would find no pipe and
  // fail.
  TransferServer transfer(files, SIZE_MAX, "ZUNQ_FILETRANS_3");
  std::vector<DownloadedModule> modules;
  ASSERT_EQ(Download(&modules), (ErrorPair{0, 0}));
  EXPECT_EQ(Content("m1.sh"), "one");
}

// The view cancels on the first waiting text longer than the plain one. By then nine requests have
// been sent and no transfer pipe exists, so the folder must stay empty.
TEST_F(UpdateTransferTest, CancelWhileWaitingWritesNothing) {
  ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                        [](const testing::ReceivedRequest&) {
                          return ReplyOf(7007, 0, std::string(36, '\0'));
                        });
  view_.cancel_when = [](const UpdateProgressTexts& texts) {
    return texts.status.size() >
           Sjis("アップデートの取得待機中です。しばらくお待ちください。").size();
  };
  // The stale entry shows that a failed download empties modules rather than leaving what was
  // there.
  std::vector<DownloadedModule> modules = {{"stale", {}, {}}};
  EXPECT_EQ(Download(&modules), (ErrorPair{1, 0}));
  EXPECT_TRUE(modules.empty());
  EXPECT_EQ(server.requests().size(), 9u);  // the tenth attempt was cancelled
  EXPECT_TRUE(fs::is_empty(folder_));
}

// stop is set from another thread once three busy answers were given. The 7007 loop must notice it
// and return {1, 0} without writing any file.
TEST_F(UpdateTransferTest, AgentShutdownEndsTheWaitForAnotherWorkstation) {
  ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                        [](const testing::ReceivedRequest&) {
                          return ReplyOf(7007, 0, std::string(36, '\0'));
                        });
  std::unique_ptr<platform::EndEvent> stop = platform::EndEvent::Create();
  ASSERT_NE(stop, nullptr);
  std::thread shutdown([&] {
    testing::WaitUntil([&] { return server.requests().size() >= 3; });
    stop->Set();
  });
  std::vector<DownloadedModule> modules;
  EXPECT_EQ(DownloadUpdate(connection_, "CAD", {1, 0}, folder_, view_, &modules,
                           {1, 10000}, stop.get()),
            (ErrorPair{1, 0}));
  shutdown.join();
  EXPECT_TRUE(fs::is_empty(folder_));
}

// A server that takes its time before it answers 2116 (it prepares a large update):
// the reply is awaited without a limit of its own, and only the user's cancel, the
// agent's shutdown or the end of the connection end the wait.
TEST_F(UpdateTransferTest, TheBeginReplyIsAwaitedUntilItComesOrTheWaitEnds) {
  // In every case the server holds the request until release or its own limit. With End::kReply it
  // answers after 2000 ms, twice the 1000 ms stream timeout passed in {1, 1000}, so success shows
  // the 2116 wait has no limit of its own. The other cases hold for up to 60000 ms and are
  // released only after DownloadUpdate returns, so their result must come from the ender.
  const std::vector<ServerFile> files = {{"m1.sh", "late", {1, 0}, {2, 0}}};
  enum class End { kReply, kUserCancel, kAgentStop, kServerDrops };
  struct Case {
    const char* what;
    End end;
    ErrorPair expected;
  } cases[] = {
      {"the reply comes late", End::kReply, {0, 0}},
      {"the user cancels", End::kUserCancel, {kErrCancelled, 0}},
      {"the agent shuts down", End::kAgentStop, {kErrCancelled, 0}},
      {"the server drops the connection", End::kServerDrops, {kErrReceive, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // view_ is shared by all cases, so the flag left by the user-cancel case is cleared first.
    view_.cancelled = false;
    std::atomic<bool> asked = false;
    std::atomic<bool> release = false;
    ScriptedServer server(
        "\\\\.\\PIPE\\ZUNQ_SERVER_WS",
        [&](const testing::ReceivedRequest&) -> std::optional<std::string> {
          asked = true;
          // Longer than the stream time-out of the download, when it comes at all.
          testing::WaitUntil(
              [&] { return release.load(); },
              std::chrono::milliseconds(c.end == End::kReply ? 2000 : 60000));
          if (c.end == End::kServerDrops) return std::nullopt;
          return BeginReply(files);
        });
    TransferServer transfer(files);
    std::unique_ptr<platform::EndEvent> stop = platform::EndEvent::Create();
    ASSERT_NE(stop, nullptr);
    std::thread ender([&] {
      // Waiting for asked makes the ender act only once the request is with the server, so the end
      // reaches the reply wait and not the connect.
      ASSERT_TRUE(testing::WaitUntil([&] { return asked.load(); }));
      if (c.end == End::kUserCancel) view_.cancelled = true;
      if (c.end == End::kAgentStop) stop->Set();
      if (c.end == End::kServerDrops) release = true;
    });
    std::vector<DownloadedModule> modules;
    ErrorPair result = DownloadUpdate(connection_, "CAD", {1, 0}, folder_, view_,
                                      &modules, {1, 1000}, stop.get());
    // Releases a server thread still holding the request, so the ScriptedServer can end at the
    // close of the iteration.
    release = true;  // the server thread may end now
    ender.join();
    EXPECT_EQ(result.code, c.expected.code);
    // When the server drops the connection, the extended code is a system error, so only the code
    // is compared.
    if (c.end != End::kServerDrops) {
      EXPECT_EQ(result, c.expected);
    }
    EXPECT_EQ(modules.size(), c.end == End::kReply ? 1u : 0u);
  }
}

// Five files of 100000 bytes, with the view cancelling during m3. m1 and m2 must stay complete,
// while m3, the never-started m4 and m5, and any UpdateList.ini must be absent.
TEST_F(UpdateTransferTest, CancelInTheThirdOfFiveFilesKeepsTheFirstTwo) {
  std::vector<ServerFile> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back({"m" + std::to_string(i) + ".sh", std::string(100000, char('0' + i)),
                     MakeVersion(1, i, 0, 0), MakeVersion(1, i + 1, 0, 0)});
  }
  ScriptedServer server(
      "\\\\.\\PIPE\\ZUNQ_SERVER_WS",
      [&](const testing::ReceivedRequest&) { return BeginReply(files); });
  TransferServer transfer(files);
  // After the first piece of the third file has been written.
  view_.cancel_when = [](const UpdateProgressTexts& texts) {
    // rfind with position 0 tests that the file text starts with "m3.sh".
    return texts.file.rfind("m3.sh", 0) == 0 && texts.percent > 40;
  };
  std::vector<DownloadedModule> modules;
  EXPECT_EQ(Download(&modules), (ErrorPair{1, 0}));
  EXPECT_TRUE(modules.empty());
  EXPECT_EQ(Content("m1.sh"), files[0].content);
  EXPECT_EQ(Content("m2.sh"), files[1].content);
  for (const char* gone : {"m3.sh", "m4.sh", "m5.sh", "UpdateList.ini"})
    EXPECT_FALSE(fs::exists(folder_ + gone)) << gone;
}

// The cut is (16 + 280 + 8) + (16 + 280) + 70000. The first file's header, record and 8-byte
// "complete" take 304 bytes, and the second file's header and record take 296, so the stream ends
// 70000 bytes into the 200000-byte m2. m1 stays, the partial m2 must be deleted, and the extended
// code carries the read failure.
TEST_F(UpdateTransferTest, AStreamThatBreaksLeavesNoPartialFile) {
  const std::vector<ServerFile> files = {
      {"m1.sh", "complete", {1, 0}, {2, 0}},
      {"m2.sh", std::string(200000, 'y'), {2, 0}, {3, 0}}};
  ScriptedServer server(
      "\\\\.\\PIPE\\ZUNQ_SERVER_WS",
      [&](const testing::ReceivedRequest&) { return BeginReply(files); });
  // The second file stops after about 70 KB.
  TransferServer transfer(files, (16 + 280 + 8) + (16 + 280) + 70000);
  std::vector<DownloadedModule> modules;
  ErrorPair result = Download(&modules);
  EXPECT_EQ(result.code, kErrReceive);
  EXPECT_NE(result.extended, 0u);
  EXPECT_EQ(Content("m1.sh"), "complete");
  EXPECT_FALSE(fs::exists(folder_ + "m2.sh"));
}

// Downloads one after another from the server "WS", each answered as the case says;
// the first signed one pins the server's key.
TEST_F(UpdateTransferTest, TheSealDecidesWhatIsKeptAndThePinnedKeyWhoMaySendIt) {
  // The agent's event source is registered, as the setup does.
  platform::RegistryCreateKey(
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
      "OrvallineLocalService");
  SetProcessEventSource(kLocalEventSource);
  PublicKey server_public{};
  SecretKey server_key{};
  PublicKey relay_public{};
  SecretKey relay_key{};
  ASSERT_TRUE(CreateKeyPair(&server_public, &server_key));
  ASSERT_TRUE(CreateKeyPair(&relay_public, &relay_key));
  // The reply is always built from listed, so flipped stands for bytes changed between server and
  // agent after the digests were taken.
  const std::vector<ServerFile> listed = {
      {"m1.sh", "first module", {1, 0}, {2, 0}},
      {"m2.sh", std::string(100000, 'z'), {2, 0}, {3, 0}}};
  std::vector<ServerFile> flipped = listed;  // a byte changed on the wire
  flipped[1].content[70000] = 'Z';

  struct Case {
    const char* what;
    Seal seal;
    const SecretKey* key;
    bool flip_on_the_wire;
    ErrorPair result;
    bool pinned_after;
  };
  const ErrorPair refused{kErrReceive, kErrorUntrustedUpdate};
  // The cases run in order and share the pinned key store. The fourth case pins the server key,
  // and every later case is judged against that pin, so reordering changes the expected results.
  // Before any pin, digests alone still refuse a changed byte.
  const Case cases[] = {
      {"a server without seals, nothing pinned",
       Seal::kNone,
       &server_key,
       false,
       {},
       false},
      {"digests only, nothing pinned", Seal::kUnsigned, &server_key, false, {}, false},
      {"a byte changed on the wire before any pin", Seal::kUnsigned, &server_key, true,
       refused, false},
      {"first signed download pins", Seal::kSigned, &server_key, false, {}, true},
      {"a byte changed on the wire", Seal::kSigned, &server_key, true, refused, true},
      {"a relay with its own key", Seal::kSigned, &relay_key, false, refused, true},
      {"a signature that does not verify", Seal::kBadSignature, &server_key, false,
       refused, true},
      {"no seal once pinned", Seal::kNone, &server_key, false, refused, true},
      {"digests without signature once pinned", Seal::kUnsigned, &server_key, false,
       refused, true},
      {"the pinned server again", Seal::kSigned, &server_key, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is recreated for each case, so is_empty checks only that case's download.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                          [&](const testing::ReceivedRequest&) {
                            return SealedReply(listed, c.seal, *c.key, "CAD", {1, 0});
                          });
    TransferServer transfer(c.flip_on_the_wire ? flipped : listed);
    std::vector<DownloadedModule> modules;
    EXPECT_EQ(Download(&modules, {1, 0}), c.result);
    if (c.result.code == 0) {
      EXPECT_EQ(Content("m1.sh"), listed[0].content);
      EXPECT_EQ(Content("m2.sh"), listed[1].content);
    } else {
      // Nothing of a refused download is left to run.
      EXPECT_TRUE(modules.empty());
      EXPECT_TRUE(fs::is_empty(folder_));
    }
    const std::optional<PublicKey> pinned = ReadPinnedKey("WS");
    EXPECT_EQ(pinned.has_value(), c.pinned_after);
    if (pinned) {
      // The pin always holds the server's key, which the relay case must not replace.
      EXPECT_EQ(*pinned, server_public);
    }
  }
  // Each refusal is an error event; an unchecked download a warning line.
  const std::string refusal = "\terror\t1008\t";
  const std::string log = root_.ReadFile("log/eventlog");
  size_t refusals = 0;
  for (size_t at = log.find(refusal); at != std::string::npos;
       at = log.find(refusal, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 6u) << log;
  EXPECT_NE(root_.ReadFile("log/debug.log").find("sent no digests"), std::string::npos);
}

TEST_F(UpdateTransferTest, RefusalsAndMalformedRepliesEndTheDownload) {
  // The 32-byte pipe field is filled with 'Z' and has no terminator.
  std::string unterminated_pipe = ReplyOf(0, 0, std::string(32, 'Z') + U32(0));
  // The record's plain name is "..", which LocalModulePath refuses.
  std::string dot_dot_record = BeginReply({{"C:\\store\\..", "x", {1, 0}, {2, 0}}});
  std::string short_records = BeginReply({{"m1.sh", "x", {1, 0}, {2, 0}}});
  // Overwrites the record count with 2 while only one 296-byte record follows.
  PutU32(reinterpret_cast<uint8_t*>(short_records.data()) + 40, 2);
  // 260 'p' fill the 260-byte path field to its end with no terminator left.
  std::string unterminated_path =
      BeginReply({{std::string(260, 'p'), "x", {1, 0}, {2, 0}}});
  struct Case {
    const char* what;
    std::optional<std::string> reply;
    ErrorPair expected;
  };
  // The server's refusal codes come back unchanged, with extended 0.
  const Case cases[] = {
      {"no module", ReplyOf(7004, 0, std::string(36, '\0')), {7004, 0}},
      {"stale stamp", ReplyOf(6002, 0, std::string(36, '\0')), {6002, 0}},
      {"pipe name without end", unterminated_pipe, {kErrReceive, 0}},
      {"record names ..", dot_dot_record, {kErrReceive, 0}},
      {"record path without end", unterminated_path, {kErrReceive, 0}},
      {"fewer records than counted", short_records, {kErrReceive, 0}},
      {"head cut short", ReplyOf(0, 0, std::string(10, '\0')), {kErrReceive, 0}},
  };
  for (const Case& c : cases) {
    ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                          [&](const testing::ReceivedRequest&) { return c.reply; });
    std::vector<DownloadedModule> modules;
    EXPECT_EQ(Download(&modules), c.expected) << c.what;
    EXPECT_TRUE(modules.empty()) << c.what;
  }
  // No reply at all, and no server.
  {
    // The handler gives no reply, so the wait ends in a receive failure.
    ScriptedServer server("\\\\.\\PIPE\\ZUNQ_SERVER_WS",
                          [](const testing::ReceivedRequest&) { return std::nullopt; });
    std::vector<DownloadedModule> modules;
    EXPECT_EQ(Download(&modules).code, kErrReceive);
  }
  std::vector<DownloadedModule> modules;
  // With the ScriptedServer gone, nothing serves the server pipe; the open fails with
  // kErrServerUnreachable and the system error 2 as the extended code.
  EXPECT_EQ(Download(&modules), (ErrorPair{kErrServerUnreachable, 2}));
  EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
}  // namespace orv::local
