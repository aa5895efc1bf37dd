/*
 * Tests the framed message layer in two halves. An in-memory channel checks the exact bytes, chunk
 * sizes and flushes that FrameBuffer's Send and Receive produce, along with the typed append and
 * take helpers and the request and reply heads. Real named pipes then drive RequestServer,
 * RoundTrip, OpenPipe and CreateServerPipe end to end. A frame is a 16-byte header (magic, payload
 * length, reserved word, check, each a little-endian 32-bit word) followed by the payload. A
 * buffer is filled by Append calls that advance a cursor and is sent whole; after Receive it is
 * read back by Take calls starting from cursor zero.
 */
#include "common/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_network.h"
#include "platform/registry.h"
#include "platform/system_error.h"

namespace orv {
namespace {

using platform::PipePeer;

// A channel over memory: records every write (and flushes as empty entries) and serves
// reads from a script; a read gets at most what is left of the script.
class RecordingChannel : public PipeChannel {
 public:
  // One recorded write, or a flush when `flush` is set and `bytes` stays empty; Written and Trace
  // both walk these in recording order.
  struct Event {
    bool flush = false;
    std::string bytes;
  };

  // Each requested size is recorded before the read is served, so a test can compare the reader's
  // chunking with the writer's. A read past the script's end copies what remains (possibly
  // nothing) and fails with a broken-pipe error, which the rejection test later sees as a nonzero
  // LastError.
  bool Read(void* buffer, uint32_t n, uint32_t* got) override {
    reads.push_back(n);
    // read_pos never passes input.size(), so the subtraction cannot wrap; with 10 bytes left and n
    // = 16, take is 10.
    uint32_t take = static_cast<uint32_t>(std::min<size_t>(n, input.size() - read_pos));
    std::memcpy(buffer, input.data() + read_pos, take);
    read_pos += take;
    *got = take;
    return take == n ? true : Fail(platform::kErrorBrokenPipe);
  }
  // Always accepts the whole write, so every Send outcome in these tests comes from FrameBuffer
  // alone.
  bool Write(const void* buffer, uint32_t n, uint32_t* written) override {
    events.push_back({false, std::string(static_cast<const char*>(buffer), n)});
    *written = n;
    return true;
  }
  bool Flush() override {
    events.push_back({true, {}});
    return true;
  }

  std::string Written() const {
    std::string all;
    for (const auto& e : events) all += e.bytes;
    return all;
  }
  // Write sizes with "F" for flushes, e.g. "16 32768 F 1 F".
  std::string Trace() const {
    std::string trace;
    for (const auto& e : events) {
      if (!trace.empty()) trace += ' ';
      trace += e.flush ? "F" : std::to_string(e.bytes.size());
    }
    return trace;
  }

