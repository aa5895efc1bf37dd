// The two request sequences and their failure codes, driven directly (the agent-road
// exports that use LocalExchange live elsewhere).
#include "utl/exchange.h"

#include <unistd.h>

#include <functional>

#include "common/error_codes.h"
#include "gtest/gtest.h"
#include "utl/last_error.h"
#include "utl/utl_test_support.h"

namespace orv::utl::testing {
namespace {

// The agent pipe as LocalExchange opens it; the doubled backslashes are C++ escapes, so the name
// itself begins with two backslashes.
constexpr char kAgentPipe[] = "\\\\.\\PIPE\\ZUNQ_LOCAL";

// The machine root named EXCHANGEPC becomes this computer's name, which is why the server road
// below addresses ZUNQ_SERVER_EXCHANGEPC.
class ExchangeTest : public ::testing::Test {
 protected:
  // Checks both words of the last-error record, which every failing exchange sets before it
  // returns false.
  void ExpectRecorded(uint32_t code, uint32_t extended) {
    EXPECT_EQ(LastErrorCode(), code);
    EXPECT_EQ(LastExtendedCode(), extended);
  }
  ScopedMachineRoot root_{"EXCHANGEPC"};
};

TEST_F(ExchangeTest, LocalExchangeSendsTheLocalHeadAndFields) {
  FakeServer agent(kAgentPipe);
  // One reply frame whose payload is result 7002 and extended 4; LocalExchange leaves the cursor
  // at the payload start, so ReplyHead::TakeFrom reads exactly these two words.
  agent.Script({Frame(U32(7002) + U32(4))});
  RequestFields fields;
  fields.AddText("PALVEX", 64);
  FrameBuffer buffer;
  ASSERT_TRUE(LocalExchange(1002, fields, &buffer));
  ReplyHead reply;
  ASSERT_TRUE(reply.TakeFrom(&buffer));
  EXPECT_EQ(reply.result, 7002u);
  EXPECT_EQ(reply.extended, 4u);
  std::vector<std::string> requests = agent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The 12-byte local head is the request code, this process's id and the word 1, followed
  // directly by the 64-byte zero-filled text field.
  EXPECT_EQ(requests[0], U32(1002) + U32(static_cast<uint32_t>(getpid())) + U32(1) +
                             Field("PALVEX", 64));
}

TEST_F(ExchangeTest, FailureCodesOfBothRoads) {
  RequestFields oversized;
  oversized.AddZeros(kFrameCapacity);  // does not fit behind a head
  const std::string server_pipe = "\\\\.\\PIPE\\ZUNQ_SERVER_EXCHANGEPC";
  struct Road {
    const char* name;
    std::string pipe;
    uint32_t open, send, receive;
    std::function<bool(const RequestFields&, FrameBuffer*)> exchange;
  } roads[] = {
      {"agent", kAgentPipe, 8007, 8008, 8009,
       [](const RequestFields& f, FrameBuffer* b) { return LocalExchange(1003, f, b); }},
      {"server", server_pipe, 9004, 9005, 9006,
       [&](const RequestFields& f, FrameBuffer* b) {
         return ServerExchange(server_pipe, 2101, f, b);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    FrameBuffer buffer;
    // No peer listens yet, so the open fails and records the road's open code with the system
    // error 2 that the failed open leaves.
    EXPECT_FALSE(road.exchange(RequestFields(), &buffer));
    ExpectRecorded(road.open, 2);

    FakeServer peer(road.pipe);
    // The oversized block leaves no room behind the head, so the road fails while sending, with
    // extended 0, and the peer records no request.
    EXPECT_FALSE(road.exchange(oversized, &buffer));
    ExpectRecorded(road.send, 0);
    EXPECT_TRUE(peer.Requests().empty());

    // The peer closes without a reply, then sends a frame with a bad check.
    std::string bad_frame = Frame(U32(0) + U32(0));
    bad_frame[12] ^= 1;
    // The peer answers the next two exchanges in order: the first sees the connection closed with
    // nothing sent, the second gets the corrupted frame; both count as receive failures.
    peer.Script({"", bad_frame});
    EXPECT_FALSE(road.exchange(RequestFields(), &buffer));
    EXPECT_EQ(LastErrorCode(), road.receive);
    // The extended code is the receive's system error, whose value is not fixed, so only its being
    // nonzero is checked.
    EXPECT_NE(LastExtendedCode(), 0u);
    EXPECT_FALSE(road.exchange(RequestFields(), &buffer));
    EXPECT_EQ(LastErrorCode(), road.receive);
    EXPECT_NE(LastExtendedCode(), 0u);
  }
}

TEST(LastError, RecordsCodesAndMessages) {
  // SetLibraryError hands back the code it records, so a caller can record and return in one
  // statement.
  EXPECT_EQ(SetLibraryError(9013, 0), 9013u);
  char message[256];
  EXPECT_GT(CopyLastErrorMessage(message), 0u);
  // Codes whose message is empty stay empty, with their code recorded.
  EXPECT_EQ(SetLibraryError(8012, 0), 8012u);
  // The returned length leaves out the NUL, so an empty message gives 0 while the code stays
  // recorded.
  EXPECT_EQ(CopyLastErrorMessage(message), 0u);
  EXPECT_EQ(LastErrorCode(), 8012u);
  SetLibraryError(9004, 5);
  // BeginExportCall resets the record to (0, 0) with an empty message; a null buffer only reports
  // that length.
  BeginExportCall();
  EXPECT_EQ(LastErrorCode(), 0u);
  EXPECT_EQ(LastExtendedCode(), 0u);
  EXPECT_EQ(CopyLastErrorMessage(nullptr), 0u);
}

}  // namespace
}  // namespace orv::utl::testing
