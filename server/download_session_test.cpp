// The download chain, the byte stream of a download session and the session slot,
// in-process against a temporary machine root.
#include "server/download_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/event_report.h"
#include "common/frame.h"
#include "common/settings.h"
#include "platform/cp932.h"
#include "platform/pipe_network.h"
#include "platform/registry.h"
#include "platform/system_error.h"
#include "platform/test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTransferPipe[] = "\\\\.\\PIPE\\ZUNQ_FILETRANS";

VersionNumber V(uint32_t high, uint32_t low = 0) { return {high, low}; }

using orv::testing::WaitUntil;

// One module as the agent reads it from the stream.
struct ReceivedModule {
  FrameHeader header;
  FileStatusRecord status;
  std::string bytes;
};

// Succeeds only when all n bytes arrive, so a short read or a stream that ends early counts as
// failure. n == 0 returns true without touching the channel, which lets the content read of an
// empty module succeed.
bool ReadExactly(PipeChannel& channel, void* buffer, uint32_t n) {
  if (n == 0) return true;
  uint32_t got = 0;
  return channel.Read(buffer, n, &got) && got == n;
}

// Reads header, status record and content; false when the stream ends or is
// malformed.
bool ReceiveModule(PipeChannel& channel, ReceivedModule* module) {
  uint8_t head[kFrameHeaderSize];
  uint8_t record[kFileStatusRecordSize];
  if (!ReadExactly(channel, head, sizeof head)) return false;
  module->header = FrameHeader::Decode(head);
  // A payload shorter than one status record cannot hold one; rejecting it here also keeps the
  // subtraction below from wrapping around to a huge content size.
  if (!module->header.IsValid() || module->header.payload_length < sizeof record) {
    return false;
  }
  if (!ReadExactly(channel, record, sizeof record) ||
      !FileStatusRecord::Decode(record, &module->status)) {
    return false;
  }
  // The content is whatever the payload holds after the status record. For "alpha" the test below
  // expects a payload of 285, which leaves 5 content bytes.
  module->bytes.resize(module->header.payload_length - sizeof record);
  return ReadExactly(channel, module->bytes.data(),
                     static_cast<uint32_t>(module->bytes.size()));
}

// Each test gets a fresh temporary root, named through ORVALLINE_ROOT, and a modules folder. The
// code under test resolves paths such as etc/lmhosts and log/debug.log against that root.
class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/orv-download-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // Set before any registry or session call, so that everything the test and the code under test
    // write lands under this root.
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
    platform::RegistrySetText(
        "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
        "TESTPC");
    // The trailing slash lets Entry and the slot fixture append a file name directly.
    folder_ = root_ + "/modules/";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Removes everything written under the root, including files and logs produced by the
    // sessions.
    fs::remove_all(root_);
    unsetenv("ORVALLINE_ROOT");
  }

  // A module file and its entry.
  DownloadEntry Entry(const std::string& name, const std::string& content,
                      VersionNumber target, VersionNumber after) {
    // Writes the file first and then reads its status from disk, so the entry holds the file as it
    // was at this moment. Later tests change the file after this snapshot.
    const std::string path = folder_ + name;
    std::ofstream(path, std::ios::binary) << content;
    DownloadEntry entry;
    entry.target = target;
    entry.after = after;
    EXPECT_TRUE(ReadFileStatus(path, &entry.status));
    return entry;
  }

  // A value of 0 means no time-out, as the stop test relies on.
  static DownloadSession::Options Options(uint32_t connect_ms = 20000,
                                          uint32_t stall_ms = 20000) {
    DownloadSession::Options options;
    options.pipe_path = kTransferPipe;
    options.connect_timeout_ms = connect_ms;
    options.stall_timeout_ms = stall_ms;
    return options;
  }

  // Returns nullptr when the pipe cannot be opened; tests use that to check that a session's pipe
  // is gone. The 20 s channel time-outs make a stuck session fail a read instead of hanging the
  // test.
  static std::unique_ptr<PipeChannel> Open(const std::string& path = kTransferPipe) {
    auto channel = std::make_unique<PipeChannel>();
    if (!OpenPipe(path, channel.get())) return nullptr;
    channel->SetTimeouts(20000, 20000);
    return channel;
  }

  std::string root_;
  std::string folder_;
};