  // The script served to Read from read_pos on; a test can reuse one channel for the return trip
  // by copying Written() here, since reads never touch the recorded events.
  std::string input;
  size_t read_pos = 0;
  std::vector<uint32_t> reads;
  std::vector<Event> events;
};

// Builds a raw 16-byte header through FrameHeader::Encode; the struct takes reserved before check,
// while here check comes third and reserved defaults to zero.
std::string Header(uint32_t magic, uint32_t length, uint32_t check,
                   uint32_t reserved = 0) {
  uint8_t bytes[16];
  FrameHeader header{magic, length, reserved, check};
  header.Encode(bytes);
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

std::string Pattern(uint32_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone would repeat every 256 bytes; the i / 251 term makes bytes 256 apart differ, so a
  // chunk placed at a wrong offset changes the payload comparison.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Wire byte order: the magic's four bytes read "ZUNQ", length 0x01020304 appears as 04 03 02 01,
// and the check fills bytes 12 to 15, leaving 8 to 11 for the reserved word.
TEST(FrameHeaderTest, CheckIsTheFixedConstantAndMagicReadsZunq) {
  EXPECT_EQ(FrameCheck(kFrameMagic), 0x243EFFD5u);
  EXPECT_EQ(kFrameCheck, 0x243EFFD5u);
  std::string bytes = Header(kFrameMagic, 0x01020304, kFrameCheck);
  EXPECT_EQ(bytes.substr(0, 8), std::string("ZUNQ\x04\x03\x02\x01", 8));
  EXPECT_EQ(bytes.substr(12), std::string("\xD5\xFF\x3E\x24", 4));
}

// One payload size, with the writer's expected trace and the reader's expected read sizes.
struct ChunkCase {
  uint32_t payload;
  const char* write_trace;
  std::vector<uint32_t> read_sizes;
};

class FrameChunkingTest : public ::testing::TestWithParam<ChunkCase> {};

// The header goes out as its own 16-byte write with no flush. The payload follows in writes of at
// most 32768 bytes, each followed by a flush. Receive mirrors this, reading the header and then
// each chunk with one read of the same size.
TEST_P(FrameChunkingTest, SendsAndReceivesInTheSameChunks) {
  const ChunkCase& c = GetParam();
  const std::string payload = Pattern(c.payload);
  FrameBuffer out;
  ASSERT_TRUE(out.Append(payload.data(), c.payload));
  RecordingChannel writer;
  ASSERT_TRUE(out.Send(&writer));
  EXPECT_EQ(writer.Trace(), c.write_trace);
  EXPECT_EQ(writer.Written(), Header(kFrameMagic, c.payload, kFrameCheck) + payload);

  RecordingChannel reader;
  reader.input = writer.Written();
  FrameBuffer in;
  ASSERT_TRUE(in.Receive(&reader));
  EXPECT_EQ(reader.reads, c.read_sizes);
  ASSERT_EQ(in.payload_length(), c.payload);
  EXPECT_EQ(in.cursor(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.payload()), c.payload), payload);
}

// Sizes around the 32768-byte chunk limit: 32769 splits as 32768 + 1, and 65536 is two full chunks
// and the largest payload a default buffer takes, since 65537 is rejected further down.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameChunkingTest,
    ::testing::Values(ChunkCase{1, "16 1 F", {16, 1}},
                      ChunkCase{32767, "16 32767 F", {16, 32767}},
                      ChunkCase{32768, "16 32768 F", {16, 32768}},
                      ChunkCase{32769, "16 32768 F 1 F", {16, 32768, 1}},
                      ChunkCase{65536, "16 32768 F 32768 F", {16, 32768, 32768}}));

TEST(FrameBufferTest, AppendUpToCapacityThenOneMoreFailsUnchanged) {
  FrameBuffer buffer(16);
  const std::string bytes = Pattern(16);
  ASSERT_TRUE(buffer.Append(bytes.data(), 10));
  ASSERT_TRUE(buffer.Append(bytes.data(), 6));  // ends exactly at the capacity
  EXPECT_FALSE(buffer.Append(bytes.data(), 1));
  EXPECT_EQ(buffer.cursor(), 16u);
  EXPECT_EQ(buffer.payload_length(), 16u);

  // Rewind clears cursor and length to zero. A null source and a zero count are refused just like
  // an oversized count, so no Append succeeds without adding bytes.
  buffer.Rewind();
  EXPECT_FALSE(buffer.Append(bytes.data(), 17));
  EXPECT_FALSE(buffer.Append(nullptr, 1));
  EXPECT_FALSE(buffer.Append(bytes.data(), 0));
  EXPECT_EQ(buffer.cursor(), 0u);
  EXPECT_EQ(buffer.payload_length(), 0u);
}

// Without a payload area, even Send and Receive are refused before the channel is touched: no
// event is recorded and no read is made, although the script holds a valid empty frame.
TEST(FrameBufferTest, WithoutPayloadAreaEverythingFails) {
  FrameBuffer buffer(0);
  RecordingChannel channel;
  channel.input = Header(kFrameMagic, 0, kFrameCheck);
  uint8_t byte = 1;
  EXPECT_FALSE(buffer.Append(&byte, 1));
  EXPECT_FALSE(buffer.Take(&byte, 1));
  EXPECT_FALSE(buffer.Send(&channel));
  EXPECT_FALSE(buffer.Receive(&channel));
  EXPECT_TRUE(channel.events.empty());
  EXPECT_TRUE(channel.reads.empty());
}

// An untouched buffer holds no message, so Send refuses before writing any header; a null channel
// is refused too.
TEST(FrameBufferTest, SendWithNothingAppendedWritesNothing) {
  FrameBuffer buffer;
  RecordingChannel channel;
  EXPECT_FALSE(buffer.Send(&channel));
  EXPECT_TRUE(channel.events.empty());
  EXPECT_FALSE(buffer.Send(nullptr));
}

// Take is bounded by the received payload length (6), not by the default capacity, and Receive
// leaves the cursor at 0, ready for reading.
TEST(FrameBufferTest, TakeStopsAtTheReceivedPayload) {
  RecordingChannel channel;
  channel.input = Header(kFrameMagic, 6, kFrameCheck) + "abcdef";
  FrameBuffer buffer;
  ASSERT_TRUE(buffer.Receive(&channel));
  char out[8] = {};
  ASSERT_TRUE(buffer.Take(out, 4));
  EXPECT_FALSE(buffer.Take(out, 3));  // only 2 left, although the capacity is larger
  // The failed Take consumed nothing, so the last 2 bytes remain to be taken.
  EXPECT_EQ(buffer.cursor(), 4u);
  ASSERT_TRUE(buffer.Take(out, 2));
  EXPECT_EQ(std::string(out, 2), "ef");
}

// A zero length means no payload read follows the 16-byte header read.
TEST(FrameBufferTest, EmptyFrameIsReceivedAsEmptyPayload) {
  RecordingChannel channel;
  channel.input = Header(kFrameMagic, 0, kFrameCheck);
  FrameBuffer buffer;
  ASSERT_TRUE(buffer.Receive(&channel));
  EXPECT_EQ(buffer.payload_length(), 0u);
  EXPECT_EQ(channel.reads, std::vector<uint32_t>{16});
}

struct RejectCase {
  const char* label;
  std::string bytes;
};

// Every case must make Receive fail, leave a nonzero channel error and drop the previously
// appended message. This includes the cases found only after a complete header read: wrong magic,
// wrong check and oversized length.
TEST(FrameBufferTest, BrokenFramesAreRejectedWhole) {
  const std::string ok_body(100, 'x');
  // "magic with its own check" shows the check is compared with kFrameCheck rather than recomputed
  // from the received magic. "short second chunk" passes the first 32768-byte read, then the
  // second read finds only 100 of the 40000 - 32768 = 7232 bytes it needs.
  const RejectCase cases[] = {
      {"bad magic", Header(0x514E555B, 100, kFrameCheck) + ok_body},
      {"magic with its own check",
       Header(0x11111111, 100, FrameCheck(0x11111111)) + ok_body},
      {"check off by one", Header(kFrameMagic, 100, kFrameCheck - 1) + ok_body},
      {"check zero", Header(kFrameMagic, 100, 0) + ok_body},
      {"short header", Header(kFrameMagic, 100, kFrameCheck).substr(0, 10)},
      {"no header", ""},
      {"length beyond capacity", Header(kFrameMagic, 65537, kFrameCheck) + ok_body},
      {"short chunk", Header(kFrameMagic, 100, kFrameCheck) + ok_body.substr(0, 50)},
      {"short second chunk",
       Header(kFrameMagic, 40000, kFrameCheck) + std::string(32768 + 100, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingChannel channel;
    channel.input = c.bytes;
    FrameBuffer buffer;
    // A previous message must not survive a rejected one.
    ASSERT_TRUE(buffer.Append("old", 3));
    EXPECT_FALSE(buffer.Receive(&channel));
    EXPECT_EQ(buffer.payload_length(), 0u);
    EXPECT_NE(channel.LastError(), 0u);
    char byte;
    EXPECT_FALSE(buffer.Take(&byte, 1));
  }
}

TEST(FrameBufferTest, ReservedWordIsNotExamined) {
  RecordingChannel channel;
  channel.input = Header(kFrameMagic, 3, kFrameCheck, 0xDEADBEEF) + "abc";
  FrameBuffer buffer;
  EXPECT_TRUE(buffer.Receive(&channel));
}

// LocalRequestHead writes three little-endian words (1002 as EA 03 00 00, then 0x12345678, then
// 1), and AppendField pads the name with NULs to 64 bytes. That gives a payload of 12 + 64 = 76
// (0x4C) bytes and a frame of 16 + 76 = 92.
TEST(FrameBufferTest, LocalRequestFrameHasTheExactWireBytes) {
  // "ＣＡＤ設計" in CP932.
  const std::string name = "\x82\x62\x82\x60\x82\x63\x90\xDD\x8C\x76";
  FrameBuffer buffer;
  ASSERT_TRUE((LocalRequestHead{1002, 0x12345678, 1}.AppendTo(&buffer)));
  ASSERT_TRUE(buffer.AppendField(name, 64));
  RecordingChannel channel;
  ASSERT_TRUE(buffer.Send(&channel));

  std::string expected(
      "ZUNQ"
      "\x4C\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\xD5\xFF\x3E\x24"
      "\xEA\x03\x00\x00"
      "\x78\x56\x34\x12"
      "\x01\x00\x00\x00",
      28);
  expected += name;
  expected.append(64 - name.size(), '\0');
  ASSERT_EQ(expected.size(), 92u);
  EXPECT_EQ(channel.Written(), expected);
}

// Integers go out little-endian, -2 as FE FF FF FF; the refused eight-character field adds
// nothing, so the payload is 4 + 4 + 8 + 4 = 20 bytes.
TEST(FrameBufferTest, IntegersAndFieldsRoundTrip) {
  FrameBuffer buffer;
  ASSERT_TRUE(buffer.AppendU32(0xA1B2C3D4));
  ASSERT_TRUE(buffer.AppendI32(-2));
  ASSERT_TRUE(buffer.AppendField("abc", 8));
  EXPECT_FALSE(buffer.AppendField("12345678", 8));  // no room for the NUL
  ASSERT_TRUE(buffer.AppendZeros(4));
  EXPECT_EQ(buffer.payload_length(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.payload()), 8),
            std::string("\xD4\xC3\xB2\xA1\xFE\xFF\xFF\xFF", 8));

  RecordingChannel channel;
  ASSERT_TRUE(buffer.Send(&channel));
  // The same channel serves the return trip: its script becomes what it recorded.
  channel.input = channel.Written();
  FrameBuffer in;
  ASSERT_TRUE(in.Receive(&channel));
  uint32_t u = 0;
  int32_t i = 0;
  std::string text;
  ASSERT_TRUE(in.TakeU32(&u));
  ASSERT_TRUE(in.TakeI32(&i));
  ASSERT_TRUE(in.TakeField(8, &text));
  EXPECT_EQ(u, 0xA1B2C3D4u);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(text, "abc");
}

TEST(FrameBufferTest, FieldWhoseOnlyNulIsATrailByteIsUnterminated) {
  FrameBuffer buffer;
  // 7 letters, then a lead byte whose trail byte is the field's last byte (0x00).
  const char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', '\x83', '\0'};
  // Raw Append puts the bytes on the wire unchanged, leaving TakeField's character-aware scan
  // alone to decide whether the field is terminated.
  ASSERT_TRUE(buffer.Append(field, 8));
  RecordingChannel channel;
  ASSERT_TRUE(buffer.Send(&channel));
  channel.input = channel.Written();
  FrameBuffer in;
  ASSERT_TRUE(in.Receive(&channel));
  std::string text;
  EXPECT_FALSE(in.TakeField(8, &text));
}

// RequestHead layout as checked here: code at offset 0, a 32-byte client name at 4, a 24-byte
// server stamp at 36, sender time at 60, and a word at 64 that Encode sets to 1. Each text needs a
// NUL inside its field.
TEST(RequestHeadTest, EncodesLayoutAndRejectsUnterminatedTexts) {
  RequestHead head;
  head.code = 2004;
  head.client_name = "WS01";
  head.server_stamp = "2024/01/02 03:04:05";
  head.sender_time = -5;
  uint8_t bytes[RequestHead::kSize];
  ASSERT_TRUE(head.Encode(bytes));
  EXPECT_EQ(GetU32(bytes), 2004u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 4), 5), std::string("WS01\0", 5));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 36), 19), head.server_stamp);
  // -5 as a 32-bit two's-complement word is 0xFFFFFFFB.
  EXPECT_EQ(GetU32(bytes + 60), 0xFFFFFFFBu);
  EXPECT_EQ(GetU32(bytes + 64), 1u);

  RequestHead decoded;
  ASSERT_TRUE(RequestHead::Decode(bytes, &decoded));
  EXPECT_EQ(decoded.client_name, "WS01");
  EXPECT_EQ(decoded.server_stamp, head.server_stamp);
  EXPECT_EQ(decoded.sender_time, -5);

  uint8_t broken[RequestHead::kSize];
  std::memcpy(broken, bytes, sizeof(bytes));
  std::memset(broken + 4, 'N', 32);  // client name fills its field
  EXPECT_FALSE(RequestHead::Decode(broken, &decoded));
  std::memcpy(broken, bytes, sizeof(bytes));
  std::memset(broken + 36, 'S', 23);
  broken[59] = '\x83';  // lead byte as the stamp's last byte: no terminator
  EXPECT_FALSE(RequestHead::Decode(broken, &decoded));

  // 32 characters leave no room for the NUL, so Encode fails, and AppendTo adds nothing rather
  // than a partial head.
  head.client_name = std::string(32, 'x');
  EXPECT_FALSE(head.Encode(bytes));
  FrameBuffer buffer;
  EXPECT_FALSE(head.AppendTo(&buffer));
  EXPECT_EQ(buffer.payload_length(), 0u);
}

