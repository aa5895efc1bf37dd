// Remote pipes over TCP: the settings both sides share, computer-name resolution and
// the listening side that a pipe-serving process runs.
//
// Wire form of a remote open: the opener connects to the listener's port and sends
// "ZPIP", a little-endian 32-bit length n and n bytes of pipe name (CP932, no NUL).
// The listener answers a little-endian 32-bit status: 0 = opened, after which the
// connection is the pipe's byte stream; otherwise a system error code (2: no such pipe).
//
// Thread safety: the free functions may be called from any thread. A
// PipeNetworkListener is created and destroyed by one owner; its accept thread is
// internal.
#ifndef ORVALLINE_PLATFORM_PIPE_NETWORK_H_
#define ORVALLINE_PLATFORM_PIPE_NETWORK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

class RegistrySnapshot;

inline constexpr uint16_t kDefaultPipeNetworkPort = 19445;
inline constexpr uint32_t kPipeOpenMagic = 0x5049505A;  // "ZPIP" as a LE word
inline constexpr uint32_t kMaxRemotePipeNameBytes = 256;

// HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork of the current machine root.
struct PipeNetworkSettings {
  uint16_t port = kDefaultPipeNetworkPort;  // "Port"; 0 or out of range gives the default
  std::string bind_address;                 // "BindAddress"; empty = all addresses
};

// Reads the settings anew on every call; missing values give the defaults.
PipeNetworkSettings ReadPipeNetworkSettings();

// The same, from the registry as `registry` saw it.
PipeNetworkSettings ReadPipeNetworkSettings(const RegistrySnapshot& registry);

// Resolves a computer name (CP932) to an IPv4 address in dotted form: the LMHOSTS file
// of the machine root first (case-insensitive name match), then the system resolver.
// Empty optional with 53 when the name does not resolve.
std::optional<std::string> ResolveComputerAddress(std::string_view cp932_host);

// The listening side: accepts TCP connections, reads the open handshake of each with a
// short time-out (a silent or slow peer never holds up the others) and hands the
// connection to this process's pipe listener of that name (DeliverRemoteConnection).
class PipeNetworkListener {
 public:
  // Binds settings.port (0 = any free port) on settings.bind_address (with address reuse,
  // so a restarted process listens again at once) and starts the accept thread. Fails
  // (nullptr) with the system error of the failing call; 87 when the bind address is not
  // an IPv4 address.
  static std::unique_ptr<PipeNetworkListener> Start(const PipeNetworkSettings& settings);
  // Stops the thread, closes the listening socket and every pending handshake.
  ~PipeNetworkListener();
  PipeNetworkListener(const PipeNetworkListener&) = delete;
  PipeNetworkListener& operator=(const PipeNetworkListener&) = delete;

  // The port actually bound (useful when 0 was asked for in tests).
  uint16_t port() const;

  // Time a connection may take to deliver its handshake, once accepted.
  static constexpr int kHandshakeTimeoutMs = 3000;
  // A connection is accepted when its first bytes arrive, or after this long.
  static constexpr int kDeferAcceptSeconds = 1;
  // Handshakes waiting at one time, in all (further connections are answered 231,
  // busy, and closed at once) and from one address (a further connection from it
  // closes that address's oldest pending one).
  static constexpr size_t kMaxPendingHandshakes = 128;
  static constexpr size_t kMaxPendingHandshakesPerAddress = 16;

  struct State;

 private:
  explicit PipeNetworkListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orv::platform

#endif  // ORVALLINE_PLATFORM_PIPE_NETWORK_H_
