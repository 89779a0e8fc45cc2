// The SFTP backend over libssh, with a pool of sessions on sockets we dial.
#include "pkg/infra/cloud/sftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {
namespace {

using namespace std::chrono_literals;

// The limit holds for one backend: Impl counts its own sessions in open, and a further task waits
// in acquire until one is free.
constexpr int kMaxSessions = 4;
// Bounds two stages separately: the TCP connect in dialTCP, counted anew for each address, and
// then the SSH handshake, through the libssh timeout option.
constexpr auto kConnectTimeout = 15s;
// A server that sends nothing for this long fails the operation.
constexpr long kIdleTimeoutSeconds = 60;
// Writes go one request at a time: large pieces keep the round trips few
// (OpenSSH's server takes messages up to 256 KiB).
constexpr size_t kWritePiece = 255 << 10;
// Reads are pipelined: many requests of 32 KiB in flight, as OpenSSH's own
// client does.
constexpr uint32_t kReadPiece = 32 << 10;
// 64 requests of 32 KiB put at most 2 MiB in flight for one read.
constexpr size_t kReadDepth = 64;
// List hides names of this shape, so the prefix and the digit count below must stay in step with
// what Put generates.
const char kTempPrefix[] = ".tmp-";
constexpr size_t kTempRandomHex = 32;

// An IPv6 address needs brackets, or its own colons would run into the port: "::1" with port 22
// gives "[::1]:22", while "example.org" gives "example.org:22".
std::string dialAddress(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? base::Format("[%s]:%d", host, port) : base::Format("%s:%d", host, port);
}

// Whether a folder entry is one of Put's temporary files.
bool isTempName(std::string_view name) {
  // sizeof counts the closing zero byte, hence the minus one: 5 characters of prefix plus 32
  // digits make 37. The exact length and the lowercase hex check keep a user's file such as
  // ".tmp-notes" visible in listings.
  if (name.size() != sizeof(kTempPrefix) - 1 + kTempRandomHex || name.rfind(kTempPrefix, 0) != 0) return false;
  return std::all_of(name.begin() + sizeof(kTempPrefix) - 1, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The texts matter beyond display: isNotExist recognises a missing file by the words "does not
// exist", so rewording that case changes how callers classify the error.
std::string statusText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "EOF";
    case SSH_FX_NO_SUCH_FILE: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    default: return base::Format("sftp status %d", code);
  }
}

// One TCP connection to the first of the addresses that accepts, within
// the connect limit. The socket is blocking again when answered.
base::Result<int> dialTCP(const std::vector<std::string>& addresses, int port) {
  // Holds the latest failure while the addresses are tried in turn. If none accepts, the caller
  // sees the error of the last one, and an empty list gives this initial text.
  base::Error last("no address to dial");
  for (const auto& a : addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // inet_pton takes numeric addresses and does no name lookup, so a host name ends up in the
    // last branch. Both views share the zeroed storage, which leaves the fields not set here at
    // zero.
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof(sockaddr_in6);
      family = AF_INET6;
    } else {
      last = base::Errorf("dial tcp %s: not an address", a);
      continue;
    }
    const std::string where = dialAddress(a, port);
    // The socket starts non-blocking so that connect returns at once and poll can enforce our own
    // limit instead of the system's much longer one.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Errorf("dial tcp %s: socket: %s", where, base::ErrnoText(errno));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    // The connection is still being set up. The socket turns writable when the attempt ends,
    // whether it succeeded or failed, so the outcome has to be fetched with SO_ERROR; a zero there
    // means connected.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
      if (rc == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t l = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
      }
    }
    // The descriptor of a failed attempt is closed before the next address is tried, so a long
    // address list does not pile up open sockets.
    if (err != 0) {
      ::close(fd);
      last = err == ETIMEDOUT ? base::Errorf("dial tcp %s: i/o timeout", where)
                              : base::Errorf("dial tcp %s: connect: %s", where, base::ErrnoText(err));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Reads are pipelined: many small requests follow each other, and with
    // Nagle's rule each one after the first would wait for the server to
    // acknowledge the one before.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the caller owns the descriptor; handshake hands it to a Session straight away.
    return fd;
  }
  return last;
}

// Both NewSFTPBackend and handshake call this, possibly from several threads; the once flag makes
// ssh_init run a single time.
void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// One SSH session with its SFTP channel, used by one task at a time.
struct Session {
  // The SFTP session and the raw channel both live inside this SSH session, so they must be freed
  // before it.
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  // A second SFTP channel for the requests libssh 0.10 cannot send
  // (posix-rename@openssh.com), spoken here directly; opened when first
  // needed.
  ssh_channel raw = nullptr;
  // Number of the latest request on the raw channel. posixRename raises it before sending and
  // expects the same number back in the answer.
  uint32_t rawID = 0;
  int fd = -1;  // ours until ssh_connect took it
  // Set once the connection is found dead. Impl::release reads it to decide between dropping the
  // session and pooling it.
  bool broken = false;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Tears down from the inside out: raw channel, SFTP channel, then the SSH session. A descriptor
  // of zero or more means ssh_connect was not reached, so there is nothing to disconnect and the
  // socket is closed here; after ssh_connect the field is -1 and libssh closes the socket, which
  // avoids closing it twice.
  ~Session() {
    if (raw != nullptr) {
      ssh_channel_close(raw);
      ssh_channel_free(raw);
    }
    if (sftp != nullptr) sftp_free(sftp);
    if (ssh != nullptr) {
      if (fd < 0) ssh_disconnect(ssh);
      ssh_free(ssh);
    }
    if (fd >= 0) ::close(fd);
  }