// The reply's result and extended words take 8 bytes, so a 6-byte payload is too short.
TEST(ReplyHeadTest, TakeFailsOnShortPayload) {
  RecordingChannel channel;
  channel.input = Header(kFrameMagic, 6, kFrameCheck) + std::string(6, '\1');
  FrameBuffer buffer;
  ASSERT_TRUE(buffer.Receive(&channel));
  ReplyHead reply;
  EXPECT_FALSE(reply.TakeFrom(&buffer));
}

// ---------------------------------------------------------------------------------
// Real pipes: the request server and the requester helper.

class RequestPipeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory named by process id and test name, cleared first in case an
  // earlier run left it behind, and ORVALLINE_ROOT points at it for the code under test.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orv_frame_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    setenv("ORVALLINE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVALLINE_ROOT");
    std::filesystem::remove_all(root_);
  }

  // Rewinds first because one buffer is reused across round trips and must hold only the new
  // request.
  static FrameBuffer* Request(FrameBuffer* buffer, uint32_t code) {
    buffer->Rewind();
    LocalRequestHead{code, 77, 1}.AppendTo(buffer);
    return buffer;
  }

  std::filesystem::path root_;
  const std::string pipe_ = "\\\\.\\PIPE\\ZUNQ_TEST";
};

// Replies {code + 1, peer uid} to code 1, nothing to code 2, and stops on code 3.
bool TestHandler(RequestServer* server, FrameBuffer& buffer, const PipePeer& peer) {
  LocalRequestHead head;
  if (!head.TakeFrom(&buffer)) return false;
  // Returning false sends nothing back, so the requester's receive ends in a broken pipe.
  if (head.code == 2) return false;
  // Stop comes before the reply is built, yet the reply still goes out: the requester's round trip
  // for code 3 succeeds, and only then does Serve return with kErrorOperationAborted.
  if (head.code == 3) server->Stop();
  buffer.Rewind();
  ReplyHead{head.code + 1, peer.uid}.AppendTo(&buffer);
  return true;
}

