/*
 * Runs the server as a child process with its output on non-blocking pipes, and probes ports from
 * the outside. Output moves only when the test asks: pump() drains the pipes into two strings, and
 * the getters, the waiting functions and running() all go through it. running() also reaps the
 * child and stores its status once, which waitExit() and kill() rely on. startServer() joins these
 * parts: it picks a port, spawns the server and polls until a connection succeeds, starting over
 * if the child ends or stays silent.
 */
#include "support/child_process.h"

#include <sched.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace lumara::test {

LumaraProcess::LumaraProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                             std::string program, StandardError standardError) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of every child started from here; the copies that dup2
    // makes as descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> envStrings;
    // Demo passwords set in the shell that runs the tests are left out, so that the server sees
    // only those a test passes in env.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DEMO_PASSWORD_", 14) != 0) envStrings.emplace_back(*e);
    for (auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers are taken only after the last string is in place, since a growing vector may
    // move its strings and leave earlier pointers dangling. The argument list below follows the
    // same order.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (standardError.to == StandardError::To::pipe) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (standardError.to == StandardError::To::closed) posix_spawn_file_actions_addclose(&actions, 2);
    if (standardError.to == StandardError::To::descriptor)
        posix_spawn_file_actions_adddup2(&actions, standardError.fd, 2);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // After the spawn the parent gives up its writing ends. If it kept them, reading would never
    // reach end of file once the child has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // pump() reads until nothing is left, which on a blocking descriptor would hang as soon as the
    // pipe ran empty.
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
    if (standardError.to != StandardError::To::pipe) closeErr();  // nothing will come
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
}

// kill() comes before the closing because it calls running(), which still reads the last output
// through these descriptors.
LumaraProcess::~LumaraProcess() {
    kill();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void LumaraProcess::pump(int waitMs) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0) return;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as readable: a child that has ended may leave bytes in the pipe, and
        // these must still be fetched.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        for (;;) {
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Zero is end of file; a negative result is usually EAGAIN, meaning the pipe is
            // drained for now.
            if (n <= 0) break;
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
    }
}

const std::string& LumaraProcess::out() {
    pump(0);
    return out_;
}

const std::string& LumaraProcess::err() {
    pump(0);
    return err_;
}

namespace {
bool waitFor(LumaraProcess& p, const std::string& (LumaraProcess::*text)(), std::string_view needle,
             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole text is searched each time, so a needle that arrives in two reads is found,
        // and so is one written before the call. A zero timeout still gets this one look.
        if ((p.*text)().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // running() has collected the last output by the time it returns false, hence the second
        // look: the needle may have been written after the first.
        if (!p.running()) return (p.*text)().find(needle) != std::string::npos;
        std::this_thread::sleep_for(5ms);
    }
}
}  // namespace

bool LumaraProcess::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor(*this, &LumaraProcess::out, needle, timeout);
}

bool LumaraProcess::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor(*this, &LumaraProcess::err, needle, timeout);
}

bool LumaraProcess::running() {
    // Once a status is stored the child is reaped and its PID may belong to another process, so
    // waitpid must not be asked again.
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // An exit code is kept as it is and a signal is negated: exit(3) gives 3, death by SIGKILL
    // gives -9.
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Collect what the process wrote before it ended.
    for (int i = 0; i < 20; ++i) pump(0);
    return false;
}

std::optional<int> LumaraProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Pumping is also the pause between two looks. Without it a child that fills its pipe
        // would block in write and never end.
        pump(5);
    }
    pump(0);
    return status_;
}

void LumaraProcess::kill() {
    // This guards the PID as well: a child that has not been reaped still owns its number, so the
    // signal cannot reach a stranger.
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = -SIGKILL;
}

void LumaraProcess::closeErr() {
    if (errFd_ < 0) return;
    ::close(errFd_);
    errFd_ = -1;  // poll skips it from now on
}

std::uint16_t freeTCPPort() { return LoopbackListener().port(); }

bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    int rc;
    const int fd = connectLoopback(host, port, SOCK_NONBLOCK, rc);
    if (fd < 0) return false;
    bool ok = rc == 0;
    // A non-blocking connect that is still under way reports EINPROGRESS. The socket turns
    // writable on success and on failure alike, so SO_ERROR has to tell which it was.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            ok = error == 0;
        }
    }
    ::close(fd);
    return ok;
}

std::string bannerFor(const std::string& port, const std::string& limit) {
    return "🏦 Lumara aplikacija (embedded build)\n"
           "Port: " +
           port +
           "\n"
           "HTTP: http://localhost:" +
           port +
           "\n"
           "Rate Limit: " +
           limit +
           " req/sec\n"
           "📦 Vsi fajli so vključeni v binary!\n"
           "\n";
}

RunningServer startServer(std::vector<std::string> extraArgs, std::vector<std::pair<std::string, std::string>> env,
                          StandardError standardError) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        RunningServer server;
        server.port = freeTCPPort();
        std::vector<std::string> args = {"--port", std::to_string(server.port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        server.process = std::make_unique<LumaraProcess>(args, env, LUMARA_BINARY, standardError);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The loop ends early when the child exits, so a failed start costs no ten-second wait.
        while (std::chrono::steady_clock::now() < deadline && server.process->running()) {
            if (canConnect("127.0.0.1", server.port, 200ms)) return server;
            std::this_thread::sleep_for(10ms);
        }
        server.process->kill();  // the port was taken meanwhile, or the start failed: try again
    }
    throw std::runtime_error("lumara did not start listening");
}

RunningServer startServerOnProcessors(int count, std::vector<std::string> extraArgs,
                                      std::vector<std::pair<std::string, std::string>> env) {
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    // Counts processors in the present mask instead of taking the numbers from 0 up: with the mask
    // {2, 3, 5} and a count of 2 the server gets {2, 3}.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);  // the server started now inherits it
    RunningServer server = startServer(std::move(extraArgs), std::move(env));
    // The mask belongs to the calling thread, so it is put back for the tests that follow.
    sched_setaffinity(0, sizeof before, &before);
    return server;
}

bool isRoot() { return ::geteuid() == 0; }

namespace {
bool portTaken(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    // Without an IPv6 socket the port cannot be tried, and it is reported as taken.
    if (fd < 0) return true;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // On Linux this lets bind pass over old connections in TIME_WAIT, while a listening socket
    // still makes it fail. UDP goes without it, since two UDP sockets that both set it could share
    // the port.
    if (type == SOCK_STREAM) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return taken;
}
}  // namespace

bool tcpPortTaken(std::uint16_t port) { return portTaken(SOCK_STREAM, port); }
bool udpPortTaken(std::uint16_t port) { return portTaken(SOCK_DGRAM, port); }

}  // namespace lumara::test
