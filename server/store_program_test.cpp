// The update store and the file transfer of the real server program, spoken to with
// raw frames in fresh machine roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/chain_seal.h"
#include "common/digest.h"
#include "common/error_codes.h"
#include "platform/cp932.h"
#include "platform/profile.h"
#include "server/download_session.h"
#include "server/server_key.h"
#include "server/server_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::Exchange;
using testing::RawHead;
using testing::Reply;
using testing::SimulatedComputer;
using testing::U32Bytes;
using testing::WaitUntil;

constexpr char kPlaceholder[] = "--------_------";
constexpr char kTransferPipe[] = "\\\\.\\PIPE\\ZUNQ_FILETRANS";

std::string Field(std::string_view text, size_t size) {
  std::string field(size, '\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), size));
  return field;
}

std::string Version(uint32_t high, uint32_t low = 0) {
  return U32Bytes(high) + U32Bytes(low);
}

struct Module {
  std::string file;
  uint32_t target;
  uint32_t after;
  uint8_t notation;
  uint8_t division;
};

// One module of the transfer stream: header length, status size and path, content.
struct Streamed {
  uint32_t payload_length = 0;
  int32_t size = 0;
  std::string path;
  std::string bytes;
};

// Opens `pipe_path` (as the current machine root sees it) and reads `count` modules,
// then expects the end of the stream. Fewer are returned when the stream ends early.
std::vector<Streamed> ReceiveStream(const std::string& pipe_path, size_t count) {
  PipeChannel channel;
  std::vector<Streamed> received;
  if (!OpenPipe(pipe_path, &channel)) {
    ADD_FAILURE() << "transfer pipe did not open: " << channel.LastError();
    return received;
  }
  channel.SetTimeouts(20000, 20000);
  auto read = [&](void* buffer, uint32_t n) {
    uint32_t got = 0;
    return n == 0 || (channel.Read(buffer, n, &got) && got == n);
  };
  for (size_t i = 0; i <= count; ++i) {
    uint8_t head[16 + 280];
    if (!read(head, sizeof head)) break;
    EXPECT_LT(i, count) << "more than the chain was sent";
    Streamed module;
    EXPECT_EQ(GetU32(head), kFrameMagic);
    EXPECT_EQ(GetU32(head + 12), kFrameCheck);
    module.payload_length = GetU32(head + 4);
    module.size = static_cast<int32_t>(GetU32(head + 16 + 12));
    module.path = reinterpret_cast<const char*>(head + 16 + 18);
    module.bytes.resize(module.payload_length - 280);
    if (!read(module.bytes.data(), static_cast<uint32_t>(module.bytes.size()))) break;
    received.push_back(std::move(module));
  }
  return received;
}

class StoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<SimulatedComputer>("STORESRV", "127.0.0.4",
                                                    testing::PickFreePort());
    update_folder_ = computer_->root() + "/data/Update/";
    info_path_ = update_folder_ + "UpdateInfo.ini";
    incoming_ = computer_->root() + "/incoming/";
    fs::create_directories(incoming_);
  }
  void TearDown() override { computer_.reset(); }

  Reply Send(const std::string& payload) {
    auto reply = computer_->Request(payload);
    EXPECT_TRUE(reply.has_value()) << "pipe did not open";
    return reply.value_or(Reply{});
  }

  std::string Source(const std::string& name, std::string_view content = "module") {
    const std::string path = incoming_ + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string AppendPayload(std::string_view apsys, uint32_t target, uint32_t after,
                            const std::string& source, uint32_t overwrite = 0,
                            uint8_t notation = 3, uint8_t division = 4) {
    return RawHead(2114, "STORESRV", kPlaceholder) + Field(apsys, 64) + Version(target) +
           Version(after) + std::string(1, char(notation)) +
           std::string(1, char(division)) + Field(source, 260) + std::string(2, '\0') +
           U32Bytes(overwrite);
  }
  std::pair<uint32_t, uint32_t> Append(std::string_view apsys, uint32_t target,
                                       uint32_t after, const std::string& source,
                                       uint32_t overwrite = 0) {
    Reply reply = Send(AppendPayload(apsys, target, after, source, overwrite));
    EXPECT_EQ(reply.payload.size(), 8u);
    if (reply.payload.size() != 8) return {0xFFFFFFFF, 0};
    return {reply.result(), reply.U32At(4)};
  }
  uint32_t Remove(std::string_view apsys, std::string_view file,
                  std::string_view client = "STORESRV") {
    Reply reply =
        Send(RawHead(2115, client, kPlaceholder) + Field(apsys, 64) + Field(file, 260));
    EXPECT_EQ(reply.payload.size(), 8u);
    return reply.payload.size() == 8 ? reply.result() : 0xFFFFFFFF;
  }
  std::vector<std::string> ApsysList() {
    Reply reply = Send(RawHead(2112, "tool", kPlaceholder));
    std::vector<std::string> names;
    if (reply.payload.size() < 12) return {"no reply"};
    for (uint32_t i = 0; i < reply.U32At(8); ++i) {
      names.push_back(reply.TextAt(12 + 64 * i, 64));
    }
    return names;
  }
  std::vector<Module> Modules(std::string_view apsys) {
    Reply reply = Send(RawHead(2113, "tool", kPlaceholder) + Field(apsys, 64));
    std::vector<Module> modules;
    if (reply.payload.size() < 12) return modules;
    EXPECT_EQ(reply.payload.size(), 12 + 280 * reply.U32At(8));
    for (uint32_t i = 0; i < reply.U32At(8); ++i) {
      const size_t at = 12 + 280 * i;
      EXPECT_EQ(reply.U32At(at + 264), 0u);  // targets and afters here fit one word
      modules.push_back({reply.TextAt(at, 260), reply.U32At(at + 260),
                         reply.U32At(at + 268), uint8_t(reply.payload[at + 276]),
                         uint8_t(reply.payload[at + 277])});
    }
    return modules;
  }
  std::string ModuleFiles(std::string_view apsys) {
    std::string files;
    for (const Module& module : Modules(apsys)) files += module.file + ";";
    return files;
  }
  void ConnectWorkstation(std::string_view name) {
    Reply reply = Send(RawHead(2124, name, ""));
    ASSERT_EQ(reply.payload.size(), 64u);
    ASSERT_EQ(reply.TextAt(32, 32), name);
  }
  uint32_t Check(std::string_view client, std::string_view apsys, uint32_t version) {
    Reply reply =
        Send(RawHead(2004, client, kPlaceholder) + Field(apsys, 64) + Version(version));
    EXPECT_EQ(reply.payload.size(), 8u);
    return reply.payload.size() == 8 ? reply.result() : 0xFFFFFFFF;
  }
  // BeginUpdateDownload: the result and the after versions of the chain.
  std::pair<uint32_t, std::vector<uint32_t>> Begin(std::string_view client,
                                                   std::string_view apsys,
                                                   uint32_t version) {
    Reply reply =
        Send(RawHead(2116, client, kPlaceholder) + Field(apsys, 64) + Version(version));
    std::vector<uint32_t> afters;
    if (reply.payload.size() < 44) return {0xFFFFFFFF, afters};
    const uint32_t count = reply.U32At(40);
    // Read as every agent reads it: the head and the counted records. A seal may
    // follow them only when the chain is there.
    if (reply.result() != 0) {
      EXPECT_EQ(reply.payload.size(), 44u);
    }
    EXPECT_GE(reply.payload.size(), 44 + 296 * count);
    last_reply_ = reply.payload;
    EXPECT_EQ(reply.TextAt(8, 32), reply.result() == 0 ? "ZUNQ_FILETRANS" : "");
    for (uint32_t i = 0; i < count; ++i) afters.push_back(reply.U32At(44 + 296 * i + 8));
    return {reply.result(), afters};
  }
  // The transfer stream of this computer's server.
  std::vector<Streamed> Receive(size_t count) {
    computer_->Use();
    return ReceiveStream(kTransferPipe, count);
  }

  std::string last_reply_;  // payload of the last Begin
  std::unique_ptr<SimulatedComputer> computer_;
  std::string update_folder_;
  std::string info_path_;
  std::string incoming_;
};