TEST_F(RequestPipeTest, ServesRepliesSilenceAndStop) {
  auto server = RequestServer::Create(pipe_);
  ASSERT_NE(server, nullptr) << platform::LastSystemError();
  RequestServer* raw = server.get();
  uint32_t served_until = 0;
  // Serve blocks this thread until stopped; its return value records why it ended.
  std::thread serving([&] {
    served_until = raw->Serve(
        [raw](FrameBuffer& b, const PipePeer& p) { return TestHandler(raw, b, p); });
  });

  FrameBuffer buffer;
  uint32_t error = 99;
  RoundTripStage stage = RoundTripStage::kOpen;
  // On success RoundTrip leaves the reply in the same buffer, which is why the reply head is taken
  // from it; on failure it reports the stage and system error.
  ASSERT_TRUE(RoundTrip(pipe_, Request(&buffer, 1), &error, &stage));
  EXPECT_EQ(error, 0u);
  ReplyHead reply;
  ASSERT_TRUE(reply.TakeFrom(&buffer));
  EXPECT_EQ(reply.result, 2u);
  EXPECT_EQ(reply.extended, static_cast<uint32_t>(getuid()));

  // No reply: the requester's receive fails with a broken pipe.
  EXPECT_FALSE(RoundTrip(pipe_, Request(&buffer, 2), &error, &stage));
  EXPECT_EQ(stage, RoundTripStage::kReceive);
  EXPECT_EQ(error, static_cast<uint32_t>(platform::kErrorBrokenPipe));

  // A broken frame is dropped and the server goes on serving.
  {
    PipeChannel raw_client;
    ASSERT_TRUE(OpenPipe(pipe_, &raw_client));
    // A check of zero makes the server reject the frame and end the connection without a reply, so
    // the one-byte read fails.
    std::string junk = Header(kFrameMagic, 4, 0) + "abcd";
    uint32_t written = 0;
    ASSERT_TRUE(
        raw_client.Write(junk.data(), static_cast<uint32_t>(junk.size()), &written));
    char byte;
    uint32_t got = 0;
    EXPECT_FALSE(raw_client.Read(&byte, 1, &got));
  }

  // Code 3 stops the server after replying, which lets the serving thread be joined.
  ASSERT_TRUE(RoundTrip(pipe_, Request(&buffer, 3), &error, &stage));
  serving.join();
  EXPECT_EQ(served_until, static_cast<uint32_t>(platform::kErrorOperationAborted));
}

