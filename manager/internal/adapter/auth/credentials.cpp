// Login credentials from the environment, the --account flag or standard input, the password unechoed.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "internal/adapter/auth/auth_manager.h"
#include "internal/platform/platform.h"
#include "pkg/file_util/file_util.h"
#include "pkg/sigguard/sig_guard.h"
#include "pkg/strutil/strutil.h"

namespace auth {
namespace {

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The next line of `fd` without its line break, read a byte at a time so that nothing after it is
// consumed: the account and password lines come from one stream. A last line without a break counts.
errs::Result<std::string> readLine(int fd) {
    std::string line;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return file_util::PathError("read", "/dev/stdin", errno);
        if (n == 0) {
            if (line.empty()) return errs::Error("EOF");
            return line;
        }
        if (c == '\n') return line;
        line += c;
    }
}

// The terminal state to put back if a signal ends the process while echo is off.
struct termios savedTerminal;
volatile sig_atomic_t echoOffFd = -1;

void restoreTerminal(const void*) {
    if (echoOffFd >= 0) ::tcsetattr(echoOffFd, TCSANOW, &savedTerminal);
}

// Turns echo off on the terminal `fd` for its lifetime; SIGINT, SIGTERM and SIGHUP put it back before they
// end the process.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &savedTerminal) != 0) return;
        echoOffFd = fd;
        guard_.emplace(restoreTerminal, nullptr);
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON | ISIG;
        quiet.c_iflag |= ICRNL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    ~EchoOff() {
        if (echoOffFd < 0) return;
        ::tcsetattr(fd_, TCSANOW, &savedTerminal);
        echoOffFd = -1;
        guard_.reset();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    std::optional<sigguard::Guard> guard_;
};

errs::Result<std::string> readPassword(int inFd, std::ostream& out) {
    out << "Password: " << std::flush;
    if (!::isatty(inFd)) {
        auto line = readLine(inFd);
        if (!line.Ok()) return line;
        return strutil::TrimSpace(*line);
    }
    errs::Result<std::string> line = errs::Error("EOF");
    {
        EchoOff quiet(inFd);
        line = readLine(inFd);
    }
    out << "\n" << std::flush;
    if (line.Ok() && !line->empty() && line->back() == '\r') line->pop_back();
    return line;
}

}  // namespace

errs::Result<Credentials> readCredentials(const std::string& flagAccount, int inFd, std::ostream& out) {
    std::string account = envOr("TARNEL_ACCOUNT");
    std::string password = envOr("TARNEL_PASSWORD");
    if (account.empty()) account = flagAccount;
    if (account.empty()) {
        out << "ACCOUNT: " << std::flush;
        auto line = readLine(inFd);
        if (!line.Ok()) return errs::Error::Wrap("failed to read account", line.Err());
        account = strutil::TrimSpace(*line);
    }
    if (password.empty()) {
        auto line = readPassword(inFd, out);
        if (!line.Ok()) return errs::Error::Wrap("failed to read password", line.Err());
        password = *line;
    }
    if (account.empty() || strutil::TrimSpace(password).empty())
        return errs::Error("account or password cannot be empty");
    auto digest = platform::Md5Str(password);
    if (!digest.Ok()) return errs::Error::Wrap("failed to encrypt password", digest.Err());
    return Credentials{account, *digest};
}

errs::Result<Credentials> AuthManager::GetCredentials(const cobra_util::Command& cmd) {
    const cobra_util::Flag* flag = cmd.LookupFlag("account");
    std::string account = flag && flag->target ? *static_cast<const std::string*>(flag->target) : "";
    return readCredentials(account, STDIN_FILENO, cmd.Out());
}

}  // namespace auth