TEST_F(StoreProgramTest, RegisteringModules) {
  computer_->StartServer();
  // Appended with after versions 3, 1, 2: listed 1, 2, 3.
  EXPECT_EQ(Append("CAD", 2, 3, Source("c3.exe")), std::make_pair(0u, 0u));
  EXPECT_EQ(Append("CAD", 0, 1, Source("c1.exe")), std::make_pair(0u, 0u));
  Reply styled = Send(AppendPayload("CAD", 1, 2, Source("c2.exe"), 0, 1, 3));
  EXPECT_EQ(styled.result(), 0u);
  EXPECT_EQ(ModuleFiles("cad"), "c1.exe;c2.exe;c3.exe;");
  EXPECT_EQ(Modules("CAD")[1].notation, 1);
  EXPECT_EQ(Modules("CAD")[1].division, 3);
  EXPECT_EQ(Modules("CAD")[0].division, 4);

  // after <= target: 7008; after just above target is accepted.
  EXPECT_EQ(Append("CAD", 5, 5, Source("x.exe")).first, kErrUpdateVersionTooLow);
  EXPECT_EQ(Append("CAD", 5, 4, Source("x.exe")).first, kErrUpdateVersionTooLow);
  // Same after version: 7001, then replaced with overwrite.
  EXPECT_EQ(Append("CAD", 0, 2, Source("c2b.exe", "newer")).first, kErrUpdateExists);
  EXPECT_EQ(Append("CAD", 0, 2, Source("c2b.exe", "newer"), 1).first, 0u);
  EXPECT_EQ(ModuleFiles("CAD"), "c1.exe;c2b.exe;c3.exe;");
  EXPECT_EQ(Modules("CAD")[1].target, 0u);
  EXPECT_EQ(Modules("CAD")[1].notation, 3);
  // A file name already used by another module: 1011 / 183.
  EXPECT_EQ(Append("CAD", 3, 9, Source("C1.EXE")), std::make_pair(kErrCopyFile, 183u));

  // A slash in the system name: a folder with an underscore.
  EXPECT_EQ(Append("CAD/CAM", 0, 1, Source("cc.exe")).first, 0u);
  EXPECT_TRUE(fs::is_regular_file(update_folder_ + "CAD_CAM/cc.exe"));
  EXPECT_EQ(ApsysList(), (std::vector<std::string>{"CAD", "CAD/CAM"}));
  EXPECT_EQ(ModuleFiles("nothing"), "");

  // CheckUpdate: unregistered workstations get 6001; target <= v < after gives 7001.
  EXPECT_EQ(Check("WS1", "CAD", 0), kErrClientNotConnected);
  ConnectWorkstation("WS1");
  EXPECT_EQ(Check("ws1", "CAD", 0), kErrUpdateExists);
  EXPECT_EQ(Check("WS1", "cad", 2), kErrUpdateExists);
  EXPECT_EQ(Check("WS1", "CAD", 3), 0u);
  EXPECT_EQ(Check("WS1", "CAM", 0), 0u);
}