// Over the network a round trip sends the open handshake with the request; a
// refused open is still reported as a failed open, with the listener's status.
TEST_F(RequestPipeTest, RemoteRoundTripsAndARefusedOpen) {
  // lmhosts under the test root maps SERVER-ONE to the loopback address; the listener is started
  // with port 0, then asked for its port, which is stored in the registry for the remote round
  // trips.
  std::filesystem::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc" / "lmhosts") << "127.0.0.1 SERVER-ONE\n";
  auto network = platform::PipeNetworkListener::Start({0, "127.0.0.1"});
  ASSERT_NE(network, nullptr) << platform::LastSystemError();
  platform::RegistrySetDword("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port",
                             network->port());
  auto server = RequestServer::Create(pipe_);
  ASSERT_NE(server, nullptr);
  RequestServer* raw = server.get();
  std::thread serving([&] {
    raw->Serve(
        [raw](FrameBuffer& b, const PipePeer& p) { return TestHandler(raw, b, p); });
  });
  const std::string remote = "\\\\SERVER-ONE\\PIPE\\ZUNQ_TEST";
  FrameBuffer buffer;
  uint32_t error = 99;
  RoundTripStage stage = RoundTripStage::kOpen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RoundTrip(remote, Request(&buffer, 1), &error, &stage)) << error;
    ReplyHead reply;
    ASSERT_TRUE(reply.TakeFrom(&buffer));
    EXPECT_EQ(reply.result, 2u);
  }
  EXPECT_FALSE(RoundTrip("\\\\SERVER-ONE\\PIPE\\ZUNQ_NOBODY", Request(&buffer, 1), &error,
                         &stage));
  EXPECT_EQ(stage, RoundTripStage::kOpen);
  EXPECT_EQ(error, static_cast<uint32_t>(platform::kErrorFileNotFound));
  // No reply is still a failed receive, not a failed open.
  EXPECT_FALSE(RoundTrip(remote, Request(&buffer, 2), &error, &stage));
  EXPECT_EQ(stage, RoundTripStage::kReceive);
  ASSERT_TRUE(RoundTrip(remote, Request(&buffer, 3), &error, &stage));
  serving.join();
}

