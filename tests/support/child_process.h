// Starts the built lumara executable for integration tests, captures its output and stops it
// by its PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumara::test {

using namespace std::chrono_literals;

/// Where a started process's standard error goes: by default a pipe that err() reads; or
/// nowhere, descriptor 2 closed from the start; or a descriptor the test prepared, which the
/// process gets as its descriptor 2 (err() then reads nothing).
struct StandardError {
    enum class To { pipe, closed, descriptor } to = To::pipe;
    int fd = -1;  ///< for To::descriptor
};

class LumaraProcess {
public:
    /// Starts the executable with `args`. The environment is the test's own without any
    /// DEMO_PASSWORD_* variable, plus `env`.
    LumaraProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                  std::string program = LUMARA_BINARY, StandardError standardError = {});
    ~LumaraProcess();  // kills (SIGKILL, by PID) and reaps if still running
    LumaraProcess(const LumaraProcess&) = delete;
    LumaraProcess& operator=(const LumaraProcess&) = delete;

    pid_t pid() const { return pid_; }

    /// Everything read so far from standard output / standard error (reads what is pending).
    const std::string& out();
    const std::string& err();

    /// Waits until the output holds `needle`; false on time-out or if the process ended first
    /// without writing it.
    bool waitForOut(std::string_view needle, std::chrono::milliseconds timeout = 5s);
    bool waitForErr(std::string_view needle, std::chrono::milliseconds timeout = 5s);

    /// Waits for the process to end; its exit status, -signal if killed by one, or nothing on
    /// time-out. Output written before the end is collected.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);

    bool running();
    void kill();

    /// Closes the reading end of the standard error pipe: the process's next log line meets a
    /// reader that has gone away.
    void closeErr();

private:
    void pump(int waitMs);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

/// A TCP port on loopback that was free a moment ago.
std::uint16_t freeTCPPort();

/// Starts lumara on a free port with `extraArgs`, waits until it accepts connections.
/// Retries with another port if the chosen one was taken meanwhile.
struct RunningServer {
    std::unique_ptr<LumaraProcess> process;
    std::uint16_t port = 0;
};
RunningServer startServer(std::vector<std::string> extraArgs = {},
                          std::vector<std::pair<std::string, std::string>> env = {}, StandardError standardError = {});

/// The same, with the server on the first `count` processors of this process's affinity mask:
/// as many I/O threads and hashing workers, so that a few logins fill its hashing queue.
RunningServer startServerOnProcessors(int count, std::vector<std::string> extraArgs = {},
                                      std::vector<std::pair<std::string, std::string>> env = {});

/// The banner the server prints for `port` and the rate `limit` (both as given).
std::string bannerFor(const std::string& port, const std::string& limit);

/// Whether a TCP connection to host:port succeeds within `timeout`.
bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 1s);

/// Whether the tests run as root (ports 80 and 53 need it).
bool isRoot();

/// Whether something on this machine already listens on TCP `port` / holds UDP `port`.
bool tcpPortTaken(std::uint16_t port);
bool udpPortTaken(std::uint16_t port);

}  // namespace lumara::test