TEST_F(StoreProgramTest, RemovingModulesAndLoadingAfterARestart) {
  computer_->StartServer();
  ASSERT_EQ(Append("A/B", 0, 1, Source("one.exe")).first, 0u);
  ASSERT_EQ(Append("A/B", 1, 2, Source("two.exe")).first, 0u);
  ASSERT_EQ(Append("Keep", 0, 1, Source("keep.exe")).first, 0u);
  ASSERT_EQ(Append("Keep", 1, 2, Source("gone.exe")).first, 0u);

  EXPECT_EQ(Remove("nothing", "one.exe"), kErrUpdateNotRegistered);
  EXPECT_EQ(Remove("A/B", "three.exe"), kErrUpdateNotRegistered);
  EXPECT_EQ(Remove("a/b", "ONE.exe"), 0u);
  EXPECT_EQ(Remove("A/B", "two.exe"), 0u);
  // The last module took its system along, in memory and in the file; the folder
  // stays.
  EXPECT_EQ(ApsysList(), std::vector<std::string>{"Keep"});
  EXPECT_TRUE(fs::is_directory(update_folder_ + "A_B"));
  EXPECT_FALSE(fs::exists(update_folder_ + "A_B/one.exe"));
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS", "COUNT", "", 1024), "1");
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS1", "NAME", "", 1024), "Keep");
  EXPECT_EQ(platform::GetProfileSectionNames(info_path_).size(), 4u);

  // A module file deleted by hand disappears at the next start.
  EXPECT_EQ(computer_->Request(RawHead(2001, "STORESRV", ""))->result(), 0u);
  ASSERT_EQ(computer_->WaitExit(), 0u);
  fs::remove(update_folder_ + "Keep/gone.exe");
  computer_->StartServer();
  EXPECT_EQ(ModuleFiles("Keep"), "keep.exe;");
  // ... and from the next saved file.
  ASSERT_EQ(Append("Other", 0, 1, Source("o.exe")).first, 0u);
  EXPECT_EQ(platform::GetProfileText(info_path_, "APSYS1", "UPDATECOUNT", "", 1024), "1");
}