// Trace: a module applies while target <= installed < after, and the chain continues from its
// after version. From 1: A takes 1 to 2, B takes 2 to 4, C takes 4 to 5, giving "ABC". From 3: B
// (2 <= 3 < 4), then C, giving "BC". From 0, nothing applies because every target is above 0.
TEST(DownloadChainTest, FollowsAfterVersions) {
  UpdateApsys apsys;
  // file_name and full_path are both set to the one-letter name, so a chain can be read back as a
  // string of names.
  auto put = [&](uint32_t target, uint32_t after, const char* name) {
    UpdateModule module;
    module.file_name = name;
    module.file_status.full_path = name;
    module.target = V(target);
    module.after = V(after);
    apsys.PutModule(module);
  };
  put(1, 2, "A");
  put(2, 4, "B");
  put(3, 5, "C");
  auto chain_of = [&](uint32_t installed) {
    std::string names;
    for (const DownloadEntry& entry : BuildDownloadChain(apsys, V(installed))) {
      names += entry.status.full_path;
    }
    return names;
  };
  EXPECT_EQ(chain_of(1), "ABC");
  EXPECT_EQ(chain_of(2), "BC");  // A does not apply: 2 is not below its after version
  EXPECT_EQ(chain_of(3), "BC");
  EXPECT_EQ(chain_of(4), "C");
  EXPECT_EQ(chain_of(5), "");
  EXPECT_EQ(chain_of(0), "");

  // A chain longer than one reply can list is cut.
  UpdateApsys ladder;
  // Each rung goes from low part i to i + 1, so starting from V(0) the uncapped chain would be
  // kMaxChainLength + 10 long.
  for (uint32_t i = 0; i < kMaxChainLength + 10; ++i) {
    UpdateModule module;
    module.target = V(0, i);
    module.after = V(0, i + 1);
    ladder.PutModule(module);
  }
  EXPECT_EQ(BuildDownloadChain(ladder, V(0)).size(), kMaxChainLength);
}

// Checks the fixed offsets: target high/low at 0 and 4, after at 8 and 12, creation time at 16,
// size at 28, the attribute byte at 32, and the NUL-terminated path from 34. Bytes 294 and 295 are
// expected to be zero.
TEST(DownloadChainTest, ModuleRecordLayout) {
  DownloadEntry entry;
  entry.target = V(1, 2);
  entry.after = V(3, 4);
  entry.status.creation_time = 5;
  entry.status.size = 6;
  entry.status.attributes = kFileAttributeArchive;
  entry.status.full_path = "/srv/x.exe";
  uint8_t record[kDownloadModuleRecordSize];
  ASSERT_TRUE(EncodeDownloadModuleRecord(entry, record));
  EXPECT_EQ(GetU32(record + 0), 1u);
  EXPECT_EQ(GetU32(record + 4), 2u);
  EXPECT_EQ(GetU32(record + 8), 3u);
  EXPECT_EQ(GetU32(record + 12), 4u);
  EXPECT_EQ(GetU32(record + 16), 5u);
  EXPECT_EQ(GetU32(record + 28), 6u);
  EXPECT_EQ(record[32], kFileAttributeArchive);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 34)), "/srv/x.exe");
  EXPECT_EQ(record[294], 0);
  EXPECT_EQ(record[295], 0);
}

TEST_F(DownloadFixture, StreamsTheChainWithAnEmptyModuleInTheMiddle) {
  // Three full transfer pieces plus 17 bytes force the sender to split the content and send a
  // short last piece. The i * 7 pattern makes a reordered or repeated piece show up as a content
  // mismatch.
  std::string large(3 * kTransferPieceSize + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  std::vector<DownloadEntry> entries = {Entry("a.exe", "alpha", V(1), V(2)),
                                        Entry("empty.exe", "", V(2), V(3)),
                                        Entry("large.exe", large, V(3), V(4))};
  // Start returns while the session is still waiting for a client, so it cannot have ended yet.
  auto session = DownloadSession::Start("PC1", "CAD", entries, Options());
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->Ended());
  auto client = Open();
  ASSERT_NE(client, nullptr);
  // The expected bodies follow chain order, with the empty module between the other two.
  const std::string expected[] = {"alpha", "", large};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ReceivedModule module;
    ASSERT_TRUE(ReceiveModule(*client, &module));
    EXPECT_EQ(module.header.magic, kFrameMagic);
    // Every header is expected to carry the same check value and a zero reserved field, whatever
    // its payload.
    EXPECT_EQ(module.header.check, 0x243EFFD5u);
    EXPECT_EQ(module.header.reserved, 0u);
    // The payload is the 280-byte status record plus the content: 285 for "alpha", 280 for the
    // empty module.
    EXPECT_EQ(module.header.payload_length, 280 + expected[i].size());
    EXPECT_EQ(module.bytes, expected[i]);
    // The announced size matches the content actually sent, so the empty module announces zero.
    EXPECT_EQ(module.status.size, static_cast<int32_t>(expected[i].size()));
    EXPECT_EQ(module.status.full_path, entries[i].status.full_path);
  }
  // Then the stream ends.
  uint8_t byte;
  // After the last module the server closes its end, so even a one-byte read fails.
  EXPECT_FALSE(ReadExactly(*client, &byte, 1));
  // Ended turns true on the session's thread after the stream closes, so the test polls for it.
  ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kSent);
  // The pipe is gone with the thread.
  EXPECT_EQ(Open(), nullptr);
}