  // The error of a failed SFTP request; a session whose connection broke
  // is marked for dropping.
  base::Error fail() {
    // The connection is checked first because the SFTP status describes the last answer from the
    // server and says nothing useful once the link is gone.
    if (ssh_get_error_code(ssh) == SSH_FATAL || ssh_is_connected(ssh) == 0) {
      broken = true;
      return base::Errorf("connection closed: %s", std::string(ssh_get_error(ssh)));
    }
    return base::Error(statusText(sftp_get_error(sftp)));
  }
  // Reads the status of the latest SFTP request, so it must be asked right after the request that
  // failed and before another one overwrites that status.
  bool missing() const { return !broken && sftp_get_error(sftp) == SSH_FX_NO_SUCH_FILE; }

  // rename(2) on the server, replacing the target in one step.
  base::Status posixRename(const std::string& from, const std::string& to) {
    // The channel is kept for later renames on this session, so the cost of opening it is paid
    // once unless a failure drops it.
    if (raw == nullptr) BASE_RETURN_IF_ERROR(openRaw());
    std::string body;
    putString(&body, "posix-rename@openssh.com");
    putString(&body, from);
    putString(&body, to);
    // One request is outstanding at a time on this channel, so the next packet has to be its
    // answer and a simple counter is enough.
    const uint32_t id = ++rawID;
    BASE_RETURN_IF_ERROR(sendRaw(kExtended, id, body));
    std::string answer;
    uint8_t type = 0;
    BASE_RETURN_IF_ERROR(readRaw(&type, &answer));
    // A status body starts with the request number (4 bytes) and the status code (4 bytes), so
    // fewer than 8 bytes cannot be read. With a different number the two sides are out of step,
    // and the channel is given up.
    if (type != kStatus || answer.size() < 8 || getU32(answer, 0) != id) return rawFailure("unexpected answer");
    const uint32_t code = getU32(answer, 4);
    if (code == SSH_FX_OK) return base::OkStatus();
    // A refusal by the server is an ordinary answer: the channel stays in step and is kept, unlike
    // the cases that go through rawFailure.
    return base::Error(statusText(static_cast<int>(code)));
  }

 private:
  // Packet type numbers of the SFTP protocol.
  static constexpr uint8_t kInit = 1, kVersion = 2, kStatus = 101, kExtended = 200;

  // Big-endian, as SFTP wants its integers: 258 is written as the bytes 0, 0, 1, 2.
  static void putU32(std::string* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
  // An SFTP string is its length in 4 bytes followed by the bytes themselves, without a closing
  // zero.
  static void putString(std::string* out, const std::string& s) {
    putU32(out, static_cast<uint32_t>(s.size()));
    *out += s;
  }
  // The caller makes sure that 4 bytes exist at the position. The cast to uint8_t is needed
  // because char may be signed: a byte 0xff would otherwise widen to 0xffffffff and overwrite the
  // higher bytes.
  static uint32_t getU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  }
  // Frees the raw channel so that the next posixRename opens a fresh one. The session itself
  // counts as broken just when its connection is gone; otherwise its main SFTP channel stays in
  // use.
  base::Error rawFailure(const std::string& what) {
    // The channel's state is unknown: it is not used again.
    broken = ssh_is_connected(ssh) == 0;
    if (raw != nullptr) {
      ssh_channel_free(raw);
      raw = nullptr;
    }
    if (broken) return base::Errorf("connection closed: %s", std::string(ssh_get_error(ssh)));
    return base::Errorf("sftp: %s", what);
  }
  // Starts a second SFTP conversation on the same connection: open a channel, ask for the sftp
  // subsystem, then exchange the version packets. Requests may be sent only after the server's
  // version answer has been read.
  base::Status openRaw() {
    raw = ssh_channel_new(ssh);
    if (raw == nullptr || ssh_channel_open_session(raw) != SSH_OK ||
        ssh_channel_request_subsystem(raw, "sftp") != SSH_OK) {
      return rawFailure(base::Format("open channel: %s", std::string(ssh_get_error(ssh))));
    }
    std::string init;
    // The length counts what follows it: 1 byte of type and 4 bytes of version, which makes 5.
    // This first packet carries no request number, so sendRaw cannot be used for it.
    putU32(&init, 5);
    init.push_back(static_cast<char>(kInit));
    putU32(&init, 3);
    if (ssh_channel_write(raw, init.data(), static_cast<uint32_t>(init.size())) != static_cast<int>(init.size())) {
      return rawFailure("write");
    }
    std::string answer;
    uint8_t type = 0;
    BASE_RETURN_IF_ERROR(readRaw(&type, &answer));
    // The version and extensions in the body are not looked at; Put has already asked libssh
    // whether the server supports the rename.
    if (type != kVersion) return rawFailure("no version answer");
    return base::OkStatus();
  }
  base::Status sendRaw(uint8_t type, uint32_t id, const std::string& body) {
    std::string packet;
    // The length covers the type byte, the request number and the body, but not itself. Renaming
    // "a" to "b" has a body of 28 + 5 + 5 = 38 bytes, so the length says 43 and the packet is 47
    // bytes long.
    putU32(&packet, static_cast<uint32_t>(1 + 4 + body.size()));
    packet.push_back(static_cast<char>(type));
    putU32(&packet, id);
    packet += body;
    if (ssh_channel_write(raw, packet.data(), static_cast<uint32_t>(packet.size())) !=
        static_cast<int>(packet.size())) {
      return rawFailure("write");
    }
    return base::OkStatus();
  }
  // The channel hands out data in whatever portions arrive, so this loops until n bytes are there.
  // The idle limit applies to each wait and not to the whole read; a timeout, an early end of the
  // stream and an error all end in rawFailure.
  base::Status readFull(char* into, size_t n) {
    for (size_t got = 0; got < n;) {
      const int r =
          ssh_channel_read_timeout(raw, into + got, static_cast<uint32_t>(n - got), 0, kIdleTimeoutSeconds * 1000);
      if (r <= 0) return rawFailure("read");
      got += static_cast<size_t>(r);
    }
    return base::OkStatus();
  }
  base::Status readRaw(uint8_t* type, std::string* body) {
    // 4 bytes of length, then the type byte, which the length includes.
    char head[5];
    BASE_RETURN_IF_ERROR(readFull(head, 5));
    const uint32_t len = getU32(std::string(head, 4), 0);
    // The length comes from the server and decides how much memory is allocated, so it is limited
    // to 1 MiB. Zero is refused too, since it would leave no room for the type and make len - 1
    // wrap around.
    if (len < 1 || len > (1 << 20)) return rawFailure("bad answer length");
    *type = static_cast<uint8_t>(head[4]);
    body->assign(len - 1, '\0');
    return readFull(body->data(), body->size());
  }
};