TEST_F(StoreProgramTest, DownloadChainsAndTheirStream) {
  computer_->StartServer();
  // A (1 -> 2), B (2 -> 4) with no content, C (3 -> 5).
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Append("CAD", 2, 4, Source("b.exe", "")).first, 0u);
  const std::string large(100000, 'c');
  ASSERT_EQ(Append("CAD", 3, 5, Source("c.exe", large)).first, 0u);

  EXPECT_EQ(Begin("WS1", "nothing", 1).first, kErrUpdateNotRegistered);
  EXPECT_EQ(Begin("WS1", "CAD", 5).first, kErrUpdateNotRegistered);
  // From 2: A does not apply, B does; from 4, C: the chain is B, C.
  EXPECT_EQ(Begin("WS1", "CAD", 2), std::make_pair(0u, std::vector<uint32_t>{4, 5}));
  // From 1 (equal to A's target) the chain starts with A; WS1 replaces its own.
  EXPECT_EQ(Begin("WS1", "CAD", 1), std::make_pair(0u, std::vector<uint32_t>{2, 4, 5}));
  std::vector<Streamed> received = Receive(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].bytes, "alpha");
  // The empty module is a header of 280 and its record; the next header follows.
  EXPECT_EQ(received[1].payload_length, 280u);
  EXPECT_EQ(received[1].size, 0);
  EXPECT_EQ(received[1].path, update_folder_ + "CAD/b.exe");
  EXPECT_EQ(received[2].bytes, large);
  EXPECT_EQ(received[2].size, 100000);
}

// The seal behind the records: the digest of every module as registered, signed with
// the key the server made in its data folder (secret part for its user only); a server
// told to leave it out sends the records alone.
TEST_F(StoreProgramTest, DownloadRepliesCarryTheSignedDigestsBehindTheRecords) {
  computer_->StartServer();
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Append("CAD", 2, 3, Source("b.exe", "")).first, 0u);
  ASSERT_EQ(Begin("WS1", "CAD", 1).first, 0u);
  const std::string data = computer_->root() + "/data/";
  struct stat st {};
  ASSERT_EQ(stat((data + kServerSecretKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PublicKey key{};
  ASSERT_TRUE(ReadServerPublicKey(data, &key));

  const std::string_view payload(last_reply_);
  const std::string_view records = payload.substr(44, 2 * 296);
  ChainSeal seal;
  ASSERT_EQ(DecodeChainSeal(payload.substr(44 + 2 * 296), 2, &seal), SealRead::kPresent);
  ASSERT_EQ(seal.digests.size(), 2u);
  // SHA-256 of "alpha" and of nothing.
  EXPECT_EQ(DigestHex(seal.digests[0]),
            "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
  EXPECT_EQ(DigestHex(seal.digests[1]),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(seal.is_signed);
  EXPECT_EQ(seal.public_key, key);
  EXPECT_TRUE(VerifySignature(ChainSealMessage("CAD", {1, 0}, records, seal.digests),
                              seal.signature, key));
  // Bound to the request: the same records do not verify for another version.
  EXPECT_FALSE(VerifySignature(ChainSealMessage("CAD", {2, 0}, records, seal.digests),
                               seal.signature, key));

  computer_->Use();
  platform::RegistrySetDword(kServerRegistryKey, kChainSealValue, 0);
  ASSERT_EQ(Begin("WS1", "CAD", 1).first, 0u);
  EXPECT_EQ(last_reply_.size(), 44u + 2 * 296);
}

TEST_F(StoreProgramTest, OneDownloadAtATime) {
  computer_->StartServer();
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Append("CAD", 2, 3, Source("b.exe", "beta")).first, 0u);

  ASSERT_EQ(Begin("WS1", "CAD", 1).first, 0u);
  // While WS1 downloads: 7007 for another workstation, 7006 for edits of its modules.
  EXPECT_EQ(Begin("WS2", "CAD", 1).first, kErrOtherClientUpdating);
  EXPECT_EQ(Remove("CAD", "a.exe"), kErrUpdateLocked);
  EXPECT_EQ(Append("CAD", 0, 2, Source("a2.exe"), 1).first, kErrUpdateLocked);
  EXPECT_EQ(Append("CAD", 3, 4, Source("d.exe")).first, 0u);  // new modules are fine

  // After WS1's thread has ended, WS2's request discards it and gets its own.
  ASSERT_EQ(Receive(2).size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return Begin("WS2", "CAD", 3).first == 0; }));
  // WS2's own edit request discards WS2's running download.
  EXPECT_EQ(Remove("CAD", "d.exe", "WS2"), 0u);
  EXPECT_EQ(ModuleFiles("CAD"), "a.exe;b.exe;");
  // Now nothing runs: the locks are gone.
  EXPECT_EQ(Remove("CAD", "a.exe"), 0u);
}

TEST_F(StoreProgramTest, AFileThatDisappearsEndsTheStream) {
  computer_->StartServer();
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Append("CAD", 2, 3, Source("b.exe", "beta")).first, 0u);
  ASSERT_EQ(Append("CAD", 3, 4, Source("c.exe", "gamma")).first, 0u);
  ASSERT_EQ(Begin("WS1", "CAD", 1).second.size(), 3u);
  fs::remove(update_folder_ + "CAD/b.exe");
  std::vector<Streamed> received = Receive(3);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, "alpha");
  // The server goes on serving, and the ended download blocks nobody.
  EXPECT_TRUE(WaitUntil([&] { return Begin("WS2", "CAD", 3).first == 0; }));
}