// b.exe is removed after Start but before the client connects. Because files are read at sending
// time, a.exe is delivered, the stream ends at b.exe, c.exe is never sent, and the outcome is
// kFailed.
TEST_F(DownloadFixture, AFileGoneBeforeItsTurnEndsTheStream) {
  std::vector<DownloadEntry> entries = {Entry("a.exe", "alpha", V(1), V(2)),
                                        Entry("b.exe", "beta", V(2), V(3)),
                                        Entry("c.exe", "gamma", V(3), V(4))};
  auto session = DownloadSession::Start("PC1", "CAD", entries, Options());
  ASSERT_NE(session, nullptr);
  fs::remove(folder_ + "b.exe");
  auto client = Open();
  ASSERT_NE(client, nullptr);
  ReceivedModule module;
  ASSERT_TRUE(ReceiveModule(*client, &module));
  EXPECT_EQ(module.bytes, "alpha");
  EXPECT_FALSE(ReceiveModule(*client, &module));
  ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kFailed);
}

TEST_F(DownloadFixture, AFileThatChangedSizeNeverSendsMoreThanAnnounced) {
  std::vector<DownloadEntry> entries = {Entry("a.exe", "alpha", V(1), V(2))};
  auto session = DownloadSession::Start("PC1", "CAD", entries, Options());
  ASSERT_NE(session, nullptr);
  // The size announced is the size at sending time, not the stored one.
  std::ofstream(folder_ + "a.exe", std::ios::binary) << "alphabet";
  auto client = Open();
  ASSERT_NE(client, nullptr);
  ReceivedModule module;
  ASSERT_TRUE(ReceiveModule(*client, &module));
  // The content and the announced size both come from the file as it is at sending time: 8 bytes
  // of "alphabet" instead of the 5 stored.
  EXPECT_EQ(module.bytes, "alphabet");
  EXPECT_EQ(module.status.size, 8);
}

TEST_F(DownloadFixture, TimeOutsEndASessionWhoseClientNeverComesOrStopsReading) {
  {
    // No client ever opens the pipe, so the 200 ms connect time-out ends the session.
    auto session = DownloadSession::Start(
        "PC1", "CAD", {Entry("a.exe", "alpha", V(1), V(2))}, Options(200, 200));
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kTimedOut);
    // After the time-out the pipe no longer exists, so opening it fails.
    EXPECT_EQ(Open(), nullptr);
  }
  {
    // Far more than the socket buffers hold, so the writer blocks on the client.
    auto session = DownloadSession::Start(
        "PC1", "CAD", {Entry("big.exe", std::string(16 << 20, 'b'), V(1), V(2))},
        Options(20000, 300));
    // The client connects but never reads. The 300 ms stall time-out therefore fires while the
    // writer is blocked.
    ASSERT_NE(session, nullptr);
    auto client = Open();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kTimedOut);
  }
  {
    // A slow reader that keeps taking pieces is not cut off.
    const std::string content(2 << 20, 's');
    // The stall limit is 1000 ms, so only a gap of a full second between pieces should end this
    // session.
    auto session = DownloadSession::Start(
        "PC1", "CAD", {Entry("slow.exe", content, V(1), V(2))}, Options(20000, 1000));
    ASSERT_NE(session, nullptr);
    auto client = Open();
    ASSERT_NE(client, nullptr);
    // The frame header and the status record are skipped in one read before the content.
    uint8_t head[kFrameHeaderSize + kFileStatusRecordSize];
    ASSERT_TRUE(ReadExactly(*client, head, sizeof head));
    // Sixteen reads of 256 KiB, spaced 100 ms apart, take about 800 ms in total for 2 MiB. No
    // single gap comes close to 1000 ms, so the stall time-out must count from the last progress,
    // not from the start of the transfer.
    std::string piece(256 << 10, '\0');
    for (size_t taken = 0; taken < content.size(); taken += piece.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(
          ReadExactly(*client, piece.data(), static_cast<uint32_t>(piece.size())));
    }
    ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kSent);
  }
}