// Stop may run before or after the thread starts waiting; the join requires Serve to return in
// either order without any client being handled.
TEST_F(RequestPipeTest, StopFromAnotherThreadWakesTheWaitingServer) {
  auto server = RequestServer::Create(pipe_);
  ASSERT_NE(server, nullptr);
  bool called = false;
  std::thread serving([&] {
    server->Serve([&](FrameBuffer&, const PipePeer&) { return called = true; });
  });
  server->Stop();
  serving.join();
  EXPECT_FALSE(called);
}

TEST_F(RequestPipeTest, StalledClientIsDroppedAfterTheReadTimeOut) {
  auto server = RequestServer::Create(pipe_);
  ASSERT_NE(server, nullptr);
  // With a read timeout set, a client that connects and sends nothing is given up on: ServeOne
  // still returns true, the handler is never called, and the timeout stays as the channel's last
  // error.
  server->SetReadTimeout(50);
  PipeChannel stalled;
  ASSERT_TRUE(OpenPipe(pipe_, &stalled));
  bool called = false;
  EXPECT_TRUE(
      server->ServeOne([&](FrameBuffer&, const PipePeer&) { return called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(server->channel().LastError(),
            static_cast<uint32_t>(platform::kErrorTimeout));
}

TEST_F(RequestPipeTest, OpeningFailsAtOnceWhenNothingListens) {
  FrameBuffer buffer;
  uint32_t error = 0;
  RoundTripStage stage = RoundTripStage::kNone;
  EXPECT_FALSE(RoundTrip(pipe_, Request(&buffer, 1), &error, &stage));
  EXPECT_EQ(stage, RoundTripStage::kOpen);
  EXPECT_EQ(error, static_cast<uint32_t>(platform::kErrorFileNotFound));

  std::unique_ptr<PipeChannel> channel;
  // One server instance per pipe name: a second create through a fresh pointer fails with
  // kErrorPipeBusy and leaves that pointer null.
  ASSERT_TRUE(CreateServerPipe(pipe_, 0xFFFFFFFF, &channel));
  EXPECT_FALSE(CreateServerPipe(pipe_, 0xFFFFFFFF, &channel));  // already holds one
  std::unique_ptr<PipeChannel> second;
  EXPECT_FALSE(CreateServerPipe(pipe_, 0xFFFFFFFF, &second));
  EXPECT_EQ(platform::LastSystemError(), static_cast<uint32_t>(platform::kErrorPipeBusy));
  EXPECT_EQ(second, nullptr);
}

// A default-constructed channel has no pipe, so every operation fails; Close then resets the last
// error to 0.
TEST_F(RequestPipeTest, ChannelOperationsOnAClosedChannelFail) {
  PipeChannel channel;
  char byte = 0;
  uint32_t n = 0;
  EXPECT_FALSE(channel.Connect());
  EXPECT_NE(channel.LastError(), 0u);
  EXPECT_FALSE(channel.Read(&byte, 1, &n));
  EXPECT_FALSE(channel.Write(&byte, 1, &n));
  channel.Close();
  EXPECT_EQ(channel.LastError(), 0u);
}

}  // namespace
}  // namespace orv