TEST_F(StoreProgramTest, AnUncollectedDownloadTimesOut) {
  computer_->Use();
  platform::RegistrySetDword(kServerRegistryKey, "TransferTimeout", 1);
  computer_->StartServer();
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Begin("WS1", "CAD", 1).first, 0u);  // and never collected
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Begin("WS2", "CAD", 1).first, kErrOtherClientUpdating);
  // The agent's loop: ask again until the first download has timed out.
  ASSERT_TRUE(WaitUntil([&] { return Begin("WS2", "CAD", 1).first == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  std::vector<Streamed> received = Receive(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, "alpha");
}

TEST_F(StoreProgramTest, BadInput) {
  computer_->StartServer();
  ASSERT_EQ(Append("CAD", 0, 1, Source("a.exe")).first, 0u);
  ConnectWorkstation("WS1");
  const std::string saved = testing::ReadWholeFile(info_path_);
  const std::string unterminated_name(64, 'N');
  const std::string unterminated_path(260, 'p');
  std::string cut_name(63, 'N');
  cut_name += '\x82';  // a lead byte in the last place swallows the terminator
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"CheckUpdate name",
       RawHead(2004, "WS1", kPlaceholder) + Field(unterminated_name, 64) + Version(0)},
      {"CheckUpdate name cut in a character",
       RawHead(2004, "WS1", kPlaceholder) + cut_name + Version(0)},
      {"CheckUpdate without version",
       RawHead(2004, "WS1", kPlaceholder) + Field("CAD", 64)},
      {"GetApsysUpdateList name",
       RawHead(2113, "WS1", kPlaceholder) + Field(unterminated_name, 64)},
      {"AppendUpdate name", AppendPayload(unterminated_name, 0, 1, incoming_ + "a.exe")},
      {"AppendUpdate path", AppendPayload("CAD", 0, 1, unterminated_path)},
      {"AppendUpdate cut short",
       AppendPayload("CAD", 0, 2, incoming_ + "a.exe").substr(0, 400)},
      {"RemoveUpdate name", RawHead(2115, "WS1", kPlaceholder) +
                                Field(unterminated_name, 64) + Field("a.exe", 260)},
      {"RemoveUpdate file", RawHead(2115, "WS1", kPlaceholder) + Field("CAD", 64) +
                                Field(unterminated_path, 260)},
      {"BeginUpdateDownload name",
       RawHead(2116, "WS1", kPlaceholder) + Field(unterminated_name, 64) + Version(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.payload).payload, "");
  }
  EXPECT_EQ(ModuleFiles("CAD"), "a.exe;");

  // A source that cannot be read: 1011 with the system error; nothing is
  // registered, neither in memory nor in the file.
  const std::string before = testing::ReadWholeFile(info_path_);
  EXPECT_EQ(Append("CAM", 0, 1, incoming_ + "missing.exe"),
            std::make_pair(kErrCopyFile, 2u));
  EXPECT_EQ(Append("CAD", 1, 2, incoming_), std::make_pair(kErrOpenFile, 123u));
  EXPECT_EQ(ApsysList(), std::vector<std::string>{"CAD"});
  EXPECT_EQ(testing::ReadWholeFile(info_path_), before);
  EXPECT_EQ(before, saved);
}