TEST_F(DownloadFixture, StopEndsAWaitingOrWritingThread) {
  // Without any time-out, only the stop can end them.
  {
    // Zero time-outs mean the thread would wait for a client forever.
    auto session = DownloadSession::Start(
        "PC1", "CAD", {Entry("a.exe", "alpha", V(1), V(2))}, Options(0, 0));
    ASSERT_NE(session, nullptr);
    // Stop returns only after the thread has ended, so Ended is already true on the very next
    // line.
    session->Stop();
    EXPECT_TRUE(session->Ended());
    EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kStopped);
  }
  {
    auto session = DownloadSession::Start(
        "PC1", "CAD", {Entry("big.exe", std::string(16 << 20, 'b'), V(1), V(2))},
        Options(0, 0));
    ASSERT_NE(session, nullptr);
    auto client = Open();  // connects and never reads
    ASSERT_NE(client, nullptr);
    uint8_t head[kFrameHeaderSize];
    // Receiving the header proves the thread has begun writing and is now blocked on the client
    // that does not read.
    ASSERT_TRUE(ReadExactly(*client, head, sizeof head));  // the thread is writing
    session.reset();                                       // the destructor stops it
  }
}

TEST_F(DownloadFixture, OnlyTheRequestingComputerIsServed) {
  // Remote opens reach this process through a network listener on loopback; the
  // opener speaks from the bind address its registry names.
  platform::PipeNetworkSettings listen;
  // Port 0 lets the listener pick a free port. It is read back and stored in the registry so that
  // remote opens find it.
  listen.port = 0;
  listen.bind_address = "127.0.0.1";
  auto network = platform::PipeNetworkListener::Start(listen);
  ASSERT_NE(network, nullptr);
  platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                             network->port());
  fs::create_directories(root_ + "/etc");
  // Maps the server name in the remote pipe path to loopback, where the listener runs.
  std::ofstream(root_ + "/etc/lmhosts") << "127.0.0.1 SERVERPC\n";
  const std::string remote_path = "\\\\SERVERPC\\PIPE\\ZUNQ_FILETRANS";
  // The bind address is set before each open, so the session sees that address as the client's.
  auto open_from = [&](const char* address) {
    platform::RegistrySetText("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress",
                              address);
    return Open(remote_path);
  };

  DownloadSession::Options options = Options();
  // The session accepts only a remote client from 127.0.0.5.
  options.requester.remote = true;
  options.requester.address = "127.0.0.5";
  auto session = DownloadSession::Start("PC5", "CAD",
                                        {Entry("a.exe", "alpha", V(1), V(2))}, options);
  ASSERT_NE(session, nullptr);

  // A local client and a client from another address are turned away at once.
  for (auto* wrong : {"local", "127.0.0.6"}) {
    SCOPED_TRACE(wrong);
    // Each wrong client's open succeeds, but its pipe is closed before any byte is sent. The
    // session keeps waiting for the right client instead of ending.
    auto client = std::string(wrong) == "local" ? Open() : open_from(wrong);
    ASSERT_NE(client, nullptr);
    uint8_t byte;
    EXPECT_FALSE(ReadExactly(*client, &byte, 1));
    EXPECT_FALSE(session->Ended());
  }
  // The client from the requester's address gets the module, and the session ends as sent.
  auto client = open_from("127.0.0.5");
  ASSERT_NE(client, nullptr);
  ReceivedModule module;
  ASSERT_TRUE(ReceiveModule(*client, &module));
  EXPECT_EQ(module.bytes, "alpha");
  ASSERT_TRUE(WaitUntil([&] { return session->Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(session->outcome(), DownloadSession::Outcome::kSent);
}

// BeginUpdateDownload against a store: the one download slot and the locks.
class DownloadSlotTest : public DownloadFixture {
 protected:
  // Registers two CAD modules, m2 (1 to 2) and m3 (2 to 3), in that order, so a Locks() string
  // lists m2 first.
  void SetUp() override {
    DownloadFixture::SetUp();
    store_ = std::make_unique<UpdateStore>(root_ + "/data/Update/",
                                           root_ + "/data/Update/UpdateInfo.ini");
    for (uint32_t after : {2u, 3u}) {
      AppendUpdateFields fields;
      fields.apsys_name = "CAD";
      fields.target = V(after - 1);
      fields.after = V(after);
      fields.source_path = folder_ + "m" + std::to_string(after) + ".exe";
      std::ofstream(fields.source_path) << "module";
      // A code of 0 means the registration succeeded.
      ASSERT_EQ(store_->AppendUpdate(fields, {}).code, 0u);
    }
  }
  void TearDown() override {
    // The session is destroyed before the root is removed, so its thread and pipe end while their
    // files still exist.
    slot_.reset();
    DownloadFixture::TearDown();
  }

  // The system defaults to lower-case "cad" against the stored "CAD", so these tests expect the
  // name lookup to ignore letter case. count receives the chain length even when the request
  // fails.
  ErrorPair Begin(const char* client, VersionNumber installed,
                  uint32_t connect_ms = 20000, size_t* count = nullptr,
                  const char* apsys = "cad") {
    std::vector<DownloadEntry> chain;
    ErrorPair result = BeginUpdateDownload(store_.get(), &slot_, client, apsys, installed,
                                           Options(connect_ms), &chain);
    if (count != nullptr) *count = chain.size();
    return result;
  }
  // One character per module of the first system in store order: L when locked, - when free.
  std::string Locks() {
    std::string locks;
    for (const UpdateModule& module : store_->apsys_list()[0].modules) {
      locks += module.locked ? "L" : "-";
    }
    return locks;
  }

  std::unique_ptr<UpdateStore> store_;
  std::unique_ptr<DownloadSession> slot_;
};

TEST_F(DownloadSlotTest, OneDownloadAtATime) {
  size_t count = 0;
  // From version 1, PC1 is offered both m2 and m3, and both become locked.
  EXPECT_EQ(Begin("PC1", V(1), 20000, &count), (ErrorPair{0, 0}));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Locks(), "LL");
  // A module held by a download cannot be removed.
  EXPECT_EQ(store_->RemoveUpdate("CAD", "m2.exe", {}).code, kErrUpdateLocked);

  // Another workstation waits; the same workstation (any letter case) replaces its
  // own download.
  EXPECT_EQ(Begin("PC2", V(1)).code, kErrOtherClientUpdating);
  // pc1 from version 2 gets only m3. m2 is unlocked because the earlier session was replaced.
  EXPECT_EQ(Begin("pc1", V(2), 20000, &count).code, 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Locks(), "-L");
  // The slot keeps the client name as spelled in the latest request.
  EXPECT_EQ(slot_->client_name(), "pc1");

  // Once it has ended, anyone's request discards it.
  auto client = Open();
  ASSERT_NE(client, nullptr);
  ReceivedModule module;
  // Reading the only module lets the session end as sent.
  ASSERT_TRUE(ReceiveModule(*client, &module));
  ASSERT_TRUE(WaitUntil([&] { return slot_->Ended(); }, std::chrono::seconds(20)));
  EXPECT_EQ(Locks(), "-L");  // still locked until discarded
  // Version 3 is not below any after version, so PC2 gets no chain. Its request still discards the
  // ended session and frees both the slot and the lock.
  EXPECT_EQ(Begin("PC2", V(3)).code, kErrUpdateNotRegistered);
  EXPECT_EQ(slot_, nullptr);
  EXPECT_EQ(Locks(), "--");
  EXPECT_EQ(Begin("PC2", V(1)).code, 0u);
  // From version 0 nothing applies. The request fails, but PC2's own session is discarded all the
  // same.
  EXPECT_EQ(Begin("PC2", V(0)).code, kErrUpdateNotRegistered);  // own one discarded
  EXPECT_EQ(Locks(), "--");
}

// A module file changed on the server after registration is never offered, nor is
// anything that builds on it; the administrator learns which file from an error event.
TEST_F(DownloadSlotTest, AModuleChangedAfterRegistrationIsLeftOutWithAnEvent) {
  // These are the store's copies under data/Update/CAD, not the source files in the modules
  // folder.
  const std::string second = root_ + "/data/Update/CAD/m3.exe";
  const std::string first = root_ + "/data/Update/CAD/m2.exe";
  // Replaces the leading 'm' of "module" with 'M', so the content changes while the size stays the
  // same.
  auto flip_first_byte = [](const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('M');
  };
  // With m3 changed, the chain stops after m2, and only m2 is locked.
  flip_first_byte(second);
  size_t count = 0;
  EXPECT_EQ(Begin("PC1", V(1), 20000, &count).code, 0u);
  EXPECT_EQ(count, 1u);  // m2 only
  EXPECT_EQ(Locks(), "L-");
  EXPECT_EQ(slot_->entries().back().status.full_path, first);
  // Drops the session so the next request starts from a free slot.
  slot_.reset();

  // Now m2 itself is changed. Since m3 builds on m2, nothing is offered from version 1 and no
  // session is created.
  flip_first_byte(first);
  EXPECT_EQ(Begin("PC1", V(1), 20000, &count).code, kErrUpdateNotRegistered);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(slot_, nullptr);

  // Both changed paths are expected in the debug log under the root.
  std::ifstream log_file(root_ + "/log/debug.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(log_file)), {});
  EXPECT_NE(log.find(second), std::string::npos) << log;
  EXPECT_NE(log.find(first), std::string::npos) << log;
}

TEST_F(DownloadSlotTest, AnUncollectedDownloadTimesOutForTheOthers) {
  // PC1 never opens the pipe, so its 300 ms connect time-out runs out.
  EXPECT_EQ(Begin("PC1", V(1), 300).code, 0u);
  EXPECT_EQ(Begin("PC2", V(1)).code, kErrOtherClientUpdating);
  // PC2 keeps asking until PC1's session has timed out; that request discards it and takes the
  // slot.
  ASSERT_TRUE(
      WaitUntil([&] { return Begin("PC2", V(1)).code == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(slot_->client_name(), "PC2");
}

TEST_F(DownloadSlotTest, AWorkstationDownloadsOneSystemAtATime) {
  // A second system with its own module, so one workstation can have requests for two systems.
  AppendUpdateFields cam;
  cam.apsys_name = "CAM";
  cam.target = V(1);
  cam.after = V(2);
  cam.source_path = folder_ + "cam.exe";
  std::ofstream(cam.source_path) << "cam";
  ASSERT_EQ(store_->AppendUpdate(cam, {}).code, 0u);

  ASSERT_EQ(Begin("PC1", V(1)).code, 0u);
  // Another system of the same workstation waits; the running download goes on.
  EXPECT_EQ(Begin("pc1", V(1), 20000, nullptr, "CAM").code, kErrOtherClientUpdating);
  EXPECT_EQ(slot_->apsys_name(), "CAD");
  EXPECT_FALSE(slot_->Ended());
  // The refused CAM request leaves the CAD locks untouched.
  EXPECT_EQ(Locks(), "LL");
  auto client = Open();
  ASSERT_NE(client, nullptr);
  ReceivedModule module;
  ASSERT_TRUE(ReceiveModule(*client, &module));
  EXPECT_EQ(module.bytes, "module");
  // The same system asked again replaces it (an agent that started anew).
  EXPECT_EQ(Begin("PC1", V(2)).code, 0u);
  EXPECT_EQ(Locks(), "-L");
  // Once that one has ended, the other system gets its turn.
  slot_->Stop();
  EXPECT_EQ(Begin("PC1", V(1), 20000, nullptr, "cam").code, 0u);
  EXPECT_EQ(slot_->apsys_name(), "CAM");
}

TEST_F(DownloadSlotTest, RepeatingTheRequestKeepsTheFirstDeadlineWhileOthersWait) {
  // Nobody waits: an agent that asks again gets a fresh wait each time.
  ASSERT_EQ(Begin("PC1", V(1), 300).code, 0u);
  // With nobody else waiting, each repeat gives a fresh 300 ms wait, so the request keeps
  // succeeding for 900 ms, three times the time-out.
  const auto alone_until = Clock::now() + std::chrono::milliseconds(900);
  while (Clock::now() < alone_until) {
    ASSERT_EQ(Begin("PC1", V(1), 300).code, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Clears the slot before the second half starts.
  slot_->Stop();
  slot_.reset();

  // Taken before the request, so the session's real deadline is at or after this moment.
  const auto first_deadline = Clock::now() + std::chrono::milliseconds(1000);
  ASSERT_EQ(Begin("PC1", V(1), 1000).code, 0u);
  // Now that PC2 is waiting, PC1's repeats no longer extend the deadline.
  EXPECT_EQ(Begin("PC2", V(1), 1000).code, kErrOtherClientUpdating);
  // PC1 repeats without ever reading: its repeats keep the first deadline, and once
  // that has passed the repeat is told to wait as well.
  ErrorPair repeat{};
  ASSERT_TRUE(WaitUntil(
      [&] {
        repeat = Begin("PC1", V(1), 1000);
        return repeat.code != 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(repeat.code, kErrOtherClientUpdating);
  // The first refused repeat comes no earlier than the first deadline.
  EXPECT_GE(Clock::now(), first_deadline);
  EXPECT_EQ(Begin("PC2", V(1), 1000).code, 0u);
  EXPECT_EQ(slot_->client_name(), "PC2");
}

TEST_F(DownloadSlotTest, APipeThatCannotBeCreatedUnlocksAgain) {
  std::unique_ptr<PipeChannel> squatter;
  // A pipe of the same name created first makes the session's own pipe creation fail as busy.
  ASSERT_TRUE(CreateServerPipe(kTransferPipe, 0, &squatter));
  // The failure is reported as kErrNoMemory, together with the platform's busy-pipe code.
  EXPECT_EQ(Begin("PC1", V(1)), (ErrorPair{kErrNoMemory, platform::kErrorPipeBusy}));
  EXPECT_EQ(slot_, nullptr);
  // The locks taken for the chain are released again when no session could start.
  EXPECT_EQ(Locks(), "--");
  EXPECT_EQ(Begin("PC1", V(1), 20000).code, kErrNoMemory);
}

TEST_F(DownloadSlotTest, TransferTimeoutComesFromTheServerKey) {
  // Unset, the time-out is 60000 ms. A stored value is read in seconds, so 2 gives 2000 ms, and 0
  // falls back to 60000. 0xFFFFFFFF seconds times 1000 does not fit in 32 bits, so the test only
  // requires a nonzero result.
  EXPECT_EQ(ReadTransferTimeoutMs(), 60000u);
  platform::RegistrySetDword(kServerRegistryKey, kTransferTimeoutValue, 2);
  EXPECT_EQ(ReadTransferTimeoutMs(), 2000u);
  platform::RegistrySetDword(kServerRegistryKey, kTransferTimeoutValue, 0);
  EXPECT_EQ(ReadTransferTimeoutMs(), 60000u);
  platform::RegistrySetDword(kServerRegistryKey, kTransferTimeoutValue, 0xFFFFFFFF);
  EXPECT_GT(ReadTransferTimeoutMs(), 0u);
}

TEST_F(DownloadSlotTest, MaxDownloadsComesFromTheServerKey) {
  EXPECT_EQ(ReadMaxDownloads(), 1u);
  const struct {
    uint32_t stored;
    uint32_t read;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {64, 64}, {65, 64}, {0xFFFFFFFF, 64}};
  for (const auto& c : cases) {
    platform::RegistrySetDword(kServerRegistryKey, kMaxDownloadsValue, c.stored);
    EXPECT_EQ(ReadMaxDownloads(), c.read) << c.stored;
  }
  // Every slot's pipe has a name of its own that fits the reply's field.
  std::vector<std::string> names;
  // Every slot's short name is strictly shorter than the reply field and starts with the base
  // name. Slot 0 uses the base name itself, and after sorting no two names are equal.
  for (size_t i = 0; i < kMaxDownloadsLimit; ++i) {
    names.push_back(TransferPipeShortName(i));
    EXPECT_LT(names.back().size(), kTransferPipeNameFieldSize);
    EXPECT_EQ(names.back().rfind(kFileTransferPipeShortName, 0), 0u);
  }
  EXPECT_EQ(names[0], kFileTransferPipeShortName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// Two slots: the locks, the pipes, a repeat that keeps its first deadline while a
// third workstation waits, and the dump of every session.
class DownloadSlotsTest : public DownloadSlotTest {
 protected:
  // The sessions end before the store and the root are torn down.
  void TearDown() override {
    slots_.clear();
    DownloadSlotTest::TearDown();
  }
  // Uses the form that takes a slot list with a maximum of 2. It also returns the short pipe name
  // that the reply would carry.
  ErrorPair Begin(const char* client, VersionNumber installed, uint32_t connect_ms,
                  std::string* pipe = nullptr) {
    std::vector<DownloadEntry> chain;
    std::string name;
    ErrorPair result = BeginUpdateDownload(store_.get(), &slots_, 2, client, "CAD",
                                           installed, Options(connect_ms), &chain, &name);
    if (pipe != nullptr) *pipe = name;
    return result;
  }
  // Matches the client name exactly, including letter case.
  DownloadSession* SessionOf(std::string_view client) {
    for (auto& slot : slots_) {
      if (slot != nullptr && slot->client_name() == client) return slot.get();
    }
    return nullptr;
  }
  DownloadSlots slots_;
};

TEST_F(DownloadSlotsTest, EachSessionKeepsItsOwnDeadlineAndLocks) {
  std::string pipe;
  // Taken before the request, so PC1's deadline is at or after it.
  const auto first_deadline = Clock::now() + std::chrono::milliseconds(2000);
  ASSERT_EQ(Begin("PC1", V(1), 2000, &pipe).code, 0u);  // m2, m3
  EXPECT_EQ(pipe, "ZUNQ_FILETRANS");
  // PC2 from version 2 takes the second slot, whose pipe carries the _1 suffix.
  ASSERT_EQ(Begin("PC2", V(2), 20000, &pipe).code, 0u);  // m3
  EXPECT_EQ(pipe, "ZUNQ_FILETRANS_1");
  EXPECT_EQ(SessionOf("PC2")->pipe_path(), std::string(kTransferPipe) + "_1");
  // m2 is held by PC1, and m3 by both sessions.
  EXPECT_EQ(Locks(), "LL");
  // Both slots are busy, so a third workstation waits.
  EXPECT_EQ(Begin("PC3", V(1), 20000).code, kErrOtherClientUpdating);

  std::vector<std::string> lines;
  // The dump writes CP932 lines, converted to UTF-8 for comparison. It shows a heading block with
  // the maximum (2) and the current count (2), then one block per session with client, system,
  // full pipe path, module count and state.
  DumpDownloads(
      DumpWriter([&](std::string_view line) { lines.push_back(cp932::ToUtf8(line)); }),
      slots_, 2);
  const std::vector<std::string> expected = {
      "────────────",
      "ダウンロード管理情報",
      "　├ 最大同時ダウンロード数：2",
      "　├ ダウンロード数：2",
      "　────────────",
      "　ダウンロード情報",
      "　　├ クライアント名：PC1",
      "　　├ アプリケーションシステム名：CAD",
      "　　├ ファイル転送パイプパス：\\\\.\\PIPE\\ZUNQ_FILETRANS",
      "　　├ アップデートモジュール数：2",
      "　　├ 状態：実行中",
      "　────────────",
      "　ダウンロード情報",
      "　　├ クライアント名：PC2",
      "　　├ アプリケーションシステム名：CAD",
      "　　├ ファイル転送パイプパス：\\\\.\\PIPE\\ZUNQ_FILETRANS_1",
      "　　├ アップデートモジュール数：1",
      "　　├ 状態：実行中",
  };
  EXPECT_EQ(lines, expected);

  // PC1 repeats without ever reading: it keeps its slot and its first deadline, and
  // once that has passed it waits too; PC3 takes the slot. PC2 runs on all along.
  ErrorPair repeat{};
  ASSERT_TRUE(WaitUntil(
      [&] {
        // As long as the repeat succeeds, it keeps slot 0 and its base pipe name.
        repeat = Begin("PC1", V(1), 2000, &pipe);
        if (repeat.code == 0) {
          EXPECT_EQ(pipe, "ZUNQ_FILETRANS");
        }
        return repeat.code != 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(repeat.code, kErrOtherClientUpdating);
  EXPECT_GE(Clock::now(), first_deadline);
  // m2 was freed with PC1's session, while m3 stays locked because PC2 still holds it.
  EXPECT_EQ(Locks(), "-L");  // m3 stays with PC2
  EXPECT_EQ(store_->RemoveUpdate("CAD", "m3.exe", {}).code, kErrUpdateLocked);
  // PC3 takes the freed first slot and its base pipe.
  ASSERT_EQ(Begin("PC3", V(1), 20000, &pipe).code, 0u);
  EXPECT_EQ(pipe, "ZUNQ_FILETRANS");
  EXPECT_FALSE(SessionOf("PC2")->Ended());

  // A slot whose pipe cannot be created unlocks only what no other session holds.
  DiscardDownload(&slots_, 0, store_.get());
  EXPECT_EQ(Locks(), "-L");
  std::unique_ptr<PipeChannel> squatter;
  // The squatter takes the base pipe, so PC4, assigned the free first slot, cannot create it.
  ASSERT_TRUE(CreateServerPipe(kTransferPipe, 0, &squatter));
  EXPECT_EQ(Begin("PC4", V(1), 20000).code, kErrNoMemory);
  // The failed start releases only locks that no other session holds, so m3 stays locked.
  EXPECT_EQ(Locks(), "-L");
  // Given in lower case, "pc2" still settles PC2's session and releases m3.
  SettleDownloadsFor(&slots_, store_.get(), "pc2");
  EXPECT_EQ(Locks(), "--");
}

}  // namespace
}  // namespace orv