// Turns the key the server presented into its type name and raw blob, the form that the
// known-hosts functions and the comparison in Impl::connect work on. libssh exports the blob as
// base64, so it is decoded again here.
base::Result<SSHHostKey> serverKey(ssh_session ssh) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ssh, &key) != SSH_OK) {
    return base::Errorf("ssh: server key: %s", std::string(ssh_get_error(ssh)));
  }
  SSHHostKey out;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  out.type = type != nullptr ? type : "";
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  // Released before the result is examined, so the error return below does not leak the key.
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) return base::Error("ssh: cannot encode the server key");
  auto blob = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob.ok()) return base::Error("ssh: cannot encode the server key");
  out.blob = std::move(*blob);
  return out;
}

// A connected session whose host key `check` accepted, not yet
// authenticated.
base::Result<std::unique_ptr<Session>> handshake(const std::vector<std::string>& addresses, const std::string& host,
                                                 int port, const std::string& user,
                                                 const std::function<base::Status(const SSHHostKey&)>& check) {
  initLibssh();
  const std::string addr = dialAddress(host, port);
  auto fd = dialTCP(addresses, port);
  if (!fd.ok()) return base::Errorf("ssh dial %s: %w", addr, fd.error());
  // The Session takes the descriptor at once, so the early returns from here on close it through
  // the destructor.
  auto s = std::make_unique<Session>();
  s->fd = *fd;
  s->ssh = ssh_new();
  if (s->ssh == nullptr) return base::Errorf("ssh dial %s: out of memory", addr);
  socket_t sock = s->fd;
  // libssh reads this option through a pointer to long, in seconds, so the variable must have
  // exactly that type.
  long timeout = std::chrono::seconds(kConnectTimeout).count();
  // Keeps libssh from reading the ssh configuration files of the machine, which could otherwise
  // change the options set here.
  int noConfig = 0;
  ssh_options_set(s->ssh, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(s->ssh, SSH_OPTIONS_HOST, host.c_str());
  if (!user.empty()) ssh_options_set(s->ssh, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s->ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  // With a descriptor given, libssh uses our connected socket instead of resolving and dialing the
  // host itself. The connection therefore goes to one of the given addresses, while the host name
  // set above serves as a name.
  ssh_options_set(s->ssh, SSH_OPTIONS_FD, &sock);
  const int rc = ssh_connect(s->ssh);
  // Must follow ssh_connect directly, before any return: with the old value still in place the
  // destructor would close the socket as well.
  s->fd = -1;  // the session closes the socket from here on
  if (rc != SSH_OK) {
    return WrapAuthError(sftpAuthError, base::Errorf("ssh dial %s: ssh: handshake failed: %s", addr,
                                                     std::string(ssh_get_error(s->ssh))));
  }
  auto key = serverKey(s->ssh);
  if (!key.ok())
    return WrapAuthError(sftpAuthError, base::Errorf("ssh dial %s: ssh: handshake failed: %w", addr, key.error()));
  // The verdict on the key comes before any login, so no password or key signature goes to a
  // server whose key was refused.
  if (auto st = check(*key); !st.ok()) {
    // Passed on unwrapped, so that the caller finds the payload with the key's facts and can ask
    // for confirmation.
    if (base::Is(st.error(), ErrHostKeyUnconfirmed)) return st.error();
    return WrapAuthError(sftpAuthError, base::Errorf("ssh dial %s: ssh: handshake failed: %w", addr, st.error()));
  }
  // The handshake is over; from now on the longer idle limit applies to the requests on this
  // session.
  timeout = kIdleTimeoutSeconds;
  ssh_options_set(s->ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  return s;
}

// The known-hosts verdict on the first session's key.
base::Status checkKnownHost(const std::string& path, const std::string& host, int port, const SSHHostKey& key) {
  // Without a file there is nothing to compare the key with, so the connection is refused rather
  // than treated as a first contact.
  if (path.empty()) return base::Error("cannot determine known_hosts path");
  const std::string text = BASE_TRY(readKnownHosts(path));
  const std::string addr = dialAddress(host, port);
  switch (checkKnownHosts(text, host, port, key)) {
    case KnownHostsVerdict::Known: return base::OkStatus();
    case KnownHostsVerdict::Changed:
      return base::Errorf(
          "SFTP host key changed for %s: refusing connection (remove the old entry from known_hosts if the server was "
          "reinstalled): %w",
          addr, base::Error("knownhosts: key mismatch"));
    case KnownHostsVerdict::Revoked: return base::Errorf("knownhosts: key is revoked for %s", addr);
    case KnownHostsVerdict::Unknown: break;
  }
  // The key's facts go along as a payload, so that a caller can show them
  // for confirmation without reading them out of the text.
  const std::string fingerprint = sshFingerprint(key);
  const std::string message = base::Format("ssh dial %s: host key not confirmed: %s %s", addr, key.type, fingerprint);
  return base::Error::WithCauses(
      message, {base::Error::OfKind(ErrHostKeyUnconfirmed, message),
                base::Error::WithPayload(message, UnconfirmedHostKey{host, port, key.type, fingerprint})});
}

// Pinned addresses take the place of a name lookup, so the caller can fix which machines are
// dialed. With an empty list the host is looked up.
base::Result<std::vector<std::string>> addressesOf(const std::string& host, const std::vector<std::string>& pinned) {
  if (!pinned.empty()) return pinned;
  auto addrs = httpclient::LookupHost(host);
  if (!addrs.ok()) return base::Errorf("dial tcp %s: %w", host, addrs.error());
  return *addrs;
}

}  // namespace

// The state behind one backend. The mutex guards the idle list and the open count; the other
// settings are filled in by NewSFTPBackend before the object is shared, and are only read
// afterwards. Sessions move from idle to a task and back, and the count covers both places.
struct SFTPBackend::Impl {
  std::string host, username, password, basePath, name, knownHosts;
  int port = 22;
  std::vector<std::string> addresses;
  ssh_key privateKey = nullptr;
  RetryPolicy retry;
  std::shared_ptr<base::Clock> clock;
  // Written by the first connect alone, before the backend is shared, so later connects may read
  // it without the lock.
  SSHHostKey accepted;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Used from the back, so the session returned last is handed out first.
  std::vector<std::unique_ptr<Session>> idle;
  // Also counts a session that is still being dialed, which keeps parallel dials within
  // kMaxSessions.
  int open = 0;  // sessions open, idle or in use

  ~Impl() {
    if (privateKey != nullptr) ssh_key_free(privateKey);
  }

  // With the base path "data", the key "a/b.bin" becomes "data/a/b.bin"; without one the key is
  // used as it is.
  std::string remote(const std::string& key) const { return basePath.empty() ? key : basePath + "/" + key; }

  // A new authenticated session with its SFTP channel. The first checks
  // the known-hosts file; later ones must offer the key it accepted.
  base::Result<std::unique_ptr<Session>> connect(bool first) {
    const std::string addr = dialAddress(host, port);
    auto s = BASE_TRY(handshake(addresses, host, port, username, [&](const SSHHostKey& key) -> base::Status {
      if (first) {
        BASE_RETURN_IF_ERROR(checkKnownHost(knownHosts, host, port, key));
        accepted = key;
        return base::OkStatus();
      }
      // The known-hosts file is not read again: a key that changes while the backend lives is
      // refused, even if the file was edited meanwhile.
      if (key.type != accepted.type || key.blob != accepted.blob) {
        return base::Error("host key differs from the key the first connection accepted");
      }
      return base::OkStatus();
    }));
    // Serves the error text below and does not steer the login. With both a key and a password
    // refused, it reads "none publickey password".
    std::vector<std::string> tried = {"none"};
    bool in = false;
    if (privateKey != nullptr) {
      tried.push_back("publickey");
      in = ssh_userauth_publickey(s->ssh, nullptr, privateKey) == SSH_AUTH_SUCCESS;
    }
    // The password is a fallback, sent when there is no private key or the server did not accept
    // it.
    if (!in && !password.empty()) {
      tried.push_back("password");
      in = ssh_userauth_password(s->ssh, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
    }
    if (!in) {
      std::string methods;
      for (const auto& m : tried) methods += (methods.empty() ? "" : " ") + m;
      return WrapAuthError(sftpAuthError, base::Errorf("ssh dial %s: ssh: handshake failed: ssh: unable to "
                                                       "authenticate, attempted methods [%s], no supported methods "
                                                       "remain",
                                                       addr, methods));
    }
    // Needs an authenticated session, so it comes after the login. On failure the unique pointer
    // frees whatever was set up so far.
    s->sftp = sftp_new(s->ssh);
    if (s->sftp == nullptr) return base::Errorf("sftp client: %s", std::string(ssh_get_error(s->ssh)));
    if (sftp_init(s->sftp) != SSH_OK) {
      return base::Errorf("sftp client: %s", std::string(ssh_get_error(s->ssh)));
    }
    return s;
  }

  // An idle session, a new one while fewer than kMaxSessions are open, or
  // the next one a task gives back.
  base::Result<std::unique_ptr<Session>> acquire(const base::Context& ctx) {
    std::unique_lock lock(mu);
    while (true) {
      // Checked on each round, so a task whose context ended stops waiting, and does not take a
      // session even if one is free.
      if (auto st = ctx.Err(); !st.ok()) return st.error();
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
      if (open < kMaxSessions) {
        // The place is reserved before the lock is let go, because dialing can take many seconds
        // and must not block the other tasks. If the dial fails, the place is given back and a
        // waiting task is woken to try for itself.
        ++open;
        lock.unlock();
        auto s = connect(false);
        if (!s.ok()) {
          lock.lock();
          --open;
          cv.notify_one();
          return s.error();
        }
        return s;
      }
      // The short limit is there for the context: its cancellation does not signal this condition
      // variable, so the loop wakes every 50 ms to look at it.
      cv.wait_for(lock, 50ms);
    }
  }

  // A broken session is dropped (the next task dials a new one); a sound
  // one goes back to the idle list.
  void release(std::unique_ptr<Session> s, const base::Status&) {
    std::lock_guard lock(mu);
    // A dropped session frees its place in the count at once. The lock is a local and is released
    // before the parameter is destroyed, so the disconnect does not happen under the lock.
    if (s->broken) {
      --open;
    } else {
      idle.push_back(std::move(s));
    }
    cv.notify_one();
  }

  // One attempt of an operation on a session of the pool, under the retry
  // policy.
  base::Status run(const base::Context& ctx, const std::function<base::Status(Session&)>& op) {
    // The operation may run more than once, possibly on different sessions, so it has to start
    // from scratch each time; Get and List clear their output for this reason.
    return withRetry(
        ctx, retry,
        [&]() -> base::Status {
          auto s = acquire(ctx);
          if (!s.ok()) return s.error();
          base::Status st = op(**s);
          // Follows the operation whether it succeeded or not; a session not given back would keep
          // its place in the count for good.
          release(std::move(*s), st);
          return st;
        },
        *clock);
  }

  // Creates the folders above the file named by path, not path itself. The usual case, a folder
  // that exists, costs a single stat.
  base::Status ensureDir(Session& s, const std::string& path) {
    const size_t slash = path.rfind('/');
    // A name without a slash, or directly under the root, has no folder to create.
    if (slash == std::string::npos || slash == 0) return base::OkStatus();
    const std::string dir = path.substr(0, slash);
    if (isDir(s, dir)) return base::OkStatus();
    // isDir answers false for a lost connection as well as for a missing folder; here the two are
    // told apart before anything is created.
    if (s.broken) return s.fail();
    // Each folder from the top down; existing ones are fine.
    for (size_t at = 1; at <= dir.size(); ++at) {
      // Stops at each slash and at the end: "a/b" gives the parts "a" and "a/b". Starting at 1
      // skips the leading slash of an absolute path, which would give an empty part.
      if (at < dir.size() && dir[at] != '/') continue;
      const std::string part = dir.substr(0, at);
      // mkdir fails for a folder that exists, perhaps because another task has just created it, so
      // a failure counts only if no folder is there afterwards.
      if (sftp_mkdir(s.sftp, part.c_str(), 0755) != SSH_OK && !isDir(s, part)) {
        return base::Errorf("mkdir %s: %w", part, s.fail());
      }
    }
    return base::OkStatus();
  }

  // False covers a missing path, a file and a failed request. The call to fail is made for its
  // side effect: it marks the session when the connection is lost.
  static bool isDir(Session& s, const std::string& path) {
    sftp_attributes a = sftp_stat(s.sftp, path.c_str());
    if (a == nullptr) {
      (void)s.fail();
      return false;
    }
    const bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    sftp_attributes_free(a);
    return dir;
  }

  // Reads up to `length` bytes at `offset`: pipelined requests, and an end
  // of file inside the range shortens the answer. After a short answer no
  // request is sent; the answers already asked for are still read, and
  // when none of them carries data the short answer was the end of the
  // file. Otherwise (a server may answer short before the end) the rest is
  // read one piece at a time.
  static base::Status readAt(const base::Context& ctx, Session& s, sftp_file f, uint64_t offset, size_t length,
                             base::Bytes* out) {
    // Full size from the start, because each answer is written directly to its own place; the end
    // of the function cuts it to what arrived.
    out->resize(length);
    if (length == 0) return base::OkStatus();
    if (sftp_seek64(f, offset) != 0) return s.fail();
    // A request whose answer is still to come: its libssh number, its position relative to offset
    // and the bytes asked for.
    struct Pending {
      int id;
      size_t at;
      uint32_t n;
    };
    std::deque<Pending> queue;
    // issued is how far requests have been sent, got how far the data is complete without a gap.
    // Both count from offset.
    size_t issued = 0, got = 0;
    bool ended = false, dataAfterShort = false;
    std::optional<base::Error> failure;
    std::vector<uint8_t> scratch;
    // The answer to a request whose bytes are not kept. Once libssh has
    // seen the end of the file it answers 0 without taking the server's
    // answer off its queue; the seek clears that mark, so every answer
    // asked for is taken (and its memory freed). No request is sent after
    // this, so the file's position does not matter.
    auto discard = [&](const Pending& p) {
      scratch.resize(kReadPiece);
      sftp_seek64(f, offset + issued);
      return sftp_async_read(f, scratch.data(), p.n, static_cast<uint32_t>(p.id));
    };
    // Takes the remaining answers off the session after a failure. The session goes back to the
    // pool, and answers nobody collected would stay queued in it. With a lost connection there is
    // nothing left to wait for.
    auto drain = [&] {
      while (!queue.empty() && !s.broken) {
        const Pending p = queue.front();
        queue.pop_front();
        if (discard(p) < 0) (void)s.fail();
      }
      queue.clear();
    };
    while (true) {
      // Refills the pipeline before each answer is taken. libssh moves the file position on by n
      // with each request, so the requests line up without a seek.
      while (!failure && !ended && issued < length && queue.size() < kReadDepth) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(kReadPiece, length - issued));
        const int id = sftp_async_read_begin(f, n);
        if (id < 0) {
          failure = s.fail();
          break;
        }
        queue.push_back({id, issued, n});
        issued += n;
      }
      if (failure || queue.empty()) break;
      // Answers are taken in the order the requests were sent, which is what lets got be a simple
      // mark.
      const Pending p = queue.front();
      queue.pop_front();
      if (!ended) {
        const int r = sftp_async_read(f, out->data() + p.at, p.n, static_cast<uint32_t>(p.id));
        if (r < 0) {
          failure = s.fail();
          break;
        }
        // Earlier pieces came back full, or ended would be set, so the data has no gap up to this
        // point.
        got = p.at + static_cast<size_t>(r);
        if (static_cast<uint32_t>(r) < p.n) ended = true;  // end of file, or a short answer (checked below)
      } else {
        const int r = discard(p);
        if (r < 0) {
          failure = s.fail();
          break;
        }
        // Data behind a short answer proves that the file goes on. Suppose 100000 bytes are asked
        // for in 4 requests and the first answers 10000: got stays 10000, the later answers are
        // thrown away, and reading resumes at offset + 10000.
        if (r > 0) dataAfterShort = true;
      }
      if (auto st = ctx.Err(); !st.ok()) {
        failure = st.error();
        break;
      }
    }
    // Does nothing after a regular end, when the queue is already empty; it matters when the loop
    // stopped on a failure or a cancelled context.
    drain();
    if (failure) return *failure;
    if (dataAfterShort) {
      // A short answer before the end: read the rest one piece at a time.
      if (sftp_seek64(f, offset + got) != 0) return s.fail();
      while (got < length) {
        const ssize_t r = sftp_read(f, out->data() + got, std::min<size_t>(kReadPiece, length - got));
        if (r < 0) return s.fail();
        // Zero bytes mean the end of the file, so the range is shortened to what was read.
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
    }
    out->resize(got);
    return base::OkStatus();
  }
};

SFTPBackend::SFTPBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the idle sessions; the private key is freed later, by Impl's own destructor.
SFTPBackend::~SFTPBackend() { (void)Close(); }

base::Result<std::shared_ptr<SFTPBackend>> NewSFTPBackend(const std::string& host, int port,
                                                          const std::string& username, const std::string& password,
                                                          const std::string& privateKey, const std::string& basePath,
                                                          const std::string& name, SFTPDeps deps) {
  // The key import below already uses libssh, before handshake would set it up.
  initLibssh();
  auto impl = std::make_unique<SFTPBackend::Impl>();
  if (!privateKey.empty()) {
    // No passphrase and no callback are given, so an encrypted key fails here instead of
    // prompting.
    if (ssh_pki_import_privkey_base64(privateKey.c_str(), nullptr, nullptr, nullptr, &impl->privateKey) != SSH_OK) {
      impl->privateKey = nullptr;
      return base::Errorf("parse private key: %w",
                          base::Error("ssh: cannot decode the key (not an unencrypted private key)"));
    }
  }
  // Checked before any network traffic, so a missing credential is reported without dialing.
  if (impl->privateKey == nullptr && password.empty()) {
    return base::Error("no authentication method provided: need password or private key");
  }
  impl->host = host;
  impl->port = port == 0 ? 22 : port;
  impl->username = username;
  impl->password = password;
  impl->name = name;
  // Trailing slashes are cut because remote adds its own: "backups//" becomes "backups", and the
  // key "k" gives "backups/k".
  impl->basePath = basePath;
  while (!impl->basePath.empty() && impl->basePath.back() == '/') impl->basePath.pop_back();
  impl->knownHosts = deps.knownHostsFile ? *deps.knownHostsFile : knownHostsPath();
  impl->retry = deps.retry ? *deps.retry : DefaultRetryPolicy();
  impl->clock = deps.clock ? deps.clock : base::SystemClock();
  impl->addresses = BASE_TRY(addressesOf(host, deps.pinnedAddresses));
  // The first session is opened right away, so a wrong address, host key or login shows up here
  // and not at the first transfer. It also sets the accepted key that later sessions are compared
  // with, and then starts the pool.
  auto first = impl->connect(true);
  if (!first.ok()) return first.error();
  impl->open = 1;
  impl->idle.push_back(std::move(*first));
  return std::make_shared<SFTPBackend>(std::move(impl));
}

base::Status TrustSFTPHostKey(const base::Context& ctx, const std::string& host, int port,
                              const std::string& fingerprint, SFTPDeps deps) {
  (void)ctx;  // the handshake is bounded by its own limits
  port = port == 0 ? 22 : port;
  const std::string path = deps.knownHostsFile ? *deps.knownHostsFile : knownHostsPath();
  if (path.empty()) return base::Error("cannot determine known_hosts path");
  const auto addresses = BASE_TRY(addressesOf(host, deps.pinnedAddresses));
  std::optional<SSHHostKey> offered;
  // The check accepts whatever key is offered and just records it; the verdict follows below. No
  // user is given and no login is tried, as the key alone is wanted.
  auto s = handshake(addresses, host, port, "", [&](const SSHHostKey& key) {
    offered = key;
    return base::OkStatus();
  });
  if (!s.ok()) return s.error();
  const std::string addr = dialAddress(host, port);
  const std::string text = BASE_TRY(readKnownHosts(path));
  switch (checkKnownHosts(text, host, port, *offered)) {
    // The key is already listed, so repeating the call adds no second line to the file.
    case KnownHostsVerdict::Known: return base::OkStatus();
    case KnownHostsVerdict::Changed:
      return base::Errorf(
          "SFTP host key changed for %s: refusing connection (remove the old entry from known_hosts if the server was "
          "reinstalled): %w",
          addr, base::Error("knownhosts: key mismatch"));
    case KnownHostsVerdict::Revoked: return base::Errorf("knownhosts: key is revoked for %s", addr);
    case KnownHostsVerdict::Unknown: break;
  }
  // The fingerprint the caller confirmed must belong to the key offered now. The server may
  // present another key than the one shown before, and then nothing is written.
  if (!fingerprintMatches(fingerprint, *offered)) {
    return base::Error::OfKind(ErrHostKeyMismatch, base::Format("host key fingerprint mismatch for %s: offered %s",
                                                                addr, sshFingerprint(*offered)));
  }
  // Reached only for an unknown key whose fingerprint matched; a changed or revoked entry is left
  // as it is.
  return appendKnownHost(path, knownHostsLine(host, port, *offered));
}

base::Status TrustSFTPHostKeyChecked(const base::Context& ctx, const std::string& host, int port,
                                     const std::string& fingerprint, const Resolver& resolve) {
  BackendConfig cfg;
  cfg.Type = "sftp";
  cfg.Host = host;
  cfg.Port = port;
  SFTPDeps deps;
  // Just the exact values "1" and "true" lift the check; "TRUE" or "yes" leave it in force.
  const char* allow = std::getenv("TARNEL_ALLOW_INTERNAL_ENDPOINTS");
  if (allow == nullptr || (std::string_view(allow) != "1" && std::string_view(allow) != "true")) {
    // The addresses returned by the check are handed on as pinned ones, so the dial uses them
    // instead of a second lookup that might answer differently.
    deps.pinnedAddresses =
        BASE_TRY(validateEndpointNotInternal(cfg, resolve ? resolve : Resolver(httpclient::LookupHost)));
  }
  return TrustSFTPHostKey(ctx, host, port, fingerprint, std::move(deps));
}

// Goes by the text of the message. It matches the "not found" of Get and GetRange as well as the
// "file does not exist" that statusText puts into the errors of Head, so those wordings must stay
// in step.
bool isNotExist(const base::Error& err) {
  const std::string& t = err.message();
  return t.find("does not exist") != std::string::npos || t.find("not found") != std::string::npos ||
         t.find("no such file") != std::string::npos;
}

// Also text based: "handshake failed" covers refused keys and logins from handshake and connect. A
// plain TCP failure carries none of these phrases and is not counted as an authentication error.
bool isSSHAuthError(const base::Error& err) {
  const std::string& t = err.message();
  for (const char* f :
       {"unable to authenticate", "handshake failed", "ssh: no common algorithm", "ssh: no common key exchange"}) {
    if (t.find(f) != std::string::npos) return true;
  }
  return false;
}

// Includes sessions in use or being dialed, not just the idle ones.
int SFTPBackend::sessionsOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

base::Status SFTPBackend::Close() {
  // The sessions are moved out under the lock and destroyed after it is released, since
  // disconnecting talks to the network. Sessions in use by a task are not touched, and a second
  // call finds an empty list.
  std::vector<std::unique_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    sessions.swap(impl_->idle);
    impl_->open -= static_cast<int>(sessions.size());
  }
  sessions.clear();
  return base::OkStatus();
}

std::string SFTPBackend::Name() const { return impl_->name; }

base::Status SFTPBackend::Put(const base::Context& ctx, const std::string& key, base::ByteView data) {
  const std::string path = impl_->remote(key);
  return impl_->run(ctx, [&](Session& s) -> base::Status {
    // Runs on every upload, because the key may name folders that do not exist yet.
    if (auto st = impl_->ensureDir(s, path); !st.ok()) return base::Errorf("ensure dir: %w", st.error());
    // Drawn anew on each attempt, so a retry or a parallel upload of the same key writes to a
    // different temporary file. 16 random bytes become the 32 hex digits that isTempName expects.
    auto suffix = base::RandomBytes(kTempRandomHex / 2);
    if (!suffix.ok()) return suffix.error();
    const size_t slash = path.rfind('/');
    // The temporary file lies in the target's own folder, so the final rename stays within one
    // folder. For "data/a/b.bin" it is "data/a/.tmp-" followed by the digits.
    const std::string tmp =
        (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + kTempPrefix + base::HexEncode(*suffix);
    sftp_file f = sftp_open(s.sftp, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f == nullptr) return base::Errorf("create %s: %w", path, s.fail());
    // Cleans up after a failed step and passes the error through. The error is built before the
    // call, which matters because the close and the unlink here overwrite the SFTP status it was
    // read from.
    auto discard = [&](base::Error e) -> base::Status {
      if (f != nullptr) sftp_close(f);
      if (!s.broken) sftp_unlink(s.sftp, tmp.c_str());
      return e;
    };
    // 600 KiB go out as 255, 255 and 90 KiB. The offset moves by what was really written, so a
    // shorter write is simply continued, and empty data creates an empty file.
    for (size_t off = 0; off < data.size();) {
      if (auto st = ctx.Err(); !st.ok()) return discard(base::Errorf("write %s: %w", path, st.error()));
      const ssize_t n = sftp_write(f, data.data() + off, std::min(kWritePiece, data.size() - off));
      if (n <= 0) return discard(base::Errorf("write %s: %w", path, s.fail()));
      off += static_cast<size_t>(n);
    }
    const int closed = sftp_close(f);
    // sftp_close frees the handle even when it reports an error, so discard must not close it
    // again.
    f = nullptr;
    if (closed != SSH_OK) return discard(base::Errorf("close %s: %w", path, s.fail()));
    // Preferred where the server offers it: the target is replaced in one step, so a reader finds
    // either the old or the new content.
    if (sftp_extension_supported(s.sftp, "posix-rename@openssh.com", "1") != 0) {
      if (auto st = s.posixRename(tmp, path); !st.ok()) return discard(base::Errorf("rename %s: %w", path, st.error()));
      return base::OkStatus();
    }
    // Plain SFTP renames refuse an existing target.
    if (sftp_unlink(s.sftp, path.c_str()) != SSH_OK && !s.missing()) {
      return discard(base::Errorf("rename %s: %w", path, s.fail()));
    }
    // The target is out of the way now, or was not there to begin with, which is the ordinary case
    // for a new key.
    if (sftp_rename(s.sftp, tmp.c_str(), path.c_str()) != SSH_OK) {
      return discard(base::Errorf("rename %s: %w", path, s.fail()));
    }
    return base::OkStatus();
  });
}

base::Result<base::Bytes> SFTPBackend::Get(const base::Context& ctx, const std::string& key) {
  const std::string path = impl_->remote(key);
  base::Bytes out;
  auto st = impl_->run(ctx, [&](Session& s) -> base::Status {
    sftp_file f = sftp_open(s.sftp, path.c_str(), O_RDONLY, 0);
    if (f == nullptr) {
      // Given its own wording without the remote path; isNotExist recognises it.
      if (s.missing()) return base::Errorf("not found: %s", key);
      return base::Errorf("open %s: %w", path, s.fail());
    }
    sftp_attributes a = sftp_fstat(f);
    // The size is only an estimate for the first request. If the server gives none, zero makes the
    // loop start with 32 KiB and read on until the end.
    uint64_t size = a != nullptr ? a->size : 0;
    if (a != nullptr) sftp_attributes_free(a);
    out.clear();
    base::Status r;
    // The size of the moment and one piece more, whose end-of-file answer
    // comes in the same pipeline, so learning that the file ended costs no
    // round trip of its own; a file that grew meanwhile is read on until
    // its end.
    for (uint64_t at = 0;;) {
      base::Bytes part;
      // A file of 100000 bytes asks for 132768, which is 5 requests. The fourth answers 1696 bytes
      // and the fifth carries no data, so readAt returns 100000 bytes, fewer than wanted, and the
      // loop ends after one round.
      const size_t want = static_cast<size_t>(size > at ? size - at : 0) + kReadPiece;
      r = Impl::readAt(ctx, s, f, at, want, &part);
      if (!r.ok()) break;
      const bool ended = part.size() < want;
      if (at == 0) {
        out = std::move(part);
      } else {
        out.insert(out.end(), part.begin(), part.end());
      }
      if (ended) break;
      at = out.size();
    }
    sftp_close(f);
    if (!r.ok()) return base::Errorf("read %s: %w", path, r.error());
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<base::Bytes> SFTPBackend::GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                                int64_t length) {
  // Must come before the casts to unsigned types below, which would turn a negative value into a
  // huge one.
  if (offset < 0 || length < 0) {
    return base::Errorf("readat %s: invalid range of %d bytes at %d", impl_->remote(key), length, offset);
  }
  const std::string path = impl_->remote(key);
  base::Bytes out;
  auto st = impl_->run(ctx, [&](Session& s) -> base::Status {
    sftp_file f = sftp_open(s.sftp, path.c_str(), O_RDONLY, 0);
    if (f == nullptr) {
      if (s.missing()) return base::Errorf("not found: %s", key);
      return base::Errorf("open %s: %w", path, s.fail());
    }
    // A range that reaches past the end is shortened and is no error: 20 bytes at 90 of a 100-byte
    // file give 10 bytes. A length of zero still opens the file, so a missing object is reported.
    auto r = Impl::readAt(ctx, s, f, static_cast<uint64_t>(offset), static_cast<size_t>(length), &out);
    sftp_close(f);
    if (!r.ok()) return base::Errorf("readat %s: %w", path, r.error());
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Status SFTPBackend::Delete(const base::Context& ctx, const std::string& key) {
  const std::string path = impl_->remote(key);
  return impl_->run(ctx, [&](Session& s) -> base::Status {
    // A file that is already gone counts as deleted, so repeating the call, or a retry after a
    // lost answer, succeeds.
    if (sftp_unlink(s.sftp, path.c_str()) == SSH_OK || s.missing()) return base::OkStatus();
    return base::Errorf("delete %s: %w", path, s.fail());
  });
}

base::Result<bool> SFTPBackend::Exists(const base::Context& ctx, const std::string& key) {
  const std::string path = impl_->remote(key);
  bool found = false;
  auto st = impl_->run(ctx, [&](Session& s) -> base::Status {
    sftp_attributes a = sftp_stat(s.sftp, path.c_str());
    if (a != nullptr) {
      sftp_attributes_free(a);
      found = true;
      return base::OkStatus();
    }
    if (s.missing()) {
      // Absence is a regular answer and not an error, so it is not handed to the retry policy as a
      // failure.
      found = false;
      return base::OkStatus();
    }
    return base::Errorf("stat %s: %w", path, s.fail());
  });
  if (!st.ok()) return st.error();
  return found;
}

base::Result<int64_t> SFTPBackend::Head(const base::Context& ctx, const std::string& key) {
  const std::string path = impl_->remote(key);
  int64_t modified = 0;
  auto st = impl_->run(ctx, [&](Session& s) -> base::Status {
    sftp_attributes a = sftp_stat(s.sftp, path.c_str());
    // Unlike Exists, a missing object is an error here; its text lets isNotExist recognise it.
    if (a == nullptr) return base::Errorf("stat %s: %w", path, s.fail());
    // The 64-bit time is filled in only when the server sends that form of the attributes;
    // otherwise it is zero and the 32-bit field holds the time.
    modified = a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
    sftp_attributes_free(a);
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return modified;
}

base::Result<std::vector<ObjectInfo>> SFTPBackend::List(const base::Context& ctx, const std::string& prefix) {
  // With the base path "data", the prefix "a/" opens "data/a". If both are empty, the listing
  // reads the login folder as ".".
  std::string dir = impl_->basePath.empty() ? prefix : impl_->basePath + "/" + prefix;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
  std::vector<ObjectInfo> out;
  // The read of the folder does not follow the caller's cancellation.
  (void)ctx;
  auto st = impl_->run(base::Context::Background(), [&](Session& s) -> base::Status {
    // An earlier attempt may have collected part of the entries before it failed; without this a
    // retry would list them twice.
    out.clear();
    sftp_dir d = sftp_opendir(s.sftp, dir.c_str());
    if (d == nullptr) {
      // A folder that does not exist holds no objects, so the answer is an empty list.
      if (s.missing()) return base::OkStatus();
      return base::Errorf("list %s: %w", dir, s.fail());
    }
    while (sftp_attributes a = sftp_readdir(s.sftp, d)) {
      const std::string n = a->name != nullptr ? a->name : "";
      // Uploads in progress are left out, so a caller does not see objects that have not reached
      // their final name.
      if (n != "." && n != ".." && !n.empty() && !isTempName(n)) {
        const bool folder = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        const int64_t mtime = a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : static_cast<int64_t>(a->mtime);
        // The names are put behind the prefix unchanged, so a folder prefix needs its trailing
        // slash: "a/" and "x" give "a/x". Subfolders are not entered; they appear with a slash at
        // the end.
        out.push_back({prefix + n + (folder ? "/" : ""), static_cast<int64_t>(a->size), mtime});
      }
      sftp_attributes_free(a);
    }
    // readdir returns null both at the end and on an error, and this tells them apart; a listing
    // cut short must not pass for a full one. It has to be read before closedir frees the handle.
    const bool complete = sftp_dir_eof(d) != 0;
    sftp_closedir(d);
    if (!complete) return base::Errorf("list %s: %w", dir, s.fail());
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// Creating a file proves the login, the base path and the write permission together. The base
// folder is not created here, so a missing one makes the test fail.
base::Status SFTPBackend::TestConnection(const base::Context& ctx) {
  const std::string probe = impl_->remote(".tarnel-test");
  return impl_->run(ctx, [&](Session& s) -> base::Status {
    sftp_file f = sftp_open(s.sftp, probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f == nullptr) return base::Errorf("sftp write test: %w", s.fail());
    sftp_close(f);
    // The result is ignored because the test was already passed by creating the file.
    sftp_unlink(s.sftp, probe.c_str());
    return base::OkStatus();
  });
}

}  // namespace tarnel::cloud