// A module larger than the pipes can buffer, so that a download cannot end before
// its client has read it; bytes that tell their place in the file.
std::string LargeModule() {
  std::string bytes(8u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) % 251);
  return bytes;
}

// One client of a transfer pipe, read step by step.
class TransferReader {
 public:
  // Opens the transfer pipe `name` of the current machine root.
  explicit TransferReader(const std::string& name) {
    opened_ = OpenPipe("\\\\.\\PIPE\\" + name, &channel_);
    EXPECT_TRUE(opened_) << name << ": " << channel_.LastError();
    channel_.SetTimeouts(20000, 20000);
  }
  // The header and status record of the next module: its content size.
  std::optional<uint32_t> Head() {
    uint8_t head[16 + 280];
    if (!Read(head, sizeof head)) return std::nullopt;
    return GetU32(head + 4) - 280;
  }
  // Up to `n` bytes of content, fewer when the stream ends.
  std::string Take(size_t n) {
    std::string bytes;
    char piece[32768];
    while (bytes.size() < n) {
      uint32_t got = 0;
      const uint32_t want =
          static_cast<uint32_t>(std::min(sizeof piece, n - bytes.size()));
      if (!opened_ || !channel_.Read(piece, want, &got) || got == 0) break;
      bytes.append(piece, got);
    }
    return bytes;
  }
  // One whole module, empty when the stream ends first.
  std::string Module() {
    const std::optional<uint32_t> size = Head();
    if (!size) return {};
    std::string bytes = Take(*size);
    return bytes.size() == *size ? bytes : std::string();
  }
  // Nothing follows.
  bool AtEnd() {
    char byte;
    uint32_t got = 0;
    return !channel_.Read(&byte, 1, &got) || got == 0;
  }

 private:
  bool Read(void* buffer, uint32_t n) {
    uint32_t got = 0;
    return opened_ && channel_.Read(buffer, n, &got) && got == n;
  }
  PipeChannel channel_;
  bool opened_ = false;
};

// Several downloads at once (MaxDownloads), each on a transfer pipe of its own that
// the reply names.
class ConcurrentDownloadTest : public StoreProgramTest {
 protected:
  void StartWith(uint32_t max_downloads, uint32_t timeout_seconds = 0) {
    computer_->Use();
    platform::RegistrySetDword(kServerRegistryKey, kMaxDownloadsValue, max_downloads);
    if (timeout_seconds != 0) {
      platform::RegistrySetDword(kServerRegistryKey, "TransferTimeout", timeout_seconds);
    }
    computer_->StartServer();
  }
  // BeginUpdateDownload: the result and the transfer pipe the reply names.
  std::pair<uint32_t, std::string> BeginOn(std::string_view client,
                                           std::string_view apsys, uint32_t version) {
    Reply reply =
        Send(RawHead(2116, client, kPlaceholder) + Field(apsys, 64) + Version(version));
    if (reply.payload.size() < 44) return {0xFFFFFFFF, ""};
    return {reply.result(), reply.TextAt(8, 32)};
  }
};

TEST_F(ConcurrentDownloadTest, ThreeStreamAtOnceAndTheFourthWaitsItsTurn) {
  StartWith(3);
  const std::string large = LargeModule();
  ASSERT_EQ(Append("CAD", 1, 2, Source("big.exe", large)).first, 0u);

  const std::vector<std::string> pipes = {"ZUNQ_FILETRANS", "ZUNQ_FILETRANS_1",
                                          "ZUNQ_FILETRANS_2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BeginOn("WS" + std::to_string(i + 1), "CAD", 1),
              std::make_pair(0u, pipes[i]));
  }
  EXPECT_EQ(BeginOn("WS4", "CAD", 1), std::make_pair(kErrOtherClientUpdating, ""s));

  // All three send at once: each has begun its module while none has ended.
  computer_->Use();
  std::vector<std::unique_ptr<TransferReader>> readers;
  for (const std::string& pipe : pipes) {
    readers.push_back(std::make_unique<TransferReader>(pipe));
    EXPECT_EQ(readers.back()->Head(), large.size());
    EXPECT_EQ(readers.back()->Take(32768), large.substr(0, 32768));
  }
  EXPECT_EQ(BeginOn("WS4", "CAD", 1).first, kErrOtherClientUpdating);

  // The second ends; the fourth gets its slot and pipe.
  EXPECT_TRUE(readers[1]->Take(large.size()) == large.substr(32768));
  EXPECT_TRUE(readers[1]->AtEnd());
  std::pair<uint32_t, std::string> fourth;
  ASSERT_TRUE(WaitUntil([&] { return (fourth = BeginOn("WS4", "CAD", 1)).first == 0; }));
  EXPECT_EQ(fourth.second, pipes[1]);
  computer_->Use();
  TransferReader reader4(fourth.second);
  EXPECT_TRUE(reader4.Module() == large);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(readers[i]->Take(large.size()) == large.substr(32768));
    EXPECT_TRUE(readers[i]->AtEnd());
  }
}

TEST_F(ConcurrentDownloadTest, AStalledDownloadIsCutOffWhileTheOthersFinish) {
  StartWith(3, 2);
  const std::string large = LargeModule();
  ASSERT_EQ(Append("CAD", 1, 2, Source("big.exe", large)).first, 0u);
  ASSERT_EQ(Append("SLOW", 1, 2, Source("slow.exe", large)).first, 0u);
  const std::string stalled_pipe = BeginOn("WS1", "SLOW", 1).second;
  const std::string pipe2 = BeginOn("WS2", "CAD", 1).second;
  const std::string pipe3 = BeginOn("WS3", "CAD", 1).second;
  ASSERT_FALSE(stalled_pipe.empty() || pipe2.empty() || pipe3.empty());

  computer_->Use();
  TransferReader stalled(stalled_pipe);
  ASSERT_EQ(stalled.Head(), large.size());
  std::string stalled_bytes = stalled.Take(32768);
  const auto stalled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Remove("SLOW", "slow.exe"), kErrUpdateLocked);

  // The others read at once, each on its own thread, while the first reads nothing.
  std::string received2, received3;
  {
    TransferReader reader2(pipe2), reader3(pipe3);
    std::thread second([&] { received2 = reader2.Module(); });
    received3 = reader3.Module();
    second.join();
  }
  EXPECT_TRUE(received2 == large);
  EXPECT_TRUE(received3 == large);

  // The stalled one is cut off after the time-out; then its module is free.
  ASSERT_TRUE(WaitUntil([&] { return Remove("SLOW", "slow.exe") == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at,
            std::chrono::milliseconds(1500));
  stalled_bytes += stalled.Take(large.size());
  EXPECT_LT(stalled_bytes.size(), large.size());
}

TEST_F(ConcurrentDownloadTest, AModuleHeldByTwoDownloadsStaysLockedUntilBothEnd) {
  StartWith(3);
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  ASSERT_EQ(Append("CAD", 2, 3, Source("b.exe", "beta")).first, 0u);
  const std::string pipe1 = BeginOn("WS1", "CAD", 1).second;  // a, b
  const std::string pipe2 = BeginOn("WS2", "CAD", 2).second;  // b
  ASSERT_FALSE(pipe1.empty() || pipe2.empty());
  EXPECT_EQ(Remove("CAD", "b.exe"), kErrUpdateLocked);

  computer_->Use();
  {
    TransferReader reader1(pipe1);
    EXPECT_EQ(reader1.Module(), "alpha");
    EXPECT_EQ(reader1.Module(), "beta");
    EXPECT_TRUE(reader1.AtEnd());
  }
  // The first download's end frees what it alone held; b stays with the second.
  ASSERT_TRUE(WaitUntil([&] { return Remove("CAD", "a.exe") == 0; }));
  EXPECT_EQ(Remove("CAD", "b.exe"), kErrUpdateLocked);
  EXPECT_EQ(Append("CAD", 1, 3, Source("b2.exe"), 1).first, kErrUpdateLocked);

  computer_->Use();
  {
    TransferReader reader2(pipe2);
    EXPECT_EQ(reader2.Module(), "beta");
    EXPECT_TRUE(reader2.AtEnd());
  }
  ASSERT_TRUE(WaitUntil([&] { return Remove("CAD", "b.exe") == 0; }));
  EXPECT_EQ(ApsysList(), std::vector<std::string>{});
}

// 0 and 1 keep the one pipe and the one slot; the value is read at every request.
TEST_F(ConcurrentDownloadTest, OneDownloadUnlessMoreAreAllowed) {
  StartWith(1);
  ASSERT_EQ(Append("CAD", 1, 2, Source("a.exe", "alpha")).first, 0u);
  EXPECT_EQ(BeginOn("WS1", "CAD", 1), std::make_pair(0u, "ZUNQ_FILETRANS"s));
  EXPECT_EQ(BeginOn("WS2", "CAD", 1).first, kErrOtherClientUpdating);
  platform::RegistrySetDword(kServerRegistryKey, kMaxDownloadsValue, 0);
  EXPECT_EQ(BeginOn("WS2", "CAD", 1).first, kErrOtherClientUpdating);
  platform::RegistrySetDword(kServerRegistryKey, kMaxDownloadsValue, 2);
  EXPECT_EQ(BeginOn("WS2", "CAD", 1), std::make_pair(0u, "ZUNQ_FILETRANS_1"s));
  // Lowered again while two run: others wait, a repeat keeps its own slot.
  platform::RegistrySetDword(kServerRegistryKey, kMaxDownloadsValue, 1);
  EXPECT_EQ(BeginOn("WS3", "CAD", 1).first, kErrOtherClientUpdating);
  EXPECT_EQ(BeginOn("WS2", "CAD", 1), std::make_pair(0u, "ZUNQ_FILETRANS_1"s));

  computer_->Use();
  TransferReader reader(kFileTransferPipeShortName);
  EXPECT_EQ(reader.Module(), "alpha");
  EXPECT_TRUE(reader.AtEnd());
  // WS1's slot is free, but WS2 still runs and the limit is one.
  EXPECT_EQ(BeginOn("WS3", "CAD", 1).first, kErrOtherClientUpdating);
}

TEST(StoreNetworkTest, OnlyTheRequestingComputerIsServedOverTcp) {
  const uint16_t port = testing::PickFreePort();
  const std::string lmhosts = "127.0.0.2 HOSTA\n127.0.0.3 HOSTB\n127.0.0.9 HOSTC\n";
  SimulatedComputer server("HOSTA", "127.0.0.2", port, lmhosts);
  SimulatedComputer agent("HOSTB", "127.0.0.3", port, lmhosts);
  SimulatedComputer stranger("HOSTC", "127.0.0.9", port, lmhosts);
  server.StartServer();
  const std::string source = server.root() + "/a.exe";
  std::ofstream(source) << "alpha";
  auto appended = server.Request(RawHead(2114, "HOSTA", kPlaceholder) + Field("CAD", 64) +
                                 Version(1) + Version(2) + "\x03\x04" +
                                 Field(source, 260) + std::string(6, '\0'));
  ASSERT_TRUE(appended.has_value());
  ASSERT_EQ(appended->result(), 0u);

  agent.Use();
  auto begun = Exchange(server.RemotePipePath(), RawHead(2116, "HOSTB", kPlaceholder) +
                                                     Field("CAD", 64) + Version(1));
  ASSERT_TRUE(begun.has_value());
  ASSERT_EQ(begun->result(), 0u);
  const std::string transfer_path = "\\\\HOSTA\\PIPE\\" + begun->TextAt(8, 32);

  // Another computer and the server's own computer are turned away; the transfer
  // goes on waiting for HOSTB.
  stranger.Use();
  EXPECT_TRUE(ReceiveStream(transfer_path, 1).empty());
  server.Use();
  EXPECT_TRUE(ReceiveStream(kTransferPipe, 1).empty());
  agent.Use();
  std::vector<Streamed> received = ReceiveStream(transfer_path, 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, "alpha");
  EXPECT_NE(server.EventLog().find("127.0.0.9"), std::string::npos);
}

}  // namespace
}  // namespace orv
